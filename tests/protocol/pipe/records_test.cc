/*
 * Checks how cached servers and devices are turned into the fixed-layout entries handed to
 * callers. The tests build a sample record, usually fill the entry with 0xFF, run the fill
 * function and then look at raw offsets as well as named fields. The filler shows that bytes
 * without content are actually written as zero. Overlong texts are treated differently by the two
 * functions: a server address is cut to 255 characters, while a device text that does not fit
 * leaves its field empty.
 */
#include "protocol/pipe/client/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/pipe/wire.h"

namespace {

// Reading through raw bytes pins the layout itself; checks by member name would still pass if a
// field moved.
const uint8_t* Bytes(const void* record) { return static_cast<const uint8_t*>(record); }

bool AllZero(const char* field, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (field[i] != '\0') return false;
  }
  return true;
}

// Cache records view their texts; the texts of the records built here live
// as long as the test program.
std::string_view Kept(std::string text) {
  // A deque does not move its existing elements when one is appended, so views returned earlier
  // stay valid. In a vector, growth would move the strings and leave the views of short ones
  // dangling.
  static std::deque<std::string> texts;
  texts.push_back(std::move(text));
  return texts.back();
}

// The numbers are all different, so two swapped fields can't pass unnoticed.
CachedServer SampleServer() {
  CachedServer s;
  s.serverId = 0x11111111;
  s.state = 4;
  s.aux1 = 0x22222222;
  s.address = "usb-hub.example";
  s.ipAddress = 0x0A00A8C0;
  s.tcpPort = 32032;
  s.aux2 = 0x33333333;
  s.flags = 3;
  s.aux3 = 0x44444444;
  return s;
}

CachedDevice SampleDevice() {
  CachedDevice d;
  d.deviceId = 0x01020304;
  d.serverId = 0x05060708;
  d.state = 9;
  d.flags = 0x37;
  d.userAddress = 0x0100007F;
  d.timeout = 600;
  d.aux8a = 0xA1;
  d.aux8b = 0xA2;
  d.aux8c = 0xA3;
  d.aux8d = 0xA4;
  d.vid = 0x0441;
  d.pid = 0x0012;
  d.aux16 = 0xBEEF;
  d.usbClass = 8;
  d.usbSubclass = 6;
  d.usbProtocol = 0x50;
  d.name = "Mass Storage";
  d.nickname = "Backup disk";
  d.portText = "Port 1-2";
  d.serial = "SN0042";
  d.usbPort = "1-2";
  return d;
}

TEST(ServerEntryTest, FieldsLieAtTheirOffsets) {
  ServerEntry entry;
  std::memset(&entry, 0xFF, sizeof entry);
  FillServerEntry(SampleServer(), entry);
  const uint8_t* p = Bytes(&entry);
  EXPECT_EQ(wire::LoadU32(p + 0), 0x11111111u);
  EXPECT_EQ(wire::LoadU32(p + 4), 4u);
  // The entry's order differs from the cached record's: flags and aux3 come ahead of aux1 and
  // aux2.
  EXPECT_EQ(wire::LoadU32(p + 8), 3u);
  EXPECT_EQ(wire::LoadU32(p + 12), 0x44444444u);
  EXPECT_EQ(wire::LoadU32(p + 16), 0x22222222u);
  EXPECT_EQ(wire::LoadU32(p + 20), 0x33333333u);
  EXPECT_EQ(wire::LoadU32(p + 24), 0x0A00A8C0u);
  EXPECT_EQ(wire::LoadU16(p + 28), 32032u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 30), "usb-hub.example");
  // The bytes after the NUL are zero, whatever the buffer held before.
  const size_t used = std::strlen("usb-hub.example");
  EXPECT_TRUE(AllZero(entry.address + used, sizeof entry.address - used));
}

// `kept` is the smaller of length and 255, as the last of the 256 bytes is the terminator.
struct AddressCase {
  size_t length;
  size_t kept;
};

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

// Longer addresses can only come from the service; they are cut so that the
// user still recognises the server, and the field stays terminated.
TEST_P(ServerAddressTest, AddressIsKeptOrCutTo255) {
  CachedServer s = SampleServer();
  std::string address;
  // A running alphabet rather than one repeated letter, so text copied from the wrong position
  // would differ.
  for (size_t i = 0; i < GetParam().length; ++i) address += static_cast<char>('a' + i % 26);
  s.address = Kept(address);
  ServerEntry entry;
  std::memset(&entry, 0xFF, sizeof entry);
  FillServerEntry(s, entry);
  EXPECT_EQ(std::string(entry.address, GetParam().kept), s.address.substr(0, GetParam().kept));
  EXPECT_TRUE(AllZero(entry.address + GetParam().kept, 256 - GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ServerAddressTest,
                         ::testing::Values(AddressCase{0, 0}, AddressCase{1, 1},
                                           AddressCase{255, 255}, AddressCase{256, 255},
                                           AddressCase{1024, 255}));

TEST(DeviceEntryTest, FieldsLieAtTheirOffsetsAndReservedWordsAreZero) {
  DeviceEntry entry;
  std::memset(&entry, 0xFF, sizeof entry);
  FillDeviceEntry(SampleDevice(), entry);
  const uint8_t* p = Bytes(&entry);
  EXPECT_EQ(wire::LoadU32(p + 0), 0x01020304u);
  EXPECT_EQ(wire::LoadU32(p + 4), 0x05060708u);
  EXPECT_EQ(wire::LoadU32(p + 8), 9u);
  EXPECT_EQ(wire::LoadU32(p + 12), 0x37u);
  EXPECT_EQ(wire::LoadU32(p + 16), 0x0100007Fu);
  EXPECT_EQ(wire::LoadU32(p + 20), 600u);
  // The two words at 24 and 28 have no source in the cached record; after the 0xFF filler, zero
  // here means they were written.
  EXPECT_EQ(wire::LoadU32(p + 24), 0u);
  EXPECT_EQ(wire::LoadU32(p + 28), 0u);
  EXPECT_EQ(wire::LoadU16(p + 32), 0x0441u);
  EXPECT_EQ(wire::LoadU16(p + 34), 0x0012u);
  EXPECT_EQ(wire::LoadU16(p + 36), 0xBEEFu);
  // USB class, subclass and protocol, then aux8a to aux8d. These seven bytes at 38 end at 45,
  // where the texts begin, each taking 256 bytes: 45, 301, 557, 813, 1069.
  const uint8_t bytes[] = {8, 6, 0x50, 0xA1, 0xA2, 0xA3, 0xA4};
  EXPECT_EQ(std::memcmp(p + 38, bytes, sizeof bytes), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 45), "Mass Storage");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 301), "Backup disk");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 557), "Port 1-2");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 813), "SN0042");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 1069), "1-2");
  EXPECT_TRUE(AllZero(entry.usbPort + 3, 256 - 3));
}

TEST(DeviceEntryTest, NameOf255IsCopiedAnd256LeavesTheFieldZero) {
  CachedDevice d = SampleDevice();
  d.name = Kept(std::string(255, 'n'));
  DeviceEntry entry;
  FillDeviceEntry(d, entry);
  EXPECT_EQ(std::string(entry.name), d.name);
  EXPECT_EQ(entry.name[255], '\0');

  d.name = Kept(std::string(256, 'n'));
  // Refilled because the entry still holds the 255 characters of the first half.
  std::memset(&entry, 0xFF, sizeof entry);
  FillDeviceEntry(d, entry);
  EXPECT_TRUE(AllZero(entry.name, sizeof entry.name));
  // The next text is still copied, so one that does not fit doesn't end the filling.
  EXPECT_STREQ(entry.nickname, "Backup disk");
}

TEST(DeviceEntryTest, EveryOverlongOrEmptyTextLeavesOnlyItsOwnFieldZero) {
  CachedDevice d = SampleDevice();
  d.nickname = Kept(std::string(300, 'k'));
  // A default string_view has a null data pointer, so this covers length 0 without any characters
  // to point at.
  d.portText = std::string_view();
  d.serial = Kept(std::string(1024, 's'));
  DeviceEntry entry;
  std::memset(&entry, 0xFF, sizeof entry);
  FillDeviceEntry(d, entry);
  EXPECT_STREQ(entry.name, "Mass Storage");
  EXPECT_TRUE(AllZero(entry.nickname, 256));
  EXPECT_TRUE(AllZero(entry.portText, 256));
  EXPECT_TRUE(AllZero(entry.serial, 256));
  EXPECT_STREQ(entry.usbPort, "1-2");
}

}  // namespace
