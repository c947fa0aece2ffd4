#include "service/state/committer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "service/host/log.h"

namespace varentad {
namespace {

constexpr std::chrono::steady_clock::duration kLeastGather = std::chrono::milliseconds(5);

}  // namespace

Committer::Committer(std::mutex& mutex, Config& applied, Config& durable, Saver save)
    : mutex_(mutex), applied_(applied), durable_(durable), save_(std::move(save)) {}

// The thread of a change that finds no save under way makes the save
// itself, for its change and every other waiting then; the others wait for
// it. A change alone is thus saved by its own thread, with no hand-over to
// another and back, and a change that comes during a save waits for the
// next, which one of the waiting threads makes.
bool Committer::CommitLocked(std::unique_lock<std::mutex>& lock) {
  Pending mine;
  mine.version = ++version_;
  pending_.push_back(&mine);
  // Someone gathering for the next save counts this change.
  arrived_.notify_all();
  while (!mine.done) {
    if (saving_) {
      committed_.wait(lock, [this, &mine] { return mine.done || !saving_; });
      continue;
    }
    saving_ = true;
    GatherLocked(lock);
    SaveLocked(lock);
    saving_ = false;
    committed_.notify_all();
  }
  return mine.ok;
}

// Clients answered by one save come back with their next change while the
// next save is under way, if it starts at once: they then wait for the one
// after, and the clients split into two halves that take turns, each save
// carrying half of them. Waiting for as many changes as the last save
// answered plus those that waited through it keeps them together. The wait
// is bounded by the last save's time, or a few milliseconds when that was
// shorter (a client's way from its reply back to its next change, on a busy
// machine): when a client has gone, the next save starts that much later,
// once; the one after expects no more than came. One client alone never
// waits.
void Committer::GatherLocked(std::unique_lock<std::mutex>& lock) {
  if (pending_.size() >= expected_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::max(lastSave_, kLeastGather);
  arrived_.wait_until(lock, deadline, [this] { return pending_.size() >= expected_; });
}

void Committer::SaveLocked(std::unique_lock<std::mutex>& lock) {
  // One save carries every change applied by now: many clients share an
  // fsync instead of queueing for one each.
  Config toSave = applied_;
  const uint64_t upTo = version_;
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  std::string failure;
  try {
    save_(toSave);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lastSave_ = std::chrono::steady_clock::now() - started;
  lock.lock();
  if (failure.empty()) {
    durable_ = std::move(toSave);
    size_t answered = 0;
    while (!pending_.empty() && pending_.front()->version <= upTo) {
      pending_.front()->done = pending_.front()->ok = true;
      pending_.pop_front();
      ++answered;
    }
    expected_ = answered + pending_.size();
    return;
  }
  // What came after the failed save was built on it, so it goes too: the
  // configuration is again what the file holds.
  Log("configuration not saved, " + std::to_string(pending_.size()) +
      " changes refused: " + failure);
  applied_ = durable_;
  for (Pending* p : pending_) p->done = true;
  pending_.clear();
  expected_ = 0;
}

}  // namespace varentad
