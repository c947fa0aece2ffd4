/*
 * Checks how search criteria become ids: some functions only validate ports and criteria, while
 * two lookups search lists of servers and devices. The lookups take no list argument, so each test
 * of them first fills the shared ApiDouble and then compares the id returned. A result of -1
 * covers both no match and an unreadable list.
 */
#include "frontend/target_resolution.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/frontend/api_double.h"

namespace {

class TargetResolutionTest : public ::testing::Test {
 protected:
  // The double is shared by the whole process, so without this reset a list or failure switch set
  // in one test would leak into the next.
  void SetUp() override { ApiDouble::Get().Reset(); }
  ApiDouble& api = ApiDouble::Get();
};

TEST(IsValidPortTest, AcceptsOneTo65535Only) {
  EXPECT_FALSE(IsValidPort(0));
  EXPECT_FALSE(IsValidPort(65536));
  // Negative values must fail before any narrowing: cut to 16 bits, -1 would become 65535 and
  // -32032 would become 33504, both valid ports.
  EXPECT_FALSE(IsValidPort(-1));
  EXPECT_FALSE(IsValidPort(-32032));
  EXPECT_TRUE(IsValidPort(1));
  EXPECT_TRUE(IsValidPort(65535));
}

TEST(IsValidServerTest, NeedsAnAddressAndAValidPort) {
  EXPECT_FALSE(IsValidServer("", 32032));
  EXPECT_FALSE(IsValidServer("host", 0));
  EXPECT_TRUE(IsValidServer("host", 32032));
}

TEST(HasDeviceCriteriaTest, VendorAndProductOnlyTogether) {
  EXPECT_FALSE(HasDeviceCriteria(-1, -1, "", "", ""));
  // Half a pair is no criterion here, yet FindDeviceId does filter by a lone vendor or product, as
  // CriteriaTable shows.
  EXPECT_FALSE(HasDeviceCriteria(0x441, -1, "", "", ""));
  EXPECT_FALSE(HasDeviceCriteria(-1, 0x12, "", "", ""));
  EXPECT_TRUE(HasDeviceCriteria(0x441, 0x12, "", "", ""));
  EXPECT_TRUE(HasDeviceCriteria(-1, -1, "3-1", "", ""));
  EXPECT_TRUE(HasDeviceCriteria(-1, -1, "", "SN1", ""));
  EXPECT_TRUE(HasDeviceCriteria(-1, -1, "", "", "Flash"));
}

TEST_F(TargetResolutionTest, FindsServerByNameOrDottedAddressAndPort) {
  // Both entries use port 32032, so the address alone must pick 7. The lookup does no range check:
  // 97568 (32032 + 65536) still finds the server, though IsValidPort refuses it.
  api.servers = {MakeServer(4, "other", 32032, Ipv4(10, 0, 0, 1)),
                 MakeServer(7, "usbhost.lan", 32032, Ipv4(192, 168, 0, 10))};
  EXPECT_EQ(FindServerId("usbhost.lan", 32032), 7);
  EXPECT_EQ(FindServerId("192.168.0.10", 32032), 7);
  EXPECT_EQ(FindServerId("USBHOST.LAN", 32032), -1);  // the address is compared exactly
  EXPECT_EQ(FindServerId("usbhost.lan", 32033), -1);
  EXPECT_EQ(FindServerId("usbhost", 32032), -1);  // the whole text
  // Only the low 16 bits of the port take part.
  EXPECT_EQ(FindServerId("usbhost.lan", 32032 + 65536), 7);
}

TEST_F(TargetResolutionTest, FirstOfTwoEqualServersWins) {
  api.servers = {MakeServer(3, "host", 5000), MakeServer(9, "host", 5000)};
  EXPECT_EQ(FindServerId("host", 5000), 3);
}

TEST_F(TargetResolutionTest, UnreadableOrEmptyServerListFindsNothing) {
  EXPECT_EQ(FindServerId("host", 5000), -1);
  api.servers = {MakeServer(3, "host", 5000)};
  // The list now holds a match, so only the failed enumeration explains the -1.
  api.enumFails = true;
  EXPECT_EQ(FindServerId("host", 5000), -1);
}

TEST_F(TargetResolutionTest, WantedStateWinsOverEarlierFit) {
  api.remoteDevices = {MakeDevice(1, 10, "A", 0x441, 0x12, 4),
                       MakeDevice(1, 11, "B", 0x441, 0x12, 3)};
  EXPECT_EQ(FindDeviceId(1, {kDeviceStateAvailable}, 0x441, 0x12, "", "", ""), 11);
  // No device in a wanted state: the first that fits.
  EXPECT_EQ(FindDeviceId(1, {kDeviceStateConnected}, 0x441, 0x12, "", "", ""), 10);
  // No wanted states: the first that fits at once.
  EXPECT_EQ(FindDeviceId(1, {}, 0x441, 0x12, "", "", ""), 10);
}

TEST_F(TargetResolutionTest, OnlyFittingDeviceIsTakenWhateverItsState) {
  // Device 11 has the wanted state but the wrong ids. State ranks the devices that fit; it does
  // not exclude one.
  api.remoteDevices = {MakeDevice(1, 10, "A", 0x441, 0x12, 4), MakeDevice(1, 11, "B", 1, 2, 3)};
  EXPECT_EQ(FindDeviceId(1, {kDeviceStateAvailable}, 0x441, 0x12, "", "", ""), 10);
}

TEST_F(TargetResolutionTest, CriteriaTable) {
  DeviceEntry a = MakeDevice(1, 10, "Flash Drive", 0x441, 0x12);
  SetText(a.serial, "SN-A");
  SetText(a.usbPort, "3-1");
  SetText(a.portText, "port text");
  DeviceEntry b = MakeDevice(1, 11, "Printer", 0x441, 0x13);
  SetText(b.nickname, "Office");
  SetText(b.serial, "SN-B");
  SetText(b.usbPort, "3-2");
  api.remoteDevices = {a, b};
  // In a row, -1 or an empty text leaves that criterion out. Ids are not cut to 16 bits as the
  // server port is: 0x10441 would otherwise become 0x441 and match device 10.
  struct Row {
    int32_t vid, pid;
    const char *serial, *usbPort, *devName;
    int32_t expected;
  } rows[] = {
      {-1, -1, "", "", "", 10},  // no criteria: the first entry
      {0x441, 0x13, "", "", "", 11},
      {0x441, -1, "", "", "", 10},
      {-1, 0x13, "", "", "", 11},
      {0x10441, 0x12, "", "", "", -1},  // beyond 16 bits never fits
      {-1, -1, "sn-b", "", "", 11},     // letter case ignored
      {-1, -1, "SN", "", "", -1},       // whole text, no prefix
      {-1, -1, "", "3-2", "", 11},
      {-1, -1, "", "port text", "", -1},  // the port, not the shown port text
      {-1, -1, "", "", "flash drive", 10},
      {-1, -1, "", "", "OFFICE", 11},  // the nickname counts too
      {-1, -1, "", "", "Office ", -1},
      {0x441, 0x12, "SN-B", "", "", -1},  // every criterion must fit
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FindDeviceId(1, {}, row.vid, row.pid, row.serial, row.usbPort, row.devName),
              row.expected)
        << row.vid << " " << row.pid << " " << row.serial << " " << row.usbPort << " "
        << row.devName;
  }
}

TEST_F(TargetResolutionTest, ServerZeroSearchesTheLocalDevices) {
  // The same name stands in both lists, so the id returned tells which list was searched.
  api.localDevices = {MakeDevice(0, 5, "Local Mouse")};
  api.remoteDevices = {MakeDevice(2, 6, "Local Mouse")};
  EXPECT_EQ(FindDeviceId(0, {}, -1, -1, "", "", "local mouse"), 5);
  EXPECT_EQ(FindDeviceId(2, {}, -1, -1, "", "", "local mouse"), 6);
}

TEST_F(TargetResolutionTest, EmptyOrUnreadableDeviceListFindsNothing) {
  EXPECT_EQ(FindDeviceId(1, {}, -1, -1, "", "", ""), -1);
  api.remoteDevices = {MakeDevice(1, 10, "A")};
  // Without criteria device 10 would be returned, so the -1 comes from the failed fill for server
  // 1.
  api.serverDevicesFillFails = {1};
  EXPECT_EQ(FindDeviceId(1, {}, -1, -1, "", "", ""), -1);
}

TEST_F(TargetResolutionTest, UnterminatedFieldIsNotReadPastItsEnd) {
  DeviceEntry d = MakeDevice(1, 10, "");
  // With no terminator the text is the whole field: 256 characters match, ignoring case, and 257
  // do not.
  std::memset(d.name, 'x', sizeof(d.name));  // no NUL at all
  api.remoteDevices = {d};
  EXPECT_EQ(FindDeviceId(1, {}, -1, -1, "", "", std::string(256, 'X')), 10);
  EXPECT_EQ(FindDeviceId(1, {}, -1, -1, "", "", std::string(257, 'X')), -1);
}

}  // namespace
