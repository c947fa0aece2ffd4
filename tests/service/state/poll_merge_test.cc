// The poll merge on its own: what a server can make the service remember,
// what is let go and when, and identifiers at the top of their range.
#include "service/state/poll_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "protocol/pipe/codes.h"
#include "service/state/config_format.h"

namespace varentad {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();

Config TwoServers() {
  Config c;
  for (uint32_t id : {1u, 2u}) {
    ServerConfig s;
    s.id = id;
    s.address = "server" + std::to_string(id);
    s.port = 3240;
    c.servers.push_back(s);
  }
  c.nextServerId = 3;
  return c;
}

RemoteDevice Listed(const std::string& busid, uint16_t pid = 1) {
  RemoteDevice r;
  r.busid = busid;
  r.vid = 0x1111;
  r.pid = pid;
  return r;
}

// Poll `round` of a server that lists `count` devices never seen before.
std::vector<RemoteDevice> Churn(int round, int count) {
  std::vector<RemoteDevice> list;
  for (int i = 0; i < count; ++i)
    list.push_back(Listed(std::to_string(round) + "-" + std::to_string(i + 1)));
  return list;
}

size_t OfServer(const Config& c, uint32_t serverId) {
  size_t n = 0;
  for (const DeviceConfig& d : c.devices) n += d.serverId == serverId ? 1 : 0;
  return n;
}

const InUseFn kNoneInUse = [](const DeviceConfig&) { return false; };

// A server that lists 4096 new devices at every poll: what it leaves
// behind stays at the bound, and the other server's devices, the ones
// with settings and the one attached here stay whatever it does.
TEST(PollMerge, AChurningServerIsHeldToItsBound) {
  Config c = TwoServers();
  LastListed last;
  const auto t0 = Clock::now();
  ASSERT_EQ(MergePoll(c, 2, {Listed("1-1")}, kNoneInUse, last, t0).added, 1u);
  ASSERT_EQ(
      MergePoll(c, 1, {Listed("0-1"), Listed("0-2"), Listed("0-3")}, kNoneInUse, last, t0).added,
      3u);
  c.devices[2].flags = kDeviceFlagAutoConnect;  // 0-2
  c.devices[3].flags = kDeviceFlagExcluded;     // 0-3
  const uint32_t attachedId = c.devices[1].id;  // 0-1, attached here
  const InUseFn attached = [&](const DeviceConfig& d) { return d.id == attachedId; };
  for (int round = 1; round <= 6; ++round) {
    const PollMergeResult r =
        MergePoll(c, 1, Churn(round, 4096), attached, last, t0 + std::chrono::seconds(2 * round));
    EXPECT_EQ(r.added, 1023u) << round;  // the bound less the attached one
    EXPECT_EQ(r.leftOut, 4096u - 1023u) << round;
    EXPECT_EQ(r.forgotten, round == 1 ? 0u : 1023u) << round;
  }
  EXPECT_EQ(OfServer(c, 1), 1024u + 2u);  // the bound, and the two with settings
  EXPECT_EQ(OfServer(c, 2), 1u);
  std::set<uint32_t> ids;
  for (const DeviceConfig& d : c.devices) ids.insert(d.id);
  EXPECT_EQ(ids.count(attachedId), 1u);
  EXPECT_EQ(ids.size(), c.devices.size());
  EXPECT_LE(last.size(), c.devices.size());
  CheckConfig(c);
}

// Within its bound a server's devices keep their identifiers while they
// come and go, for a day after their last listing.
TEST(PollMerge, AnUnlistedDeviceKeepsItsIdentifierForADay) {
  Config c = TwoServers();
  LastListed last;
  const auto t0 = Clock::now();
  MergePoll(c, 1, {Listed("1-1"), Listed("1-2")}, kNoneInUse, last, t0);
  const uint32_t first = c.devices[0].id;
  struct Step {
    std::chrono::hours at;
    std::vector<RemoteDevice> listed;
    size_t added, forgotten;
  } steps[] = {
      {std::chrono::hours(1), {Listed("1-2")}, 0, 0},   // 1-1 unplugged
      {std::chrono::hours(20), {}, 0, 0},               // and 1-2 too
      {std::chrono::hours(23), {Listed("1-1")}, 0, 0},  // 1-1 back: the same identifier
      {std::chrono::hours(46), {Listed("1-1")}, 0, 1},  // 1-2 last listed at hour 1: let go
      {std::chrono::hours(47), {Listed("1-1"), Listed("1-2")}, 1, 0},  // 1-2 back, a new one
      {std::chrono::hours(48), {Listed("1-1", 2)}, 1, 0},  // another device on 1-1's port
  };
  for (const Step& s : steps) {
    const PollMergeResult r = MergePoll(c, 1, s.listed, kNoneInUse, last, t0 + s.at);
    EXPECT_EQ(r.added, s.added) << s.at.count();
    EXPECT_EQ(r.forgotten, s.forgotten) << s.at.count();
  }
  ASSERT_EQ(c.devices.size(), 3u);
  EXPECT_EQ(c.devices[0].id, first);
  EXPECT_EQ(c.devices[1].busid, "1-2");
  EXPECT_EQ(c.devices[1].id, 3u);
  EXPECT_EQ(c.devices[2].pid, 2);
}

TEST(PollMerge, ADeviceListedTwiceGetsOneIdentifier) {
  Config c = TwoServers();
  LastListed last;
  EXPECT_EQ(MergePoll(c, 1, {Listed("1-1"), Listed("1-1"), Listed("1-1", 2)}, kNoneInUse, last,
                      Clock::now())
                .added,
            2u);
  EXPECT_EQ(c.nextDeviceId, 3u);
}

// Near the top of the range identifiers go on up to the last one, then
// come from those no device holds; the file stays valid all along.
TEST(PollMerge, IdentifiersAtTheTopOfTheRangeAreReusedFromTheBottom) {
  Config c = TwoServers();
  DeviceConfig kept;
  kept.id = 1;
  kept.serverId = 2;
  kept.busid = "9-9";
  kept.flags = kDeviceFlagExcluded;
  c.devices.push_back(kept);
  c.nextDeviceId = kTop - 2;
  LastListed last;
  const auto t0 = Clock::now();
  ASSERT_EQ(MergePoll(c, 1, Churn(1, 4), kNoneInUse, last, t0).added, 4u);
  std::vector<uint32_t> ids;
  for (const DeviceConfig& d : c.devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, kTop - 2, kTop - 1, 2, 3}));
  EXPECT_EQ(c.nextDeviceId, kTop);
  CheckConfig(c);
  // Let go after a day unlisted, and their identifiers then taken again.
  ASSERT_EQ(MergePoll(c, 1, Churn(2, 2), kNoneInUse, last, t0 + std::chrono::hours(25)).added, 2u);
  ids.clear();
  for (const DeviceConfig& d : c.devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  CheckConfig(c);
}

}  // namespace
}  // namespace varentad
