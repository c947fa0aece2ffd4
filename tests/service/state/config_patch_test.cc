// A save's changes carried over to what the file holds: applying the patch
// to the old configuration gives the new one, whatever the change.
#include "service/state/config_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "service/state/config_format.h"

namespace varentad {
namespace {

// Checks a patch by round trip: each case edits a copy of Base(), makes a ConfigPatch from the old
// and new configurations and applies it to another copy of the old one. The results are compared
// as encoded text, so one comparison covers all that EncodeConfig writes. The second test takes
// SameEntry field by field, for a device and for a server. Base() holds entries of each kind, so
// that a case can edit, add or remove them.
Config Base() {
  Config c;
  c.servers = {{1, "a.example.net", 32032, 0, false}, {2, "b.example.net", 32032, 1, true}};
  for (uint32_t i = 1; i <= 6; ++i) {
    // Odd identifiers go to server 2 and even ones to server 1: device 1 gives 1 + 1 = 2, device 2
    // gives 1 + 0 = 1. The devices of one server are thus scattered through the list.
    c.devices.push_back({i, 1 + (i & 1), "1-" + std::to_string(i), 0x1d6b, 2, "", 0, 0});
  }
  c.nextServerId = 3;
  c.nextDeviceId = 7;
  c.policy[kPolicyServerSide].rules.resize(2);
  // Marks run parallel to the rules, one for each in the same order.
  c.policy[kPolicyServerSide].managed = {false, true};
  return c;
}

TEST(ConfigPatch, ApplyingItGivesTheNewConfiguration) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}},
      {"a device's flags", [](Config& c) { c.devices[3].flags = 5; }},
      {"a device's serial", [](Config& c) { c.devices[0].serial = "A1"; }},
      {"a server's address", [](Config& c) { c.servers[1].address = "c.example.net"; }},
      {"a server's mark", [](Config& c) { c.servers[1].managed = false; }},
      {"devices added",
       [](Config& c) {
         // Takes identifier 7 and moves the counter to 8, so the case changes both the list and
         // the counter.
         c.devices.push_back({c.nextDeviceId++, 1, "2-1", 1, 1, "", 0, 0});
       }},
      {"a server and its devices removed",
       [](Config& c) {
         // Server 1 takes devices 2, 4 and 6 with it; 1, 3 and 5 stay but move to new places.
         c.servers.erase(c.servers.begin());
         c.devices.erase(std::remove_if(c.devices.begin(), c.devices.end(),
                                        [](const DeviceConfig& d) { return d.serverId == 1; }),
                         c.devices.end());
       }},
      {"a rule's byte", [](Config& c) { c.policy[kPolicyServerSide].rules[1].name[200] = 'x'; }},
      {"a rule's mark",
       [](Config& c) {
         // Only the second mark differs while both rules stay equal, so comparing rules alone
         // would miss it.
         c.policy[kPolicyServerSide].managed = {false, false};
       }},
      {"a policy's mode", [](Config& c) { c.policy[kPolicyClientSide].mode = kPolicyDeny; }},
      {"the next identifiers",
       [](Config& c) {
         c.nextServerId = 9;
         c.nextDeviceId = 90;
       }},
      {"all gone", [](Config& c) { c = Config(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config from = Base();
    Config to = Base();
    c.change(to);
    ConfigPatch patch(from, to);
    // Must be copied before the devices are cleared below, or the expected text would lose them
    // too.
    const Config wanted = to;
    // What the patch holds is its own: the configuration it was made from
    // may change on before it is applied.
    to.devices.clear();
    Config patched = from;
    std::move(patch).ApplyTo(patched);
    EXPECT_EQ(EncodeConfig(patched), EncodeConfig(wanted));
  }
}

TEST(ConfigPatch, EachFieldOfAnEntryCounts) {
  const DeviceConfig device{4, 1, "1-1", 0x1d6b, 2, "S", 1, 60};
  const std::function<void(DeviceConfig&)> changes[] = {
      [](DeviceConfig& d) { d.id = 5; },        [](DeviceConfig& d) { d.serverId = 2; },
      [](DeviceConfig& d) { d.busid = "1-2"; }, [](DeviceConfig& d) { d.vid = 1; },
      [](DeviceConfig& d) { d.pid = 1; },       [](DeviceConfig& d) { d.serial = "T"; },
      [](DeviceConfig& d) { d.flags = 0; },     [](DeviceConfig& d) { d.timeout = 0; },
  };
  EXPECT_TRUE(SameEntry(device, device));
  for (const auto& change : changes) {
    // A fresh copy each time keeps the difference to one field; edits that piled up would hide a
    // field that SameEntry skips.
    DeviceConfig other = device;
    change(other);
    EXPECT_FALSE(SameEntry(device, other));
  }
  const ServerConfig server{1, "a", 1, 0, false};
  const std::function<void(ServerConfig&)> serverChanges[] = {
      [](ServerConfig& s) { s.id = 2; },         [](ServerConfig& s) { s.address = "b"; },
      [](ServerConfig& s) { s.port = 2; },       [](ServerConfig& s) { s.flags = 1; },
      [](ServerConfig& s) { s.managed = true; },
  };
  EXPECT_TRUE(SameEntry(server, server));
  for (const auto& change : serverChanges) {
    ServerConfig other = server;
    change(other);
    EXPECT_FALSE(SameEntry(server, other));
  }
}

}  // namespace
}  // namespace varentad
