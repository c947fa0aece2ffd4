/*
 * Runs each server's work on a detached thread, one per server and limit_ at once, with the
 * bookkeeping under mutex_. Detached threads can't be joined, so Stop waits until alive_ has
 * dropped to zero.
 */
#include "service/state/connect_lanes.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace varentad {

ConnectLanes::ConnectLanes(unsigned limit, std::function<void()> onLaneEnd)
    : limit_(limit), onLaneEnd_(std::move(onLaneEnd)) {}

ConnectLanes::~ConnectLanes() { Stop(); }

std::vector<uint32_t> ConnectLanes::Fair(std::vector<uint32_t> servers) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto served = [this](uint32_t s) {
    auto it = served_.find(s);
    // Counts start at 1, so a server never started sorts first with 0.
    return it == served_.end() ? 0 : it->second;
  };
  std::stable_sort(servers.begin(), servers.end(),
                   [&](uint32_t a, uint32_t b) { return served(a) < served(b); });
  return servers;
}

bool ConnectLanes::TryStart(uint32_t serverId, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || busy_.size() >= limit_ || busy_.count(serverId) != 0) return false;
    // Claimed before the thread exists, so that a second call for this server is refused and Stop
    // already waits for it.
    busy_.insert(serverId);
    served_[serverId] = ++starts_;
    ++alive_;
  }
  try {
    std::thread([this, serverId, work = std::move(work)] {
      work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_.erase(serverId);
      }
      // Called without the mutex, so that it may call TryStart, and while alive_ still counts this
      // thread, so that Stop can't return during it.
      if (onLaneEnd_) onLaneEnd_();
      // The last touch of this object: Stop may return once it is seen.
      std::lock_guard<std::mutex> lock(mutex_);
      --alive_;
      ended_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread came to be, so the claim is given back here. served_ keeps its new count.
    std::lock_guard<std::mutex> lock(mutex_);
    busy_.erase(serverId);
    --alive_;
    return false;
  }
  return true;
}

bool ConnectLanes::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void ConnectLanes::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  ended_.wait(lock, [this] { return alive_ == 0; });
}

}  // namespace varentad
