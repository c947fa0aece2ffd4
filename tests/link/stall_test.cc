// A service that stops answering: every wait of a request on the service
// ends after the stall limit with code 1460 at the site that was waiting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/api_iface.h"
#include "link/user_iface.h"
#include "platform/platform.h"
#include "tests/link/link_test_support.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>
#endif

namespace {

using linktest::Catch;
using linktest::Raised;

constexpr uint32_t kLimitMs = 200;

const char kOneServer[] = "server 1 2 0 \"usb.example\" 192.168.0.10 32032 0 1 0\n";

class ScopedStallLimit {
 public:
  explicit ScopedStallLimit(uint32_t ms) { plat::SetPipeStallLimit(ms); }
  ~ScopedStallLimit() { plat::SetPipeStallLimit(plat::kDefaultPipeStallLimitMs); }
};

class StallTest : public linktest::ServiceTest {
 protected:
  void TearDown() override { service.Stop(); }
  ScopedStallLimit limit{kLimitMs};
};

struct StartupCase {
  const char* scenario;
  uint16_t line;
};

// Start-up: the handshake of its first connection, the version reply, the
// snapshot before and inside its first entry.
TEST_F(StallTest, StartUpThatStallsFailsWith1460AtTheWaitingSite) {
  const StartupCase cases[] = {
      {"fault offer stall", 4579},           // the request word never comes
      {"nth 2 fault offer stall", 4542},     // nor on the readiness connection
      {"fault 0x3007 stall", 4585},          // the version word
      {"fault 0x1002 stall-after 0", 3973},  // Ns
      {"fault 0x1002 stall-after 6", 3979},  // inside the first server id
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    linktest::TempDir dir;
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    std::string error;
    ASSERT_TRUE(peer::ParseScenario(std::string(kOneServer) + c.scenario, &scenario, &error))
        << error;
    ASSERT_TRUE(own.Start(scenario));
    const uint32_t before = plat::GetTickCount();
    Raised r = Catch([] { CApiIface api(0); });
    EXPECT_GE(plat::GetTickCount() - before, kLimitMs - 10);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.code, plat::kErrorTimeout);
    EXPECT_EQ(r.location, 0x000E0000u | c.line);
    own.Stop();
  }
}

struct RequestCase {
  const char* scenario;
  int32_t (*call)(CApiIface&);
  uint16_t line;
};

int32_t Connect(CApiIface& api) { return api.ConnectDevice(1, 7); }
int32_t ReadPolicy(CApiIface& api) {
  uint8_t mode = 0;
  PolicyRule rules[2];
  uint32_t size = sizeof rules;
  return api.GetDevicePolicy(kPolicyClientSide, &mode, rules, &size);
}
int32_t WritePolicy(CApiIface& api) {
  PolicyRule rule;
  std::memset(&rule, 0, sizeof rule);
  return api.SetDevicePolicy(kPolicyClientSide, 1, &rule, sizeof rule);
}
int32_t AddServer(CApiIface& api) { return api.AddServer("host", 32032, 0, nullptr); }

// Requests after start-up: mid-reply, after the status, after the policy's
// head, and a service that never reads the status it owes.
TEST_F(StallTest, RequestThatStallsFailsWith1460AtTheWaitingSite) {
  const RequestCase cases[] = {
      {"fault 0x2003 stall-after 4", Connect, 1407},  // after the status
      {"fault 0x2003 stall-after 6", Connect, 1407},  // inside the count
      {"rule client 1 2 3 4 5 6 \"\" \"\" \"r\"\nfault 0x300B stall-after 5", ReadPolicy, 3062},
      {"fault 0x300B stall-after 2", ReadPolicy, 3046},
      {"fault 0x300C stall", WritePolicy, 3269},
      {"fault 0x2001 stall", AddServer, 466},
      {"nth 4 fault offer stall", AddServer, 445},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    linktest::TempDir dir;
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    std::string error;
    ASSERT_TRUE(peer::ParseScenario(std::string(kOneServer) + c.scenario, &scenario, &error))
        << error;
    ASSERT_TRUE(own.Start(scenario));
    {
      CApiIface api(0);
      EXPECT_EQ(c.call(api), 0);
      uint32_t location = 0;
      EXPECT_EQ(api.GetError(&location), plat::kErrorTimeout);
      EXPECT_EQ(location, 0x000E0000u | c.line);
    }
    own.Stop();
  }
}

// A stall is a failure of its own: a handshake that the service breaks
// still says 1061.
TEST_F(StallTest, BrokenHandshakeStillFailsWith1061) {
  Serve(std::string(kOneServer) + "nth 4 fault offer close\n");
  CApiIface api(0);
  EXPECT_EQ(api.ConnectDevice(1, 7), 0);
  uint32_t location = 0;
  EXPECT_EQ(api.GetError(&location), 1061u);
  EXPECT_EQ(location, 0x000E0000u | 1402);
}

#ifndef _WIN32
// A listener that never accepts, with its backlog full: every open is held
// back as busy. The connection gives up once the pipe has been busy for the
// whole stall limit.
TEST_F(StallTest, PipeThatStaysBusyIsGivenUpAfterTheStallLimit) {
  const std::string path = pipeDir.str() + "/7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<plat::Handle> queued;
  plat::Handle h;
  while ((h = plat::OpenPipe(kServicePipeName)) != plat::InvalidHandle() && queued.size() < 8) {
    queued.push_back(h);
  }
  ASSERT_EQ(plat::GetLastError(), plat::kErrorPipeBusy);

  {
    CUserIface conn;
    EXPECT_EQ(conn.Connect(kServicePipeName), kConnectOpenFailed);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);
  }
  for (plat::Handle q : queued) plat::CloseHandle(q);
  ::close(fd);
}
#endif

}  // namespace
