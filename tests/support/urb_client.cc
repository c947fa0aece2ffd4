/*
 * Sends one URB over an imported connection and reads its reply, with one deadline, made before
 * the write, serving both steps. ControlIn only builds a submit for endpoint 0 and leaves the
 * exchange to Transfer.
 */
#include "tests/support/urb_client.h"

#include "service/usbip/usbip_socket.h"

namespace varentad {

bool Transfer(int fd, const usbip::Urb& command, bool iso, uint32_t timeoutMs, usbip::Urb* reply,
              std::string* why) {
  const Deadline deadline(timeoutMs);
  TcpChannel channel(fd, deadline);
  // Must outlive the read below, because the lookup hands out its address. Only the command's own
  // seqnum finds it; any other gets null.
  const usbip::Submitted sent{command.direction, command.submit.transferBufferLength,
                              command.submit.numberOfPackets, iso};
  try {
    usbip::WriteUrb(channel, command);
    *reply = usbip::ReadReply(channel, [&](uint32_t seqnum) {
      return seqnum == command.seqnum ? &sent : nullptr;
    });
  } catch (const usbip::WireError& e) {
    *why = e.what();
    if (!channel.failure().empty()) *why += " (" + channel.failure() + ")";
    return false;
  }
  return true;
}

bool ControlIn(int fd, uint32_t devid, uint32_t seqnum, const std::array<uint8_t, 8>& setup,
               uint32_t timeoutMs, usbip::Urb* reply, std::string* why) {
  usbip::Urb command;
  command.command = usbip::kCmdSubmit;
  command.seqnum = seqnum;
  command.devid = devid;
  command.direction = usbip::kDirIn;
  command.ep = 0;
  // Low byte first: 0x12, 0x01 ask for 0x0112, or 274 bytes.
  command.submit.transferBufferLength = setup[6] | (setup[7] << 8);  // wLength
  command.submit.setup = setup;
  return Transfer(fd, command, false, timeoutMs, reply, why);
}

}  // namespace varentad
