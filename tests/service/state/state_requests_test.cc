// The requests that change the state, driven on the state itself; their
// refusals as a client sees them are in the handlers' tests.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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
  ServiceState state(
      full, [](const Config&) {}, [](uint16_t, uint16_t) { return std::string(); }, backend);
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
  ServiceState state(
      c,
      [&saves](const Config& next) {
        CheckConfig(next);
        ++saves;
      },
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

// A request names a device by its server and identifier: it is found
// however the list moved since the last request (a server and its devices
// gone, a failed save put back), and a device of another server is not.
TEST(StateRequestsTest, ADeviceIsFoundByItsServerWhateverMovedTheList) {
  Config c;
  for (uint32_t s = 1; s <= 3; ++s) {
    c.servers.push_back({s, "h" + std::to_string(s), 1, 0});
    for (uint32_t d = 1; d <= 3; ++d) {
      c.devices.push_back({c.nextDeviceId++, s, "1-" + std::to_string(d), 1, 2, "", 0, 0});
    }
  }
  c.nextServerId = 4;
  NullBackend backend;
  bool failing = false;
  ServiceState state(
      c,
      [&failing](const Config&) {
        if (failing) throw std::runtime_error("disk full");
      },
      [](uint16_t, uint16_t) { return std::string(); }, backend);
  const auto flagsOf = [&state](uint32_t deviceId) {
    for (const DeviceConfig& d : state.CurrentConfig().devices) {
      if (d.id == deviceId) return d.flags;
    }
    return ~0u;
  };
  ASSERT_TRUE(state.SetFlags(3, 9, 4).done);
  EXPECT_EQ(flagsOf(9), 4u);
  EXPECT_EQ(state.SetFlags(2, 9, 4).refusal.code, kCodeNotFound);
  ASSERT_TRUE(state.RemoveServer(1).done);
  ASSERT_TRUE(state.SetFlags(3, 8, 4).done);
  EXPECT_EQ(flagsOf(8), 4u);
  failing = true;
  EXPECT_FALSE(state.RemoveServer(2).done);
  failing = false;
  ASSERT_TRUE(state.SetFlags(2, 4, 4).done);
  ASSERT_TRUE(state.SetFlags(3, 7, 4).done);
  EXPECT_EQ(flagsOf(4), 4u);
  EXPECT_EQ(flagsOf(7), 4u);
  EXPECT_EQ(state.SetFlags(3, 1, 4).refusal.code, kCodeNotFound);
}

// A backend that, like the USB/IP one, detaches only what it has attached,
// and whose attaches wait until the test lets them finish.
class GatedAttachBackend : public NullBackend {
 public:
  uint32_t Attach(uint32_t, const std::string& busid, uint32_t, const ImportCheck&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    attached_.insert(busid);
    return kOk;
  }
  // Tells afterDetach, once, after its own detach was decided.
  uint32_t Detach(uint32_t, const std::string& busid) override {
    bool had = false;
    std::function<void()> after;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      had = attached_.erase(busid) != 0;
      after.swap(afterDetach_);
    }
    if (after) after();
    return had ? kOk : kAttachFailed;
  }

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void WaitForAttach(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this, count] { return entered_ >= count; });
  }
  void AfterNextDetach(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    afterDetach_ = std::move(f);
  }
  std::set<std::string> Attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::set<std::string> attached_;
  std::function<void()> afterDetach_;
};

// Server 1 listing 1-1 and 1-2 (devices 1 and 2).
Config ServerWithTwoDevices() {
  Config c;
  ServerConfig s;
  s.id = 1;
  s.address = "hub";
  s.port = 3240;
  c.servers.push_back(s);
  c.nextServerId = 2;
  return c;
}

ServerView TwoDevicesListed() {
  ServerView view;
  view.reachable = true;
  for (const char* busid : {"1-1", "1-2"}) {
    RemoteDevice d;
    d.busid = busid;
    d.vid = 0x0441;
    d.pid = static_cast<unsigned char>(busid[2]);
    view.devices.push_back(d);
  }
  return view;
}

// An attach that ends while the removal of its server detaches the
// server's other devices: the device it attached is detached again, not
// left attached to a server that is gone.
TEST(StateRequestsTest, AnAttachEndingWhileItsServerIsRemovedDetachesItsDevice) {
  GatedAttachBackend backend;
  ServiceState state(
      ServerWithTwoDevices(), [](const Config&) {},
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  state.OnServerPolled(1, TwoDevicesListed());
  backend.Open();
  const Outcome first = state.ConnectDevice(1, 2);
  ASSERT_TRUE(first.done);
  ASSERT_EQ(first.value, Backend::kOk);
  backend.Close();
  Outcome connect;
  std::thread connecting([&] { connect = state.ConnectDevice(1, 1); });
  backend.WaitForAttach(2);
  // The removal's first detach decided, the attach of 1-1 ends.
  backend.AfterNextDetach([&] {
    backend.Open();
    connecting.join();
  });
  EXPECT_TRUE(state.RemoveServer(1).done);
  if (connecting.joinable()) {
    backend.Open();
    connecting.join();
  }
  EXPECT_EQ(backend.Attached(), std::set<std::string>());
  EXPECT_TRUE(connect.done);
  EXPECT_EQ(connect.value, Backend::kNotAvailable);
}

}  // namespace
}  // namespace varentad
