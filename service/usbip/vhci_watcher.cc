#include "service/usbip/vhci_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "service/host/poll_until.h"
#include "service/host/uevent_socket.h"

namespace varentad {
namespace {

constexpr size_t kMaxUeventsPerWake = 64;  // events drained before a check

}  // namespace

VhciWatcher::VhciWatcher(const VhciAttacher* attacher, DropFn onDrop, int intervalMs)
    : attacher_(attacher), onDrop_(std::move(onDrop)), intervalMs_(intervalMs) {}

VhciWatcher::~VhciWatcher() { Stop(); }

void VhciWatcher::Start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ueventFd_ = OpenUeventSocket();  // not everywhere: the status poll alone then
  thread_ = std::thread([this] { Run(); });
}

void VhciWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  WakeThread();
  thread_.join();
  ::close(wakeFd_);
  if (ueventFd_ >= 0) ::close(ueventFd_);
  wakeFd_ = ueventFd_ = -1;
}

uint64_t VhciWatcher::Watch(uint32_t port, uint32_t devid, uint32_t sockfd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextId_++;
  watched_[id] = Watched{port, devid, sockfd, false};
  return id;
}

void VhciWatcher::WakeThread() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
    // A full counter still wakes the thread.
  }
}

void VhciWatcher::Retire(uint64_t watchId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = watched_.find(watchId);
    if (it == watched_.end()) return;
    it->second.retired = true;
  }
  WakeThread();
}

void VhciWatcher::Unwatch(uint64_t watchId) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_.erase(watchId);
}

// True when a "remove" event of a device on vhci came: perhaps one of ours.
bool VhciWatcher::DrainUevents() {
  bool removal = false;
  // Events lost to a full buffer wait for the regular reading.
  varentad::DrainUevents(ueventFd_, kMaxUeventsPerWake, [&removal](std::string_view header) {
    // The header "remove@DEVPATH" comes first; only devices on a vhci
    // controller matter (a mount, say, removes devices of its own).
    if (header.compare(0, 7, "remove@") == 0 &&
        header.find("/vhci_hcd.") != std::string_view::npos) {
      removal = true;
    }
  });
  return removal;
}

void VhciWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(intervalMs_);
  auto due = Clock::now() + interval;
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ueventFd_, POLLIN, 0}};
    const int n = PollUntil(fds, ueventFd_ >= 0 ? 2 : 1, due);
    if (n < 0) break;
    bool woken = false;
    if (n > 0 && fds[0].revents != 0) {
      uint64_t count = 0;
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Drained by an earlier read: nothing waits.
      }
      if (stopping_) break;
      woken = true;  // a watch was retired
    }
    const bool removal = (n > 0 && fds[1].revents != 0 && DrainUevents()) || woken;
    // Events of other devices do not put off the regular reading.
    if (!removal && Clock::now() < due) continue;
    Check();
    due = Clock::now() + interval;
  }
}

void VhciWatcher::Check() {
  // Only watches made before status is read are judged by it: a port taken
  // meanwhile would show free to the new watch of its own attach.
  uint64_t madeBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watched_.empty()) return;
    madeBefore = nextId_;
  }
  std::vector<VhciPort> ports;
  // An unreadable status says nothing about our ports (retired watches
  // aside); try again later.
  const bool read = attacher_->ReadPorts(&ports);
  std::vector<std::pair<uint64_t, uint32_t>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      const Watched& w = it->second;
      if (it->first >= madeBefore && !w.retired) {
        ++it;
        continue;
      }
      auto p = std::find_if(ports.begin(), ports.end(),
                            [&](const VhciPort& v) { return v.port == w.port; });
      if (!w.retired && (!read || (p != ports.end() && VhciPortCarries(*p, w.devid, w.sockfd)))) {
        ++it;
      } else {
        dropped.emplace_back(it->first, w.port);
        it = watched_.erase(it);
      }
    }
  }
  for (const auto& d : dropped) onDrop_(d.first, d.second);
}

}  // namespace varentad
