// Interop with USB/IP programs we did not write (Debian's usbip package):
// its `usbip list` and `usbip attach` against our test server, and our
// client code (through usbip-probe) against its `usbipd` in a network
// namespace of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/service/shell_run.h"
#include "tests/service/usbip/usbip_test_server.h"

namespace {

using testsupport::Contains;
using testsupport::Found;
using testsupport::Ran;
using testsupport::RunShell;
using testsupport::UsbipTestServer;

const std::string kDevices =
    std::string(VARENTA_SOURCE_DIR) + "/tests/service/fixtures/usbip_devices.txt";

class DebianUsbipTools : public ::testing::Test {
 protected:
  void SetUp() override {
    usbip_ = Found("usbip");
    if (usbip_.empty())
      GTEST_SKIP() << "NOT RUN: Debian's usbip is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(server_.Start({"--devices", kDevices}));
  }
  std::string Tool(const std::string& args) {
    return usbip_ + " --tcp-port " + std::to_string(server_.port()) + " " + args;
  }
  std::string usbip_;
  UsbipTestServer server_;
};

TEST_F(DebianUsbipTools, ListShowsOurDevices) {
  const Ran r = RunShell(Tool("list -r 127.0.0.1"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Exportable USB devices")) << r.output;
  // Bus id, ids, path and every interface, as the tool prints them.
  EXPECT_TRUE(Contains(r.output, "1-1: ")) << r.output;
  EXPECT_TRUE(Contains(r.output, "(0781:5581)")) << r.output;
  EXPECT_TRUE(Contains(r.output, ": /sys/devices/platform/usbip-test/1-1")) << r.output;
  EXPECT_TRUE(Contains(r.output, "(08/06/50)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "3-2.1: ")) << r.output;
  EXPECT_TRUE(Contains(r.output, "(046d:c52b)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "(ef/02/01)")) << r.output;
  EXPECT_TRUE(Contains(r.output, "2 - ")) << r.output;  // the third interface
  EXPECT_TRUE(Contains(r.output, "(03/00/00)")) << r.output;
  EXPECT_TRUE(server_.WaitForLog("list to 127.0.0.1:"));
}

TEST_F(DebianUsbipTools, AttachPerformsTheImport) {
  struct stat st;
  if (stat("/sys/devices/platform/vhci_hcd.0", &st) == 0) {
    GTEST_SKIP()
        << "NOT RUN: this host has vhci_hcd, where the tool would attach the test device for real";
  }
  Ran r = RunShell(Tool("attach -r 127.0.0.1 -b 3-2.1"));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "open vhci_driver")) << r.output;
  EXPECT_TRUE(server_.WaitForLog("import 3-2.1 from 127.0.0.1:")) << server_.log();
  EXPECT_TRUE(server_.WaitForLog(": ok")) << server_.log();

  // A bus id the server does not have: the tool reports our refusal.
  r = RunShell(Tool("attach -r 127.0.0.1 -b 5-5"));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Attach Request for 5-5 failed - Device not found")) << r.output;
  EXPECT_TRUE(server_.WaitForLog("import 5-5 from 127.0.0.1:")) << server_.log();
}

// Debian's usbipd in a network namespace of its own, so it listens where no
// other test does and needs no free port on the host.
TEST(DebianUsbipd, OurClientSeesAnEmptyListAndNotFound) {
  const std::string usbipd = Found("usbipd");
  if (usbipd.empty())
    GTEST_SKIP() << "NOT RUN: Debian's usbipd is not installed (scripts/deps.sh installs it)";
  const Ran probe = RunShell("unshare -n true");
  if (probe.status != 0) {
    GTEST_SKIP() << "NOT RUN: cannot make a network namespace here (unshare -n: " << probe.output
                 << ")";
  }
  const std::string client = USBIP_PROBE;
  const std::string script = "ip link set lo up || exit 3; " + usbipd +
                             " -4 >/dev/null 2>&1 & daemon=$!; "
                             "for i in $(seq 50); do " +
                             client +
                             " list 127.0.0.1 3240 500 >/dev/null && break; sleep 0.1; done; " +
                             client + " list 127.0.0.1 3240 2000; echo list=$?; " + client +
                             " import 127.0.0.1 3240 1-1 2000; echo import=$?; "
                             "kill $daemon; wait $daemon 2>/dev/null; true";
  const Ran r = RunShell("unshare -n sh -c '" + script + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "reachable: 0 devices, ipv4 127.0.0.1\nlist=0\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, "not-found: import of 1-1 refused: no such device\nimport=1\n"))
      << r.output;
}

}  // namespace
