// The kernel's device events (uevents), as the watchers of local devices
// and of vhci ports listen to them: they only wake a scan early, the scan
// itself decides what changed.
#ifndef VARENTA_SERVICE_HOST_UEVENT_SOCKET_H
#define VARENTA_SERVICE_HOST_UEVENT_SOCKET_H

#include <cstddef>
#include <functional>
#include <string_view>

namespace varentad {

// A non-blocking socket bound to the kernel's own broadcast of device
// events, or -1 where the kernel does not let us listen (the watchers then
// scan on their interval alone). The descriptor is the caller's to close.
int OpenUeventSocket();

// Reads the pending events, at most `most` of them, handing each event's
// first line ("ACTION@DEVPATH") to `seen`. True when events were lost
// because the socket's buffer was full: any of them may have mattered.
bool DrainUevents(int fd, size_t most, const std::function<void(std::string_view)>& seen);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_UEVENT_SOCKET_H
