/*
 * Polls until a fixed deadline, so a wait interrupted by a signal resumes with only the time left.
 */
#include "service/host/poll_until.h"

#include <cerrno>
#include <climits>

namespace varentad {

int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Rounded up, since a remaining 0.4 ms cut to 0 would return early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const long long ms = left.count() < 0 ? 0 : left.count() > INT_MAX ? INT_MAX : left.count();
    const int n = ::poll(fds, count, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace varentad
