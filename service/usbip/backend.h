// The seam between the service's state and whatever makes remote devices
// live. The state owns the configuration and what the snapshot shows; a
// backend owns the network: it watches the servers it is given, imports and
// attaches devices, and reports what it sees through its listener.
//
// Calls into a backend come without the state's lock held. A backend calls
// its listener from its own threads, never from inside one of its calls.
#ifndef VARENTA_SERVICE_USBIP_BACKEND_H
#define VARENTA_SERVICE_USBIP_BACKEND_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/codes.h"

namespace varentad {

// One interface's class codes, as the device list gives them.
struct InterfaceClass {
  uint8_t usbClass = 0;
  uint8_t usbSubclass = 0;
  uint8_t usbProtocol = 0;
};

// One device as a server lists it.
struct RemoteDevice {
  std::string busid;  // the server's bus id, e.g. "1-1.2"
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;  // USB/IP speed code, 1 to 6
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t bcdDevice = 0;
  uint8_t usbClass = 0;
  uint8_t usbSubclass = 0;
  uint8_t usbProtocol = 0;
  uint8_t configValue = 0;  // bConfigurationValue (0: unconfigured)
  uint8_t numConfigurations = 0;
  uint8_t numInterfaces = 0;
  // In the device list only (an import reply carries none). A device of
  // class 0 says what it is here: a stick's 08/06/50.
  std::vector<InterfaceClass> interfaces;
  std::string serial;  // empty when unknown
};

// What the device an import brings must be. Between a poll and the import
// another device may have come to the bus id, and a server may list one
// device and import another.
struct ImportCheck {
  // The record the decision to attach was made on; null: nothing listed to
  // compare with.
  const RemoteDevice* listed = nullptr;
  // The policy's verdict on the record imported; empty: no policy.
  std::function<bool(const RemoteDevice& imported)> allowed;
};

// What a server looks like after one poll.
struct ServerView {
  bool reachable = false;  // the last device-list poll succeeded
  uint32_t ipAddress = 0;  // resolved IPv4, network byte order; 0 if none
  std::vector<RemoteDevice> devices;
};

// A device attached here, as found in the vhci status file.
struct AttachedDevice {
  uint32_t serverId = 0;
  std::string busid;
  uint32_t port = 0;  // vhci port number
};

class BackendListener {
 public:
  virtual ~BackendListener() = default;
  // A poll of the server ended (successfully or not).
  virtual void OnServerPolled(uint32_t serverId, const ServerView& view) = 0;
  // The kernel freed the port of an attached device (connection lost,
  // device unplugged at the server, or detached by someone else).
  virtual void OnDeviceDropped(uint32_t serverId, const std::string& busid) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Codes of Attach and Detach: what a connect reply carries.
  enum : uint32_t {
    kOk = plat::kErrorSuccess,
    kAttachFailed = kCodeBindFailed,
    kSpeedUnknown = kCodeSpeedUnknown,
    kNotAvailable = plat::kErrorDeviceNotAvailable,  // the server refused the import: busy or gone
    // The server took the import request and did not answer in time. Never
    // sent to a client (the state reports it as kAttachFailed): it tells the
    // state to give that server's other attempts a rest.
    kNoReply = 0xF00000FE,
  };

  virtual void Start(BackendListener* listener) = 0;
  // Stops the threads; attached devices stay attached.
  virtual void Stop() = 0;

  // The set of servers to watch; a call replaces the previous set entry by
  // entry (same id: kept; new id: polled from now on; missing id: dropped).
  virtual void WatchServer(uint32_t serverId, const std::string& host, uint16_t port) = 0;
  virtual void ForgetServer(uint32_t serverId) = 0;

  // Imports the device and attaches it through vhci; returns within the
  // given bound with one of the codes above. A device imported that is not
  // the one checked is not attached: kNotAvailable.
  virtual uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                          const ImportCheck& check) = 0;
  // Detaches a device attached by Attach (or found by Recover).
  virtual uint32_t Detach(uint32_t serverId, const std::string& busid) = 0;

  // The devices attached before this start (read from vhci's status and
  // what the backend recorded when it attached them), so that a restart
  // shows them connected and attaches nothing twice.
  virtual std::vector<AttachedDevice> Recover() = 0;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_BACKEND_H
