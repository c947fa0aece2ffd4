// Driving an imported device from tests and test tools: one URB on an
// imported connection and its reply, checked against what was sent. The
// service never sends URBs itself (vhci_hcd does), so this lives here.
#ifndef VARENTA_TESTS_SUPPORT_URB_CLIENT_H
#define VARENTA_TESTS_SUPPORT_URB_CLIENT_H

#include <array>
#include <cstdint>
#include <string>

#include "protocol/usbip/usbip_urb.h"

namespace varentad {

// Returns false with a reason on a time-out, a broken stream or a
// malformed reply.
bool Transfer(int fd, const usbip::Urb& command, bool iso, uint32_t timeoutMs, usbip::Urb* reply,
              std::string* why);

// A control IN transfer (a GET_DESCRIPTOR, say): the reply's status and
// data, or false with a reason.
bool ControlIn(int fd, uint32_t devid, uint32_t seqnum, const std::array<uint8_t, 8>& setup,
               uint32_t timeoutMs, usbip::Urb* reply, std::string* why);

}  // namespace varentad

#endif  // VARENTA_TESTS_SUPPORT_URB_CLIENT_H
