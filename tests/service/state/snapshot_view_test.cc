// What the snapshot shows of a remembered remote device, and its bound.
#include "service/state/snapshot_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/pipe/client/snapshot.h"

namespace varentad {
namespace {

// Checks how the configured devices and the live state of servers and links combine into what a
// client is shown. A remembered device and a server view that lists it with the same busid, ids
// and serial form the baseline, and the state cases each start from that match and disturb it. The
// remaining tests cover the cap on devices, the bounded cache of names, and a reused copy of the
// shown state, whose encoding must equal one built directly from configuration and live state.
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
  ServerView view;
  view.reachable = true;
  view.devices.push_back(r);
  // The key 1 has to equal the serverId of the remembered device, or its lookup would find no
  // view.
  live.views[1] = std::make_shared<const ServerView>(view);
  return live;
}

// Server 1's view as the next poll would leave it.
template <class Edit>
void Repoll(LiveState& live, Edit edit) {
  // Views are held as pointers to const, so the edit goes to a copy that then replaces the old
  // pointer. Server 1 must already have a view here, because indexing a missing key would yield a
  // null pointer.
  ServerView view = *live.views[1];
  edit(view);
  live.views[1] = std::make_shared<const ServerView>(view);
}

struct StateCase {
  const char* name;
  // A plain function pointer is enough since the lambdas capture nothing; null leaves the baseline
  // listing untouched.
  void (*change)(LiveState&);
  uint32_t state;
};

const StateCase kStates[] = {
    {"listed", nullptr, 3},
    {"listed, attach under way",
     [](LiveState& l) {
       // Links are keyed by server id and busid together, as the same busid can occur on several
       // servers.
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
       // The link outranks the poll: the same unreachable view without a link gives 5 instead of
       // 6.
       Repoll(l, [](ServerView& v) { v.reachable = false; });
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
    {"another device at its port",
     [](LiveState& l) { Repoll(l, [](ServerView& v) { v.devices[0].serial = "B2"; }); }, 5},
    {"not listed", [](LiveState& l) { Repoll(l, [](ServerView& v) { v.devices.clear(); }); }, 5},
    {"server unreachable",
     [](LiveState& l) { Repoll(l, [](ServerView& v) { v.reachable = false; }); }, 5},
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
  // Ids start at 1 and follow the list order, so a last id equal to the cap shows that the first
  // entries are kept and the final five cut.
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
  // Vendor 2 never collides with the pair (1, 2), and 20000 fits in 16 bits, so the cast wraps
  // nothing and each pair is distinct.
  for (uint32_t pid = 0; pid < 20000; ++pid) names.Name(2, static_cast<uint16_t>(pid));
  calls = 0;
  EXPECT_EQ(names.Name(1, 2), "1:2");
  // Exactly one call means the pair had been dropped from the cache; zero would mean it was still
  // held.
  EXPECT_EQ(calls, 1);
}

// The encoder's copy of what the snapshot shows, taken again after each
// step, encodes what the state itself would: whatever was added, removed,
// reordered or changed in place since the last time it was taken.
TEST(SnapshotViewTest, ShownStateTakenAgainEncodesWhatTheStateShows) {
  Config config;
  config.servers = {{1, "a.example", 3240, 0}, {2, "b.example", 3240, 1}};
  for (uint32_t id = 1; id <= 6; ++id) {
    DeviceConfig d = Remembered();
    d.id = id;
    // Odd ids go to server 2 and even ones to server 1, so id 3 gives 1 + 1 = 2.
    d.serverId = 1 + id % 2;
    d.busid = "1-" + std::to_string(id);
    d.flags = 1;  // auto-connect: shown whether listed or not
    config.devices.push_back(d);
  }
  LiveState live = Listing();
  using Step = std::function<void(Config&, LiveState&)>;
  // The steps build on each other, so their order matters: server 1's view must still exist when
  // it is repolled and when it is copied for server 2, and is erased only afterwards.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"as it is", [](Config&, LiveState&) {}},
      {"a device in the middle removed",
       [](Config& c, LiveState&) { c.devices.erase(c.devices.begin() + 2); }},
      {"a device added", [](Config& c, LiveState&) { c.devices.push_back(Remembered()); }},
      {"flags changed in place", [](Config& c, LiveState&) { c.devices[0].flags = 2; }},
      {"two devices swapped", [](Config& c, LiveState&) { std::swap(c.devices[0], c.devices[1]); }},
      {"a server's address changed", [](Config& c, LiveState&) { c.servers[1].address = "c"; }},
      {"a server removed", [](Config& c, LiveState&) { c.servers.erase(c.servers.begin()); }},
      {"a server polled anew",
       [](Config&, LiveState& l) { Repoll(l, [](ServerView& v) { v.reachable = false; }); }},
      {"a second server polled",
       [](Config&, LiveState& l) { l.views[2] = std::make_shared<const ServerView>(*l.views[1]); }},
      {"the first view gone", [](Config&, LiveState& l) { l.views.erase(1); }},
      {"a device attached, another busy",
       [](Config&, LiveState& l) {
         l.links[{2, "1-1"}] = Link::kConnected;
         l.busy.insert({2, "1-3"});
       }},
      {"a local device plugged",
       [](Config& c, LiveState& l) {
         LocalDevice local;
         local.busid = "3-1";
         l.local.push_back(local);
         DeviceConfig d;
         d.id = 40;
         d.busid = "3-1";
         c.devices.push_back(d);
       }},
      {"every device gone", [](Config& c, LiveState&) { c.devices.clear(); }},
  };
  const DeviceNamer named = [](uint16_t vid, uint16_t) { return "n" + std::to_string(vid); };
  DeviceNames names(named);
  // One object lives through the whole loop, so each Take meets what the previous step left
  // behind; a fresh one per step would not exercise that.
  ShownState shown;
  for (const auto& step : steps) {
    step.second(config, live);
    shown.Take(config, live);
    EXPECT_TRUE(shown.Encode(names) == EncodeSnapshot(config, live, names)) << step.first;
  }
}

}  // namespace
}  // namespace varentad
