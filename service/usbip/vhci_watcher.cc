#include "service/usbip/vhci_watcher.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace varentad {
namespace {

constexpr int kUeventGroup = 1;           // the kernel's own uevents
constexpr size_t kMaxUevent = 8192;       // one event's bytes read at most
constexpr int kMaxUeventsPerWake = 64;    // events drained before a check

int OpenUevents() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kUeventGroup;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VhciWatcher::VhciWatcher(const VhciAttacher* attacher, DropFn onDrop, int intervalMs)
    : attacher_(attacher), onDrop_(std::move(onDrop)), intervalMs_(intervalMs) {}

VhciWatcher::~VhciWatcher() { Stop(); }

void VhciWatcher::Start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ueventFd_ = OpenUevents();  // not everywhere: the status poll alone then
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
  std::vector<char> buf(kMaxUevent);
  for (int i = 0; i < kMaxUeventsPerWake; ++i) {
    ssize_t n = ::recv(ueventFd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    // The header "remove@DEVPATH" comes first; only devices on a vhci
    // controller matter (a mount, say, removes devices of its own).
    const std::string header(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    if (header.compare(0, 7, "remove@") == 0 && header.find("/vhci_hcd.") != std::string::npos) {
      removal = true;
    }
  }
  return removal;
}

void VhciWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(intervalMs_);
  auto due = Clock::now() + interval;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ueventFd_, POLLIN, 0}};
    int n = ::poll(fds, ueventFd_ >= 0 ? 2 : 1, std::max<int>(0, static_cast<int>(left.count())));
    if (n < 0 && errno != EINTR) break;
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
