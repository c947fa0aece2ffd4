// A wait on descriptors that ends at a point in time, whatever signals
// come in between.
#ifndef VARENTA_SERVICE_HOST_POLL_UNTIL_H
#define VARENTA_SERVICE_HOST_POLL_UNTIL_H

#include <poll.h>

#include <chrono>

namespace varentad {

// poll() until one of fds is ready or `until` has come (a time already
// past polls once without waiting). poll's result: the ready count, 0 when
// the time came first, -1 with errno on failure; EINTR is waited out.
int PollUntil(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point until);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_POLL_UNTIL_H
