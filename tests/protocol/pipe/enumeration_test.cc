/*
 * Builds a ClientCache by hand and checks the functions that copy its servers and devices into a
 * caller's memory. The listings share one protocol: with a null buffer they store the number of
 * bytes needed, otherwise they fill whole records, store the bytes filled and raise code 299 if
 * some did not fit. Argument checks are separate functions that never see the cache, and lookups
 * that find nothing raise code 2. Identifiers 0, 0x0FFFFFFF and 0xFFFFFFFF are local here, which
 * decides the listing a record appears in.
 */
#include "protocol/pipe/client/enumeration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/pipe/exception_ex.h"
#include "tests/support/test_support.h"

using testsupport::Catch;
using testsupport::Raised;

namespace {

constexpr uint32_t kServer = sizeof(ServerEntry);
constexpr uint32_t kDevice = sizeof(DeviceEntry);
// A start value that no expected result equals, so a size that was stored can be told from one
// left alone.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Cache records view their texts; the texts of the records built here live
// as long as the test program.
std::string_view Kept(std::string text) {
  // A deque does not move its elements when it grows at the end, so earlier views stay valid. A
  // vector would relocate its strings, and with them the characters of short ones.
  static std::deque<std::string> texts;
  texts.push_back(std::move(text));
  return texts.back();
}

// The address is derived from the identifier, which lets a test name the expected text: server 0
// has "server-0".
CachedServer Server(uint32_t id, uint32_t flags = 0) {
  CachedServer s;
  s.serverId = id;
  s.flags = flags;
  s.address = Kept("server-" + std::to_string(id));
  return s;
}

// The owner is stored in the record as well as being the key of its list, and a test must keep the
// two equal for the owner checks to mean anything.
CachedDevice Device(uint32_t serverId, uint32_t deviceId) {
  CachedDevice d;
  d.serverId = serverId;
  d.deviceId = deviceId;
  d.name = Kept("device-" + std::to_string(deviceId));
  return d;
}

// Remote servers 1, 5 and 0x0FFFFFFE among the local entries 0, 0x0FFFFFFF
// and 0xFFFFFFFF, each with a device list of its own.
class EnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is deliberately neither ascending nor grouped, so sorted output cannot be an echo
    // of insertion.
    for (uint32_t id : {0xFFFFFFFFu, 5u, 0u, 0x0FFFFFFEu, 1u, 0x0FFFFFFFu}) {
      cache.servers[id] = Server(id);
      // The bare subscript creates an empty list. Servers 1 and 0x0FFFFFFE keep theirs empty,
      // which is a different case from server 7, which has no list at all.
      cache.devices[id];
    }
    // No device identifier occurs in two lists, so an identifier in the output shows which list it
    // came from.
    cache.devices[0] = {Device(0, 10), Device(0, 11)};
    cache.devices[0x0FFFFFFF] = {Device(0x0FFFFFFF, 20)};
    cache.devices[0xFFFFFFFF] = {Device(0xFFFFFFFF, 30), Device(0xFFFFFFFF, 31)};
    cache.devices[5] = {Device(5, 50), Device(5, 51), Device(5, 52)};
  }

  // Expects size to be a multiple of the record size and no larger than the buffer; otherwise the
  // last copy would read past the filled part.
  static std::vector<uint32_t> ServerIds(const std::vector<uint8_t>& buffer, uint32_t size) {
    std::vector<uint32_t> ids;
    for (uint32_t off = 0; off < size; off += kServer) {
      ServerEntry e;
      // Copying the bytes out avoids any demand on the alignment of the buffer.
      std::memcpy(&e, buffer.data() + off, kServer);
      // The unary plus yields a temporary value, so push_back binds its reference to that and not
      // to the field inside the record.
      ids.push_back(+e.serverId);
    }
    return ids;
  }

  static std::vector<uint32_t> DeviceIds(const std::vector<uint8_t>& buffer, uint32_t size) {
    std::vector<uint32_t> ids;
    for (uint32_t off = 0; off < size; off += kDevice) {
      DeviceEntry e;
      std::memcpy(&e, buffer.data() + off, kDevice);
      ids.push_back(+e.deviceId);
    }
    return ids;
  }

  ClientCache cache;
};

TEST_F(EnumerationTest, NullSizeIsRejectedByEveryListing) {
  EXPECT_RAISED(Catch([] { enumeration::CheckEnumServers(nullptr); }), 14, 601, 87);
  EXPECT_RAISED(Catch([] { enumeration::CheckEnumDevices(nullptr); }), 14, 906, 87);
  // The size is checked before the identifier.
  EXPECT_RAISED(Catch([] { enumeration::CheckEnumServerDevices(0, nullptr); }), 14, 772, 87);
  uint32_t size = 0;
  // A size of 0 passes: the check looks at the pointer, not at the value behind it.
  EXPECT_FALSE(Catch([&] { enumeration::CheckEnumServers(&size); }).raised);
  EXPECT_FALSE(Catch([&] { enumeration::CheckEnumDevices(&size); }).raised);
}

TEST_F(EnumerationTest, SizeQueryCountsOnlyRemoteServers) {
  uint32_t size = kUntouched;  // ignored without records
  enumeration::CopyServers(cache, nullptr, &size);
  // Six servers are cached, but 0, 0x0FFFFFFF and 0xFFFFFFFF are left out.
  EXPECT_EQ(size, 3 * kServer);
}

TEST_F(EnumerationTest, ServersAreFilledAscendingIntoAnExactBuffer) {
  // The buffer has no byte to spare, so a fit test that demanded more than the exact size would
  // fail here.
  std::vector<uint8_t> buffer(3 * kServer, 0xEE);
  uint32_t size = 3 * kServer;
  enumeration::CopyServers(cache, buffer.data(), &size);
  EXPECT_EQ(size, 3 * kServer);
  EXPECT_EQ(ServerIds(buffer, size), (std::vector<uint32_t>{1, 5, 0x0FFFFFFE}));
}

TEST_F(EnumerationTest, ShortBufferKeepsWholeRecordsAndTellsWhatWasFilled) {
  std::vector<uint8_t> buffer(3 * kServer, 0xEE);
  // One byte short of three records, so the third must be dropped whole.
  uint32_t size = 2 * kServer + kServer - 1;
  EXPECT_RAISED(Catch([&] { enumeration::CopyServers(cache, buffer.data(), &size); }), 14, 645,
                299);
  // The size is stored even though the call raises, since the caller has no other way to know how
  // many records are valid.
  EXPECT_EQ(size, 2 * kServer);
  EXPECT_EQ(ServerIds(buffer, size), (std::vector<uint32_t>{1, 5}));
  // Nothing was written past the records that fitted.
  EXPECT_EQ(buffer[2 * kServer], 0xEE);
}

TEST_F(EnumerationTest, LargerBufferReportsExactlyTheBytesFilled) {
  std::vector<uint8_t> buffer(10 * kServer);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  enumeration::CopyServers(cache, buffer.data(), &size);
  // On return the size no longer means capacity: ten records of room went in, three records filled
  // come out.
  EXPECT_EQ(size, 3 * kServer);
}

TEST_F(EnumerationTest, NoRemoteServerGivesZero) {
  ClientCache local;
  local.servers[0] = Server(0);
  local.servers[0x0FFFFFFF] = Server(0x0FFFFFFF);
  uint32_t size = kUntouched;
  enumeration::CopyServers(local, nullptr, &size);
  EXPECT_EQ(size, 0u);
  std::vector<uint8_t> buffer(kServer);
  // There is room for one record, so the 0 that comes back can only mean that nothing was copied.
  size = kServer;
  enumeration::CopyServers(local, buffer.data(), &size);
  EXPECT_EQ(size, 0u);
}

TEST_F(EnumerationTest, LocalDevicesListKeyZeroFirstThenTheHighKeys) {
  uint32_t size = 0;
  enumeration::CopyLocalDevices(cache, nullptr, &size);
  ASSERT_EQ(size, 5 * kDevice);
  std::vector<uint8_t> buffer(size);
  // The size from the query serves as the capacity of the second call, the usual pair of calls for
  // a listing.
  enumeration::CopyLocalDevices(cache, buffer.data(), &size);
  EXPECT_EQ(size, 5 * kDevice);
  // Key 0 gives 10 and 11, key 0x0FFFFFFF gives 20 and key 0xFFFFFFFF gives 30 and 31. The devices
  // of server 5 are absent because it is remote.
  EXPECT_EQ(DeviceIds(buffer, size), (std::vector<uint32_t>{10, 11, 20, 30, 31}));
}

TEST_F(EnumerationTest, LocalDevicesThatDoNotFitFailWith299) {
  std::vector<uint8_t> buffer(5 * kDevice);
  // Room for four of five records ends inside the last list, so 30 is kept and 31 is lost.
  uint32_t size = 4 * kDevice;
  EXPECT_RAISED(Catch([&] { enumeration::CopyLocalDevices(cache, buffer.data(), &size); }), 14, 998,
                299);
  EXPECT_EQ(size, 4 * kDevice);
  EXPECT_EQ(DeviceIds(buffer, size), (std::vector<uint32_t>{10, 11, 20, 30}));
}

struct ServerIdCase {
  uint32_t serverId;
  bool accepted;
};

class EnumServerDevicesIdTest : public ::testing::TestWithParam<ServerIdCase> {};

// Accepted identifiers run from 1 to 0x0FFFFFFF inclusive. The upper end is one more than the
// highest remote server in the listing, and 0xFFFFFFFF is refused although the cache may hold a
// list for it.
TEST_P(EnumServerDevicesIdTest, OnlyRemoteIdentifiersAndTheFirstLocalHighOneAreAccepted) {
  uint32_t size = 0;
  const Raised r = Catch([&] { enumeration::CheckEnumServerDevices(GetParam().serverId, &size); });
  if (GetParam().accepted) {
    EXPECT_FALSE(r.raised);
  } else {
    EXPECT_RAISED(r, 14, 778, 87);
  }
}

INSTANTIATE_TEST_SUITE_P(Identifiers, EnumServerDevicesIdTest,
                         ::testing::Values(ServerIdCase{0, false}, ServerIdCase{1, true},
                                           ServerIdCase{0x0FFFFFFE, true},
                                           ServerIdCase{0x0FFFFFFF, true},
                                           ServerIdCase{0x10000000, false},
                                           ServerIdCase{0xFFFFFFFF, false}));

TEST_F(EnumerationTest, ServerDevicesInCachedOrder) {
  uint32_t size = 0;
  enumeration::CopyServerDevices(cache, 5, nullptr, &size);
  ASSERT_EQ(size, 3 * kDevice);
  std::vector<uint8_t> buffer(size);
  enumeration::CopyServerDevices(cache, 5, buffer.data(), &size);
  EXPECT_EQ(DeviceIds(buffer, size), (std::vector<uint32_t>{50, 51, 52}));
}

TEST_F(EnumerationTest, ServerDevicesOfAServerWithoutListFailWith2AndKeepTheSize) {
  uint32_t size = kUntouched;
  EXPECT_RAISED(Catch([&] { enumeration::CopyServerDevices(cache, 7, nullptr, &size); }), 14, 792,
                2);
  // The missing list is noticed before the size is stored, unlike a short buffer, which does
  // update it.
  EXPECT_EQ(size, kUntouched);
}

TEST_F(EnumerationTest, ServerDevicesOfAnEmptyListGiveZero) {
  uint32_t size = kUntouched;
  // Server 1 has a list with nothing in it, and that is a result of 0 bytes, not an error.
  enumeration::CopyServerDevices(cache, 1, nullptr, &size);
  EXPECT_EQ(size, 0u);
}

TEST_F(EnumerationTest, ServerDevicesThatDoNotFitFailWith299) {
  std::vector<uint8_t> buffer(3 * kDevice);
  // One record fits and the 100 bytes left over are not enough for a second.
  uint32_t size = kDevice + 100;
  EXPECT_RAISED(Catch([&] { enumeration::CopyServerDevices(cache, 5, buffer.data(), &size); }), 14,
                864, 299);
  EXPECT_EQ(size, kDevice);
  EXPECT_EQ(DeviceIds(buffer, size), (std::vector<uint32_t>{50}));
}

TEST_F(EnumerationTest, GetServerFindsAnyIdentifierIncludingLocalOnes) {
  EXPECT_RAISED(Catch([] { enumeration::CheckGetServer(nullptr); }), 14, 541, 87);
  // Server 0 never appears in the server listing, yet a direct lookup returns it with its current
  // flags.
  cache.servers[0].flags = 2;
  ServerEntry entry;
  enumeration::CopyServer(cache, 0, &entry);
  EXPECT_EQ(+entry.serverId, 0u);
  EXPECT_EQ(+entry.flags, 2u);
  EXPECT_STREQ(entry.address, "server-0");
  enumeration::CopyServer(cache, 0x0FFFFFFE, &entry);
  EXPECT_EQ(+entry.serverId, 0x0FFFFFFEu);
  EXPECT_RAISED(Catch([&] { enumeration::CopyServer(cache, 7, &entry); }), 14, 552, 2);
}

TEST_F(EnumerationTest, GetDeviceRejectsNullEntryAndMissingIdentifiers) {
  EXPECT_RAISED(Catch([] { enumeration::CheckGetDevice(5, nullptr); }), 14, 1908, 87);
  DeviceEntry entry;
  // Both 0 and all ones count as no identifier; 1 is the lowest that passes.
  EXPECT_RAISED(Catch([&] { enumeration::CheckGetDevice(0, &entry); }), 14, 1912, 87);
  EXPECT_RAISED(Catch([&] { enumeration::CheckGetDevice(0xFFFFFFFF, &entry); }), 14, 1912, 87);
  EXPECT_FALSE(Catch([&] { enumeration::CheckGetDevice(1, &entry); }).raised);
}

struct LocalLookupCase {
  uint32_t deviceId;
  uint32_t owner;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second copy of the
// Test base class beside the one in EnumerationTest.
class FindDeviceOwnerTest : public EnumerationTest,
                            public ::testing::WithParamInterface<LocalLookupCase> {};

TEST_P(FindDeviceOwnerTest, ServerZeroFindsTheLocalListThatHoldsTheDevice) {
  EXPECT_EQ(enumeration::FindDeviceOwner(cache, GetParam().deviceId), GetParam().owner);
  DeviceEntry entry;
  // The lookup asks for server 0, but the entry names the real owner: device 20 comes back with
  // server 0x0FFFFFFF.
  enumeration::CopyDevice(cache, 0, GetParam().deviceId, &entry);
  EXPECT_EQ(+entry.deviceId, GetParam().deviceId);
  EXPECT_EQ(+entry.serverId, GetParam().owner);
}

INSTANTIATE_TEST_SUITE_P(Devices, FindDeviceOwnerTest,
                         ::testing::Values(LocalLookupCase{10, 0}, LocalLookupCase{11, 0},
                                           LocalLookupCase{20, 0x0FFFFFFF},
                                           LocalLookupCase{31, 0xFFFFFFFF}));

// A result of 0 is ambiguous: it is returned for a device in list 0 and for one that no local list
// holds. CopyDevice settles it by searching list 0.
TEST_F(EnumerationTest, OwnerIsTheFirstHighLocalKeyThatHoldsTheDevice) {
  cache.devices[0xFFFFFFFF].push_back(Device(0xFFFFFFFF, 20));
  EXPECT_EQ(enumeration::FindDeviceOwner(cache, 20), 0x0FFFFFFFu);
  // A remote list is never searched.
  EXPECT_EQ(enumeration::FindDeviceOwner(cache, 50), 0u);
  // Key 0 holding it too does not end the search: only a key other than 0
  // is an answer.
  cache.devices[0].push_back(Device(0, 31));
  EXPECT_EQ(enumeration::FindDeviceOwner(cache, 31), 0xFFFFFFFFu);
}

TEST_F(EnumerationTest, GetDeviceOfARemoteServer) {
  // Index 1 is device 51. Its neighbours keep other flags, so copying the wrong record would show.
  cache.devices[5][1].flags = 0x13;
  DeviceEntry entry;
  enumeration::CopyDevice(cache, 5, 51, &entry);
  EXPECT_EQ(+entry.deviceId, 51u);
  EXPECT_EQ(+entry.flags, 0x13u);
  EXPECT_STREQ(entry.name, "device-51");
}

TEST_F(EnumerationTest, GetDeviceNotFoundLeavesTheEntryZeroed) {
  DeviceEntry entry;
  // Filling the entry with ones first makes the clearing visible; a failed search must not leave
  // old data behind.
  std::memset(&entry, 0xFF, sizeof entry);
  // Not in any local list: server 0 falls back to list 0, which lacks it.
  EXPECT_RAISED(Catch([&] { enumeration::CopyDevice(cache, 0, 50, &entry); }), 14, 1999, 2);
  const DeviceEntry zero{};
  EXPECT_EQ(std::memcmp(&entry, &zero, sizeof entry), 0);
  EXPECT_RAISED(Catch([&] { enumeration::CopyDevice(cache, 5, 99, &entry); }), 14, 1999, 2);
}

TEST_F(EnumerationTest, GetDeviceWithoutAListFailsWith2BeforeTouchingTheEntry) {
  DeviceEntry entry;
  std::memset(&entry, 0xFF, sizeof entry);
  EXPECT_RAISED(Catch([&] { enumeration::CopyDevice(cache, 7, 50, &entry); }), 14, 1928, 2);
  EXPECT_EQ(+entry.deviceId, 0xFFFFFFFFu);
  cache.devices.erase(0);
  EXPECT_RAISED(Catch([&] { enumeration::CopyDevice(cache, 0, 10, &entry); }), 14, 1928, 2);
}

}  // namespace
