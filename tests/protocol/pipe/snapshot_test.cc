#include "protocol/pipe/client/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Catch;
using testsupport::Raised;

// Builds a snapshot reply field by field.
class Reply {
 public:
  Reply& U32(uint32_t x) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  Reply& U16(uint16_t x) {
    bytes.push_back(static_cast<uint8_t>(x));
    bytes.push_back(static_cast<uint8_t>(x >> 8));
    return *this;
  }
  Reply& U8(uint8_t x) {
    bytes.push_back(x);
    return *this;
  }
  Reply& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Reply& Server(uint32_t id, const std::string& address = "host", uint32_t state = 2) {
    return U32(id)
        .U32(state)
        .U32(0xA1)
        .Text(address)
        .U32(0x0A00A8C0)
        .U16(32032)
        .U32(0xA2)
        .U32(1)
        .U32(0xA3);
  }
  Reply& Device(uint32_t id, uint32_t serverId, const std::string& name = "dev") {
    U32(id).U32(serverId).U32(3).U32(0x11).U32(0x0100007F).U32(60);
    U8(0xB1).U8(0xB2).U8(0xB3).U8(0xB4);
    U16(0x0441).U16(0x0012).U16(0x0200);
    U8(8).U8(6).U8(0x50);
    return Text(name).Text("nick").Text("port 1").Text("SN1").Text("1-2");
  }
  Reply& Extra(uint32_t k1, uint32_t k2, uint32_t value, const std::string& text) {
    return U32(k1).U32(k2).U32(value).Text(text);
  }

  std::vector<uint8_t> bytes;
};

ClientCache Decode(const Reply& reply) {
  MemoryChannel conn(reply.bytes);
  ClientCache cache;
  ReadSnapshot(conn, cache);
  EXPECT_EQ(conn.readPos, reply.bytes.size()) << "the whole reply is read";
  return cache;
}

std::vector<uint32_t> DeviceIds(const ClientCache& cache, uint32_t serverId) {
  std::vector<uint32_t> ids;
  auto list = cache.devices.find(serverId);
  if (list != cache.devices.end()) {
    for (const CachedDevice& d : list->second) ids.push_back(d.deviceId);
  }
  return ids;
}

TEST(ReadSnapshot, SendsTheSnapshotCommandAlone) {
  MemoryChannel conn(Reply().U32(0).U32(0).U32(0).bytes);
  ClientCache cache;
  ReadSnapshot(conn, cache);
  EXPECT_EQ(conn.output, (std::vector<uint8_t>{0x02, 0x10, 0, 0}));
  EXPECT_TRUE(cache.servers.empty());
  EXPECT_TRUE(cache.devices.empty());
  EXPECT_TRUE(cache.extras.empty());
}

TEST(ReadSnapshot, DecodesEveryFieldOfEachEntry) {
  ClientCache cache = Decode(
      Reply().U32(1).Server(7, "usb.example").U32(1).Device(42, 7).U32(1).Extra(3, 4, 5, "six"));
  ASSERT_EQ(cache.servers.count(7), 1u);
  const CachedServer& s = cache.servers.at(7);
  EXPECT_EQ(s.serverId, 7u);
  EXPECT_EQ(s.state, 2u);
  EXPECT_EQ(s.aux1, 0xA1u);
  EXPECT_EQ(s.address, "usb.example");
  EXPECT_EQ(s.ipAddress, 0x0A00A8C0u);  // bytes C0 A8 00 0A as received: 192.168.0.10
  EXPECT_EQ(s.tcpPort, 32032);
  EXPECT_EQ(s.aux2, 0xA2u);
  EXPECT_EQ(s.flags, 1u);
  EXPECT_EQ(s.aux3, 0xA3u);

  ASSERT_EQ(DeviceIds(cache, 7), std::vector<uint32_t>{42});
  const CachedDevice& d = cache.devices.at(7)[0];
  EXPECT_EQ(d.serverId, 7u);
  EXPECT_EQ(d.state, 3u);
  EXPECT_EQ(d.flags, 0x11u);
  EXPECT_EQ(d.userAddress, 0x0100007Fu);
  EXPECT_EQ(d.timeout, 60u);
  EXPECT_EQ(d.aux8a, 0xB1);
  EXPECT_EQ(d.aux8b, 0xB2);
  EXPECT_EQ(d.aux8c, 0xB3);
  EXPECT_EQ(d.aux8d, 0xB4);
  EXPECT_EQ(d.vid, 0x0441);
  EXPECT_EQ(d.pid, 0x0012);
  EXPECT_EQ(d.aux16, 0x0200);
  EXPECT_EQ(d.usbClass, 8);
  EXPECT_EQ(d.usbSubclass, 6);
  EXPECT_EQ(d.usbProtocol, 0x50);
  EXPECT_EQ(d.name, "dev");
  EXPECT_EQ(d.nickname, "nick");
  EXPECT_EQ(d.portText, "port 1");
  EXPECT_EQ(d.serial, "SN1");
  EXPECT_EQ(d.usbPort, "1-2");

  const SnapshotExtra& e = cache.extras.at(3).at(4);
  EXPECT_EQ(e.key1, 3u);
  EXPECT_EQ(e.key2, 4u);
  EXPECT_EQ(e.value, 5u);
  EXPECT_EQ(e.text, "six");
}

TEST(ReadSnapshot, DropsDevicesWhoseServerIsNotInTheSnapshot) {
  ClientCache cache = Decode(Reply()
                                 .U32(2)
                                 .Server(1)
                                 .Server(0)  // the local machine is a server entry too
                                 .U32(6)
                                 .Device(10, 1)
                                 .Device(11, 9)
                                 .Device(12, 0)
                                 .Device(13, 1)
                                 .Device(14, 0x0FFFFFFF)  // local, but no server entry for it
                                 .Device(15, 1)
                                 .U32(0));
  EXPECT_EQ(DeviceIds(cache, 1), (std::vector<uint32_t>{10, 13, 15}));
  EXPECT_EQ(DeviceIds(cache, 0), std::vector<uint32_t>{12});
  EXPECT_EQ(cache.devices.count(9), 0u);
  EXPECT_EQ(cache.devices.count(0x0FFFFFFF), 0u);
}

TEST(ReadSnapshot, LaterDuplicateServerWinsAndStillCollectsTheDevices) {
  ClientCache cache = Decode(Reply()
                                 .U32(2)
                                 .Server(5, "first", 1)
                                 .Server(5, "second", 4)
                                 .U32(2)
                                 .Device(1, 5)
                                 .Device(2, 5)
                                 .U32(0));
  ASSERT_EQ(cache.servers.size(), 1u);
  EXPECT_EQ(cache.servers.at(5).address, "second");
  EXPECT_EQ(cache.servers.at(5).state, 4u);
  EXPECT_EQ(DeviceIds(cache, 5), (std::vector<uint32_t>{1, 2}));
}

TEST(ReadSnapshot, KeysAreOrderedAsUnsignedNumbers) {
  ClientCache cache = Decode(Reply()
                                 .U32(3)
                                 .Server(1)
                                 .Server(0xFFFFFFFF)
                                 .Server(0)
                                 .U32(0)
                                 .U32(4)
                                 .Extra(0xFFFFFFFF, 2, 1, "")
                                 .Extra(0, 0xFFFFFFFF, 2, "")
                                 .Extra(0, 1, 3, "")
                                 .Extra(0, 1, 4, "replaced"));
  std::vector<uint32_t> order;
  for (const auto& s : cache.servers) order.push_back(s.first);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 0xFFFFFFFF}));
  std::vector<uint32_t> inner;
  for (const auto& e : cache.extras.at(0)) inner.push_back(e.first);
  EXPECT_EQ(inner, (std::vector<uint32_t>{1, 0xFFFFFFFF}));
  EXPECT_EQ(cache.extras.begin()->first, 0u);
  EXPECT_EQ(cache.extras.at(0).at(1).value, 4u);
  EXPECT_EQ(cache.extras.at(0).at(1).text, "replaced");
}

TEST(ReadSnapshot, TextEndsAtAnEmbeddedNul) {
  ClientCache cache = Decode(Reply()
                                 .U32(1)
                                 .Server(1, std::string("abc\0def", 7))
                                 .U32(1)
                                 .Device(2, 1, std::string("\0x", 2))
                                 .U32(0));
  EXPECT_EQ(cache.servers.at(1).address, "abc");
  EXPECT_EQ(cache.devices.at(1)[0].name, "");
  EXPECT_EQ(cache.devices.at(1)[0].nickname, "nick");  // the next text is not disturbed
}

TEST(ReadSnapshot, TextOf1024BytesIsKeptWhole) {
  std::string longest(1024, 'x');
  longest[1023] = 'y';
  ClientCache cache =
      Decode(Reply().U32(1).Server(1, longest).U32(0).U32(1).Extra(1, 1, 1, longest));
  EXPECT_EQ(cache.servers.at(1).address, longest);
  EXPECT_EQ(cache.extras.at(1).at(1).text, longest);
}

TEST(ReadSnapshot, TextLengthAbove1024FailsAtItsOwnSiteWithInvalidData) {
  // Which text carries the 1025-byte length, and the site that refuses it.
  struct Case {
    int text;  // 0 address, 1..5 the device's texts, 6 the extra's
    uint16_t line;
  };
  const Case cases[] = {{0, 3991}, {1, 4066}, {2, 4082}, {3, 4099},
                        {4, 4116}, {5, 4133}, {6, 4169}};
  const std::string tooLong(1025, 'z');
  for (const Case& c : cases) {
    Reply r;
    r.U32(2).Server(1).Server(2, c.text == 0 ? tooLong : "ok");
    r.U32(1).U32(7).U32(1).U32(0).U32(0).U32(0).U32(0).U8(0).U8(0).U8(0).U8(0);
    r.U16(0).U16(0).U16(0).U8(0).U8(0).U8(0);
    for (int t = 1; t <= 5; ++t) r.Text(c.text == t ? tooLong : "t");
    r.U32(1).Extra(1, 1, 1, c.text == 6 ? tooLong : "e");

    MemoryChannel conn(r.bytes);
    ClientCache cache;
    plat::SetLastError(0);
    Raised e = Catch([&] { ReadSnapshot(conn, cache); });
    ASSERT_TRUE(e.raised) << c.line;
    EXPECT_EQ(e.location, 0x000E0000u | c.line);
    // No call failed, yet the reply is wrong: it says so, never "no error".
    EXPECT_EQ(e.code, plat::kErrorInvalidData) << c.line;
    // Nothing was read of the refused text, and what came before stays.
    EXPECT_EQ(cache.servers.count(1), 1u) << c.line;
  }
}

TEST(ReadSnapshot, AddressLength1025IsLocation0x000E0F97) {
  MemoryChannel conn(Reply().U32(2).Server(1).Server(2, std::string(1025, 'a')).bytes);
  ClientCache cache;
  Raised e = Catch([&] { ReadSnapshot(conn, cache); });
  EXPECT_EQ(e.location, 0x000E0F97u);
  EXPECT_EQ(e.code, 13u);
  EXPECT_EQ(cache.servers.size(), 1u);
}

// One entry of each kind with every field named by its raising site, in
// stream order. Cutting the stream at any field must fail at that site.
struct Site {
  uint16_t line;
  int width;  // bytes the field takes on the wire
};

const Site kSites[] = {
    {3973, 4},                                              // Ns
    {3979, 4}, {3982, 4}, {3985, 4}, {3988, 4}, {3998, 2},  // id, state, aux1, address
    {4004, 4}, {4007, 2}, {4010, 4}, {4013, 4}, {4016, 4},  // ip, port, aux2, flags, aux3
    {4022, 4},                                              // Nd
    {4027, 4}, {4030, 4}, {4033, 4}, {4036, 4}, {4039, 4},
    {4042, 4}, {4045, 1}, {4048, 1}, {4051, 1}, {4054, 1},  // aux8a..d
    {4057, 6}, {4060, 3},                                   // the two blocks
    {4063, 4}, {4073, 2}, {4079, 4}, {4089, 2}, {4096, 4},
    {4106, 2}, {4113, 4}, {4123, 2}, {4130, 4}, {4140, 2},  // the five texts
    {4150, 4},                                              // Ne
    {4157, 4}, {4160, 4}, {4163, 4}, {4166, 4}, {4176, 2},
};

// The values each site carries: counts of 1, the device under server 1,
// text lengths of 2 followed by their two bytes.
std::vector<uint8_t> EveryFieldOnce(std::vector<size_t>* offsets) {
  const uint16_t textLengths[] = {3988, 4063, 4079, 4096, 4113, 4130, 4166};
  std::vector<uint8_t> bytes;
  for (const Site& s : kSites) {
    offsets->push_back(bytes.size());
    uint32_t value = 1;
    for (uint16_t l : textLengths) {
      if (s.line == l) value = 2;
    }
    if (s.width == 2 && s.line != 4007) value = 'a' | ('b' << 8);
    for (int i = 0; i < s.width; ++i)
      bytes.push_back(static_cast<uint8_t>(i < 4 ? value >> (8 * i) : 0));
  }
  return bytes;
}

TEST(ReadSnapshot, EveryFieldFailsAtItsOwnSiteWhenTheStreamEnds) {
  std::vector<size_t> offsets;
  const std::vector<uint8_t> whole = EveryFieldOnce(&offsets);

  ClientCache full;
  MemoryChannel all(whole);
  ReadSnapshot(all, full);
  ASSERT_EQ(all.readPos, whole.size());
  EXPECT_EQ(full.servers.at(1).address, "ab");
  EXPECT_EQ(full.devices.at(1).at(0).usbPort, "ab");
  EXPECT_EQ(full.extras.at(1).at(1).text, "ab");

  for (size_t i = 0; i < offsets.size(); ++i) {
    // At the field's first byte, and short by one inside it.
    const size_t cuts[] = {offsets[i], offsets[i] + kSites[i].width - 1};
    for (size_t cut : cuts) {
      MemoryChannel conn(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
      ClientCache cache;
      Raised e = Catch([&] { ReadSnapshot(conn, cache); });
      ASSERT_TRUE(e.raised) << kSites[i].line;
      EXPECT_EQ(e.module, 14);
      EXPECT_EQ(e.line, kSites[i].line) << "cut at " << cut;
      EXPECT_EQ(e.code, plat::kErrorBrokenPipe) << kSites[i].line;
    }
  }
}

// A channel that never has a run of fields at hand, as a pipe whose bytes
// trickle in: every field is then read by itself.
class FieldByFieldChannel : public MemoryChannel {
 public:
  using MemoryChannel::MemoryChannel;
  const uint8_t* Take(uint32_t) override { return nullptr; }
};

// Everything the decoder kept, in one comparable text.
std::string Contents(const ClientCache& cache) {
  std::string text;
  for (const auto& [id, s] : cache.servers) {
    text += "S" + std::to_string(id) + "," + std::to_string(s.state) + "," +
            std::to_string(s.aux1) + "," + std::string(s.address) + "," +
            std::to_string(s.ipAddress) + "," + std::to_string(s.tcpPort) + "," +
            std::to_string(s.aux2) + "," + std::to_string(s.flags) + "," + std::to_string(s.aux3) +
            ";";
  }
  for (const auto& [id, list] : cache.devices) {
    text += "L" + std::to_string(id) + ":";
    for (const CachedDevice& d : list) {
      for (uint32_t n : {d.deviceId, d.serverId, d.state, d.flags, d.userAddress, d.timeout,
                         uint32_t{d.aux8a}, uint32_t{d.aux8b}, uint32_t{d.aux8c}, uint32_t{d.aux8d},
                         uint32_t{d.vid}, uint32_t{d.pid}, uint32_t{d.aux16}, uint32_t{d.usbClass},
                         uint32_t{d.usbSubclass}, uint32_t{d.usbProtocol}}) {
        text += std::to_string(n) + ",";
      }
      for (std::string_view t : {d.name, d.nickname, d.portText, d.serial, d.usbPort}) {
        text += std::string(t) + ",";
      }
      text += ";";
    }
  }
  for (const auto& [k1, inner] : cache.extras) {
    for (const auto& [k2, e] : inner) {
      text += "E" + std::to_string(k1) + "," + std::to_string(k2) + "," + std::to_string(e.value) +
              "," + std::string(e.text) + ";";
    }
  }
  return text;
}

// Runs of fields are taken whole when they have arrived; wherever the
// stream ends, that must change neither the failure (site, code) nor what
// was kept nor how far the stream was read.
TEST(ReadSnapshot, TakingRunsWholeChangesNoOutcome) {
  std::vector<size_t> offsets;
  Reply reply;
  reply.bytes = EveryFieldOnce(&offsets);
  // A second entry of each kind, with other values, after the first.
  std::vector<uint8_t> two = Reply()
                                 .U32(2)
                                 .Server(1, "first")
                                 .Server(7, "second", 5)
                                 .U32(3)
                                 .Device(10, 7, "a")
                                 .Device(11, 1, "b")
                                 .Device(12, 7, "c")
                                 .U32(2)
                                 .Extra(1, 2, 3, "x")
                                 .Extra(1, 3, 4, "y")
                                 .bytes;
  for (const std::vector<uint8_t>& whole : {reply.bytes, two}) {
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + cut);
      MemoryChannel runs(prefix);
      FieldByFieldChannel fields(prefix);
      ClientCache byRuns, byFields;
      const Raised a = Catch([&] { ReadSnapshot(runs, byRuns); });
      const Raised b = Catch([&] { ReadSnapshot(fields, byFields); });
      ASSERT_EQ(a.raised, b.raised) << "cut at " << cut;
      EXPECT_EQ(a.raised, cut != whole.size()) << "cut at " << cut;
      EXPECT_EQ(a.location, b.location) << "cut at " << cut;
      EXPECT_EQ(a.code, b.code) << "cut at " << cut;
      EXPECT_EQ(runs.readPos, fields.readPos) << "cut at " << cut;
      EXPECT_EQ(Contents(byRuns), Contents(byFields)) << "cut at " << cut;
    }
  }
}

// The device count sizes the lists ahead, but the largest count that the
// stream never bears out must not buy memory for it.
TEST(ReadSnapshot, LargestDeviceCountSizesTheListsOnlyBoundedly) {
  for (uint32_t servers : {1u, 3u, 5000u}) {
    Reply reply;
    reply.U32(servers);
    for (uint32_t id = 1; id <= servers; ++id) reply.Server(id);
    reply.U32(kSnapshotMaxDevices).Device(1, 1);
    MemoryChannel conn(reply.bytes);
    ClientCache cache;
    Raised e = Catch([&] { ReadSnapshot(conn, cache); });
    EXPECT_EQ(e.location, 0x000E0000u | 4027);
    size_t reserved = 0;
    for (const auto& entry : cache.devices) {
      EXPECT_LE(entry.second.capacity(), 64u);
      reserved += entry.second.capacity();
    }
    EXPECT_LE(reserved, 65536u + 1) << servers << " servers";
    EXPECT_EQ(cache.devices.at(1).size(), 1u);
  }
}

TEST(ReadSnapshot, UnsentCommandFailsAtItsSite) {
  MemoryChannel conn(Reply().U32(0).U32(0).U32(0).bytes);
  conn.writeLimit = 0;
  ClientCache cache;
  Raised e = Catch([&] { ReadSnapshot(conn, cache); });
  EXPECT_EQ(e.location, 0x000E0000u | 3970);
  EXPECT_EQ(e.code, plat::kErrorNoData);
  EXPECT_EQ(conn.readPos, 0u);
}

// A count up to its bound is taken at its word (a short stream then fails at
// the first missing entry); one above fails at the count's own site with
// code 13 before any entry is read.
TEST(ReadSnapshot, EachCountIsBounded) {
  struct Case {
    int section;  // 0 servers, 1 devices, 2 extras
    uint32_t bound;
    uint16_t countLine;
    uint16_t firstEntryLine;
  };
  const Case cases[] = {{0, 65536, 3973, 3979}, {1, 131072, 4022, 4027}, {2, 65536, 4150, 4157}};
  EXPECT_EQ(kSnapshotMaxServers, 65536u);
  EXPECT_EQ(kSnapshotMaxDevices, 131072u);
  EXPECT_EQ(kSnapshotMaxExtras, 65536u);
  for (const Case& c : cases) {
    for (const uint32_t count : {c.bound, c.bound + 1, 0xFFFFFFFFu}) {
      Reply r;
      r.U32(1).Server(1);
      if (c.section >= 1) r.U32(c.section == 1 ? count : 0);
      if (c.section == 2) r.U32(count);
      if (c.section == 0) r = Reply().U32(count);
      MemoryChannel conn(r.bytes);
      ClientCache cache;
      plat::SetLastError(0);
      Raised e = Catch([&] { ReadSnapshot(conn, cache); });
      ASSERT_TRUE(e.raised) << c.countLine << " " << count;
      EXPECT_EQ(e.module, 14);
      if (count == c.bound) {
        EXPECT_EQ(e.line, c.firstEntryLine) << count;
        EXPECT_EQ(e.code, plat::kErrorBrokenPipe) << count;
      } else {
        EXPECT_EQ(e.line, c.countLine) << count;
        EXPECT_EQ(e.code, plat::kErrorInvalidData) << count;
        EXPECT_EQ(conn.readPos, r.bytes.size()) << "nothing read past the count";
      }
      EXPECT_EQ(cache.servers.size(), c.section == 0 ? 0u : 1u);
    }
  }
}

// A service that streams entries of the largest size for ever: device
// entries with five texts of 1024 bytes under a server that the snapshot
// does not have, so that none is kept. The source makes them up as they are
// read, so the test holds no reply in memory.
class EndlessDevices : public ByteSource {
 public:
  bool Read(void* data, uint32_t count) override {
    uint8_t* out = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) out[i] = Next();
    delivered += count;
    return true;
  }
  uint64_t delivered = 0;

 private:
  // Ns = 0, Nd at its bound, then device entries.
  uint8_t Next() {
    if (pos_ < header_.size()) return header_[pos_++];
    if (entryPos_ == entry_.size()) entryPos_ = 0;
    return entry_[entryPos_++];
  }
  static std::vector<uint8_t> Entry() {
    Reply r;
    r.U32(7).U32(99).U32(3).U32(0).U32(0).U32(0).U8(0).U8(0).U8(0).U8(0);
    r.U16(0).U16(0).U16(0).U8(0).U8(0).U8(0);
    for (int t = 0; t < 5; ++t) r.Text(std::string(1024, 't'));
    return r.bytes;
  }
  std::vector<uint8_t> header_ = Reply().U32(0).U32(kSnapshotMaxDevices).bytes;
  std::vector<uint8_t> entry_ = Entry();
  size_t pos_ = 0;
  size_t entryPos_ = 0;
};

class EndlessChannel : public ByteChannel {
 public:
  bool Read(void* data, uint32_t count) override { return source.Read(data, count); }
  bool Write(const void*, uint32_t) override { return true; }
  EndlessDevices source;
};

TEST(ReadSnapshot, ReplyLongerThan256MiBFailsAtTheSectionsCount) {
  EXPECT_EQ(kSnapshotMaxBytes, 256u * 1024 * 1024);
  EndlessChannel conn;
  ClientCache cache;
  Raised e = Catch([&] { ReadSnapshot(conn, cache); });
  ASSERT_TRUE(e.raised);
  EXPECT_EQ(e.location, 0x000E0000u | 4022);
  EXPECT_EQ(e.code, plat::kErrorInvalidData);
  // It stops within one entry of the bound.
  EXPECT_GT(conn.source.delivered, kSnapshotMaxBytes);
  EXPECT_LE(conn.source.delivered, kSnapshotMaxBytes + 57 + 5 * 1024);
  EXPECT_TRUE(cache.devices.empty());
}

// A read-ahead that hands out every run it takes in the same few bytes, as
// a pipe's buffer does once it refills: what one Take returned is gone
// after the next.
class ReusedWindowChannel : public MemoryChannel {
 public:
  using MemoryChannel::MemoryChannel;
  const uint8_t* Take(uint32_t count) override {
    const uint8_t* at = MemoryChannel::Take(count);
    if (at == nullptr) return nullptr;
    window_.assign(at, at + count);
    window_.resize(1024, 0xEE);
    return window_.data();
  }

 private:
  std::vector<uint8_t> window_;
};

TEST(ReadSnapshot, EachTextOfAnEntryOutlastsTheBytesItArrivedIn) {
  Reply reply;
  reply.U32(1).Server(7, "usb.example").U32(1);
  reply.U32(20).U32(7).U32(3).U32(0x11).U32(0x0100007F).U32(60);
  reply.U8(0xB1).U8(0xB2).U8(0xB3).U8(0xB4).U16(0x0441).U16(0x0012).U16(0x0200);
  reply.U8(8).U8(6).U8(0x50);
  reply.Text("name").Text("nickname").Text("port text").Text("serial").Text("usb port");
  reply.U32(1).Extra(1, 2, 3, "extra");
  ReusedWindowChannel conn(reply.bytes);
  ClientCache cache;
  ReadSnapshot(conn, cache);
  EXPECT_EQ(cache.servers.at(7).address, "usb.example");
  const CachedDevice& d = cache.devices.at(7).at(0);
  EXPECT_EQ(d.name, "name");
  EXPECT_EQ(d.nickname, "nickname");
  EXPECT_EQ(d.portText, "port text");
  EXPECT_EQ(d.serial, "serial");
  EXPECT_EQ(d.usbPort, "usb port");
  EXPECT_EQ(cache.extras.at(1).at(2).text, "extra");
}

// Texts that fill many of the store's blocks, the longest ones among them,
// all stay intact, also once the cache has been moved on (as a refresh
// swaps its new cache in).
TEST(ReadSnapshot, TextsStayIntactAcrossTheStoreAndWhenTheCacheMoves) {
  constexpr uint32_t kDevices = 300;
  Reply reply;
  reply.U32(1).Server(7, std::string(1024, 'a')).U32(kDevices);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < kDevices; ++i) {
    names.push_back(std::string(1 + i * 997 % 1024, static_cast<char>('b' + i % 20)));
    reply.Device(100 + i, 7, names.back());
  }
  reply.U32(0);
  ClientCache decoded = Decode(reply);
  ClientCache moved = std::move(decoded);
  EXPECT_EQ(moved.servers.at(7).address, std::string(1024, 'a'));
  const std::vector<CachedDevice>& list = moved.devices.at(7);
  ASSERT_EQ(list.size(), kDevices);
  for (uint32_t i = 0; i < kDevices; ++i) {
    EXPECT_EQ(list[i].name, names[i]) << "device " << i;
    EXPECT_EQ(list[i].usbPort, "1-2") << "device " << i;
  }
}

// The cache keeps its own copy of each text: its caller's texts need only
// last for the call.
TEST(ClientCacheTest, KeepsItsOwnCopyOfEveryText) {
  ClientCache cache;
  std::string text = "server text";
  CachedServer server;
  server.serverId = 3;
  server.address = text;
  cache.CacheServer(server);
  CachedDevice device;
  device.serverId = 3;
  device.name = device.nickname = device.portText = device.serial = device.usbPort = text;
  cache.CacheDevice(device);
  SnapshotExtra extra;
  extra.text = text;
  cache.CacheExtra(extra);
  text.assign(text.size(), 'x');
  EXPECT_EQ(cache.servers.at(3).address, "server text");
  const CachedDevice& kept = cache.devices.at(3).at(0);
  for (std::string_view t : {kept.name, kept.nickname, kept.portText, kept.serial, kept.usbPort}) {
    EXPECT_EQ(t, "server text");
  }
  EXPECT_EQ(cache.extras.at(0).at(0).text, "server text");
}

}  // namespace
