// The state's saves: changes from many clients share a save, each is
// acknowledged only once a save holds it, and a failed save refuses every
// change it carried, the configuration then back to what the file holds.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/null_backend.h"

namespace varentad {
namespace {

// A saver that holds its first save until the test lets it go, and fails
// the saves it is told to.
class GatedSaver {
 public:
  void operator()(const Config& c) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int number = ++saves_;
    if (number == 1) opened_.wait(lock, [this] { return open_; });
    if (number == failing_) throw std::runtime_error("disk full");
    saved_.push_back(c);
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void FailSave(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = number;
  }
  int Saves() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int saves_ = 0;
  int failing_ = 0;
  std::vector<Config> saved_;
};

class StateTest : public ::testing::Test {
 protected:
  StateTest()
      : state_(Config{}, [this](const Config& c) { saver_(c); },
               [](uint16_t, uint16_t) { return std::string("n"); }, backend_) {}

  NullBackend backend_;
  GatedSaver saver_;
  ServiceState state_;
};

TEST_F(StateTest, ChangesWaitingTogetherShareASave) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, i, &done] {
      if (state_.AddServer("host" + std::to_string(i), 32032, 0).done) ++done;
    });
  }
  // Until the first save is let go nothing is acknowledged or shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);
  EXPECT_TRUE(state_.CurrentConfig().servers.empty());
  saver_.Open();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients);
  EXPECT_EQ(state_.CurrentConfig().servers.size(), static_cast<size_t>(kClients));
  EXPECT_LT(saver_.Saves(), kClients);
}

TEST_F(StateTest, FailedSaveRefusesEveryChangeItCarried) {
  saver_.FailSave(2);
  std::thread first([this] { EXPECT_TRUE(state_.AddServer("kept", 1, 0).done); });
  // The first save is held; the next two changes wait for the second.
  while (saver_.Saves() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<Outcome> outcomes(2);
  std::thread second([this, &outcomes] { outcomes[0] = state_.AddServer("lost1", 1, 0); });
  std::thread third([this, &outcomes] { outcomes[1] = state_.AddServer("lost2", 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  saver_.Open();
  first.join();
  second.join();
  third.join();
  for (const Outcome& o : outcomes) {
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.refusal.module, kModuleState);
    EXPECT_EQ(o.refusal.code, kCodeWriteFault);
  }
  const Config now = state_.CurrentConfig();
  ASSERT_EQ(now.servers.size(), 1u);
  EXPECT_EQ(now.servers[0].address, "kept");
  // Nothing of the refused changes was acknowledged, so the next server
  // takes the next identifier the file knows.
  const Outcome next = state_.AddServer("next", 1, 0);
  ASSERT_TRUE(next.done);
  EXPECT_EQ(next.value, 2u);
}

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
  ServiceState state(OneServer(), [&saver](const Config& c) { saver(c); },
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

// Polls repeat themselves far more often than anything changes: only a
// poll that found something new is a change for the clients' events.
TEST(StatePollTest, OnlyAPollThatFoundSomethingNewIsAChange) {
  NullBackend backend;
  GatedSaver saver;
  saver.Open();
  ServiceState state(OneServer(), [&saver](const Config& c) { saver(c); },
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
  ServiceState state(OneServer(), [&saver](const Config& c) { saver(c); },
                     [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  const ServerView view = OneDeviceListed();
  state.OnServerPolled(1, view);
  EXPECT_TRUE(state.CurrentConfig().devices.empty());
  state.OnServerPolled(1, view);
  ASSERT_EQ(state.CurrentConfig().devices.size(), 1u);
  EXPECT_EQ(state.CurrentConfig().devices[0].busid, "1-1");
  EXPECT_EQ(saver.Saves(), 2);
}

}  // namespace
}  // namespace varentad
