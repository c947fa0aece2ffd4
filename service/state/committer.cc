#include "service/state/committer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/host/log.h"
#include "service/state/config_patch.h"

namespace varentad {
namespace {

constexpr std::chrono::steady_clock::duration kLeastGather = std::chrono::milliseconds(5);

}  // namespace

Committer::Steps Committer::CopyingSteps(Saver save) {
  const auto copy = std::make_shared<Config>();
  return {[copy](const Config& config) { *copy = config; },
          [copy, save = std::move(save)] { save(*copy); }};
}

Committer::Committer(std::mutex& mutex, Config& applied, Config& durable, Steps save)
    : mutex_(mutex), applied_(applied), durable_(durable), save_(std::move(save)), thread_([this] {
        Run();
      }) {}

Committer::~Committer() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    DrainLocked(lock);
    stopping_ = true;
  }
  turn_.notify_all();
  arrived_.notify_all();
  thread_.join();
}

void Committer::CommitLocked(std::unique_lock<std::mutex>& lock, Saved saved) {
  Pending change;
  change.saved = std::move(saved);
  QueueLocked(lock, std::move(change));
}

void Committer::CommitLocked(std::unique_lock<std::mutex>& lock, InPlace changed, Saved saved) {
  Pending change;
  change.saved = std::move(saved);
  QueueLocked(lock, std::move(change), &changed);
}

bool Committer::CommitLocked(std::unique_lock<std::mutex>& lock) {
  Waiter me;
  Pending change;
  change.waiter = &me;
  QueueLocked(lock, std::move(change));
  answered_.wait(lock, [&me] { return me.done; });
  return me.ok;
}

void Committer::DrainLocked(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [this] { return !saving_ && pending_.empty() && answering_ == 0; });
}

// A change that finds no save under way and no company expected is saved
// by its own thread: one client's change goes to the disk with no hand-over
// to another thread and back. Every other change is left to the thread
// saving now or to the committer's, so that the thread that made it is free
// at once.
void Committer::QueueLocked(std::unique_lock<std::mutex>& lock, Pending change,
                            const InPlace* changed) {
  if (changed == nullptr) {
    everyEntry_ = true;
  } else if (!everyEntry_) {
    (changed->device ? changedDevices_ : changedServers_).push_back(changed->place);
  }
  change.version = ++version_;
  pending_.push_back(std::move(change));
  // Someone gathering for the next save counts this change.
  arrived_.notify_all();
  if (saving_) return;
  saving_ = true;
  alone_.store(false, std::memory_order_relaxed);
  if (pending_.size() < expected_ && !stopping_) return HandOverLocked();
  Answers answers = SaveLocked(lock);
  // The save is done before its changes are answered: a client's next
  // change, which may come as soon as its reply, then finds no save under
  // way and is saved by its own thread too, not handed over.
  if (pending_.empty()) {
    IdleLocked();
    return AnswerLocked(lock, answers);
  }
  // Changes came during the save: theirs is the committer's to make (or
  // this thread's, once the committer's has stopped).
  if (!stopping_) {
    HandOverLocked();
    return AnswerLocked(lock, answers);
  }
  AnswerLocked(lock, answers);
  SaveAllLocked(lock);
}

void Committer::AnswerLocked(std::unique_lock<std::mutex>& lock, const Answers& answers) {
  if (answers.callbacks.empty() && !save_.after) return;
  ++answering_;
  lock.unlock();
  for (const Saved& saved : answers.callbacks) saved(answers.ok);
  if (save_.after) save_.after();
  lock.lock();
  if (--answering_ == 0) idle_.notify_all();
}

void Committer::HandOverLocked() {
  handed_ = true;
  turn_.notify_one();
}

void Committer::IdleLocked() {
  saving_ = false;
  alone_.store(expected_ <= 1, std::memory_order_relaxed);
  idle_.notify_all();
}

void Committer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    turn_.wait(lock, [this] { return handed_ || stopping_; });
    if (!handed_) return;
    handed_ = false;
    SaveAllLocked(lock);
  }
}

void Committer::SaveAllLocked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    GatherLocked(lock);
    if (pending_.empty()) {
      // Nobody came back within the wait: the next change is alone.
      expected_ = 0;
      break;
    }
    AnswerLocked(lock, SaveLocked(lock));
  }
  IdleLocked();
}

// Clients answered by one save come back with their next change while the
// next save is under way, if it starts at once: they then wait for the one
// after, and the clients split into two halves that take turns, each save
// carrying half of them. Waiting for as many changes as the last save
// answered plus those that waited through it keeps them together. The wait
// is bounded by the last save's time, or a few milliseconds when that was
// shorter (a client's way from its reply back to its next change, on a busy
// machine): when a client has gone, the next save starts that much later,
// once; the one after expects no more than came.
void Committer::GatherLocked(std::unique_lock<std::mutex>& lock) {
  if (pending_.size() >= expected_ || stopping_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::max(lastSave_, kLeastGather);
  arrived_.wait_until(lock, deadline, [this] { return stopping_ || pending_.size() >= expected_; });
}

Committer::Answers Committer::SaveLocked(std::unique_lock<std::mutex>& lock) {
  // One save carries every change applied by now: many clients share an
  // fsync instead of queueing for one each. What it carries is taken as the
  // entries that changed and as the file's text, never as a copy of all.
  // The one comparison serves both: the steps are told what it found when
  // what they last wrote is what it started from. It is of every entry
  // unless each change told which one it made.
  const uint64_t upTo = version_;
  std::string failure;
  std::optional<ConfigPatch> patch;
  try {
    if (everyEntry_) {
      patch.emplace(durable_, applied_);
    } else {
      patch.emplace(durable_, applied_, std::move(changedServers_), std::move(changedDevices_));
      // Every change that named its place must have named them all: a
      // debug build (the sanitizer suites) compares everything to prove it.
      assert(patch->SameChanges(ConfigPatch(durable_, applied_)));
    }
    // What changes from here on tell is for the next save.
    everyEntry_ = false;
    changedServers_.clear();
    changedDevices_.clear();
    if (save_.prepareSince && durableWritten_) {
      save_.prepareSince(applied_, *patch);
    } else {
      save_.prepare(applied_);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  if (failure.empty()) {
    try {
      save_.write();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  lock.lock();
  lastSave_ = took;
  const bool ok = failure.empty();
  Answers answers;
  answers.ok = ok;
  const auto answer = [&answers, ok](Pending& p) {
    if (p.waiter == nullptr) {
      answers.callbacks.push_back(std::move(p.saved));
      return;
    }
    p.waiter->done = true;
    p.waiter->ok = ok;
  };
  durableWritten_ = ok;
  if (ok) {
    std::move(*patch).ApplyTo(durable_);
    size_t answered = 0;
    while (!pending_.empty() && pending_.front().version <= upTo) {
      answer(pending_.front());
      pending_.pop_front();
      ++answered;
    }
    expected_ = answered + pending_.size();
  } else {
    // What came after the failed save was built on it, so it goes too: the
    // configuration is again what the file holds.
    Log("configuration not saved, " + std::to_string(pending_.size()) +
        " changes refused: " + failure);
    applied_ = durable_;
    ++rollbacks_;
    // Nothing differs from what the file holds now.
    everyEntry_ = false;
    changedServers_.clear();
    changedDevices_.clear();
    for (Pending& p : pending_) answer(p);
    pending_.clear();
    expected_ = 0;
  }
  // Waiting threads go first, before any callback runs: a callback may
  // take a lock that one of them holds while it waits.
  answered_.notify_all();
  return answers;
}

}  // namespace varentad
