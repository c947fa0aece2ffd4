// The client's two USB/IP operations, each on a fresh connection and
// bounded as a whole by one time-out: the device list, and the import that
// yields the connected socket for vhci. Every failure comes back as a code
// and a sentence for the log; nothing a server sends can crash or hang it.
#ifndef VARENTA_SERVICE_USBIP_USBIP_CLIENT_H
#define VARENTA_SERVICE_USBIP_USBIP_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/usbip/usbip_wire.h"
#include "service/usbip/backend.h"
#include "service/usbip/tls_session.h"
#include "service/usbip/usbip_socket.h"

namespace varentad {

struct ListResult {
  // view.reachable: the server answered with a well-formed list. Its
  // ipAddress is set whenever the host resolved to an IPv4 address.
  ServerView view;
  std::string reason;  // why not, when !view.reachable
  // The TLS handshake failed or the server was not the one verified:
  // something an administrator should see, where a server that is off
  // is routine.
  bool tlsRefused = false;
  // The TLS version and cipher the list came through ("TLS1.3
  // AES-256-GCM"); empty in the clear.
  std::string session;
};

// cancelFd: see Deadline (a poller's stop), or -1. With tls, the list is
// asked and read inside a TLS session with the server, and nothing is sent
// unless the handshake verified it.
ListResult ListDevices(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       int cancelFd = -1, std::shared_ptr<const TlsCredentials> tls = nullptr);

struct ImportResult {
  enum Code {
    kImported,     // fd is the connection, ready for vhci
    kBusy,         // the server's status "device busy"
    kNotFound,     // "no such device"
    kRefused,      // another status
    kUnreachable,  // no connection (resolve, connect, time-out)
    kBadReply,     // a reply that breaks the protocol, or cut short
    kNoReply,      // connected and asked, but no whole reply in time
  };
  Code code = kUnreachable;
  UniqueFd fd;
  RemoteDevice device;     // kImported: the server's record
  uint32_t devid = 0;      // kImported: the id for vhci's attach line
  uint32_t ipAddress = 0;  // as in ListResult
  uint32_t status = 0;     // the server's status when it answered
  std::string reason;      // why not, when code != kImported
  // TLS stood in the way (no kernel TLS, a handshake or verification that
  // failed, a session the kernel cannot take): for the administrator.
  bool tlsRefused = false;
};

// A server answers an import from what it has at hand (usbipd looks at
// one sysfs directory), so its 328-byte reply gets this long at most once
// the request is sent, whatever the bound for the whole import: one that
// never answers then gives its turn back soon.
constexpr uint32_t kImportReplyMs = 3000;

// With tls, the import runs inside a TLS session whose state then goes to
// the kernel (the fd handed on speaks plain bytes through kernel TLS), or
// does not run at all: without kernel TLS nothing is sent.
ImportResult Import(const std::string& host, uint16_t port, const std::string& busid,
                    uint32_t timeoutMs, const KeepAlive& keepAlive = KeepAlive(),
                    const std::shared_ptr<const TlsCredentials>& tls = nullptr);

// What the device list says of one device, for the backend's view.
RemoteDevice ToRemoteDevice(const usbip::Device& device);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_USBIP_CLIENT_H
