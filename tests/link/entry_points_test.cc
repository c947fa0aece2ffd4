/*
 * Calls the C entry points against a scripted peer and checks what they return, which commands the
 * service receives and what ApiGetLastError says afterwards. Serve has to run before
 * ApiInitialize, whose construction already sends 0x3007, 0x1007 and 0x1002. While an object
 * exists the last error is kept per thread; without one it comes from a fallback pair that a read
 * empties to code 17, location 0. Object and pair outlive a test, so the fixture clears both
 * before the next one starts.
 */
#include "link/varenta_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/api_iface.h"
#include "platform/platform.h"
#include "tests/link/link_test_support.h"

namespace {

using linktest::RunOnThread;

// The fourth number of device 7's line, 4, is its flags word: switching auto-connect on sends 4 |
// 1 = 5. Server 1 offers two devices, 7 and 8, which the size queries count.
const char kServers[] =
    "server 0 4 0 \"\" 0.0.0.0 0 0 0 0\n"
    "server 1 2 0 \"usb.example\" 192.168.0.10 32032 0 2 0\n"
    "device 3 0 3 0 0.0.0.0 0 0 0 0 0 0x1 0x2 0 8 6 0x50 \"Local\" \"\" \"p\" \"\" \"1-1\"\n"
    "device 7 1 3 4 0.0.0.0 0 0 0 0 0 0x441 0x12 0 8 6 0x50 \"Stick\" \"\" \"port 1\" \"SN1\" "
    "\"1-2\"\n"
    "device 8 1 6 1 0.0.0.0 0 0 0 0 0 0x441 0x13 0 8 6 0x50 \"Disk\" \"\" \"port 2\" \"SN2\" "
    "\"1-3\"\n";

struct LastError {
  uint32_t code;
  uint32_t location;
  bool operator==(const LastError& o) const { return code == o.code && location == o.location; }
};

std::ostream& operator<<(std::ostream& os, const LastError& e) {
  return os << "{" << e.code << ", 0x" << std::hex << e.location << std::dec << "}";
}

LastError ReadLastError() {
  // Both parts come from one call, since a read from the fallback pair empties it. The preset
  // location shows a call that did not write it.
  LastError e{0, 0xDEADBEEF};
  e.code = ApiGetLastError(&e.location);
  return e;
}

class EntryPointsTest : public linktest::ServiceTest {
 protected:
  void SetUp() override {
    // Released first: with an object alive the read below would not reach the fallback pair.
    ApiRelease();
    ApiGetLastError(nullptr);  // whatever an earlier test left in the fallback pair
  }
  void TearDown() override { ApiRelease(); }
};

// Every entry point that forwards to the object, called with harmless
// arguments.
const std::vector<std::pair<const char*, std::function<int32_t()>>>& ForwardingCalls() {
  // Static storage lets the lambdas use these without a capture and keeps them alive with the
  // returned list. size is shared and the calls overwrite it, so each lambda that passes it sets
  // it first.
  static ServerEntry servers[4];
  static DeviceEntry devices[4];
  static PolicyRule rules[1];
  static uint8_t mode = 0;
  static uint32_t size = 0;
  static uint32_t id = 0;
  // The order counts: the command list expected further down follows it. ApiSetAutoConnect still
  // finds server 1 after ApiRemoveServer(1), because the peer goes on listing it in the refresh.
  static const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"ApiAddServer", [] { return ApiAddServer("h", 5, 0, &id); }},
      {"ApiRemoveServer", [] { return ApiRemoveServer(1); }},
      {"ApiConnectDevice", [] { return ApiConnectDevice(1, 7); }},
      {"ApiDisconnectDevice", [] { return ApiDisconnectDevice(1, 8); }},
      {"ApiAddExclusion", [] { return ApiAddExclusion(1, 7); }},
      {"ApiRemoveExclusion", [] { return ApiRemoveExclusion(1, 7); }},
      {"ApiSetAutoConnect", [] { return ApiSetAutoConnect(1, 7, 1); }},
      {"ApiEnumServers",
       [] {
         size = sizeof servers;
         return ApiEnumServers(servers, &size);
       }},
      {"ApiEnumDevices",
       [] {
         size = sizeof devices;
         return ApiEnumDevices(devices, &size);
       }},
      {"ApiEnumServerDevices",
       [] {
         size = sizeof devices;
         return ApiEnumServerDevices(1, devices, &size);
       }},
      {"ApiGetClientPolicy",
       [] {
         size = sizeof rules;
         return ApiGetClientPolicy(&mode, rules, &size);
       }},
      {"ApiSetClientPolicy", [] { return ApiSetClientPolicy(1, nullptr, 0); }},
      {"ApiGetServerPolicy",
       [] {
         size = sizeof rules;
         return ApiGetServerPolicy(&mode, rules, &size);
       }},
      {"ApiSetServerPolicy", [] { return ApiSetServerPolicy(1, nullptr, 0); }},
  };
  return calls;
}

TEST_F(EntryPointsTest, WithoutAnObjectNothingIsSentAndNothingRecorded) {
  Serve(kServers);
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : ForwardingCalls()) {
      EXPECT_EQ(call.second(), 0) << call.first;
      EXPECT_EQ(ReadLastError(), (LastError{17, 0})) << call.first;
    }
    // The second round runs after an object has come and gone.
    if (round == 0) {
      ASSERT_EQ(ApiInitialize(0), 1);
      ASSERT_EQ(ApiRelease(), 1);
    }
  }
  EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x3007, 0x1007, 0x1002}));
}

TEST_F(EntryPointsTest, WithAnObjectEveryCallReachesTheService) {
  Serve(kServers);
  ASSERT_EQ(ApiInitialize(0), 1);
  for (const auto& call : ForwardingCalls()) {
    EXPECT_EQ(call.second(), 1) << call.first;
    EXPECT_EQ(ReadLastError(), (LastError{0, 0})) << call.first;
  }
  // The add and the remove are each followed by a 0x1002 refresh, and the three listings add no
  // line because the cache answers them. For the policy commands the first number is the side, 1
  // client and 0 server.
  const std::vector<std::string> expected = {
      "0x2001 \"h\" 5 0", "0x1002",     "0x2002 1",     "0x1002",       "0x2003 1 7",
      "0x2004 1 8",       "0x3002 1 7", "0x3003 1 7",   "0x3004 1 7 5", "0x300B 1 1",
      "0x300C 1 1 0",     "0x300B 0 1", "0x300C 0 1 0",
  };
  // A policy read that asks for no rules ends on the client's side once
  // the ask is sent; the peer's thread may log it a moment later, even after
  // the next request. So the log is read once it holds every request.
  std::vector<std::string> lines;
  for (int wait = 0; wait < 500; ++wait) {
    const std::vector<peer::RequestRecord> sent = service.Requests();
    lines.clear();
    // Skips the three construction requests. The wait ends after 500 rounds of 10 ms, about 5
    // seconds, and a short log then fails the comparison.
    for (size_t i = 3; i < sent.size(); ++i) {
      for (const std::string& line : peer::FormatRequest(sent[i])) lines.push_back(line);
    }
    if (lines.size() >= expected.size()) break;
    plat::Sleep(10);
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(EntryPointsTest, FailedInitialisationIsReadOnceFromTheFallbackPair) {
  Serve("version 0x68001 \"6.8\"\n");
  EXPECT_EQ(ApiInitialize(0), 0);
  EXPECT_EQ(ApiObject(), nullptr);
  EXPECT_EQ(ReadLastError(), (LastError{1613, 0x000E0060}));
  EXPECT_EQ(ReadLastError(), (LastError{17, 0}));
  // A read without a place for the location empties the pair all the same.
  EXPECT_EQ(ApiInitialize(1), 0);
  EXPECT_EQ(ApiGetLastError(nullptr), 1613u);
  EXPECT_EQ(ReadLastError(), (LastError{17, 0}));
}

TEST_F(EntryPointsTest, MissingPipeLeavesTheDiagnosisInTheFallbackPair) {
#ifdef _WIN32
  // The test machine has no such service installed.
  const LastError expected{1063, 0};
#else
  linktest::TempDir bin;  // no systemctl: the service manager cannot be asked
  linktest::ScopedEnv path("PATH", bin.str());
  const LastError expected{162, 0};
#endif
  EXPECT_EQ(ApiInitialize(0), 0);
  EXPECT_EQ(ApiObject(), nullptr);
  EXPECT_EQ(ReadLastError(), expected);
}

TEST_F(EntryPointsTest, SecondInitialisationIsRefusedAndTheFirstObjectStays) {
  Serve(kServers);
  ASSERT_EQ(ApiInitialize(0), 1);
  CApiIface* first = ApiObject();
  EXPECT_EQ(ApiInitialize(0), 0);
  EXPECT_EQ(ApiObject(), first);
  // Read through the living object the refusal has location 0. The fallback pair holds it as well,
  // with location 0x00190063, and neither this read nor the successful listing clears that copy.
  EXPECT_EQ(ReadLastError(), (LastError{1247, 0}));
  uint32_t size = 0;
  EXPECT_EQ(ApiEnumServerDevices(1, nullptr, &size), 1);
  EXPECT_EQ(size, 2 * sizeof(DeviceEntry));
  EXPECT_EQ(CountOf(0x3007), 1u) << "no second object was built";
  // The refusal stays in the fallback pair, for a read after release.
  EXPECT_EQ(ApiRelease(), 1);
  EXPECT_EQ(ReadLastError(), (LastError{1247, 0x00190063}));
  EXPECT_EQ(ReadLastError(), (LastError{17, 0}));
}

TEST_F(EntryPointsTest, ReleaseTwiceSucceedsBothTimes) {
  Serve(kServers);
  ASSERT_EQ(ApiInitialize(0), 1);
  EXPECT_EQ(ApiRelease(), 1);
  EXPECT_EQ(ApiObject(), nullptr);
  EXPECT_EQ(ApiRelease(), 1);
  EXPECT_EQ(ApiConnectDevice(1, 7), 0);
}

TEST_F(EntryPointsTest, RefusedAddServerStillRefreshesAndKeepsItsOwnError) {
  Serve(std::string(kServers) + "refuse 0x2001 5 6 7\nnth 2 fault 0x1002 close-after 0\n");
  ASSERT_EQ(ApiInitialize(0), 1);
  uint32_t id = 0xAAAA;
  EXPECT_EQ(ApiAddServer("usb2.example", 32032, 1, &id), 0);
  EXPECT_EQ(ReadLastError(), (LastError{7, 0x00050006}));
  EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x3007, 0x1007, 0x1002, 0x2001, 0x1002}));
}

TEST_F(EntryPointsTest, RefreshFailingAfterAServerCommandLeavesTheListingWhole) {
  // Construction's 0x1002 is the first, so the second and third are the refreshes after the add
  // and the remove. Both are cut off, at different points.
  Serve(std::string(kServers) + "new-server-id 12\nnth 2 fault 0x1002 close-after 120\n" +
        "nth 3 fault 0x1002 close-after 4\n");
  ASSERT_EQ(ApiInitialize(0), 1);
  uint32_t id = 0;
  EXPECT_EQ(ApiAddServer("usb2.example", 32032, 0, &id), 1);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(ReadLastError(), (LastError{0, 0})) << "the failed refresh is not the caller's error";
  EXPECT_EQ(ApiRemoveServer(1), 1);
  EXPECT_EQ(ReadLastError(), (LastError{0, 0}));
  EXPECT_EQ(CountOf(0x1002), 3u);

  uint32_t size = 0;
  // Server 1 was removed, yet its two devices are still listed: a failed refresh leaves the
  // earlier cache as it was.
  ASSERT_EQ(ApiEnumServerDevices(1, nullptr, &size), 1);
  ASSERT_EQ(size, 2 * sizeof(DeviceEntry));
  std::vector<DeviceEntry> devices(2);
  ASSERT_EQ(ApiEnumServerDevices(1, devices.data(), &size), 1);
  EXPECT_STREQ(devices[0].name, "Stick");
  EXPECT_STREQ(devices[1].name, "Disk");
}

TEST_F(EntryPointsTest, EachThreadReadsTheOutcomeOfItsOwnLastCall) {
  // Refuses the first 0x2004 alone, which the other thread uses up; the later call on this thread
  // succeeds.
  Serve(std::string(kServers) + "nth 1 refuse 0x2004 3 200 1167\n");
  ASSERT_EQ(ApiInitialize(0), 1);
  RunOnThread([] {
    EXPECT_EQ(ReadLastError(), (LastError{0, 0}));
    EXPECT_EQ(ApiDisconnectDevice(1, 8), 0);
    EXPECT_EQ(ReadLastError(), (LastError{1167, 0x000300C8}));
  });
  EXPECT_EQ(ReadLastError(), (LastError{0, 0}));
  EXPECT_EQ(ApiAddExclusion(9, 9), 1);
  RunOnThread([] { EXPECT_EQ(ReadLastError(), (LastError{0, 0})); });
  // A success after a failure clears the thread's state again.
  EXPECT_EQ(ApiDisconnectDevice(1, 8), 1);
  EXPECT_EQ(ReadLastError(), (LastError{0, 0}));
}

TEST_F(EntryPointsTest, SuccessClearsAnEarlierFailureOfTheSameThread) {
  Serve(std::string(kServers) + "nth 1 refuse 0x2004 3 200 1167\n");
  ASSERT_EQ(ApiInitialize(0), 1);
  EXPECT_EQ(ApiDisconnectDevice(1, 8), 0);
  EXPECT_EQ(ReadLastError(), (LastError{1167, 0x000300C8}));
  EXPECT_EQ(ApiDisconnectDevice(1, 8), 1);
  EXPECT_EQ(ReadLastError(), (LastError{0, 0}));
}

// The service signals the named change event after a command; the worker
// then refreshes on its own.
TEST_F(EntryPointsTest, ServiceSignalMakesTheWorkerRefresh) {
  Serve(std::string(kServers) + "signal-after 0x2003\n");
  ASSERT_EQ(ApiInitialize(1), 1);
  ASSERT_EQ(CountOf(0x1002), 1u);
  EXPECT_EQ(ApiConnectDevice(1, 7), 1);
  // Polls for up to 30 seconds, as the refresh runs on the worker's own time. ApiConnectDevice
  // does not refresh by itself, so the second 0x1002 comes from the signal.
  for (int i = 0; i < 3000 && CountOf(0x1002) < 2; ++i) plat::Sleep(10);
  EXPECT_EQ(CountOf(0x1002), 2u);
  EXPECT_EQ(ApiRelease(), 1);
  // An object initialised with 1 sends 0x3009 as its last request on release; one initialised with
  // 0 sent nothing on release in the first test.
  EXPECT_EQ(Commands().back(), 0x3009u);
}

}  // namespace
