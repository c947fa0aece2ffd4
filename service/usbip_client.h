// The client's two USB/IP operations, each on a fresh connection and
// bounded as a whole by one time-out: the device list, and the import that
// yields the connected socket for vhci. Every failure comes back as a code
// and a sentence for the log; nothing a server sends can crash or hang it.
#ifndef VARENTA_SERVICE_USBIP_CLIENT_H
#define VARENTA_SERVICE_USBIP_CLIENT_H

#include <array>
#include <cstdint>
#include <string>

#include "protocol/usbip_urb.h"
#include "protocol/usbip_wire.h"
#include "service/backend.h"
#include "service/usbip_socket.h"

namespace varentad {

struct ListResult {
  // view.reachable: the server answered with a well-formed list. Its
  // ipAddress is set whenever the host resolved to an IPv4 address.
  ServerView view;
  std::string reason;  // why not, when !view.reachable
};

// cancelFd: see Deadline (a poller's stop), or -1.
ListResult ListDevices(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       int cancelFd = -1);

struct ImportResult {
  enum Code {
    kImported,     // fd is the connection, ready for vhci
    kBusy,         // the server's status "device busy"
    kNotFound,     // "no such device"
    kRefused,      // another status
    kUnreachable,  // no connection (resolve, connect, time-out)
    kBadReply,     // a reply that breaks the protocol, or cut short
  };
  Code code = kUnreachable;
  UniqueFd fd;
  RemoteDevice device;      // kImported: the server's record
  uint32_t devid = 0;       // kImported: the id for vhci's attach line
  uint32_t ipAddress = 0;   // as in ListResult
  uint32_t status = 0;      // the server's status when it answered
  std::string reason;       // why not, when code != kImported
};

ImportResult Import(const std::string& host, uint16_t port, const std::string& busid,
                    uint32_t timeoutMs, const KeepAlive& keepAlive = KeepAlive());

// What the device list says of one device, for the backend's view.
RemoteDevice ToRemoteDevice(const usbip::Device& device);

// One URB on an imported connection and its reply, checked against what
// was sent (tests and test tools drive a device with it). Returns false
// with a reason on a time-out, a broken stream or a malformed reply.
bool Transfer(int fd, const usbip::Urb& command, bool iso, uint32_t timeoutMs,
              usbip::Urb* reply, std::string* why);

// A control IN transfer (a GET_DESCRIPTOR, say): the reply's status and
// data, or false with a reason.
bool ControlIn(int fd, uint32_t devid, uint32_t seqnum, const std::array<uint8_t, 8>& setup,
               uint32_t timeoutMs, usbip::Urb* reply, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_CLIENT_H
