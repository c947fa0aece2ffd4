// What the snapshot shows of a remembered remote device, and its bound.
#include "service/state/snapshot_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pipe/client/snapshot.h"

namespace varentad {
namespace {

DeviceConfig Remembered() {
  DeviceConfig d;
  d.id = 1;
  d.serverId = 1;
  d.busid = "1-1";
  d.vid = 0x0441;
  d.pid = 0x0012;
  d.serial = "A1";
  return d;
}

// Server 1 reachable and listing the remembered device.
LiveState Listing() {
  LiveState live;
  RemoteDevice r;
  r.busid = "1-1";
  r.vid = 0x0441;
  r.pid = 0x0012;
  r.serial = "A1";
  live.views[1].reachable = true;
  live.views[1].devices.push_back(r);
  return live;
}

struct StateCase {
  const char* name;
  void (*change)(LiveState&);
  uint32_t state;
};

const StateCase kStates[] = {
    {"listed", nullptr, 3},
    {"listed, attach under way",
     [](LiveState& l) {
       l.links[{1, "1-1"}] = Link::kConnecting;
     },
     3},
    {"attached",
     [](LiveState& l) {
       l.links[{1, "1-1"}] = Link::kConnected;
     },
     6},
    {"attached, server unreachable",
     [](LiveState& l) {
       l.links[{1, "1-1"}] = Link::kConnected;
       l.views[1].reachable = false;
     },
     6},
    {"detach under way",
     [](LiveState& l) {
       l.links[{1, "1-1"}] = Link::kDisconnecting;
     },
     7},
    {"refused as busy",
     [](LiveState& l) {
       l.busy.insert({1, "1-1"});
     },
     8},
    {"another device at its port", [](LiveState& l) { l.views[1].devices[0].serial = "B2"; }, 5},
    {"not listed", [](LiveState& l) { l.views[1].devices.clear(); }, 5},
    {"server unreachable", [](LiveState& l) { l.views[1].reachable = false; }, 5},
    {"server never polled", [](LiveState& l) { l.views.clear(); }, 5},
};

class RemoteStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(RemoteStateTest, ShowsWhatTheLiveStateKnows) {
  LiveState live = Listing();
  if (GetParam().change != nullptr) GetParam().change(live);
  EXPECT_EQ(RemoteDeviceState(live, Remembered()), GetParam().state) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(States, RemoteStateTest, ::testing::ValuesIn(kStates));

TEST(SnapshotViewTest, HoldsNoMoreDevicesThanAClientTakes) {
  Config many;
  for (uint32_t id = 1; id <= kSnapshotMaxDevices + 5; ++id) {
    DeviceConfig d;
    d.id = id;
    d.busid = "9-" + std::to_string(id);
    d.flags = 2;  // excluded: listed although not plugged
    many.devices.push_back(d);
  }
  const DeviceNamer unnamed = [](uint16_t, uint16_t) { return std::string(); };
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  BuildSnapshot(many, LiveState(), unnamed, &servers, &devices);
  EXPECT_EQ(devices.size(), static_cast<size_t>(kSnapshotMaxDevices));
  EXPECT_EQ(devices.back().deviceId, kSnapshotMaxDevices);
  // The reply encoded at once is cut the same way.
  MemoryChannel written;
  snapshot::WriteSnapshot(written, servers, devices, {});
  DeviceNames names(unnamed);
  EXPECT_TRUE(EncodeSnapshot(many, LiveState(), names) == written.output);
}

// Each pair is named once, and the names kept stay bounded however many
// pairs servers list: past the bound a pair is named again, as it was.
TEST(SnapshotViewTest, NamesEachPairOnceWithinABound) {
  int calls = 0;
  DeviceNames names([&calls](uint16_t vid, uint16_t pid) {
    ++calls;
    return std::to_string(vid) + ":" + std::to_string(pid);
  });
  EXPECT_EQ(names.Name(1, 2), "1:2");
  EXPECT_EQ(names.Name(1, 2), "1:2");
  EXPECT_EQ(calls, 1);
  for (uint32_t pid = 0; pid < 20000; ++pid) names.Name(2, static_cast<uint16_t>(pid));
  calls = 0;
  EXPECT_EQ(names.Name(1, 2), "1:2");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace varentad
