/*
 * Tests that USB/IP messages survive being written to bytes and read back, and that damaged ones
 * are refused with a fitting reason. Builders make an Urb, Encode turns it into bytes through a
 * MemoryChannel, and a second channel feeds those bytes to ReadCommand or ReadReply. ReadCommand
 * asks a predicate whether an endpoint is isochronous, while ReadReply looks up by seqnum what was
 * submitted. Some faulty messages come from a faulty Urb, others from patching or cutting the
 * encoded bytes.
 */
#include "protocol/usbip/usbip_urb.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const usbip::Urb& urb) {
  MemoryChannel channel;
  usbip::WriteUrb(channel, urb);
  return channel.output;
}

// The leading bytes are widened to uint32_t before the shift, because a uint8_t would become an
// int and b[at] << 24 could reach its sign bit. There is no range check: at + 3 must lie inside b,
// so the tests assert the size first.
uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the most significant byte lands first. This overwrites bytes
  // and never grows b, which must already hold at + 4 of them.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool NoIso(uint32_t) { return false; }
// Endpoint 0 is USB's control endpoint and cannot be isochronous, so ControlIn still reads as a
// plain transfer under this predicate.
bool AllIso(uint32_t ep) { return ep != 0; }

usbip::Urb ControlIn() {
  usbip::Urb u;
  u.command = usbip::kCmdSubmit;
  // Four different bytes, so that a wrong byte order shows in the layout test.
  u.seqnum = 0x11223344;
  u.devid = 0x00030107;
  u.direction = usbip::kDirIn;
  u.ep = 0;
  u.submit.transferFlags = 0x200;
  u.submit.transferBufferLength = 18;
  // Negative on purpose: it must appear on the wire in two's complement, -7 as 0xFFFFFFF9.
  u.submit.startFrame = -7;
  u.submit.numberOfPackets = -1;
  u.submit.interval = 4;
  u.submit.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  return u;
}

usbip::Urb IsoOut() {
  usbip::Urb u;
  u.command = usbip::kCmdSubmit;
  u.seqnum = 9;
  u.devid = 0x00010002;
  u.direction = usbip::kDirOut;
  u.ep = 2;
  u.submit.transferBufferLength = 6;
  u.submit.numberOfPackets = 2;
  u.submit.interval = 1;
  u.data = {1, 2, 3, 4, 5, 6};
  // The packets tile the six data bytes: offset 0 plus 3 ends at 3, where the next begins, and 3
  // plus 3 ends at 6.
  u.iso = {{0, 3, 0, 0}, {3, 3, 0, 0}};
  return u;
}

void ExpectSameSubmit(const usbip::Urb& a, const usbip::Urb& b) {
  EXPECT_EQ(a.command, b.command);
  EXPECT_EQ(a.seqnum, b.seqnum);
  EXPECT_EQ(a.devid, b.devid);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.ep, b.ep);
  EXPECT_EQ(a.submit.transferFlags, b.submit.transferFlags);
  EXPECT_EQ(a.submit.transferBufferLength, b.submit.transferBufferLength);
  EXPECT_EQ(a.submit.startFrame, b.submit.startFrame);
  EXPECT_EQ(a.submit.numberOfPackets, b.submit.numberOfPackets);
  EXPECT_EQ(a.submit.interval, b.submit.interval);
  EXPECT_EQ(a.submit.setup, b.submit.setup);
  EXPECT_EQ(a.data, b.data);
  // Stops here on a mismatch, since the loop indexes both vectors by the size of a.
  ASSERT_EQ(a.iso.size(), b.iso.size());
  for (size_t i = 0; i < a.iso.size(); ++i) {
    EXPECT_EQ(a.iso[i].offset, b.iso[i].offset);
    EXPECT_EQ(a.iso[i].length, b.iso[i].length);
    EXPECT_EQ(a.iso[i].actualLength, b.iso[i].actualLength);
    EXPECT_EQ(a.iso[i].status, b.iso[i].status);
  }
}

TEST(UsbipUrb, SubmitHeaderLayout) {
  const Bytes b = Encode(ControlIn());
  // Exactly the header: an IN submit sends no data, as the data flows back with the reply.
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Be32(b, 0), 1u);
  EXPECT_EQ(Be32(b, 4), 0x11223344u);
  EXPECT_EQ(Be32(b, 8), 0x00030107u);
  EXPECT_EQ(Be32(b, 12), 1u);
  EXPECT_EQ(Be32(b, 16), 0u);
  EXPECT_EQ(Be32(b, 20), 0x200u);
  EXPECT_EQ(Be32(b, 24), 18u);
  EXPECT_EQ(Be32(b, 28), 0xFFFFFFF9u);
  EXPECT_EQ(Be32(b, 32), 0xFFFFFFFFu);
  EXPECT_EQ(Be32(b, 36), 4u);
  const std::array<uint8_t, 8> setup = ControlIn().submit.setup;
  EXPECT_EQ(Bytes(b.begin() + 40, b.end()), Bytes(setup.begin(), setup.end()));
}

TEST(UsbipUrb, CommandsRoundTrip) {
  for (const usbip::Urb& sent : {ControlIn(), IsoOut()}) {
    MemoryChannel in(Encode(sent));
    ExpectSameSubmit(usbip::ReadCommand(in, AllIso), sent);
    // Every byte must be consumed, otherwise the next message on the stream would start in the
    // wrong place.
    EXPECT_EQ(in.readPos, in.input.size());
  }
}

TEST(UsbipUrb, NumberOfPacketsMeansNothingOffIsochronousEndpoints) {
  usbip::Urb u = ControlIn();
  // A reader that believed this count would go looking for descriptors. With NoIso it must stop
  // after the 48 header bytes.
  u.submit.numberOfPackets = 0x7FFFFFFF;
  MemoryChannel in(Encode(u));
  const usbip::Urb got = usbip::ReadCommand(in, NoIso);
  EXPECT_TRUE(got.iso.empty());
  EXPECT_EQ(in.readPos, 48u);
}

TEST(UsbipUrb, UnlinkRoundTrips) {
  usbip::Urb cmd;
  cmd.command = usbip::kCmdUnlink;
  cmd.seqnum = 12;
  cmd.devid = 0x00010002;
  // The URB to cancel. The unlink has its own seqnum, 12, and the word at offset 20 carries this
  // one.
  cmd.unlinkSeqnum = 11;
  const Bytes b = Encode(cmd);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(Be32(b, 20), 11u);
  MemoryChannel in(b);
  const usbip::Urb got = usbip::ReadCommand(in, NoIso);
  EXPECT_EQ(got.command, usbip::kCmdUnlink);
  EXPECT_EQ(got.seqnum, 12u);
  EXPECT_EQ(got.unlinkSeqnum, 11u);

  usbip::Urb ret;
  ret.command = usbip::kRetUnlink;
  ret.seqnum = 12;
  ret.unlinkStatus = usbip::kUnlinkedStatus;
  MemoryChannel replyIn(Encode(ret));
  const usbip::Submitted unlink;
  // The reply is matched by the unlink's own seqnum, 12, not by the 11 it cancelled.
  const usbip::Urb reply =
      usbip::ReadReply(replyIn, [&](uint32_t s) { return s == 12 ? &unlink : nullptr; });
  EXPECT_EQ(reply.command, usbip::kRetUnlink);
  EXPECT_EQ(reply.unlinkStatus, -104);
}

usbip::Urb RetIn(uint32_t seqnum, std::vector<uint8_t> data) {
  usbip::Urb r;
  r.command = usbip::kRetSubmit;
  r.seqnum = seqnum;
  r.ret.status = 0;
  // Taken from data before it is moved away below, so length and data agree unless a test changes
  // one of them.
  r.ret.actualLength = static_cast<int32_t>(data.size());
  r.ret.startFrame = 5;
  r.ret.numberOfPackets = -1;
  r.ret.errorCount = 3;
  r.data = std::move(data);
  return r;
}

// A reply to a control IN of 18 bytes and one to an isochronous IN of two
// packets of 4 bytes.
struct Outstanding {
  // Each entry holds the direction, buffer length, packet count and whether the transfer is
  // isochronous, the facts a reply is checked against.
  std::map<uint32_t, usbip::Submitted> urbs = {
      {1, {usbip::kDirIn, 18, 0, false}},
      {2, {usbip::kDirIn, 8, 2, true}},
      {3, {usbip::kDirOut, 8, 0, false}},
  };
  // The pointer leads into the map, so it is good only while this object lives. nullptr means that
  // nothing with that seqnum is outstanding.
  const usbip::Submitted* operator()(uint32_t seqnum) const {
    auto it = urbs.find(seqnum);
    return it == urbs.end() ? nullptr : &it->second;
  }
};

usbip::Urb IsoReply() {
  usbip::Urb r = RetIn(2, {9, 8, 7, 6, 5});
  r.ret.numberOfPackets = 2;
  // The actual lengths 4 + 1 match the five data bytes. The second packet is short and carries an
  // error of its own, which must survive the trip.
  r.iso = {{0, 4, 4, 0}, {4, 4, 1, -18}};
  return r;
}

TEST(UsbipUrb, RepliesRoundTrip) {
  const Outstanding sent;
  {
    const usbip::Urb r = RetIn(1, std::vector<uint8_t>(18, 0xAB));
    const Bytes b = Encode(r);
    ASSERT_EQ(b.size(), 48u + 18u);
    EXPECT_EQ(Be32(b, 0), 3u);
    // A submit reply fills the words from offset 20 to 39; the eight bytes after them are padding
    // and must be zero.
    EXPECT_EQ(Be32(b, 40), 0u);
    EXPECT_EQ(Be32(b, 44), 0u);
    MemoryChannel in(b);
    const usbip::Urb got = usbip::ReadReply(in, sent);
    EXPECT_EQ(got.seqnum, 1u);
    EXPECT_EQ(got.ret.status, 0);
    EXPECT_EQ(got.ret.actualLength, 18);
    EXPECT_EQ(got.ret.startFrame, 5);
    EXPECT_EQ(got.ret.numberOfPackets, -1);
    EXPECT_EQ(got.ret.errorCount, 3);
    EXPECT_EQ(got.data, r.data);
  }
  {
    MemoryChannel in(Encode(IsoReply()));
    const usbip::Urb got = usbip::ReadReply(in, sent);
    EXPECT_EQ(got.data, (Bytes{9, 8, 7, 6, 5}));
    ASSERT_EQ(got.iso.size(), 2u);
    EXPECT_EQ(got.iso[1].offset, 4u);
    EXPECT_EQ(got.iso[1].length, 4u);
    EXPECT_EQ(got.iso[1].actualLength, 1u);
    EXPECT_EQ(got.iso[1].status, -18);
    EXPECT_EQ(in.readPos, in.input.size());
  }
  {
    // An OUT transfer's reply carries no data, whatever its actual_length.
    usbip::Urb r = RetIn(3, {});
    r.ret.actualLength = 8;
    MemoryChannel in(Encode(r));
    EXPECT_TRUE(usbip::ReadReply(in, sent).data.empty());
    EXPECT_EQ(in.readPos, 48u);
  }
}

// One damaged message, for replies and commands alike. bytes builds it when the case runs, and
// reason need only occur somewhere in the error text.
struct MalformedReply {
  const char* name;
  std::function<Bytes()> bytes;
  const char* reason;
};

TEST(UsbipUrb, MalformedRepliesAreRefused) {
  const MalformedReply cases[] = {
      {"actual_length above the buffer",
       [] {
         Bytes b = Encode(RetIn(1, std::vector<uint8_t>(19, 1)));
         return b;
       },
       "actual_length 19 is outside the submitted buffer of 18 bytes"},
      {"negative actual_length",
       [] {
         Bytes b = Encode(RetIn(1, {}));
         // Offset 24 holds actual_length in a reply; all ones there read back as -1.
         PutBe32(b, 24, 0xFFFFFFFF);
         return b;
       },
       "actual_length -1 is outside"},
      {"number_of_packets above submitted",
       [] {
         usbip::Urb r = IsoReply();
         r.ret.numberOfPackets = 3;
         // A third descriptor goes with the raised count, so the fault is the excess over the two
         // submitted.
         r.iso.push_back({8, 4, 0, 0});
         return Encode(r);
       },
       "3 isochronous packets, 2 submitted"},
      {"negative number_of_packets",
       [] {
         usbip::Urb r = IsoReply();
         // RetIn sends -1 too and is accepted for seqnum 1; here seqnum 2 was submitted as
         // isochronous, so the count matters.
         r.ret.numberOfPackets = -1;
         return Encode(r);
       },
       "-1 isochronous packets"},
      {"packet lengths do not add up",
       [] {
         usbip::Urb r = IsoReply();
         r.iso[1].actualLength = 2;
         return Encode(r);
       },
       "packet lengths add up to 6, actual_length is 5"},
      {"packet length overflow",
       [] {
         usbip::Urb r = IsoReply();
         // 4294967295 + 6 is 4294967301, which wraps to 5 in 32 bits and would match
         // actual_length. The sum must therefore be kept in a wider type.
         r.iso[0].actualLength = 0xFFFFFFFF;
         r.iso[1].actualLength = 6;
         return Encode(r);
       },
       "packet lengths add up to 4294967301"},
      {"unknown seqnum", [] { return Encode(RetIn(77, {})); },
       "URB 77: a reply to nothing outstanding"},
      {"a command instead of a reply", [] { return Encode(ControlIn()); }, "is not a reply"},
      {"data cut",
       [] {
         Bytes b = Encode(RetIn(1, std::vector<uint8_t>(18, 1)));
         // Leaves the 48 header bytes and 2 of the 18 data bytes.
         b.resize(50);
         return b;
       },
       "URB 1 data ended early"},
      {"descriptors cut",
       [] {
         Bytes b = Encode(IsoReply());
         b.pop_back();
         return b;
       },
       "URB 2 packet descriptors ended early"},
      {"header cut", [] { return Bytes(47, 0); }, "URB reply header ended early"},
  };
  const Outstanding sent;
  for (const MalformedReply& c : cases) {
    MemoryChannel in(c.bytes());
    try {
      usbip::ReadReply(in, sent);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const usbip::WireError& e) {
      // Only WireError is caught, so an exception of another type fails the test as well.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(UsbipUrb, MalformedCommandsAreRefused) {
  const MalformedReply cases[] = {
      {"negative buffer",
       [] {
         usbip::Urb u = ControlIn();
         u.submit.transferBufferLength = -5;
         return Encode(u);
       },
       "transfer buffer length -5 is out of range"},
      {"over-long buffer",
       [] {
         usbip::Urb u = ControlIn();
         u.submit.transferBufferLength = usbip::kMaxTransferLength + 1;
         return Encode(u);
       },
       "is out of range"},
      {"too many packets",
       [] {
         usbip::Urb u = IsoOut();
         // The Urb still has two descriptors, yet the error must name the count: it is refused
         // before that many descriptors are read.
         u.submit.numberOfPackets = usbip::kMaxIsoPackets + 1;
         return Encode(u);
       },
       "1025 isochronous packets"},
      {"a reply instead of a command", [] { return Encode(RetIn(1, {})); },
       "command 3 is not a submit or an unlink"},
      {"bad direction",
       [] {
         Bytes b = Encode(ControlIn());
         // Offset 12 is the direction, where only 0 and 1 have a meaning.
         PutBe32(b, 12, 2);
         return b;
       },
       "direction 2 is neither in nor out"},
      {"OUT data cut",
       [] {
         Bytes b = Encode(IsoOut());
         b.resize(50);
         return b;
       },
       "URB 9 data ended early"},
  };
  for (const MalformedReply& c : cases) {
    MemoryChannel in(c.bytes());
    try {
      usbip::ReadCommand(in, AllIso);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const usbip::WireError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
