// The URB phase that follows an import on the same connection: 48-byte
// headers, then OUT data (commands) or IN data (replies), then the
// isochronous packet descriptors.
//
// A reply is checked against what was submitted under its seqnum: a server
// that claims more data than the buffer holds, or more packets than were
// submitted, would make a client write past its buffers.
#ifndef VARENTA_PROTOCOL_USBIP_USBIP_URB_H
#define VARENTA_PROTOCOL_USBIP_USBIP_URB_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/usbip/usbip_wire.h"

namespace usbip {

enum UrbCommand : uint32_t {
  kCmdSubmit = 1,
  kCmdUnlink = 2,
  kRetSubmit = 3,
  kRetUnlink = 4,
};

enum Direction : uint32_t { kDirOut = 0, kDirIn = 1 };

constexpr size_t kUrbHeaderSize = 48;
constexpr size_t kIsoDescriptorSize = 16;
// What a server accepts in one command: a transfer buffer of at most 16 MiB
// and at most 1024 isochronous packets.
constexpr int32_t kMaxTransferLength = 16 * 1024 * 1024;
constexpr int32_t kMaxIsoPackets = 1024;
// The reply status of an unlinked URB (-ECONNRESET).
constexpr int32_t kUnlinkedStatus = -104;

struct IsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actualLength = 0;
  int32_t status = 0;
};

struct CmdSubmit {
  uint32_t transferFlags = 0;
  int32_t transferBufferLength = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  int32_t interval = 0;
  std::array<uint8_t, 8> setup{};
};

struct RetSubmit {
  int32_t status = 0;
  int32_t actualLength = 0;
  int32_t startFrame = 0;
  int32_t numberOfPackets = 0;
  int32_t errorCount = 0;
};

// One message of the URB phase; which of submit, ret, unlinkSeqnum and
// unlinkStatus is meant follows from command.
struct Urb {
  uint32_t command = kCmdSubmit;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = kDirOut;
  uint32_t ep = 0;
  CmdSubmit submit;
  RetSubmit ret;
  uint32_t unlinkSeqnum = 0;  // CMD_UNLINK: the URB to unlink
  int32_t unlinkStatus = 0;   // RET_UNLINK
  std::vector<uint8_t> data;  // OUT data of a command, IN data of a reply
  std::vector<IsoPacket> iso;
};

// Writes the header, then data and iso as they are: the caller decides
// what a message carries (a test server sends broken ones on purpose).
void WriteUrb(ByteSink& out, const Urb& urb);

// Server side: the next command. `isIsoEndpoint(ep)` says whether a
// submit's descriptors follow (for other transfers number_of_packets is
// whatever the sender's URB held and means nothing). Refused: another
// command, a negative or over-long buffer, too many packets.
Urb ReadCommand(ByteSource& in, const std::function<bool(uint32_t ep)>& isIsoEndpoint);

// What a client submitted under a seqnum, for checking its reply.
struct Submitted {
  uint32_t direction = kDirOut;
  int32_t transferBufferLength = 0;
  int32_t numberOfPackets = 0;
  bool iso = false;
};

// Client side: the next reply. `lookup(seqnum)` gives the submitted URB or
// null for a seqnum not outstanding. Refused: another command, an unknown
// seqnum, an actual_length outside 0..buffer, for isochronous URBs more
// packets than submitted or descriptors that do not add up to the data.
Urb ReadReply(ByteSource& in, const std::function<const Submitted*(uint32_t seqnum)>& lookup);

}  // namespace usbip

#endif  // VARENTA_PROTOCOL_USBIP_USBIP_URB_H
