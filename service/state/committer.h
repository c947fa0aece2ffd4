// The state's save queue: a change made under the state's lock joins it and
// is answered once a save holds it. One save at a time, each carrying every
// change applied before it. A change alone is saved by its own thread; when
// others are expected to join it, or a save is under way, the committer's
// own thread saves it, so that no thread that serves requests waits for a
// save made for somebody else.
#ifndef VARENTA_SERVICE_STATE_COMMITTER_H
#define VARENTA_SERVICE_STATE_COMMITTER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/state/config.h"
#include "service/state/config_patch.h"

namespace varentad {

class Committer {
 public:
  // What makes the configuration durable, in two steps so that nothing of
  // it is copied for a save: prepare, under the state's lock, takes what the
  // save needs (the file's text); write, lock released, makes that durable.
  // Either throws (StoreError or any other std::exception) when it fails.
  // Each write follows its prepare before the next prepare. after, when
  // given, is what a write leaves to do once the changes it carried are
  // answered: lock released, off their replies' way, possibly while the
  // next save runs; it must not throw.
  struct Steps {
    std::function<void(const Config&)> prepare;
    std::function<void()> write;
    std::function<void()> after = nullptr;
    // Optional: prepare for steps that can use the comparison a save makes
    // anyway, told what turns what the last write made durable into the
    // configuration. Called in prepare's place when the last save succeeded.
    std::function<void(const Config&, const ConfigPatch& sinceWritten)> prepareSince = nullptr;
  };
  // One step that makes the configuration durable or throws: the
  // configuration is copied under the lock for it.
  using Saver = std::function<void(const Config&)>;
  static Steps CopyingSteps(Saver save);
  // Told whether the save that carried the change made it durable; false
  // when that save failed, the applied configuration then rolled back to
  // what the file holds.
  using Saved = std::function<void(bool saved)>;

  // applied: every change applied so far; durable: what the file holds.
  // Both belong to the caller and are guarded by mutex, which the saving
  // thread takes too.
  Committer(std::mutex& mutex, Config& applied, Config& durable, Steps save);
  // Answers every change still queued first.
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Queues the change that the caller has just made in place, lock held.
  // saved is called once, lock released, from the thread that made the
  // save: this one when it saves the change itself before returning,
  // otherwise the committer's. saved must not wait for another change.
  void CommitLocked(std::unique_lock<std::mutex>& lock, Saved saved);
  // The same, waiting (lock released) for the outcome.
  bool CommitLocked(std::unique_lock<std::mutex>& lock);
  // The one entry a change made in place, for a caller that can tell: none
  // added, removed or moved, nothing else changed (but the policies and
  // the next identifiers). A save whose changes all tell compares those
  // entries alone with what the file holds, not every entry.
  struct InPlace {
    bool device = false;  // a device entry, else a server's
    size_t place = 0;     // in its list
  };
  void CommitLocked(std::unique_lock<std::mutex>& lock, InPlace changed, Saved saved);

  // Waits (lock released) until every change queued has been answered.
  void DrainLocked(std::unique_lock<std::mutex>& lock);

  // Whether a change queued now would be saved by its own thread at once:
  // no save under way and none expected to join it. Read without the lock,
  // so only a hint.
  bool Alone() const { return alone_.load(std::memory_order_relaxed); }

  // How often a failed save has put the applied configuration back to what
  // the file holds; read under the lock. What keeps its own account of the
  // applied configuration's shape knows from this that it changed.
  uint64_t rollbacks() const { return rollbacks_; }

 private:
  // A thread waiting in CommitLocked for its outcome.
  struct Waiter {
    bool done = false;
    bool ok = false;
  };
  // A change waiting for the save that makes it durable: a waiting thread
  // (waiter set) or a callback.
  struct Pending {
    uint64_t version = 0;
    Saved saved;
    Waiter* waiter = nullptr;
  };

  void QueueLocked(std::unique_lock<std::mutex>& lock, Pending change,
                   const InPlace* changed = nullptr);
  void Run();
  // Gathers and saves on this thread until nothing is left to save.
  void SaveAllLocked(std::unique_lock<std::mutex>& lock);
  // The callbacks of the changes a save answered, and its outcome.
  struct Answers {
    std::vector<Saved> callbacks;
    bool ok = true;
  };
  // Saves the applied configuration, lock released meanwhile, and answers
  // the waiting threads of the changes it carried (or, when it failed, of
  // every waiting change); their callbacks are left to the caller.
  Answers SaveLocked(std::unique_lock<std::mutex>& lock);
  // Runs the callbacks, lock released meanwhile.
  void AnswerLocked(std::unique_lock<std::mutex>& lock, const Answers& answers);
  // Before a save: gives the changes expected back from the last one's
  // clients a moment to arrive, so that they share this save.
  void GatherLocked(std::unique_lock<std::mutex>& lock);
  // Lets the committer's thread take the saves on from here.
  void HandOverLocked();
  void IdleLocked();

  std::mutex& mutex_;
  Config& applied_;
  Config& durable_;
  Steps save_;
  uint64_t version_ = 0;
  std::deque<Pending> pending_;
  std::condition_variable arrived_;   // a change joined the queue
  std::condition_variable answered_;  // a save answered its waiters
  std::condition_variable turn_;      // the committer's thread has saves to make
  std::condition_variable idle_;      // nothing gathered, saved, queued or answering
  bool saving_ = false;               // a thread is gathering or saving
  std::atomic<bool> alone_{true};
  bool handed_ = false;  // the committer's thread is to save next
  bool stopping_ = false;
  int answering_ = 0;  // threads running callbacks
  // The changes the last save answered and those still waiting after it:
  // how many the next save can expect to carry.
  size_t expected_ = 0;
  uint64_t rollbacks_ = 0;
  // durable_ is what the last write step made durable: the last save
  // succeeded (the first one's durable_ came from elsewhere).
  bool durableWritten_ = false;
  // What the changes applied since the last save began told of their
  // entries: the places they changed in place, or that some change did not
  // tell (or came before the first save), so that every entry is compared.
  bool everyEntry_ = true;
  std::vector<size_t> changedServers_;
  std::vector<size_t> changedDevices_;
  std::chrono::steady_clock::duration lastSave_{0};
  std::thread thread_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_COMMITTER_H
