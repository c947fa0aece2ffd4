#include "service/state/auto_connector.h"

#include <utility>

namespace varentad {

AutoConnector::AutoConnector(RunFn run) : run_(std::move(run)) {}

AutoConnector::~AutoConnector() { Stop(); }

void AutoConnector::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void AutoConnector::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AutoConnector::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool AutoConnector::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void AutoConnector::Loop() {
  TimePoint next = TimePoint::max();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto ready = [this] { return stopping_ || woken_; };
    if (next == TimePoint::max()) {
      wake_.wait(lock, ready);
    } else {
      wake_.wait_until(lock, next, ready);
    }
    if (stopping_) return;
    // A wake that comes while the run is under way is seen by the next
    // wait, so nothing that changed meanwhile is missed.
    woken_ = false;
    lock.unlock();
    next = run_([this] { return Stopping(); });
    lock.lock();
  }
}

}  // namespace varentad
