// The requests that building and tearing down the connection object make:
// version, readiness, and the change-event registration.
#include <cstring>

#include "link/api_iface.h"
#include "link/pipe_channel.h"
#include "link/user_iface.h"
#include "platform/platform.h"
#include "protocol/pipe/service_requests.h"

// Each request runs as a lambda inside OverConnection, which supplies the channel; replies leave
// through captured references and pointers.
void CApiIface::QueryVersion(uint32_t* version, char* text, uint32_t* textSize) {
  OverConnection(4576, [&](ByteChannel& channel) {
    const session::VersionInfo info = session::QueryVersion(channel);
    if (version != nullptr) *version = info.word;
    if (textSize == nullptr) return;
    // The size includes the terminating zero: a text of 5 characters needs 6. It is stored before
    // the check, so a caller with too little room learns what to bring. By then the version has
    // already been written.
    const uint32_t need = static_cast<uint32_t>(info.text.size()) + 1;
    const uint32_t room = *textSize;
    *textSize = need;
    if (room < need) RaiseLink(4606, plat::kErrorInsufficientBuffer);
    if (text != nullptr) std::memcpy(text, info.text.c_str(), need);
  });
}

void CApiIface::QueryReadiness(uint32_t* value) {
  OverConnection(4539, [&](ByteChannel& channel) {
    const uint32_t readiness = session::QueryReadiness(channel);
    if (value != nullptr) *value = readiness;
  });
}

// The number returned is what UnregisterChangeEvent later sends through a separate OverConnection
// call, so the caller must keep it.
uint32_t CApiIface::RegisterChangeEvent(const char* name, uint32_t length) {
  uint32_t registration = 0;
  OverConnection(4342, [&](ByteChannel& channel) {
    registration = session::RegisterChangeEvent(channel, name, length);
  });
  return registration;
}

void CApiIface::UnregisterChangeEvent(uint32_t registration) {
  OverConnection(4382, [&](ByteChannel& channel) {
    session::UnregisterChangeEvent(channel, registration);
  });
}
