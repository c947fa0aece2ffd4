#include "service/state/committer.h"

#include <exception>
#include <string>
#include <utility>

#include "service/host/log.h"

namespace varentad {

Committer::Committer(std::mutex& mutex, Config& applied, Config& durable, Saver save)
    : mutex_(mutex),
      applied_(applied),
      durable_(durable),
      save_(std::move(save)),
      saver_([this] { SaveChanges(); }) {}

Committer::~Committer() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  saver_.join();
}

bool Committer::CommitLocked(std::unique_lock<std::mutex>& lock, Config next) {
  applied_ = std::move(next);
  Pending mine;
  mine.version = ++version_;
  pending_.push_back(&mine);
  work_.notify_one();
  committed_.wait(lock, [&mine] { return mine.done; });
  return mine.ok;
}

void Committer::SaveChanges() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and every change answered
    // One save carries every change applied by now: many clients share an
    // fsync instead of queueing for one each.
    Config toSave = applied_;
    const uint64_t upTo = version_;
    lock.unlock();
    std::string failure;
    try {
      save_(toSave);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure.empty()) {
      durable_ = std::move(toSave);
      while (!pending_.empty() && pending_.front()->version <= upTo) {
        pending_.front()->done = pending_.front()->ok = true;
        pending_.pop_front();
      }
    } else {
      // What came after the failed save was built on it, so it goes too:
      // the configuration is again what the file holds.
      Log("configuration not saved, " + std::to_string(pending_.size()) +
          " changes refused: " + failure);
      applied_ = durable_;
      for (Pending* p : pending_) p->done = true;
      pending_.clear();
    }
    committed_.notify_all();
  }
}

}  // namespace varentad
