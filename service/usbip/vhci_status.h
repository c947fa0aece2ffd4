// The vhci_hcd driver's port table as its `status` files show it.
#ifndef VARENTA_SERVICE_USBIP_VHCI_STATUS_H
#define VARENTA_SERVICE_USBIP_VHCI_STATUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varentad {

// Port states as the driver numbers them.
enum : uint32_t {
  kVhciPortFree = 4,
  kVhciPortNotAssigned = 5,  // attached, the hub has not yet enumerated it
  kVhciPortInUse = 6,
  kVhciPortError = 7,
};

struct VhciPort {
  bool superSpeed = false;  // "ss" hub (speeds 5 and 6) or "hs" (the others)
  uint32_t port = 0;        // the number `attach` and `detach` take
  uint32_t state = 0;
  uint32_t speed = 0;
  uint32_t devid = 0;
  uint32_t sockfd = 0;     // the descriptor number the attaching process wrote
  std::string localBusid;  // the device's name on the vhci bus, "0-0" when free

  bool Free() const { return state == kVhciPortFree; }
};

// The most lines one status file may hold; a longer file is cut there.
constexpr size_t kMaxVhciStatusLines = 1024;

// Parses one status file: a header line, then one line per port, fields
// split on blanks. Lines that are not a port line (the header, garbage) are
// skipped; at most kMaxVhciStatusLines lines are looked at.
std::vector<VhciPort> ParseVhciStatus(const std::string& text);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_VHCI_STATUS_H
