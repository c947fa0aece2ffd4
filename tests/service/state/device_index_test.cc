// The places of each server's devices: right after any change to the list
// that the index is told of or can see, and made again when the stamp
// says the list may have changed behind it.
#include "service/state/device_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varentad {
namespace {

DeviceConfig Device(uint32_t id, uint32_t serverId) {
  DeviceConfig d;
  d.id = id;
  d.serverId = serverId;
  d.busid = "1-" + std::to_string(id);
  return d;
}

// Servers of each device, in the list's order.
Config List(const std::vector<uint32_t>& servers) {
  Config c;
  for (size_t i = 0; i < servers.size(); ++i) {
    c.devices.push_back(Device(static_cast<uint32_t>(i + 1), servers[i]));
  }
  return c;
}

using Places = std::vector<size_t>;

TEST(DeviceIndexTest, GivesEachServersPlacesInOrder) {
  DeviceIndex index;
  const Config c = List({1, 2, 1, 3, 1});
  EXPECT_EQ(index.Of(c, 1, 0), (Places{0, 2, 4}));
  EXPECT_EQ(index.Of(c, 2, 0), (Places{1}));
  EXPECT_EQ(index.Of(c, 4, 0), Places{});
  EXPECT_EQ(index.Of(Config(), 1, 0), Places{}) << "an empty list after a full one";
}

// Each way the list can change, and what tells the index of it.
TEST(DeviceIndexTest, FollowsTheListThroughEveryChange) {
  struct Case {
    const char* what;
    std::vector<uint32_t> before;
    void (*change)(Config& c, DeviceIndex& index);
    uint64_t stamp;  // the stamp of the lookup after the change
    uint32_t server;
    Places places;
  };
  const Case cases[] = {
      {"devices of the server appended",
       {1, 2},
       [](Config& c, DeviceIndex& index) {
         c.devices.push_back(Device(3, 1));
         c.devices.push_back(Device(4, 1));
         index.Appended(c, 1, 2);
       },
       0,
       1,
       {0, 2, 3}},
      {"a device appended, untold: the length differs",
       {1, 2},
       [](Config& c, DeviceIndex&) { c.devices.push_back(Device(3, 1)); },
       0,
       1,
       {0, 2}},
      {"a device removed, told",
       {1, 2, 1},
       [](Config& c, DeviceIndex& index) {
         c.devices.erase(c.devices.begin());
         index.Forget();
       },
       0,
       1,
       {1}},
      {"two devices swapped, untold: a place names another server",
       {1, 2},
       [](Config& c, DeviceIndex&) { std::swap(c.devices[0], c.devices[1]); },
       0,
       1,
       {1}},
      {"put back by a failed save: the same length and places, one more device of the server",
       {1, 2},
       [](Config& c, DeviceIndex&) { c.devices[1] = Device(2, 1); },
       1,
       1,
       {0, 1}},
      {"appended after the list changed untold",
       {1, 2},
       [](Config& c, DeviceIndex& index) {
         c.devices.erase(c.devices.begin() + 1);
         c.devices.push_back(Device(3, 1));
         c.devices.push_back(Device(4, 1));
         index.Appended(c, 1, 1);
       },
       0,
       1,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    DeviceIndex index;
    Config config = List(c.before);
    index.Of(config, c.server, 0);
    c.change(config, index);
    EXPECT_EQ(index.Of(config, c.server, c.stamp), c.places) << c.what;
  }
}

}  // namespace
}  // namespace varentad
