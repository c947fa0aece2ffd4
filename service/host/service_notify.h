// Tells systemd (Type=notify) when the service is ready and when it stops,
// through the socket systemd names in NOTIFY_SOCKET; nothing without it.
#ifndef VARENTA_SERVICE_HOST_SERVICE_NOTIFY_H
#define VARENTA_SERVICE_HOST_SERVICE_NOTIFY_H

#include <string>

namespace varentad {

// state: "READY=1", "STOPPING=1". False when there was a socket to tell
// and the message did not go.
bool NotifyServiceManager(const std::string& state);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_SERVICE_NOTIFY_H
