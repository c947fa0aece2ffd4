// Deadlines, eventfd counters, and the one poll loop that every blocking
// call goes through so that cancellation reaches it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {

Deadline::Deadline(uint32_t timeoutMs)
    : infinite_(timeoutMs == kInfinite),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeoutMs)) {
}

bool Deadline::Passed() const { return !infinite_ && std::chrono::steady_clock::now() >= at_; }

int Deadline::PollTimeout() const {
  if (infinite_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

int MakeEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void PostEventFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainEventFd(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

PollOutcome PollCancellable(std::vector<pollfd>& fds, const Deadline& deadline) {
  const int cancelFd = CurrentCancelFd();
  if (cancelFd >= 0) fds.push_back(pollfd{cancelFd, POLLIN, 0});
  PollOutcome outcome;
  for (;;) {
    if (CurrentThreadCancelled()) {
      outcome = PollOutcome::kCancelled;
      break;
    }
    int ready = ::poll(fds.data(), fds.size(), deadline.PollTimeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      outcome = PollOutcome::kFailed;
      break;
    }
    if (CurrentThreadCancelled()) {
      outcome = PollOutcome::kCancelled;
      break;
    }
    if (ready > 0) {
      outcome = PollOutcome::kReady;
      break;
    }
    // A timeout rounded down by the kernel comes back early; only the
    // deadline says when it is over.
    if (deadline.Passed()) {
      outcome = PollOutcome::kTimedOut;
      break;
    }
  }
  int savedErrno = errno;
  if (cancelFd >= 0) fds.pop_back();
  errno = savedErrno;
  return outcome;
}

}  // namespace posix
}  // namespace plat
