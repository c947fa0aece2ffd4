// The state's save queue: a change made under the state's lock waits there,
// lock released, until a save holds it. One save at a time, each carrying
// every change applied before it, made by the thread of one of them.
#ifndef VARENTA_SERVICE_STATE_COMMITTER_H
#define VARENTA_SERVICE_STATE_COMMITTER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "service/state/config.h"

namespace varentad {

class Committer {
 public:
  // Makes the configuration durable or throws (StoreError or any other
  // std::exception).
  using Saver = std::function<void(const Config&)>;

  // applied: every change applied so far; durable: what the file holds.
  // Both belong to the caller and are guarded by mutex, which the saving
  // thread takes too.
  Committer(std::mutex& mutex, Config& applied, Config& durable, Saver save);
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Waits, lock released, until a save holds the applied configuration,
  // which the caller has just changed in place; false when that save
  // failed, the applied configuration then rolled back to what the file
  // holds.
  bool CommitLocked(std::unique_lock<std::mutex>& lock);

 private:
  // A change waiting for the save that makes it durable.
  struct Pending {
    uint64_t version = 0;
    bool done = false;
    bool ok = false;
  };

  // Saves the applied configuration, lock released meanwhile, and answers
  // the changes it carried (or, when it failed, every waiting change).
  void SaveLocked(std::unique_lock<std::mutex>& lock);
  // Before a save: gives the changes expected back from the last one's
  // clients a moment to arrive, so that they share this save.
  void GatherLocked(std::unique_lock<std::mutex>& lock);

  std::mutex& mutex_;
  Config& applied_;
  Config& durable_;
  Saver save_;
  uint64_t version_ = 0;
  std::deque<Pending*> pending_;
  std::condition_variable arrived_;    // a change joined the queue
  std::condition_variable committed_;  // a save is done
  bool saving_ = false;                // a thread is gathering or saving
  // The changes the last save answered and those still waiting after it:
  // how many the next save can expect to carry.
  size_t expected_ = 0;
  std::chrono::steady_clock::duration lastSave_{0};
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_COMMITTER_H
