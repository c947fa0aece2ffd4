/*
 * Pins the USB/IP handshake byte for byte by encoding requests, replies and device records into
 * memory and decoding them again. Sample builders feed Encode, whose bytes are either compared
 * with hand-written values or put back into a MemoryChannel for the matching reader. The refusal
 * tests take a well-formed reply, damage a copy of it and expect a WireError, in the table-driven
 * ones with a given phrase in its text. Offsets used for the damage depend on the 8-byte header
 * and the 312-byte record, so a layout change has to be carried into them as well.
 */
#include "protocol/usbip/usbip_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every field a distinct value, so a swapped or shifted field shows.
usbip::Device SampleDevice(const std::string& busid = "3-1.4") {
  usbip::Device d;
  d.path = "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4";
  d.busid = busid;
  d.busnum = 0x0003;
  d.devnum = 0x0107;
  d.speed = usbip::kSpeedSuper;
  d.idVendor = 0x0781;
  d.idProduct = 0x5581;
  d.bcdDevice = 0x0126;
  d.bDeviceClass = 0xEF;
  d.bDeviceSubClass = 0x02;
  d.bDeviceProtocol = 0x01;
  d.bConfigurationValue = 0x01;
  d.bNumConfigurations = 0x02;
  // Has to equal the number of interfaces SampleEntry lists, because a list reply carries no other
  // count for the interface entries that follow a record.
  d.bNumInterfaces = 2;
  return d;
}

usbip::ListedDevice SampleEntry(const std::string& busid = "3-1.4") {
  // Each interface takes four bytes on the wire. The two differ in class, subclass and protocol,
  // so swapped entries would show.
  return {SampleDevice(busid), {{0x08, 0x06, 0x50, 0}, {0x03, 0x01, 0x02, 0}}};
}

// Runs one writer against an empty channel and returns exactly what it wrote. The writer sees the
// channel as a ByteSink, so the same helper serves records, requests and replies.
template <typename Write>
Bytes Encode(Write write) {
  MemoryChannel channel;
  write(channel);
  return channel.output;
}

// Overwrites four bytes in place, highest byte first: 4097 becomes 00 00 10 01. It does not grow
// the buffer, so at + 4 must lie within it.
void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The record as the kernel's packed struct lays it out, built by hand.
TEST(UsbipDeviceRecord, LayoutIsThePackedStruct) {
  const Bytes b = Encode([](ByteSink& s) { usbip::WriteDevice(s, SampleDevice()); });
  ASSERT_EQ(b.size(), 312u);
  // Building the string from a bare pointer stops at the first NUL, so this also checks that the
  // text is terminated where it ends.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), SampleDevice().path);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 256)), "3-1.4");
  // The numbers start at 288, after 256 bytes of path and 32 of busid. Three 32-bit values, three
  // 16-bit values and six single bytes make up the remaining 24, all big-endian: devnum 0x0107 is
  // 00 00 01 07.
  const Bytes tail(b.begin() + 288, b.end());
  const Bytes expected = {0,    0,    0,    3,    0,    0,    1,    7,    0,    0,    0,    5,
                          0x07, 0x81, 0x55, 0x81, 0x01, 0x26, 0xEF, 0x02, 0x01, 0x01, 0x02, 2};
  EXPECT_EQ(tail, expected);
}

TEST(UsbipDeviceRecord, EveryFieldRoundTrips) {
  const Bytes b = Encode([](ByteSink& s) { usbip::WriteDevice(s, SampleDevice()); });
  MemoryChannel in(b);
  EXPECT_EQ(usbip::ReadDevice(in, "record"), SampleDevice());
  EXPECT_EQ(in.readPos, b.size());
}

TEST(UsbipDeviceRecord, TextsFillTheirFieldsAtMost) {
  usbip::Device d = SampleDevice();
  // Both texts are longer than their fields and must be cut without shifting what follows: 300
  // characters become 255 and a NUL, while 40 become 32 with no room for one.
  d.path = std::string(300, 'p');
  d.busid = std::string(40, '1');
  const Bytes b = Encode([&](ByteSink& s) { usbip::WriteDevice(s, d); });
  ASSERT_EQ(b.size(), 312u);
  EXPECT_EQ(b[254], 'p');
  EXPECT_EQ(b[255], 0);         // the path keeps its NUL
  EXPECT_EQ(b[256 + 31], '1');  // a busid of 32 or more bytes has none
}

TEST(UsbipDeviceRecord, BusidCharset) {
  for (const char* good : {"1-1", "3-1.4.2", "1-1:1.0", "0"})
    EXPECT_TRUE(usbip::IsValidBusid(good)) << good;
  // Refused are the empty string, and any text with a character other than a digit, '-', '.' or
  // ':', even when it comes last, such as a trailing space or newline.
  for (const char* bad : {"", "1-1 ", "../x", "1-1;", "a-1", "1-1\n"}) {
    EXPECT_FALSE(usbip::IsValidBusid(bad)) << bad;
  }
}

TEST(UsbipDeviceRecord, DevidFromBusnumAndDevnum) {
  // The bus number fills the upper 16 bits and the device number the lower: 3 << 16 | 0x0107. This
  // packing is why the decoder refuses either number above 16 bits.
  EXPECT_EQ(usbip::DevId(SampleDevice()), 0x00030107u);
}

TEST(UsbipOps, RequestsAreExactBytes) {
  EXPECT_EQ(Encode([](ByteSink& s) { usbip::WriteDeviceListRequest(s); }),
            (Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}));
  Bytes import = Encode([](ByteSink& s) { usbip::WriteImportRequest(s, "1-2"); });
  Bytes expected = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0, '1', '-', '2'};
  // The busid field is 32 bytes whatever the text's length, so the request is 8 + 32 = 40 bytes
  // with zeros after "1-2".
  expected.resize(40, 0);
  EXPECT_EQ(import, expected);
}

TEST(UsbipOps, ServerReadsTheImportRequest) {
  MemoryChannel in(Encode([](ByteSink& s) { usbip::WriteImportRequest(s, "2-1.3"); }));
  // The header has to be consumed first: the body reader starts at the busid and relies on the
  // caller having checked the code.
  const usbip::OpHeader h = usbip::ReadOpHeader(in, "request");
  EXPECT_EQ(h.version, usbip::kVersion);
  EXPECT_EQ(h.code, usbip::kReqImport);
  EXPECT_EQ(h.status, 0u);
  EXPECT_EQ(usbip::ReadImportRequestBody(in), "2-1.3");
}

TEST(UsbipOps, ServerRefusesAMalformedImportRequest) {
  // The first busid fills all 32 bytes and leaves no NUL; the second is terminated but contains a
  // slash. The writer passes both through, so the check rests with the reader.
  for (const std::string& busid : {std::string(32, '1'), std::string("1-1/..")}) {
    MemoryChannel in(Encode([&](ByteSink& s) { usbip::WriteImportRequest(s, busid); }));
    usbip::ReadOpHeader(in, "request");
    EXPECT_THROW(usbip::ReadImportRequestBody(in), usbip::WireError) << busid;
  }
}

TEST(UsbipOps, DeviceListRoundTrips) {
  const std::vector<usbip::ListedDevice> sent = {SampleEntry("3-1.4"), SampleEntry("1-2")};
  const Bytes b = Encode([&](ByteSink& s) { usbip::WriteDeviceListReply(s, sent); });
  // Header, count, then for each device its record directly followed by its own interfaces: 8 + 4
  // + 2 * (312 + 8) = 652 bytes.
  ASSERT_EQ(b.size(), 8u + 4u + 2 * (312u + 2 * 4u));
  MemoryChannel in(b);
  const std::vector<usbip::ListedDevice> got = usbip::ReadDeviceListReply(in);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].device, sent[i].device);
    ASSERT_EQ(got[i].interfaces.size(), 2u);
    EXPECT_EQ(got[i].interfaces[0].bInterfaceClass, 0x08);
    EXPECT_EQ(got[i].interfaces[0].bInterfaceSubClass, 0x06);
    EXPECT_EQ(got[i].interfaces[0].bInterfaceProtocol, 0x50);
    EXPECT_EQ(got[i].interfaces[1].bInterfaceClass, 0x03);
  }
  EXPECT_EQ(in.readPos, b.size());
}

TEST(UsbipOps, EmptyDeviceList) {
  MemoryChannel in(Encode([](ByteSink& s) { usbip::WriteDeviceListReply(s, {}); }));
  EXPECT_TRUE(usbip::ReadDeviceListReply(in).empty());
}

TEST(UsbipOps, UnknownSpeedIsPassedOn) {
  usbip::ListedDevice e = SampleEntry();
  // Code 0 is the low end of the accepted speeds, so a device of unknown speed must not cost the
  // client the whole list.
  e.device.speed = usbip::kSpeedUnknown;
  MemoryChannel in(Encode([&](ByteSink& s) { usbip::WriteDeviceListReply(s, {e}); }));
  EXPECT_EQ(usbip::ReadDeviceListReply(in).at(0).device.speed, 0u);
}

TEST(UsbipOps, ImportReplyRoundTrips) {
  const usbip::Device d = SampleDevice("1-2");
  const Bytes b = Encode([&](ByteSink& s) { usbip::WriteImportReply(s, usbip::kStatusOk, &d); });
  ASSERT_EQ(b.size(), 320u);
  MemoryChannel in(b);
  // The reader is given the busid that was asked for and compares it with the one in the record,
  // so both must be "1-2" here.
  const usbip::ImportReply r = usbip::ReadImportReply(in, "1-2");
  EXPECT_EQ(r.status, usbip::kStatusOk);
  EXPECT_EQ(r.device, d);
}

TEST(UsbipOps, ImportRefusalsCarryTheirStatusAlone) {
  for (uint32_t status : {usbip::kStatusFailed, usbip::kStatusBusy, usbip::kStatusDeviceError,
                          usbip::kStatusNoDevice, usbip::kStatusError}) {
    const Bytes b = Encode([&](ByteSink& s) { usbip::WriteImportReply(s, status, nullptr); });
    ASSERT_EQ(b.size(), 8u);
    MemoryChannel in(b);
    // A refusal is returned, not thrown, and no record follows it. Callers must look at the status
    // before they use the device. A device list with a failed status, in contrast, raises
    // WireError.
    EXPECT_EQ(usbip::ReadImportReply(in, "1-2").status, status);
  }
}

TEST(UsbipOps, StatusNames) {
  EXPECT_EQ(usbip::StatusName(2), "device busy");
  EXPECT_EQ(usbip::StatusName(4), "no such device");
  // A number without a name still gives a usable text instead of failing.
  EXPECT_EQ(usbip::StatusName(77), "status 77");
}

// Malformed replies: each starts from a well-formed one and breaks one
// thing; the decoder must refuse it with a reason that names the fault.
struct Malformed {
  const char* name;
  // Edits the encoded reply in place and may also shorten it.
  std::function<void(Bytes&)> breakIt;
  const char* reason;  // a part of the error text
};

// One device with two interfaces: 8 + 4 + 312 + 8 = 332 bytes.
Bytes GoodList() {
  return Encode([](ByteSink& s) { usbip::WriteDeviceListReply(s, {SampleEntry()}); });
}

// Offsets in GoodList(): header 0, count 8, record 12, interfaces 324.
constexpr size_t kRecordAt = 12;

TEST(UsbipOps, MalformedDeviceListsAreRefused) {
  // The expected reasons also fix the order of the checks. With 4097 devices or 33 interfaces
  // announced, the data would run out too, yet the bound must be what is reported, so it is tested
  // before the entries are read. With a count of 2 the first device decodes and the second is the
  // one missing.
  const Malformed cases[] = {
      {"wrong version", [](Bytes& b) { b[1] = 0x06; }, "protocol version 0x0106, expected 0x0111"},
      {"wrong reply code", [](Bytes& b) { b[3] = 0x03; }, "reply code 0x0003, expected 0x0005"},
      {"status failed", [](Bytes& b) { b[7] = 1; }, "refused by the server: request failed"},
      {"status out of range", [](Bytes& b) { b[7] = 6; }, "status 6 is out of range"},
      {"ndev above the bound", [](Bytes& b) { PutBe32(b, 8, 4097); },
       "4097 devices, more than 4096"},
      {"ndev above what follows", [](Bytes& b) { PutBe32(b, 8, 2); }, "device 2 of 2 ended early"},
      {"header cut", [](Bytes& b) { b.resize(5); }, "device list reply header ended early"},
      {"count cut", [](Bytes& b) { b.resize(10); }, "device count ended early"},
      {"record cut", [](Bytes& b) { b.resize(kRecordAt + 100); }, "device 1 of 1 ended early"},
      {"interfaces cut", [](Bytes& b) { b.resize(b.size() - 2); },
       "device 1 of 1 interfaces ended early"},
      {"path without NUL", [](Bytes& b) { std::memset(&b[kRecordAt], 'p', 256); },
       "path has no terminating NUL"},
      {"busid without NUL", [](Bytes& b) { std::memset(&b[kRecordAt + 256], '1', 32); },
       "busid has no terminating NUL"},
      {"busid charset", [](Bytes& b) { b[kRecordAt + 257] = '/'; },
       "busid \"3/1.4\" is not made of digits"},
      {"empty busid", [](Bytes& b) { std::memset(&b[kRecordAt + 256], 0, 32); },
       "busid \"\" is not made of digits"},
      {"speed 7", [](Bytes& b) { PutBe32(b, kRecordAt + 296, 7); },
       "speed 7 is not a USB speed code"},
      {"busnum over 16 bits", [](Bytes& b) { PutBe32(b, kRecordAt + 288, 0x10000); },
       "do not fit 16 bits"},
      {"devnum over 16 bits", [](Bytes& b) { PutBe32(b, kRecordAt + 292, 0x10003); },
       "do not fit 16 bits"},
      {"over-long interface count", [](Bytes& b) { b[kRecordAt + 311] = 33; },
       "33 interfaces, more than 32"},
  };
  for (const Malformed& c : cases) {
    // A fresh copy for each case, so that one fault never carries over into the next.
    Bytes b = GoodList();
    c.breakIt(b);
    MemoryChannel in(b);
    try {
      usbip::ReadDeviceListReply(in);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const usbip::WireError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(UsbipOps, ATighterBoundOnTheDeviceCount) {
  MemoryChannel in(GoodList());
  // The optional second argument lowers the default limit of 4096; with 0, even a list of one
  // device is refused.
  EXPECT_THROW(usbip::ReadDeviceListReply(in, 0), usbip::WireError);
}

// Header and record only, 320 bytes. The record starts at 8, which puts the busid at 264 and the
// speed at 304.
Bytes GoodImport() {
  const usbip::Device d = SampleDevice("1-2");
  return Encode([&](ByteSink& s) { usbip::WriteImportReply(s, usbip::kStatusOk, &d); });
}

TEST(UsbipOps, MalformedImportRepliesAreRefused) {
  // Changing the third busid character turns "1-2" into "1-3": a valid busid, but not the
  // requested one. The status 0x80000000 must be treated as unsigned, since a signed comparison
  // would take it for a negative number below the limit.
  const Malformed cases[] = {
      {"wrong version", [](Bytes& b) { b[0] = 0x02; }, "protocol version 0x0211, expected 0x0111"},
      {"device-list code", [](Bytes& b) { b[3] = 0x05; }, "reply code 0x0005, expected 0x0003"},
      {"status out of range", [](Bytes& b) { PutBe32(b, 4, 0x80000000u); },
       "status 2147483648 is out of range"},
      {"another busid", [](Bytes& b) { b[8 + 256 + 2] = '3'; },
       "names busid \"1-3\", asked for \"1-2\""},
      {"busid without NUL", [](Bytes& b) { std::memset(&b[8 + 256], '2', 32); },
       "busid has no terminating NUL"},
      {"speed 9", [](Bytes& b) { PutBe32(b, 8 + 296, 9); }, "speed 9 is not a USB speed code"},
      {"record cut", [](Bytes& b) { b.resize(300); }, "imported device ended early"},
      {"ok without a record", [](Bytes& b) { b.resize(8); }, "imported device ended early"},
  };
  for (const Malformed& c : cases) {
    Bytes b = GoodImport();
    c.breakIt(b);
    MemoryChannel in(b);
    try {
      usbip::ReadImportReply(in, "1-2");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const usbip::WireError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Random damage to well-formed replies: every outcome is a refusal or a
// result within the bounds, never a read past the input (ASan checks the
// latter in the sanitizer build).
TEST(UsbipOps, DamagedRepliesAreRefusedOrWithinBounds) {
  // A fixed seed makes each run damage the same bytes, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, the lowest simply alternating, so
    // they are dropped before callers take small remainders.
    return seed >> 8;
  };
  const Bytes lists[] = {GoodList(), Encode([](ByteSink& s) {
                           usbip::WriteDeviceListReply(s, {SampleEntry("1-1"), SampleEntry("2-2")});
                         })};
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = lists[round % 2];
    const int damage = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < damage; ++i) b[next() % b.size()] = static_cast<uint8_t>(next());
    // About one round in four is also cut short, possibly to nothing. This has to follow the byte
    // damage, whose remainder by b.size() needs a buffer that is not empty.
    if (next() % 4 == 0) b.resize(next() % b.size());
    MemoryChannel in(b);
    try {
      for (const usbip::ListedDevice& e : usbip::ReadDeviceListReply(in)) {
        // Damage may leave a reply valid, for instance when it only hits a path character, so
        // acceptance is allowed as long as the decoded values keep the decoder's limits.
        ASSERT_TRUE(usbip::IsValidBusid(e.device.busid));
        ASSERT_LE(e.device.bNumInterfaces, usbip::kMaxInterfaces);
        ASSERT_EQ(e.interfaces.size(), e.device.bNumInterfaces);
        ASSERT_LE(e.device.speed, 6u);
      }
    } catch (const usbip::WireError& e) {
      ASSERT_NE(std::string(e.what()), "");
      ++refused;
    }
    // The header still carries the list code 0x0005, so this is refused early unless the damage
    // happens to make it 0x0003.
    MemoryChannel importIn(b);  // the same bytes as an import reply
    try {
      const usbip::ImportReply r = usbip::ReadImportReply(importIn, "1-1");
      ASSERT_LE(r.status, usbip::kStatusLast);
    } catch (const usbip::WireError&) {
    }
  }
  // Guards against a loop that proves nothing: at least one damaged list must have been refused.
  // Import refusals are not counted.
  EXPECT_GT(refused, 0);
}

}  // namespace
