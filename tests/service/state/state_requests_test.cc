// The requests that change the state, driven on the state itself; their
// refusals as a client sees them are in the handlers' tests.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/pipe/client/snapshot.h"
#include "service/state/config_format.h"
#include "tests/support/null_backend.h"

namespace varentad {
namespace {

TEST(StateRequestsTest, NoMoreServersThanOneSnapshotCarries) {
  Config full;
  for (uint32_t id = 1; id < kSnapshotMaxServers; ++id) {
    ServerConfig s;
    s.id = id;
    s.address = "h" + std::to_string(id);
    s.port = 1;
    full.servers.push_back(s);
  }
  full.nextServerId = kSnapshotMaxServers;
  NullBackend backend;
  ServiceState state(full, [](const Config&) {}, [](uint16_t, uint16_t) { return std::string(); },
                     backend);
  const Outcome o = state.AddServer("one-more", 1, 0);
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.refusal.line, 15);
  EXPECT_EQ(o.refusal.code, kCodeNotEnoughMemory);
  // The snapshot of a full configuration is one that a client reads.
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  EXPECT_EQ(servers.size(), static_cast<size_t>(kSnapshotMaxServers));
}

// Server identifiers are never given twice: the last one is given, and
// past it a server is refused, with every save still a valid file.
TEST(StateRequestsTest, AtTheLastServerIdentifierAnAddIsRefused) {
  Config c;
  c.nextServerId = std::numeric_limits<uint32_t>::max() - 1;
  NullBackend backend;
  int saves = 0;
  ServiceState state(c, [&saves](const Config& next) { CheckConfig(next); ++saves; },
                     [](uint16_t, uint16_t) { return std::string(); }, backend);
  const Outcome last = state.AddServer("last", 1, 0);
  ASSERT_TRUE(last.done);
  EXPECT_EQ(last.value, std::numeric_limits<uint32_t>::max() - 1);
  const Outcome past = state.AddServer("past", 1, 0);
  EXPECT_FALSE(past.done);
  EXPECT_EQ(past.refusal.line, 16);
  EXPECT_EQ(past.refusal.code, kCodeNotEnoughMemory);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(state.CurrentConfig().servers.size(), 1u);
}

}  // namespace
}  // namespace varentad
