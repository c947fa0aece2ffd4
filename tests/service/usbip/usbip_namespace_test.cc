// The client code where the host's network would hide what it does: in
// network and mount namespaces of their own, with a resolver, a hosts file
// and address sorting set up for the case.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/service/shell_run.h"
#include "tests/service/usbip/usbip_test_server.h"

namespace {

using testsupport::Contains;
using testsupport::Ran;
using testsupport::RunShell;

// Each case runs in network and mount namespaces of its own.
class UsbipClientNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    const Ran probe = RunShell("unshare -n -m true");
    if (probe.status != 0) {
      GTEST_SKIP() << "NOT RUN: cannot make network and mount namespaces here (" << probe.output
                   << ")";
    }
  }

  // `commands` where the resolver is an address that drops every packet,
  // asked `options` (its timeout and attempts).
  Ran RunWithHangingResolver(const std::string& options, const std::string& commands) {
    std::ofstream(dir_.path() + "/resolv.conf")
        << "nameserver 10.255.255.1\noptions " << options << "\n";
    const std::string script = "mount --bind " + dir_.path() +
                               "/resolv.conf /etc/resolv.conf && ip link set lo up && "
                               "ip route add 10.255.255.0/24 dev lo || exit 3; " +
                               commands;
    return RunShell("unshare -n -m sh -c '" + script + "'");
  }

  testsupport::TempDir dir_;
};

// In a network and mount namespace of its own: a name with two addresses,
// the first of which drops every packet (a route into loopback for an
// address nobody has) and sorts first (a gai.conf of the namespace's own).
// The connect must leave the second address time to answer.
TEST_F(UsbipClientNamespace, AnAddressThatDropsPacketsLeavesTimeForTheNext) {
  if (access("/etc/gai.conf", F_OK) != 0) GTEST_SKIP() << "NOT RUN: no /etc/gai.conf to bind over";
  std::ofstream(dir_.path() + "/hosts") << "10.255.255.1 dual.test\n127.0.0.1 dual.test\n";
  std::ofstream(dir_.path() + "/gai.conf")
      << "precedence ::ffff:10.255.255.0/120 100\nprecedence ::ffff:0:0/96 10\n";
  const std::string script =
      "mount --bind " + dir_.path() + "/hosts /etc/hosts && mount --bind " + dir_.path() +
      "/gai.conf /etc/gai.conf && ip link set lo up && ip route add 10.255.255.0/24 dev lo || exit "
      "3; "
      "getent ahosts dual.test | head -1; " +
      std::string(USBIP_TEST_SERVER) +
      " --port 3240 >/dev/null 2>&1 & server=$!; "
      "for i in $(seq 50); do " USBIP_PROBE
      " list 127.0.0.1 3240 500 >/dev/null && break; sleep 0.1; done; " +
      USBIP_PROBE " list dual.test 3240 2000; kill $server; wait $server 2>/dev/null; true";
  const Ran r = RunShell("unshare -n -m sh -c '" + script + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(Contains(r.output, "10.255.255.1    STREAM dual.test\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, "reachable: 1 devices, ipv4 127.0.0.1\n")) << r.output;
  // The first address's time-out is no reason once the second answered
  // (the poller would log it as a change of reason again and again).
  EXPECT_FALSE(Contains(r.output, "reason: ")) << r.output;
}

// A name whose lookup hangs (the namespace's resolver is an address that
// drops every packet, tried for 3 s twice): an import still ends at its
// time-out, and a poller's Stop does not wait for the lookup.
TEST_F(UsbipClientNamespace, AHangingNameLookupHoldsUpNothing) {
  if (access("/etc/resolv.conf", F_OK) != 0)
    GTEST_SKIP() << "NOT RUN: no /etc/resolv.conf to bind over";
  const Ran r = RunWithHangingResolver("timeout:3 attempts:2", USBIP_PROBE
                                       " import far.example.test 3240 1-1 1000; " USBIP_PROBE
                                       " watch far.example.test 3240 300");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(
      r.output, "unreachable: cannot resolve \"far.example.test\": timed out after 1000 ms\n"))
      << r.output;
  EXPECT_FALSE(Contains(r.output, "report ")) << r.output;  // the lookup was still under way
  const size_t at = r.output.find("stopped in ");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_LT(std::stol(r.output.substr(at + 11)), 1000) << r.output;
}

// The same hanging resolver asked again and again for one name, as a
// poller does every period: the lookup left hanging is joined, not started
// anew each time, so the later asks add no thread to the first one's.
TEST_F(UsbipClientNamespace, AHangingNameIsLookedUpOnceAtATime) {
  if (access("/etc/resolv.conf", F_OK) != 0)
    GTEST_SKIP() << "NOT RUN: no /etc/resolv.conf to bind over";
  const Ran r = RunWithHangingResolver("timeout:5 attempts:2",
                                       USBIP_PROBE " lists far.example.test 3240 6 200");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "cannot resolve \"far.example.test\": timed out after 200 ms\n"))
      << r.output;
  EXPECT_TRUE(Contains(r.output, "new threads 0\n")) << r.output;
}

}  // namespace
