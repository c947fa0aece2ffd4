/*
 * Checks the text of the device listing against entries set up in the shared ApiDouble. A test
 * fills the double's device and server tables, prints through the fixture's Print, and compares
 * the result with Listing, which sets the expected local and server parts between the fixed
 * banner, heading and closing line. The double is one object for all the tests, so it is reset
 * before each of them, while loops inside a test simply overwrite the tables between prints. Print
 * also requires standard error to stay empty, even where the enumerations fail.
 */
#include "frontend/device_list.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/console.h"
#include "tests/frontend/api_double.h"

namespace {

// The success banner and this heading are printed even when both enumerations fail, so they belong
// to the fixed text and not to the local part.
const std::string kHead =
    "\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n"
    "List of local USB devices:\n\n";
const std::string kServerHeading = "List of USB Servers and remote devices:\n";
// The leading newline is the blank line ahead of the closing rule; a server part ends with just
// the newline of its last status line.
const std::string kClosing =
    "\n===================== ======================= ===================\n\n";

// Each local block ends with its own blank line, while each server block starts with one. Passing
// "" for both gives the listing with its headings and no entries.
std::string Listing(const std::string& local, const std::string& servers) {
  return kHead + local + kServerHeading + servers + kClosing;
}

// Bit 0x02 depends on the entry that carries it: on a device it means the exclusion list, on a
// server it adds "callback connection" to the title. ServerWithOneDevice therefore passes a bare
// 0x02 to MakeServer and not kExcluded.
constexpr uint32_t kAuto = 0x01, kExcluded = 0x02, kTimeout = 0x04, kSerialValid = 0x10,
                   kNickname = 0x20;
constexpr uint8_t kMassStorage = 0x08;

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Reset(); }
  // The capture lasts for one call, so each print in a loop returns its own text alone.
  std::string Print() {
    ConsoleCapture capture;
    PrintDeviceList();
    EXPECT_EQ(capture.err, "");
    return capture.out;
  }
  ApiDouble& api = ApiDouble::Get();
};

// The server id 0 goes with local devices. The ids 0x0441 and 0x0012 must come out as four digits
// with leading zeros.
DeviceEntry Local(uint32_t id, uint32_t state, uint32_t flags) {
  DeviceEntry d = MakeDevice(0, id, "Stick", 0x0441, 0x0012, state, flags);
  SetText(d.portText, "1-2");
  return d;
}

// The server id must equal that of a MakeServer entry for the device to hang below it. State 3,
// the default, prints as "available for connection", and product id 0x0c as 000c.
DeviceEntry Remote(uint32_t server, uint32_t id, const std::string& name, uint32_t state = 3,
                   uint32_t flags = 0) {
  DeviceEntry d = MakeDevice(server, id, name, 0x1a2b, 0x0c, state, flags);
  SetText(d.portText, "4");
  return d;
}

TEST_F(DeviceListTest, NothingToShow) { EXPECT_EQ(Print(), Listing("", "")); }

// Both tables are filled, so the empty parts can come only from the failed calls.
TEST_F(DeviceListTest, FailedEnumerationsLeaveTheirPartsEmpty) {
  api.localDevices = {Local(1, 3, 0)};
  api.servers = {MakeServer(1, "host", 32032)};
  api.enumFails = true;
  EXPECT_EQ(Print(), Listing("", ""));
}

// The device number is right-aligned to four columns, so 12 gets two spaces before it and 7, in
// the next test, gets three.
TEST_F(DeviceListTest, LocalDeviceWithClassDescription) {
  DeviceEntry d = Local(12, 3, 0);
  d.usbClass = kMassStorage;
  api.localDevices = {d};
  EXPECT_EQ(Print(), Listing("  12: Stick USB Mass Storage Device\n"
                             "      Vid: 0441   Pid: 0012   Port: 1-2\n"
                             "      Status: plugged, shared\n\n",
                             ""));
}

// The title line and the port line of one local device, by its serial,
// nickname and timeout settings.
TEST_F(DeviceListTest, LocalDeviceVariants) {
  // With kSerialValid, a serial unlike the port text goes into the title as "(s/n: SN9)"; one
  // equal to the port text instead changes the label from Port to Serial. Without the flag the
  // serial is ignored, even when it equals the port text.
  struct Row {
    const char* what;
    uint32_t flags;
    const char* serial;
    const char* portText;
    uint32_t timeout;
    const char* expected;
  } rows[] = {
      {"valid serial other than the port", kSerialValid, "SN9", "1-2", 0,
       "   7: Stick USB Mass Storage Device (s/n: SN9)\n"
       "      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged, shared\n\n"},
      {"valid serial shown as the port", kSerialValid, "SN9", "SN9", 0,
       "   7: Stick USB Mass Storage Device\n"
       "      Vid: 0441   Pid: 0012   Serial: SN9\n      Status: plugged, shared\n\n"},
      {"serial not valid", 0, "SN9", "SN9", 0,
       "   7: Stick USB Mass Storage Device\n"
       "      Vid: 0441   Pid: 0012   Port: SN9\n      Status: plugged, shared\n\n"},
      {"nickname in force", kNickname, "", "1-2", 0,
       "   7: Pet name\n"
       "      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged, shared\n\n"},
      {"timeout flag with no time", kTimeout, "", "1-2", 0,
       "   7: Stick USB Mass Storage Device\n"
       "      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged, shared\n\n"},
      {"timeout in force", kTimeout, "", "1-2", 300,
       "   7: Stick USB Mass Storage Device\n"
       "      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged, shared\n"
       "      Inactivity Timeout: 300 seconds\n\n"},
      {"time without the flag", 0, "", "1-2", 300,
       "   7: Stick USB Mass Storage Device\n"
       "      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged, shared\n\n"},
  };
  // Every row has a nickname and a described class, so the rows also show that the nickname needs
  // its flag, and that it replaces both the name and the class description.
  for (const Row& row : rows) {
    DeviceEntry d = Local(7, 3, row.flags);
    d.usbClass = kMassStorage;
    // The timeout line needs both the flag and a time above zero: 300 with kTimeout prints it, 300
    // without the flag or the flag with 0 does not.
    d.timeout = row.timeout;
    SetText(d.serial, row.serial);
    SetText(d.portText, row.portText);
    SetText(d.nickname, "Pet name");
    api.localDevices = {d};
    EXPECT_EQ(Print(), Listing(row.expected, "")) << row.what;
  }
}

TEST_F(DeviceListTest, UndescribedClassShowsTheNameAlone) {
  DeviceEntry d = Local(1, 3, 0);
  d.usbClass = 0x09;  // a hub
  api.localDevices = {d};
  // The newline right after the name is what proves that no description follows it.
  EXPECT_NE(Print().find("   1: Stick\n"), std::string::npos);
}

// On a local device the exclusion flag shows only in states 0 and 5, and in state 5 it replaces
// "shared". States above 9 give an empty text, but the "Status: " label is still printed.
TEST_F(DeviceListTest, LocalStateTexts) {
  struct Row {
    uint32_t state;
    uint32_t flags;
    const char* text;
  } rows[] = {
      {0, 0, "plugged"},
      {0, kExcluded, "plugged, in exclusion list"},
      {1, kExcluded, "unknown"},
      {2, 0, "initializing"},
      {3, kExcluded, "plugged, shared"},
      {4, kExcluded, "in use by 10.1.2.3"},
      {5, 0, "not plugged, shared"},
      {5, kExcluded, "not plugged, in exclusion list"},
      {6, 0, "unknown"},
      {7, 0, "unknown"},
      {8, kExcluded, "unknown"},
      {9, kExcluded, "in use by 10.1.2.3, inactive"},
      {10, 0, ""},
      {0xFFFFFFFF, kExcluded, ""},
  };
  for (const Row& row : rows) {
    DeviceEntry d = Local(2, row.state, row.flags);
    // Set in every row although only states 4 and 9 print it, so an address turning up in another
    // state's text would fail the comparison.
    d.userAddress = Ipv4(10, 1, 2, 3);
    api.localDevices = {d};
    EXPECT_EQ(Print(), Listing(std::string("   2: Stick\n      Vid: 0441   Pid: 0012   Port: 1-2\n"
                                           "      Status: ") +
                                   row.text + "\n\n",
                               ""))
        << row.state << " " << row.flags;
  }
}

// Remote devices add the exclusion note after the state text in states 3, 4, 5, 7, 8 and 9. State
// 6 prints plain "connected" even with the flag, and states 0 to 2 stay "unknown".
TEST_F(DeviceListTest, RemoteStateTexts) {
  struct Row {
    uint32_t state;
    uint32_t flags;
    const char* text;
  } rows[] = {
      {0, kExcluded, "unknown"},
      {1, kExcluded, "unknown"},
      {2, kExcluded, "unknown"},
      {3, 0, "available for connection"},
      {3, kExcluded, "available for connection, in exclusion list"},
      {4, 0, "in use by 172.16.0.9"},
      {4, kExcluded, "in use by 172.16.0.9, in exclusion list"},
      {5, 0, "not plugged"},
      {5, kExcluded, "not plugged, in exclusion list"},
      {6, kExcluded, "connected"},
      {7, 0, "disconnecting"},
      {7, kExcluded, "disconnecting, in exclusion list"},
      {8, 0, "not available"},
      {8, kExcluded, "not available, in exclusion list"},
      {9, 0, "in use by 172.16.0.9, inactive"},
      {9, kExcluded, "in use by 172.16.0.9, inactive, in exclusion list"},
      {10, kExcluded, ""},
  };
  api.servers = {MakeServer(1, "host", 32032)};
  for (const Row& row : rows) {
    DeviceEntry d = Remote(1, 5, "Cam", row.state, row.flags);
    d.userAddress = Ipv4(172, 16, 0, 9);
    api.remoteDevices = {d};
    EXPECT_EQ(Print(), Listing("", std::string("\n   1: USB server at host:32032\n"
                                               "      Mode: manual-connect   Status: connected\n"
                                               "   |\n"
                                               "   `-   5: Cam\n"
                                               "           Vid: 1a2b   Pid: 000c   Port: 4\n"
                                               "           Mode: manual-connect   Status: ") +
                                       row.text + "\n"))
        << row.state << " " << row.flags;
  }
}

TEST_F(DeviceListTest, ServerStateTexts) {
  const char* texts[] = {"connected",         "disconnected",     "server in black list",
                         "platform conflict", "version conflict", "too many connections",
                         "unknown",           "unknown"};
  // Runs in step with texts, index by index. Unlike a device, a server in a state past the known
  // ones prints "unknown" and not an empty text.
  const uint32_t states[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
  for (size_t i = 0; i < std::size(states); ++i) {
    api.servers = {MakeServer(2, "h", 1, 0, states[i])};
    EXPECT_EQ(Print(), Listing("", std::string("\n   2: USB server at h:1\n"
                                               "      Mode: manual-connect   Status: ") +
                                       texts[i] + "\n"))
        << states[i];
  }
}

// A single device is also the last one, so it gets the "`-" corner and no bar beside its details.
// The mode is padded to 14 columns, the length of "manual-connect", which keeps Status aligned for
// both modes.
TEST_F(DeviceListTest, ServerWithOneDevice) {
  DeviceEntry d = Remote(3, 1, "Scanner", 3, kAuto | kSerialValid);
  d.usbClass = kMassStorage;
  SetText(d.serial, "XY");
  api.servers = {MakeServer(3, "10.0.0.5", 32032, 0, 0, kAuto | 0x02)};
  api.remoteDevices = {d};
  EXPECT_EQ(Print(),
            Listing("",
                    "\n   3: USB server at 10.0.0.5:32032 - callback connection\n"
                    "      Mode: auto-connect     Status: connected\n"
                    "   |\n"
                    "   `-   1: Scanner USB Mass Storage Device (s/n: XY)\n"
                    "           Vid: 1a2b   Pid: 000c   Port: 4\n"
                    "           Mode: auto-connect     Status: available for connection\n"));
}

// Each device but the last gets "|-" and a bar running down beside its details; the last gets "`-"
// and blanks.
TEST_F(DeviceListTest, ServerWithThreeDevicesHangsThemAsATree) {
  DeviceEntry nick = Remote(1, 12, "Hidden", 6, kNickname);
  nick.usbClass = kMassStorage;
  SetText(nick.nickname, "Mine");
  // The serial "4" equals the port text set by Remote, so it is shown as the port with the Serial
  // label and is left out of the title.
  DeviceEntry serialPort = Remote(1, 13, "Key", 3, kSerialValid);
  SetText(serialPort.serial, "4");
  api.servers = {MakeServer(1, "srv", 7000)};
  api.remoteDevices = {Remote(1, 11, "Pad"), nick, serialPort};
  EXPECT_EQ(Print(),
            Listing("",
                    "\n   1: USB server at srv:7000\n"
                    "      Mode: manual-connect   Status: connected\n"
                    "   |\n"
                    "   |-  11: Pad\n"
                    "   |       Vid: 1a2b   Pid: 000c   Port: 4\n"
                    "   |       Mode: manual-connect   Status: available for connection\n"
                    "   |\n"
                    "   |-  12: Mine\n"
                    "   |       Vid: 1a2b   Pid: 000c   Port: 4\n"
                    "   |       Mode: manual-connect   Status: connected\n"
                    "   |\n"
                    "   `-  13: Key\n"
                    "           Vid: 1a2b   Pid: 000c   Serial: 4\n"
                    "           Mode: manual-connect   Status: available for connection\n"));
}

const char kServerOne[] =
    "\n   1: USB server at a:1\n      Mode: manual-connect   Status: connected\n";
const char kServerTwo[] =
    "\n   2: USB server at b:2\n      Mode: manual-connect   Status: connected\n";
// The bar line that opens the tree belongs to the device part, so a server with no devices prints
// no bar.
const char kDeviceOfTwo[] =
    "   |\n   `-   9: Cam\n           Vid: 1a2b   Pid: 000c   Port: 4\n"
    "           Mode: manual-connect   Status: available for connection\n";

TEST_F(DeviceListTest, ServerWithoutDevicesShowsItsTwoLines) {
  api.servers = {MakeServer(1, "a", 1), MakeServer(2, "b", 2)};
  api.remoteDevices = {Remote(2, 9, "Cam")};
  EXPECT_EQ(Print(), Listing("", std::string(kServerOne) + kServerTwo + kDeviceOfTwo));
}

// Server 1 does have a device, yet prints just as if it had none, and the listing goes on with
// server 2.
TEST_F(DeviceListTest, FailedDeviceSizeCallSkipsOnlyThatServer) {
  api.servers = {MakeServer(1, "a", 1), MakeServer(2, "b", 2)};
  api.remoteDevices = {Remote(1, 8, "Gone"), Remote(2, 9, "Cam")};
  api.serverDevicesSizeFails = {1};
  EXPECT_EQ(Print(), Listing("", std::string(kServerOne) + kServerTwo + kDeviceOfTwo));
}

// The failure comes after server 1's own two lines are out. Server 2 is then left out altogether,
// though nothing is wrong with it, and the closing line is still printed.
TEST_F(DeviceListTest, FailedDeviceFillEndsTheServerPart) {
  api.servers = {MakeServer(1, "a", 1), MakeServer(2, "b", 2)};
  api.remoteDevices = {Remote(1, 8, "Gone"), Remote(2, 9, "Cam")};
  api.serverDevicesFillFails = {1};
  EXPECT_EQ(Print(), Listing("", kServerOne));
}

TEST_F(DeviceListTest, LocalDevicesComeBeforeTheServers) {
  api.localDevices = {Local(1, 0, 0), Local(2, 5, kExcluded)};
  api.servers = {MakeServer(2, "b", 2)};
  api.remoteDevices = {Remote(2, 9, "Cam")};
  EXPECT_EQ(Print(), Listing("   1: Stick\n      Vid: 0441   Pid: 0012   Port: 1-2\n"
                             "      Status: plugged\n\n"
                             "   2: Stick\n      Vid: 0441   Pid: 0012   Port: 1-2\n"
                             "      Status: not plugged, in exclusion list\n\n",
                             std::string(kServerTwo) + kDeviceOfTwo));
}

// A 255-character name must come out uncut, with the number before it and the line end after it.
TEST_F(DeviceListTest, LongestNamesArePrintedWhole) {
  DeviceEntry d = Local(1, 0, 0);
  SetText(d.name, std::string(255, 'n'));
  api.localDevices = {d};
  EXPECT_EQ(Print(),
            Listing("   1: " + std::string(255, 'n') +
                        "\n      Vid: 0441   Pid: 0012   Port: 1-2\n      Status: plugged\n\n",
                    ""));
}

}  // namespace
