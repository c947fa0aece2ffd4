/*
 * Moves bytes over a client's socket without blocking in recv or send, sleeping in poll until a
 * deadline when the socket is not ready. Write only adds to pending_; Flush sends it and then
 * starts a new read deadline, which the Reads that follow share. So a handler must Flush before it
 * reads the answer to what it wrote.
 */
#include "service/ipc/socket_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/platform.h"

namespace varentad {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for events until the deadline; false (with the error set) when it
// passed or the socket failed.
bool Await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds, so 0.9 ms counts as none.
    if (left.count() <= 0) {
      plat::SetLastError(plat::kErrorTimeout);
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      plat::SetLastError(plat::kErrorBrokenPipe);
      return false;
    }
  }
}

}  // namespace

SocketChannel::SocketChannel(int fd, uint32_t timeoutMs)
    : fd_(fd), timeout_(timeoutMs), readDeadline_(Clock::now() + timeout_) {}

bool SocketChannel::Read(void* data, uint32_t count) {
  const Clock::time_point deadline = readDeadline_;
  uint8_t* at = static_cast<uint8_t*>(data);
  while (count != 0) {
    const ssize_t n = ::recv(fd_, at, count, MSG_DONTWAIT);
    if (n > 0) {
      at += n;
      count -= static_cast<uint32_t>(n);
      continue;
    }
    // count is not 0 here, so 0 bytes means the client closed its end.
    if (n == 0) {
      plat::SetLastError(plat::kErrorBrokenPipe);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      plat::SetLastError(plat::kErrorBrokenPipe);
      return false;
    }
    if (!Await(fd_, POLLIN, deadline)) return false;
  }
  return true;
}

bool SocketChannel::Write(const void* data, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Copied, so the caller may reuse its buffer; a broken connection shows only at Flush.
  pending_.insert(pending_.end(), bytes, bytes + count);
  return true;
}

bool SocketChannel::Flush() {
  const Clock::time_point deadline = Clock::now() + timeout_;
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n =
        ::send(fd_, pending_.data() + done, pending_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Progress: a reader that takes the reply keeps the write going.
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Await(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    plat::SetLastError(plat::kErrorNoData);
    return false;
  }
  // Without this the next Flush would send the same reply again.
  pending_.clear();
  // What the client sends next answers this reply.
  readDeadline_ = Clock::now() + timeout_;
  return true;
}

}  // namespace varentad
