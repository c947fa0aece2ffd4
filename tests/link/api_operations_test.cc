// The listings, policy requests and commands of CApiIface against the test
// peer: what reaches the service, and what the last-error state says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/api_iface.h"
#include "platform/platform.h"
#include "tests/link/link_test_support.h"
#include "tests/peer/peer.h"

namespace {

constexpr uint32_t kRule = sizeof(PolicyRule);
constexpr uint32_t kServer = sizeof(ServerEntry);
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Version, readiness and snapshot: the connections that construction uses.
constexpr uint32_t kConstructionConnections = 3;

peer::ServerSpec Server(uint32_t id, uint32_t flags) {
  peer::ServerSpec s;
  s.id = id;
  s.address = "server-" + std::to_string(id);
  s.port = 32032;
  s.flags = flags;
  return s;
}

peer::DeviceSpec Device(uint32_t serverId, uint32_t id, uint32_t flags) {
  peer::DeviceSpec d;
  d.serverId = serverId;
  d.id = id;
  d.flags = flags;
  d.name = "device-" + std::to_string(id);
  return d;
}

// Local machine 0 with device 7; remote servers 3 (flags 2) and 4, server 3
// offering device 9 (flags 0x13).
peer::Scenario BaseScenario() {
  peer::Scenario s;
  // Server 0 is left out of EnumServers, so the listing tests expect two entries from these three.
  s.servers = {Server(0, 0), Server(3, 2), Server(4, 0)};
  s.devices = {Device(0, 7, 0), Device(3, 9, 0x13)};
  return s;
}

class ApiOperationsTest : public ::testing::Test {
 protected:
  // The peer has to be up first, because the CApiIface constructor already makes requests. A
  // failed ASSERT leaves only this helper, which is why tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE; without it they would go on with a null api.
  void Start(const peer::Scenario& scenario) {
    ASSERT_TRUE(service.Start(scenario));
    api = std::make_unique<CApiIface>(0);
  }
  // The object goes before the peer, so its destructor still runs while the service is up. After a
  // failed Start api is null and reset does nothing.
  void TearDown() override {
    api.reset();
    service.Stop();
  }

  uint32_t Code() { return api->GetError(nullptr); }
  // Reads the state a second time after Code(), which works because a read through the object does
  // not clear it. The preset value would show up if GetError left the location unwritten.
  uint32_t Location() {
    uint32_t location = kUntouched;
    api->GetError(&location);
    return location;
  }
  // Drops the requests the constructor made. The iterator arithmetic needs at least those three
  // records, so call it only after a successful Start.
  std::vector<peer::RequestRecord> RequestsAfterConstruction() {
    std::vector<peer::RequestRecord> all = service.Requests();
    return std::vector<peer::RequestRecord>(all.begin() + kConstructionConnections, all.end());
  }

  linktest::TempDir pipeDir;
  // Has to follow pipeDir, whose path its initialiser reads, and precede service and api, which
  // are then destroyed before this member is.
  linktest::ScopedEnv pipeEnv{"VARENTA_PIPE_DIR", pipeDir.str()};
  peer::Peer service;
  std::unique_ptr<CApiIface> api;
};

TEST_F(ApiOperationsTest, ServerListingTakesTwoCallsAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  uint32_t size = 0;
  ASSERT_EQ(api->EnumServers(nullptr, &size), 1);
  EXPECT_EQ(size, 2 * kServer);
  std::vector<ServerEntry> servers(2);
  ASSERT_EQ(api->EnumServers(servers.data(), &size), 1);
  // Unary plus hands the macro a copy of the value, since it takes its arguments by reference and
  // a reference cannot bind to a field of a packed struct.
  EXPECT_EQ(+servers[0].serverId, 3u);
  EXPECT_EQ(+servers[1].serverId, 4u);
  EXPECT_STREQ(servers[1].address, "server-4");
  EXPECT_EQ(Code(), 0u);
  EXPECT_EQ(Location(), 0u);
  EXPECT_TRUE(RequestsAfterConstruction().empty());
}

TEST_F(ApiOperationsTest, ListingFailureIsReportedAndASuccessClearsIt) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  std::vector<ServerEntry> two(2);
  // One byte short of two entries: the first still fits, and the count comes back as that one
  // whole entry although the call fails.
  uint32_t size = 2 * kServer - 1;
  EXPECT_EQ(api->EnumServers(two.data(), &size), 0);
  EXPECT_EQ(Code(), 299u);
  EXPECT_EQ(Location(), 0x000E0285u);
  EXPECT_EQ(size, kServer);
  EXPECT_EQ(api->EnumServers(nullptr, nullptr), 0);
  EXPECT_EQ(Code(), 87u);
  EXPECT_EQ(Location(), 0x000E0259u);
  EXPECT_EQ(api->EnumServerDevices(7, nullptr, &size), 0);
  EXPECT_EQ(Code(), 2u);
  EXPECT_EQ(Location(), 0x000E0318u);
  EXPECT_EQ(api->EnumDevices(nullptr, &size), 1);
  EXPECT_EQ(size, sizeof(DeviceEntry));
  EXPECT_EQ(Code(), 0u);
  EXPECT_EQ(Location(), 0u);
}

// ---- The cache's lock -------------------------------------------------------

struct MutexHolder {
  plat::Handle mutex;
  plat::Handle taken;
  plat::Handle release;
};

// Runs on a second thread because a mutex belongs to the thread that took it: taken on the test's
// own thread it would not block the reader there, and another thread could not release it.
uint32_t HoldMutex(void* arg) {
  MutexHolder* h = static_cast<MutexHolder*>(arg);
  plat::WaitForSingleObject(h->mutex, plat::kInfinite);
  // Signalled after the wait returns, so the test cannot call the reader before the lock is really
  // held.
  plat::SetEvent(h->taken);
  plat::WaitForSingleObject(h->release, plat::kInfinite);
  plat::ReleaseMutex(h->mutex);
  return 0;
}

struct LockCase {
  const char* name;
  std::function<int32_t(CApiIface&, uint32_t*)> call;
  uint32_t location;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class CacheLockTest : public ApiOperationsTest, public ::testing::WithParamInterface<LockCase> {};

// A refresh can hold the cache for a whole exchange; a reader gives up
// after 5000 ms with code 1460 and leaves the caller's count alone.
TEST_P(CacheLockTest, ReaderGivesUpWhenAnotherThreadHoldsTheCache) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  // Both events are manual-reset and start unsignalled, so a signal set before the other side
  // waits is not lost.
  MutexHolder holder{api->mutex.Get(), plat::CreateEvent(true, false, nullptr),
                     plat::CreateEvent(true, false, nullptr)};
  plat::Handle thread = plat::CreateThread(HoldMutex, &holder, false);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(holder.taken, 10000), plat::kWaitObject0);

  uint32_t size = kUntouched;
  EXPECT_EQ(GetParam().call(*api, &size), 0);
  EXPECT_EQ(Code(), 1460u);
  EXPECT_EQ(Location(), GetParam().location);
  EXPECT_EQ(size, kUntouched);

  // The thread reads holder, which lives on this stack frame, so it must have ended before the
  // handles are closed and the frame goes away.
  plat::SetEvent(holder.release);
  plat::WaitForSingleObject(thread, plat::kInfinite);
  plat::CloseHandle(thread);
  plat::CloseHandle(holder.taken);
  plat::CloseHandle(holder.release);
  // The reader did not keep the lock: the next call gets it at once.
  EXPECT_EQ(api->EnumServers(nullptr, &size), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CacheLockTest,
    ::testing::Values(
        LockCase{"EnumServers", [](CApiIface& a, uint32_t* s) { return a.EnumServers(nullptr, s); },
                 0x000E025D},
        LockCase{"EnumDevices", [](CApiIface& a, uint32_t* s) { return a.EnumDevices(nullptr, s); },
                 0x000E038E},
        LockCase{"EnumServerDevices",
                 [](CApiIface& a, uint32_t* s) { return a.EnumServerDevices(3, nullptr, s); },
                 0x000E030E},
        LockCase{"GetServer",
                 [](CApiIface& a, uint32_t*) {
                   ServerEntry e;
                   return a.GetServer(3, &e);
                 },
                 0x000E0221},
        LockCase{"GetDevice",
                 [](CApiIface& a, uint32_t*) {
                   DeviceEntry e;
                   return a.GetDevice(3, 9, &e);
                 },
                 0x000E077C}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// ---- Auto-connect switches ---------------------------------------------------

TEST_F(ApiOperationsTest, AutoConnectKeepsTheOtherCachedFlagBits) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  EXPECT_EQ(api->SetAutoConnect(3, 0, 1), 1);
  EXPECT_EQ(api->SetAutoConnect(3, 9, 0), 1);
  EXPECT_EQ(api->SetAutoConnect(0, 7, 1), 1);
  const std::vector<peer::RequestRecord> sent = RequestsAfterConstruction();
  ASSERT_EQ(sent.size(), 3u);
  // Server, device and new flags word. Switching changes bit 0 of the cached flags: 2 | 1 gives 3
  // for server 3, 0x13 without bit 0 gives 0x12 for device 9, and 0 | 1 gives 1 for device 7.
  const uint32_t expected[3][3] = {{3, 0, 3}, {3, 9, 0x12}, {0, 7, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].command, 0x3004u);
    EXPECT_EQ(sent[i].Number(0), expected[i][0]);
    EXPECT_EQ(sent[i].Number(1), expected[i][1]);
    EXPECT_EQ(sent[i].Number(2), expected[i][2]);
  }
  EXPECT_EQ(Code(), 0u);
}

TEST_F(ApiOperationsTest, AutoConnectForWhatIsNotCachedSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  // The new flags word is built from the cached one, so without a cached entry there is nothing to
  // send. The two failures share code 2 and differ in location: an unknown server here, a known
  // server with an unknown device below.
  EXPECT_EQ(api->SetAutoConnect(8, 0, 1), 0);
  EXPECT_EQ(Code(), 2u);
  EXPECT_EQ(Location(), 0x000E0228u);
  EXPECT_EQ(api->SetAutoConnect(3, 8, 1), 0);
  EXPECT_EQ(Code(), 2u);
  EXPECT_EQ(Location(), 0x000E07CFu);
  EXPECT_TRUE(RequestsAfterConstruction().empty());
}

// ---- Commands ----------------------------------------------------------------

TEST_F(ApiOperationsTest, RejectedArgumentsOpenNoConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  EXPECT_EQ(api->AddServer(nullptr, 32032, 0, nullptr), 0);
  EXPECT_EQ(Location(), 0x000E01A9u);
  EXPECT_EQ(api->RemoveServer(0), 0);
  EXPECT_EQ(Location(), 0x000E01F3u);
  EXPECT_EQ(api->ConnectDevice(1, 0), 0);
  EXPECT_EQ(Location(), 0x000E056Cu);
  // One above the largest server id the next test gets accepted, 0x0FFFFFFF. RemoveServer and
  // ConnectDevice have no such limit: they take 0xFFFFFFFF there.
  EXPECT_EQ(api->SetDeviceFlags(0x10000000, 5, 1), 0);
  EXPECT_EQ(Location(), 0x000E091Fu);
  // Mode and rules may be null, as later tests show; the missing size pointer is what gets this
  // refused.
  EXPECT_EQ(api->GetDevicePolicy(kPolicyClientSide, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Location(), 0x000E0BCDu);
  EXPECT_EQ(api->SetDevicePolicy(kPolicyClientSide, 1, nullptr, kRule), 0);
  EXPECT_EQ(Location(), 0x000E0C60u);
  EXPECT_EQ(Code(), 87u);
  // The next request is the fourth connection the service has seen.
  EXPECT_EQ(api->RemoveServer(4), 1);
  const std::vector<peer::RequestRecord> sent = RequestsAfterConstruction();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].connection, kConstructionConnections + 1);
}

TEST_F(ApiOperationsTest, CommandsReachTheServiceWithTheirArguments) {
  peer::Scenario s = BaseScenario();
  s.newServerId = 12;
  ASSERT_NO_FATAL_FAILURE(Start(s));
  uint32_t id = 0;
  // The port keeps its low 16 bits, 65616 - 65536 = 80, and the flags 0xFFFFFFFF arrive as 1.
  EXPECT_EQ(api->AddServer("hub.example", 65616, 0xFFFFFFFF, &id), 1);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(api->RemoveServer(0xFFFFFFFF), 1);
  EXPECT_EQ(api->ConnectDevice(0xFFFFFFFF, 5), 1);
  EXPECT_EQ(api->DisconnectDevice(3, 9), 1);
  EXPECT_EQ(api->AddExclusion(0, 7), 1);
  EXPECT_EQ(api->RemoveExclusion(0, 7), 1);
  EXPECT_EQ(api->SetServerFlags(4, 0xFFFFFFFF), 1);
  EXPECT_EQ(api->SetDeviceFlags(0x0FFFFFFF, 5, 1), 1);
  // The first three lines come from construction. No 0x1002 follows 0x2001 or 0x2002: at this
  // level adding or removing a server does not refresh the cache.
  EXPECT_EQ(service.LogLines(),
            (std::vector<std::string>{"0x3007", "0x1007", "0x1002", "0x2001 \"hub.example\" 80 1",
                                      "0x2002 4294967295", "0x2003 4294967295 5", "0x2004 3 9",
                                      "0x3002 0 7", "0x3003 0 7", "0x3004 4 0 4294967295",
                                      "0x3004 268435455 5 1"}));
}

TEST_F(ApiOperationsTest, RefusalsAndReportedConnectFailuresReachTheLastError) {
  peer::Scenario s = BaseScenario();
  s.overrides[{0x2002, 0}].refuse = peer::Refusal{3, 200, 1167};
  // Here the failure comes inside the reply to the connect command. Its code 1167 is kept, but the
  // location is the client's own, 0x000E058D, and the other two numbers do not surface.
  s.connectReply = peer::ConnectReply{1167, {0xAAAA, 0xBBBB}};
  ASSERT_NO_FATAL_FAILURE(Start(s));
  EXPECT_EQ(api->RemoveServer(4), 0);
  EXPECT_EQ(Code(), 1167u);
  EXPECT_EQ(Location(), 0x000300C8u);
  EXPECT_EQ(api->ConnectDevice(3, 9), 0);
  EXPECT_EQ(Code(), 1167u);
  EXPECT_EQ(Location(), 0x000E058Du);
}

struct ConnectCase {
  const char* name;
  std::function<int32_t(CApiIface&)> call;
  // Expected line when the handshake is refused; a failed handshake is expected three lines
  // further on. For RemoveServer 510 is 0x01FE, giving 0x000E01FE, and 513 is 0x0201, giving
  // 0x000E0201.
  uint16_t line;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public ApiOperationsTest,
                           public ::testing::WithParamInterface<ConnectCase> {
 protected:
  // The first connection after construction gets this handshake word.
  void StartWithHandshake(uint32_t word) {
    peer::Scenario s = BaseScenario();
    // Construction uses connections 1 to 3 and must succeed, so the override is set for connection
    // 4, the one the tested call opens.
    s.overrides[{peer::kOffer, kConstructionConnections + 1}].handshake = word;
    Start(s);
  }
};

TEST_P(ConnectFailureTest, RefusedHandshakeFailsWithCode9AtL) {
  ASSERT_NO_FATAL_FAILURE(StartWithHandshake(0x80000000));
  EXPECT_EQ(GetParam().call(*api), 0);
  EXPECT_EQ(Code(), 9u);
  EXPECT_EQ(Location(), 0x000E0000u | GetParam().line);
}

TEST_P(ConnectFailureTest, FailedHandshakeFailsWithCode1061AtLPlus3) {
  ASSERT_NO_FATAL_FAILURE(StartWithHandshake(4));
  EXPECT_EQ(GetParam().call(*api), 0);
  EXPECT_EQ(Code(), 1061u);
  EXPECT_EQ(Location(), 0x000E0000u | (GetParam().line + 3u));
}

const PolicyRule kNoRule{};

INSTANTIATE_TEST_SUITE_P(
    Requests, ConnectFailureTest,
    ::testing::Values(
        ConnectCase{"AddServer", [](CApiIface& a) { return a.AddServer("a", 1, 0, nullptr); }, 442},
        ConnectCase{"RemoveServer", [](CApiIface& a) { return a.RemoveServer(4); }, 510},
        ConnectCase{"AddExclusion", [](CApiIface& a) { return a.AddExclusion(0, 7); }, 1236},
        ConnectCase{"RemoveExclusion", [](CApiIface& a) { return a.RemoveExclusion(0, 7); }, 1316},
        ConnectCase{"ConnectDevice", [](CApiIface& a) { return a.ConnectDevice(3, 9); }, 1399},
        ConnectCase{"DisconnectDevice", [](CApiIface& a) { return a.DisconnectDevice(3, 9); },
                    1583},
        ConnectCase{"SetServerFlags", [](CApiIface& a) { return a.SetServerFlags(3, 1); }, 2298},
        ConnectCase{"SetDeviceFlags", [](CApiIface& a) { return a.SetDeviceFlags(3, 9, 1); }, 2346},
        ConnectCase{"GetDevicePolicy",
                    [](CApiIface& a) {
                      uint32_t size = 0;
                      return a.GetDevicePolicy(kPolicyClientSide, nullptr, nullptr, &size);
                    },
                    3031},
        ConnectCase{"SetDevicePolicy",
                    [](CApiIface& a) {
                      return a.SetDevicePolicy(kPolicyClientSide, 1, &kNoRule, 0);
                    },
                    3181}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// ---- Device policy -------------------------------------------------------------

PolicyRule Rule(uint32_t criteria, const char* usbPort, const char* serial, const char* name) {
  // Zeroing the whole struct fixes the bytes after each string, which the round-trip test compares
  // with memcmp. strcpy does not look at the field size, so a caller must pass strings that fit
  // with their terminator.
  PolicyRule r{};
  r.criteria = criteria;
  r.vid = 0x0441;
  r.pid = 0x0012;
  r.usbClass = 8;
  std::strcpy(r.usbPort, usbPort);
  std::strcpy(r.serial, serial);
  std::strcpy(r.name, name);
  return r;
}

TEST_F(ApiOperationsTest, PolicyWrittenIsReadBackWithTheSizeProtocol) {
  ASSERT_NO_FATAL_FAILURE(Start(BaseScenario()));
  const PolicyRule written[] = {Rule(0xC3, "1-2", "SN1", "first"), Rule(0x09, "", "", "second")};
  // The 5 extra bytes do not make up a rule and are dropped: the read below finds two rules.
  ASSERT_EQ(api->SetDevicePolicy(kPolicyClientSide, kPolicyDeny, written, sizeof written + 5), 1);

  uint32_t size = 0;
  ASSERT_EQ(api->GetDevicePolicy(kPolicyClientSide, nullptr, nullptr, &size), 1);
  ASSERT_EQ(size, 2 * kRule);
  std::vector<PolicyRule> read(2);
  uint8_t mode = 0;
  ASSERT_EQ(api->GetDevicePolicy(kPolicyClientSide, &mode, read.data(), &size), 1);
  EXPECT_EQ(mode, kPolicyDeny);
  EXPECT_EQ(size, 2 * kRule);
  EXPECT_EQ(std::memcmp(read.data(), written, sizeof written), 0);

  // The other side was not touched.
  ASSERT_EQ(api->GetDevicePolicy(kPolicyServerSide, &mode, nullptr, &size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(mode, kPolicyDisable);
}

TEST_F(ApiOperationsTest, PolicyReadIntoAShortBufferFailsWith299) {
  peer::Scenario s = BaseScenario();
  peer::RuleSpec rule;
  rule.name = "r";
  s.policies[kPolicyClientSide].rules = {rule, rule, rule};
  ASSERT_NO_FATAL_FAILURE(Start(s));
  std::vector<PolicyRule> read(3);
  uint8_t mode = 0;
  // Claims room for two of the three rules while the vector holds three, so a write past the
  // stated size would stay inside the test's own memory.
  uint32_t size = 2 * kRule;
  EXPECT_EQ(api->GetDevicePolicy(kPolicyClientSide, &mode, read.data(), &size), 0);
  EXPECT_EQ(Code(), 299u);
  EXPECT_EQ(Location(), 0x000E0C34u);
  EXPECT_EQ(size, 2 * kRule);
  // The service was sent the ask for the rules before the buffer ran out.
  const std::vector<peer::RequestRecord> sent = RequestsAfterConstruction();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(service.LogLines().back(), "0x300B 1 1");
}

TEST_F(ApiOperationsTest, RefusedPolicyWriteLeavesTheServicesRecord) {
  peer::Scenario s = BaseScenario();
  s.overrides[{0x300C, 0}].refuse = peer::Refusal{7, 300, 5};
  ASSERT_NO_FATAL_FAILURE(Start(s));
  const PolicyRule rule = Rule(0, "", "", "x");
  EXPECT_EQ(api->SetDevicePolicy(kPolicyServerSide, 1, &rule, kRule), 0);
  EXPECT_EQ(Code(), 5u);
  EXPECT_EQ(Location(), 0x0007012Cu);
}

}  // namespace
