/*
 * Feeds ParseVhciStatus texts in the form of the vhci driver's status file and checks the ports it
 * returns. A full table is checked field by field, then single lines that must or must not parse,
 * then noise between good lines and an overlong text. Together they pin down that a bad line costs
 * only itself and never the rest of the table.
 */
#include "service/usbip/vhci_status.h"

#include <gtest/gtest.h>

namespace varentad {
namespace {

TEST(VhciStatus, ReadsTheDriversTable) {
  const std::string text =
      "hub port sta spd dev      sockfd local_busid\n"
      "hs  0000 004 000 00000000 000000 0-0\n"
      "hs  0001 006 003 00010002 000005 3-2\n"
      "ss  0008 006 005 0002000a 000017 4-1\n"
      "ss  0009 005 005 00030004 000009 4-2\n";
  const std::vector<VhciPort> ports = ParseVhciStatus(text);
  // Five lines give four ports, because the heading is no port.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_FALSE(ports[0].superSpeed);
  EXPECT_EQ(ports[0].port, 0u);
  EXPECT_TRUE(ports[0].Free());
  EXPECT_EQ(ports[0].localBusid, "0-0");
  EXPECT_EQ(ports[1].port, 1u);
  EXPECT_EQ(ports[1].state, kVhciPortInUse);
  EXPECT_EQ(ports[1].speed, 3u);
  EXPECT_EQ(ports[1].devid, 0x00010002u);
  EXPECT_EQ(ports[1].sockfd, 5u);
  EXPECT_EQ(ports[1].localBusid, "3-2");
  EXPECT_TRUE(ports[2].superSpeed);
  // Ports and descriptors are decimal despite their leading zeros: 0008 is 8 and 000017 is 17, not
  // octal 15. Only the devid is read as hex.
  EXPECT_EQ(ports[2].port, 8u);
  EXPECT_EQ(ports[2].devid, 0x0002000au);
  EXPECT_EQ(ports[2].sockfd, 17u);
  EXPECT_EQ(ports[3].state, kVhciPortNotAssigned);
  // A port in state 5 already has a device that awaits its address, so it must not be offered for
  // another attach.
  EXPECT_FALSE(ports[3].Free());
}

struct LineCase {
  const char* line;
  bool parses;
  // Compared only when parses is true.
  uint32_t port;
};

TEST(VhciStatus, OneLineEach) {
  const LineCase cases[] = {
      {"hs  0003 004 000 00000000 000000 0-0", true, 3},
      {"  hs\t0003   004 000 00000000\t000000 0-0  ", true, 3},  // blanks, not columns
      {"ss 16 4 0 0 0 0-0", true, 16},                           // a second controller
      {"hs  0003 004 000 00000000 000000 0-0\r", true, 3},
      {"hub port sta spd dev      sockfd local_busid", false, 0},
      {"", false, 0},
      {"xs  0003 004 000 00000000 000000 0-0", false, 0},
      {"hs  0003 004 000 00000000 000000", false, 0},  // a field short
      {"hs  0003 004 000 00000000 000000 0-0 extra", false, 0},
      {"hs  -003 004 000 00000000 000000 0-0", false, 0},
      {"hs  0003 abc 000 00000000 000000 0-0", false, 0},
      {"hs  99999999999 004 000 00000000 000000 0-0", false, 0},    // above 32 bits
      {"hs  0003 004 000 0000000g 000000 0-0", false, 0},           // devid not hex
      {"hs  0003 004 000 00000000 ffff8800c5a7bb80 0-0", true, 3},  // socket address
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The added newline makes the case ending in \r a line with a CRLF ending.
    const std::vector<VhciPort> ports = ParseVhciStatus(std::string(c.line) + "\n");
    ASSERT_EQ(ports.size(), c.parses ? 1u : 0u);
    if (c.parses) {
      EXPECT_EQ(ports[0].port, c.port);
    }
  }
}

// Some kernels print a socket address in the sockfd column. The line must still count, or a port
// in use would vanish from the result; only the descriptor is given up and reads as 0.
TEST(VhciStatus, SocketAddressReadsAsNoDescriptor) {
  const auto ports = ParseVhciStatus("hs  0003 006 003 00010002 ffff8800c5a7bb80 3-4\n");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].sockfd, 0u);
  EXPECT_EQ(ports[0].state, kVhciPortInUse);
}

TEST(VhciStatus, GarbageBetweenLinesIsSkipped) {
  const std::string text =
      "hub port sta spd dev      sockfd local_busid\n"
      "\x01\x02 noise \xff\n"
      "hs  0000 004 000 00000000 000000 0-0\n"
      "\n"
      "ss  0008 004 000 00000000 000000 0-0";  // no final newline
  const auto ports = ParseVhciStatus(text);
  ASSERT_EQ(ports.size(), 2u);
  // Port 8 stands on the last line, so this also shows that a missing final newline loses nothing.
  EXPECT_EQ(ports[1].port, 8u);
}

TEST(VhciStatus, LooksAtABoundedNumberOfLines) {
  std::string text;
  // The lines are all valid and all name port 0, so the size below also shows that repeated ports
  // are not merged and that only the line limit cuts the result.
  for (int i = 0; i < 3000; ++i) text += "hs  0000 004 000 00000000 000000 0-0\n";
  EXPECT_EQ(ParseVhciStatus(text).size(), kMaxVhciStatusLines);
}

}  // namespace
}  // namespace varentad
