/*
 * Opens a netlink socket for the kernel's device events and empties it in bounded batches without
 * ever blocking.
 */
#include "service/host/uevent_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varentad {
namespace {

// nl_groups is a bit mask, so this value selects group 1.
constexpr unsigned kKernelEvents = 1;  // the kernel's own broadcast group
constexpr size_t kMostEventBytes = 8192;

}  // namespace

int OpenUeventSocket() {
  const int fd =
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelEvents;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool DrainUevents(int fd, size_t most, const std::function<void(std::string_view)>& seen) {
  bool lost = false;
  char buf[kMostEventBytes];
  for (size_t read = 0; read < most;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The kernel reports an overrun as an error on one read; events still queued can be read after
    // it, so the loop goes on.
    if (n < 0 && errno == ENOBUFS) {
      lost = true;
      continue;
    }
    if (n <= 0) break;
    ++read;
    // The view ends at the first NUL and points into buf, which the next recv overwrites, so seen
    // must copy what it keeps.
    seen(std::string_view(buf, ::strnlen(buf, static_cast<size_t>(n))));
  }
  return lost;
}

}  // namespace varentad
