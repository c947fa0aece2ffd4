// What the polls do to the state: a server shows connected only with the
// devices it listed, only a poll that found something new is a change, and
// a device that a failed save left out is remembered at the next poll.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/state/config_format.h"

#include "tests/support/gated_saver.h"
#include "tests/support/null_backend.h"

namespace varentad {
namespace {

ServerView OneDeviceListed() {
  ServerView view;
  view.reachable = true;
  RemoteDevice device;
  device.busid = "1-1";
  device.vid = 0x1d6b;
  device.pid = 0x0002;
  view.devices.push_back(device);
  return view;
}

Config OneServer() {
  Config c;
  ServerConfig server;
  server.id = 1;
  server.address = "usb.example";
  server.port = 3240;
  c.servers.push_back(server);
  c.nextServerId = 2;
  return c;
}

// A poll that lists new devices: the server shows connected only together
// with them, once they are saved, never connected and empty in between.
TEST(StatePollTest, AServerShowsConnectedOnlyWithTheDevicesItListed) {
  NullBackend backend;
  GatedSaver saver;
  ServiceState state(
      OneServer(), [&saver](const Config& c) { saver(c); },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  const ServerView view = OneDeviceListed();

  std::thread poll([&state, &view] { state.OnServerPolled(1, view); });
  while (saver.Saves() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  ASSERT_EQ(servers.size(), 2u);  // the local machine and the server
  EXPECT_EQ(servers[1].state, 1u) << "connected while its devices are still being saved";
  EXPECT_TRUE(devices.empty());

  saver.Open();
  poll.join();
  state.Snapshot(&servers, &devices);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].state, 0u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].usbPort, "1-1");
}

// A state file may list its servers in any order: a poll of each still
// finds its server, wherever it stands, and one of a server removed is
// dropped.
TEST(StatePollTest, EachServerIsFoundWhateverTheOrderOfTheList) {
  const std::vector<std::vector<uint32_t>> orders = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}, {3, 2, 1}};
  for (const std::vector<uint32_t>& order : orders) {
    Config c;
    for (uint32_t id : order) {
      ServerConfig server;
      server.id = id;
      server.address = "usb" + std::to_string(id) + ".example";
      server.port = 3240;
      c.servers.push_back(server);
    }
    c.nextServerId = 5;
    NullBackend backend;
    ServiceState state(
        c, [](const Config&) {}, [](uint16_t, uint16_t) { return std::string("n"); }, backend);
    for (uint32_t id : {1u, 2u, 3u, 4u}) state.OnServerPolled(id, OneDeviceListed());
    std::vector<snapshot::ServerToSend> servers;
    std::vector<snapshot::DeviceToSend> devices;
    state.Snapshot(&servers, &devices);
    ASSERT_EQ(servers.size(), 4u);
    for (size_t i = 1; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i].serverId, order[i - 1]);
      EXPECT_EQ(servers[i].state, 0u) << "server " << order[i - 1] << " not found by its poll";
    }
    ASSERT_EQ(devices.size(), 3u) << "a device of the unknown server 4 remembered";
    EXPECT_TRUE(state.RemoveServer(2).done);
    EXPECT_FALSE(state.RemoveServer(2).done);
    state.Snapshot(&servers, &devices);
    EXPECT_EQ(servers.size(), 3u);
    EXPECT_EQ(devices.size(), 2u);
  }
}

// Polls repeat themselves far more often than anything changes: only a
// poll that found something new is a change for the clients' events.
TEST(StatePollTest, OnlyAPollThatFoundSomethingNewIsAChange) {
  NullBackend backend;
  GatedSaver saver;
  saver.Open();
  ServiceState state(
      OneServer(), [&saver](const Config& c) { saver(c); },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  int changes = 0;
  state.SetChangeHook([&changes] { ++changes; });
  ServerView view = OneDeviceListed();
  state.OnServerPolled(1, view);
  EXPECT_EQ(changes, 1);
  state.OnServerPolled(1, view);
  state.OnServerPolled(1, view);
  EXPECT_EQ(changes, 1) << "the same list again";
  EXPECT_EQ(saver.Saves(), 1);
  view.devices[0].devnum = 7;  // replugged at the server
  state.OnServerPolled(1, view);
  EXPECT_EQ(changes, 2);
  view.reachable = false;
  view.devices.clear();
  state.OnServerPolled(1, view);
  EXPECT_EQ(changes, 3);
  state.OnServerPolled(1, view);
  EXPECT_EQ(changes, 3);
}

// A save that failed to remember a listed device is tried again by the
// next poll, though it finds the same.
TEST(StatePollTest, ANewDeviceASaveLeftOutIsRememberedAtTheNextPoll) {
  NullBackend backend;
  GatedSaver saver;
  saver.FailSave(1);
  saver.Open();
  ServiceState state(
      OneServer(), [&saver](const Config& c) { saver(c); },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  const ServerView view = OneDeviceListed();
  state.OnServerPolled(1, view);
  EXPECT_TRUE(state.CurrentConfig().devices.empty());
  state.OnServerPolled(1, view);
  ASSERT_EQ(state.CurrentConfig().devices.size(), 1u);
  EXPECT_EQ(state.CurrentConfig().devices[0].busid, "1-1");
  EXPECT_EQ(saver.Saves(), 2);
}

// Polls of several servers between saves that fail, a server removed and
// the machine's own devices: every device listed is remembered, once, and
// a removed server's devices are gone, whatever came before each poll.
TEST(StatePollTest, EachListedDeviceIsRememberedOnceThroughFailedSavesAndRemovals) {
  Config c = OneServer();
  for (uint32_t id : {2u, 3u}) {
    c.servers.push_back(c.servers[0]);
    c.servers.back().id = id;
    c.servers.back().address = "usb" + std::to_string(id) + ".example";
  }
  c.nextServerId = 4;
  NullBackend backend;
  GatedSaver saver;
  saver.Open();
  ServiceState state(
      c, [&saver](const Config& next) { saver(next); },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  const auto listing = [](const std::vector<std::string>& busids, uint16_t pid = 2) {
    ServerView view = OneDeviceListed();
    view.devices.clear();
    for (const std::string& busid : busids) {
      view.devices.push_back(OneDeviceListed().devices[0]);
      view.devices.back().busid = busid;
      view.devices.back().pid = pid;
    }
    return view;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t devices;  // remembered after it
  };
  const Step steps[] = {
      {"three servers' first polls",
       [&] {
         state.OnServerPolled(1, listing({"1-1", "1-2"}));
         state.OnServerPolled(2, listing({"1-1"}));
         state.OnServerPolled(3, listing({"2-1"}));
       },
       4},
      {"a new device whose save fails",
       [&] {
         saver.FailSave(saver.Saves() + 1);
         state.OnServerPolled(1, listing({"1-1", "1-2", "1-3"}));
       },
       4},
      {"the same poll again",
       [&] {
         state.OnServerPolled(1, listing({"1-1", "1-2", "1-3"}));
       },
       5},
      {"a server removed", [&] { EXPECT_TRUE(state.RemoveServer(2).done); }, 4},
      {"polls after the removal",
       [&] {
         state.OnServerPolled(3, listing({"2-1", "2-2"}));
         state.OnServerPolled(1, listing({"1-1", "1-2", "1-3", "1-4"}));
       },
       6},
      {"the machine's own device", [&] { state.SetLocalDevices({LocalDevice()}); }, 7},
      {"a poll after it",
       [&] {
         state.OnServerPolled(3, listing({"2-1", "2-2", "2-3"}));
       },
       8},
      {"another device in a known port", [&] { state.OnServerPolled(1, listing({"1-1"}, 7)); }, 9},
      {"the removed server's poll",
       [&] {
         state.OnServerPolled(2, listing({"1-1", "1-9"}));
       },
       9},
  };
  bool removed = false;
  for (const Step& step : steps) {
    step.act();
    removed |= std::string(step.what) == "a server removed";
    const Config now = state.CurrentConfig();
    EXPECT_EQ(now.devices.size(), step.devices) << step.what;
    std::set<std::tuple<uint32_t, std::string, uint16_t, uint16_t>> seen;
    for (const DeviceConfig& d : now.devices) {
      EXPECT_FALSE(removed && d.serverId == 2) << step.what;
      EXPECT_TRUE(seen.insert(std::make_tuple(d.serverId, d.busid, d.vid, d.pid)).second)
          << step.what << ": " << d.busid << " of server " << d.serverId << " twice";
    }
  }
}

// Saves check the file as the store does. Near the top of the identifier
// range, polls that bring new devices still save, and the devices they
// bring are shown with identifiers of their own.
TEST(StatePollTest, NewDevicesAtTheTopOfTheIdentifierRangeStillSave) {
  NullBackend backend;
  Config c = OneServer();
  c.nextDeviceId = std::numeric_limits<uint32_t>::max() - 1;
  int failed = 0;
  ServiceState state(
      c,
      [&failed](const Config& next) {
        try {
          CheckConfig(next);
        } catch (const std::exception&) {
          ++failed;
          throw;
        }
      },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  ServerView view = OneDeviceListed();
  for (const char* busid : {"1-2", "1-3", "1-4"}) {
    view.devices.push_back(view.devices[0]);
    view.devices.back().busid = busid;
    state.OnServerPolled(1, view);
  }
  EXPECT_EQ(failed, 0);
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  std::vector<uint32_t> ids;
  for (const snapshot::DeviceToSend& d : devices) ids.push_back(d.deviceId);
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(ids, (std::vector<uint32_t>{top - 1, 1, 2, 3}));
}

// What a server that lists 4096 new devices at every poll leaves behind:
// the bound's worth, in the state and in every save.
TEST(StatePollTest, AChurningServerLeavesNoMoreThanItsBound) {
  NullBackend backend;
  size_t largestSave = 0;
  ServiceState state(
      OneServer(),
      [&largestSave](const Config& next) {
        largestSave = std::max(largestSave, next.devices.size());
      },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  ServerView view;
  view.reachable = true;
  for (int round = 0; round < 5; ++round) {
    view.devices.clear();
    for (int i = 0; i < 4096; ++i) {
      RemoteDevice d;
      d.busid = std::to_string(round + 1) + "-" + std::to_string(i + 1);
      d.vid = 0x1111;
      view.devices.push_back(d);
    }
    state.OnServerPolled(1, view);
  }
  EXPECT_EQ(state.CurrentConfig().devices.size(), PollMergeLimits().perServer);
  EXPECT_EQ(largestSave, PollMergeLimits().perServer);
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  EXPECT_EQ(devices.size(), PollMergeLimits().perServer);
}

}  // namespace
}  // namespace varentad
