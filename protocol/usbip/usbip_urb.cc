/*
 * Converts submits, unlinks and their replies between Urb values and the byte stream. ReadCommand
 * and ReadReply first take the fixed-size header, then let the command decide which words to
 * decode and whether a body follows. A submit is held to fixed limits, its reply to the record
 * that lookup returns. Nothing in the stream marks where a message ends, so both ends must agree
 * on the body's size; after a WireError the next header can no longer be located reliably.
 */
#include "protocol/usbip/usbip_urb.h"

#include <string>

namespace usbip {
namespace {

// Headers are addressed as 32-bit words: word 5 starts at byte 20, and word 9 ends at byte 40,
// where a submit's setup bytes begin.
uint32_t Word(const uint8_t* header, size_t index) { return LoadU32(header + 4 * index); }
int32_t SignedWord(const uint8_t* header, size_t index) {
  return static_cast<int32_t>(Word(header, index));
}
void PutWord(uint8_t* header, size_t index, uint32_t value) { StoreU32(header + 4 * index, value); }

std::string Seq(uint32_t seqnum) { return "URB " + std::to_string(seqnum); }

// The caller must have ruled out a negative count, since the cast would turn -1 into an enormous
// size.
void ReadIso(ByteSource& in, Urb& urb, int32_t count) {
  urb.iso.resize(static_cast<size_t>(count));
  for (IsoPacket& p : urb.iso) {
    uint8_t b[kIsoDescriptorSize];
    GetBytes(in, b, sizeof b, Seq(urb.seqnum) + " packet descriptors");
    p.offset = LoadU32(b);
    p.length = LoadU32(b + 4);
    p.actualLength = LoadU32(b + 8);
    p.status = static_cast<int32_t>(LoadU32(b + 12));
  }
}

void ReadData(ByteSource& in, Urb& urb, int32_t length) {
  urb.data.resize(static_cast<size_t>(length));
  if (length > 0) GetBytes(in, urb.data.data(), urb.data.size(), Seq(urb.seqnum) + " data");
}

void ParseCommon(const uint8_t* h, Urb& urb) {
  urb.command = Word(h, 0);
  urb.seqnum = Word(h, 1);
  urb.devid = Word(h, 2);
  urb.direction = Word(h, 3);
  urb.ep = Word(h, 4);
}

void ReadSubmitBody(ByteSource& in, Urb& urb, const std::function<bool(uint32_t)>& isIso) {
  const CmdSubmit& s = urb.submit;
  if (s.transferBufferLength < 0 || s.transferBufferLength > kMaxTransferLength) {
    throw WireError(Seq(urb.seqnum) + ": transfer buffer length " +
                    std::to_string(s.transferBufferLength) + " is out of range");
  }
  // An IN submit carries no data; its length only limits what the reply may bring back. OUT data
  // precedes the descriptors, so it has to be consumed before they can be read.
  if (urb.direction == kDirOut) ReadData(in, urb, s.transferBufferLength);
  if (isIso(urb.ep)) {
    if (s.numberOfPackets < 0 || s.numberOfPackets > kMaxIsoPackets) {
      throw WireError(Seq(urb.seqnum) + ": " + std::to_string(s.numberOfPackets) +
                      " isochronous packets, outside 0.." + std::to_string(kMaxIsoPackets));
    }
    ReadIso(in, urb, s.numberOfPackets);
  }
}

// The checks that keep a reply inside the buffers of what was submitted.
void ReadRetSubmitBody(ByteSource& in, Urb& urb, const Submitted& sent) {
  const RetSubmit& r = urb.ret;
  // The bound is the length recorded at submit time: with 512 submitted, 0 to 512 pass, while -1
  // and 513 are refused before ReadData sizes its buffer.
  if (r.actualLength < 0 || r.actualLength > sent.transferBufferLength) {
    throw WireError(Seq(urb.seqnum) + ": actual_length " + std::to_string(r.actualLength) +
                    " is outside the submitted buffer of " +
                    std::to_string(sent.transferBufferLength) + " bytes");
  }
  // The direction comes from the submitted record; the reply's own direction word is not
  // consulted.
  if (sent.direction == kDirIn) ReadData(in, urb, r.actualLength);
  // Without this return, the packet count of a non-isochronous reply would be checked and
  // descriptors awaited that do not follow.
  if (!sent.iso) return;
  if (r.numberOfPackets < 0 || r.numberOfPackets > sent.numberOfPackets) {
    throw WireError(Seq(urb.seqnum) + ": " + std::to_string(r.numberOfPackets) +
                    " isochronous packets, " + std::to_string(sent.numberOfPackets) + " submitted");
  }
  ReadIso(in, urb, r.numberOfPackets);
  // Summed in 64 bits so that large lengths cannot wrap round to a matching value: 0xFFFFFFFF and
  // 2 give 4294967297, where 32 bits would give 1.
  uint64_t total = 0;
  for (const IsoPacket& p : urb.iso) total += p.actualLength;
  if (total != static_cast<uint64_t>(r.actualLength)) {
    throw WireError(Seq(urb.seqnum) + ": packet lengths add up to " + std::to_string(total) +
                    ", actual_length is " + std::to_string(r.actualLength));
  }
}

}  // namespace

void WriteUrb(ByteSink& out, const Urb& urb) {
  // Zeroed first, so that words a command does not use, such as 6 to 11 of an unlink, go out as
  // zeros.
  uint8_t h[kUrbHeaderSize] = {};
  PutWord(h, 0, urb.command);
  PutWord(h, 1, urb.seqnum);
  PutWord(h, 2, urb.devid);
  PutWord(h, 3, urb.direction);
  PutWord(h, 4, urb.ep);
  switch (urb.command) {
    case kCmdSubmit:
      PutWord(h, 5, urb.submit.transferFlags);
      PutWord(h, 6, static_cast<uint32_t>(urb.submit.transferBufferLength));
      PutWord(h, 7, static_cast<uint32_t>(urb.submit.startFrame));
      PutWord(h, 8, static_cast<uint32_t>(urb.submit.numberOfPackets));
      PutWord(h, 9, static_cast<uint32_t>(urb.submit.interval));
      for (size_t i = 0; i < 8; ++i) h[40 + i] = urb.submit.setup[i];
      break;
    case kRetSubmit:
      PutWord(h, 5, static_cast<uint32_t>(urb.ret.status));
      PutWord(h, 6, static_cast<uint32_t>(urb.ret.actualLength));
      PutWord(h, 7, static_cast<uint32_t>(urb.ret.startFrame));
      PutWord(h, 8, static_cast<uint32_t>(urb.ret.numberOfPackets));
      PutWord(h, 9, static_cast<uint32_t>(urb.ret.errorCount));
      break;
    case kCmdUnlink: PutWord(h, 5, urb.unlinkSeqnum); break;
    case kRetUnlink: PutWord(h, 5, static_cast<uint32_t>(urb.unlinkStatus)); break;
    default: break;
  }
  PutBytes(out, h, sizeof h);
  if (!urb.data.empty()) PutBytes(out, urb.data.data(), urb.data.size());
  for (const IsoPacket& p : urb.iso) {
    uint8_t b[kIsoDescriptorSize];
    StoreU32(b, p.offset);
    StoreU32(b + 4, p.length);
    StoreU32(b + 8, p.actualLength);
    StoreU32(b + 12, static_cast<uint32_t>(p.status));
    PutBytes(out, b, sizeof b);
  }
}

Urb ReadCommand(ByteSource& in, const std::function<bool(uint32_t ep)>& isIsoEndpoint) {
  uint8_t h[kUrbHeaderSize];
  GetBytes(in, h, sizeof h, "URB command header");
  Urb urb;
  ParseCommon(h, urb);
  // An unlink ends with its header, so it returns before the direction and body checks, which
  // apply to submits alone.
  if (urb.command == kCmdUnlink) {
    urb.unlinkSeqnum = Word(h, 5);
    return urb;
  }
  if (urb.command != kCmdSubmit) {
    throw WireError(Seq(urb.seqnum) + ": command " + std::to_string(urb.command) +
                    " is not a submit or an unlink");
  }
  if (urb.direction != kDirOut && urb.direction != kDirIn) {
    throw WireError(Seq(urb.seqnum) + ": direction " + std::to_string(urb.direction) +
                    " is neither in nor out");
  }
  urb.submit.transferFlags = Word(h, 5);
  urb.submit.transferBufferLength = SignedWord(h, 6);
  urb.submit.startFrame = SignedWord(h, 7);
  urb.submit.numberOfPackets = SignedWord(h, 8);
  urb.submit.interval = SignedWord(h, 9);
  for (size_t i = 0; i < 8; ++i) urb.submit.setup[i] = h[40 + i];
  ReadSubmitBody(in, urb, isIsoEndpoint);
  return urb;
}

Urb ReadReply(ByteSource& in, const std::function<const Submitted*(uint32_t seqnum)>& lookup) {
  uint8_t h[kUrbHeaderSize];
  GetBytes(in, h, sizeof h, "URB reply header");
  Urb urb;
  ParseCommon(h, urb);
  if (urb.command != kRetSubmit && urb.command != kRetUnlink) {
    throw WireError(Seq(urb.seqnum) + ": command " + std::to_string(urb.command) +
                    " is not a reply");
  }
  // Unlink replies are looked up too, so lookup must also know the seqnums they arrive under; for
  // these a non-null result is enough, as its fields are not read.
  const Submitted* sent = lookup(urb.seqnum);
  if (sent == nullptr) {
    throw WireError(Seq(urb.seqnum) + ": a reply to nothing outstanding");
  }
  if (urb.command == kRetUnlink) {
    urb.unlinkStatus = SignedWord(h, 5);
    return urb;
  }
  urb.ret.status = SignedWord(h, 5);
  urb.ret.actualLength = SignedWord(h, 6);
  urb.ret.startFrame = SignedWord(h, 7);
  urb.ret.numberOfPackets = SignedWord(h, 8);
  urb.ret.errorCount = SignedWord(h, 9);
  // The submitted record is still consulted between reads of the body, so the pointer from lookup
  // must stay valid until this call returns.
  ReadRetSubmitBody(in, urb, *sent);
  return urb;
}

}  // namespace usbip
