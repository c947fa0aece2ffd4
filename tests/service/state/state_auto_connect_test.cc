// Auto-connect through the state, with a backend that records its attaches
// and a clock moved by hand: what the flags, the exclusion list and the
// policy let it attach, its retries, drops, restarts, a disconnect by hand,
// and how its attempts keep out of the way of connects by hand.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pipe/service/snapshot_writer.h"

namespace varentad {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = AutoConnectSchedule::TimePoint;

enum : uint32_t { kAvailable = 3, kConnected = 6 };

class RecordingBackend : public Backend {
 public:
  void Start(BackendListener*) override {}
  void Stop() override {}
  void WatchServer(uint32_t, const std::string&, uint16_t) override {}
  void ForgetServer(uint32_t) override {}
  uint32_t Attach(uint32_t, const std::string& busid, uint32_t, const ImportCheck&) override {
    attached.push_back(busid);
    if (duringAttach) duringAttach();
    if (codes.empty()) return kOk;
    const uint32_t code = codes.front();
    codes.pop_front();
    return code;
  }
  uint32_t Detach(uint32_t, const std::string& busid) override {
    detached.push_back(busid);
    return kOk;
  }
  std::vector<AttachedDevice> Recover() override { return {}; }

  std::deque<uint32_t> codes;  // of the next attaches; kOk once they run out
  std::function<void()> duringAttach;
  std::vector<std::string> attached, detached;
};

using Busids = std::vector<std::string>;

// What server 1 lists: each busid with a vendor and product of its own, so
// that the devices get identifiers 1, 2, 3 in the order they first show.
ServerView Listing(const Busids& busids) {
  ServerView view;
  view.reachable = true;
  for (const std::string& b : busids) {
    RemoteDevice d;
    d.busid = b;
    d.vid = 0x0441;
    d.pid = static_cast<uint16_t>(0x0010 + b.back() - '0');
    d.usbClass = b == "1-2" ? 3 : 8;
    view.devices.push_back(d);
  }
  return view;
}

class AutoConnectStateTest : public ::testing::Test {
 protected:
  AutoConnectStateTest() : AutoConnectStateTest(Config{}) {}
  explicit AutoConnectStateTest(Config initial)
      : state_(
            std::move(initial), [](const Config&) {},
            [](uint16_t, uint16_t) { return std::string("n"); }, backend_) {
    state_.SetAutoConnectTiming(AutoConnectSchedule::Delays(), [this] { return now_; });
  }

  // Server 1 listing 1-1 and 1-2 (devices 1 and 2).
  void Server(uint32_t flags = 0) {
    ASSERT_EQ(state_.AddServer("hub", 32032, flags).value, 1u);
    Poll({"1-1", "1-2"});
  }
  void Poll(const Busids& busids) { state_.OnServerPolled(1, Listing(busids)); }
  void PollUnreachable() { state_.OnServerPolled(1, ServerView()); }
  void Flags(uint32_t deviceId, uint32_t flags) {
    ASSERT_TRUE(state_.SetFlags(1, deviceId, flags).done);
  }
  TimePoint Run() { return state_.RunAutoConnect(); }

  uint32_t StateOf(uint32_t deviceId) {
    std::vector<snapshot::ServerToSend> servers;
    std::vector<snapshot::DeviceToSend> devices;
    state_.Snapshot(&servers, &devices);
    for (const snapshot::DeviceToSend& d : devices) {
      if (d.deviceId == deviceId) return d.state;
    }
    return 0xFFFFFFFF;
  }

  RecordingBackend backend_;
  ServiceState state_;
  TimePoint now_ = TimePoint() + seconds(1000);
};

TEST_F(AutoConnectStateTest, NothingIsAttachedWithoutAutoConnect) {
  Server();
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_TRUE(backend_.attached.empty());
}

TEST_F(AutoConnectStateTest, ADeviceSwitchedOnIsAttachedAtOnceAndOnlyOnce) {
  Server();
  Flags(1, 1);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  EXPECT_EQ(StateOf(1), kConnected);
  EXPECT_EQ(StateOf(2), kAvailable);
  Poll({"1-1", "1-2"});  // a server that lists devices in use as well
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
}

TEST_F(AutoConnectStateTest, AServerSwitchedOnAttachesEveryDeviceButTheExcluded) {
  Server();
  ASSERT_TRUE(state_.AddExclusion(1, 2).done);
  Flags(0, 1);
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  EXPECT_EQ(StateOf(2), kAvailable);
  // A device the server lists later is covered too.
  Poll({"1-2", "1-3"});
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-3"}));
}

TEST_F(AutoConnectStateTest, AServerAddedInAutoConnectModeAttachesWhatItFirstLists) {
  Server(1);
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2"}));
}

// Every change is told to the clients; only one that auto-connect reads
// wakes its run, or a flag the user toggles would cost a scan of every
// device covered.
TEST_F(AutoConnectStateTest, OnlyFlagsThatAutoConnectReadsWakeItsRun) {
  struct Case {
    const char* name;
    uint32_t deviceId;  // 0: the server's flags
    uint32_t before, after;
    bool wakes;
  };
  const Case cases[] = {
      {"server call-back on", 0, 0, kServerFlagCallback, false},
      {"server call-back off", 0, kServerFlagCallback, 0, false},
      {"server auto-connect on", 0, 0, kServerFlagAutoConnect, true},
      {"server auto-connect on again", 0, kServerFlagAutoConnect,
       kServerFlagAutoConnect | kServerFlagCallback, true},
      {"server auto-connect off", 0, kServerFlagAutoConnect | kServerFlagCallback,
       kServerFlagCallback, true},
      {"device time-out on", 1, 0, kDeviceFlagTimeout, false},
      {"device nickname off", 1, kDeviceFlagNickname, 0, false},
      {"device auto-connect on", 1, kDeviceFlagTimeout, kDeviceFlagAutoConnect, true},
      {"device auto-connect off", 1, kDeviceFlagAutoConnect, 0, true},
  };
  Server();
  int changes = 0, wakes = 0;
  state_.SetChangeHook([&changes] { ++changes; });
  state_.SetAutoConnectHook([&wakes] { ++wakes; });
  for (const Case& c : cases) {
    Flags(c.deviceId, c.before);
    state_.FinishSaves();
    changes = wakes = 0;
    Flags(c.deviceId, c.after);
    state_.FinishSaves();
    EXPECT_EQ(changes, 1) << c.name;
    EXPECT_EQ(wakes, c.wakes ? 1 : 0) << c.name;
  }
}

TEST_F(AutoConnectStateTest, TheMachinesOwnDevicesAreNeverAttached) {
  LocalDevice local;
  local.busid = "3-1";
  local.vid = 0x046d;
  local.pid = 0xc52b;
  state_.SetLocalDevices({local});
  ASSERT_TRUE(state_.SetFlags(0, 1, 1).done);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_TRUE(backend_.attached.empty());
}

TEST_F(AutoConnectStateTest, TheClientPolicyKeepsOutWhatItRefuses) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t criteria;
    Busids attached;
  };
  const Case cases[] = {
      {"no policy", kPolicyDisable, kCriterionPid, {"1-1", "1-2"}},
      {"deny the pid of 1-1", kPolicyDeny, kCriterionPid, {"1-2"}},
      {"allow the pid of 1-1", kPolicyAllow, kCriterionPid, {"1-1"}},
      {"allow class 3, the class of 1-2", kPolicyAllow, kCriterionClass, {"1-2"}},
      {"deny the vendor of both", kPolicyDeny, kCriterionVid, {}},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    ServiceState state(
        Config{}, [](const Config&) {}, [](uint16_t, uint16_t) { return std::string(); }, backend);
    state.SetAutoConnectTiming(AutoConnectSchedule::Delays(), [this] { return now_; });
    PolicyRule rule;
    std::memset(&rule, 0, sizeof rule);
    rule.criteria = c.criteria;
    rule.vid = 0x0441;
    rule.pid = 0x0011;
    rule.usbClass = 3;
    ASSERT_TRUE(state.SetPolicy(kPolicyClientSide, c.mode, {rule}).done) << c.name;
    ASSERT_TRUE(state.AddServer("hub", 32032, 1).done);
    state.OnServerPolled(1, Listing({"1-1", "1-2"}));
    state.RunAutoConnect();
    EXPECT_EQ(backend.attached, c.attached) << c.name;
    // Refused devices are not tried at every poll either.
    state.OnServerPolled(1, Listing({"1-1", "1-2"}));
    now_ += seconds(120);
    state.RunAutoConnect();
    EXPECT_EQ(backend.attached, c.attached) << c.name << ", later";
  }
}

TEST_F(AutoConnectStateTest, APolicyThatStopsRefusingLetsTheDeviceBeAttached) {
  PolicyRule rule;
  std::memset(&rule, 0, sizeof rule);
  rule.criteria = kCriterionVid;
  rule.vid = 0x0441;
  ASSERT_TRUE(state_.SetPolicy(kPolicyClientSide, kPolicyDeny, {rule}).done);
  Server();
  Flags(1, 1);
  Run();
  EXPECT_TRUE(backend_.attached.empty());
  ASSERT_TRUE(state_.SetPolicy(kPolicyClientSide, kPolicyDisable, {}).done);
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
}

TEST_F(AutoConnectStateTest, FailedAttemptsWaitDoublingToAMinuteThenAnAttachStartsOver) {
  Server();
  backend_.codes.assign(8, Backend::kAttachFailed);
  Flags(1, 1);
  const long waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
  size_t attempts = 0;
  for (long wait : waits) {
    const TimePoint next = Run();
    ++attempts;
    ASSERT_EQ(backend_.attached.size(), attempts);
    EXPECT_EQ(next, now_ + seconds(wait));
    now_ = next - milliseconds(1);
    EXPECT_EQ(Run(), next);
    EXPECT_EQ(backend_.attached.size(), attempts) << "tried before its wait of " << wait << " s";
    now_ = next;
  }
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached.size(), attempts + 1);
  EXPECT_EQ(StateOf(1), kConnected);
  // Dropped after that: the delay has started over.
  state_.OnDeviceDropped(1, "1-1");
  Poll({"1-1", "1-2"});
  EXPECT_EQ(Run(), now_ + seconds(1));
}

TEST_F(AutoConnectStateTest, AFailedConnectByHandIsNotRepeatedAtOnce) {
  Server();
  Flags(1, 1);
  // Attached by the auto-connect thread would be the usual course; here the
  // user's connect comes first and fails.
  backend_.codes = {Backend::kAttachFailed};
  EXPECT_EQ(state_.ConnectDevice(1, 1).value, Backend::kAttachFailed);
  EXPECT_EQ(Run(), now_ + seconds(1));
  EXPECT_EQ(backend_.attached.size(), 1u);
  now_ += seconds(1);
  Run();
  EXPECT_EQ(backend_.attached.size(), 2u);
  EXPECT_EQ(StateOf(1), kConnected);
}

TEST_F(AutoConnectStateTest, ADroppedDeviceIsAttachedAgainOnceItsServerListsIt) {
  Server();
  Flags(1, 1);
  Run();
  Poll({"1-2"});  // a device in use is left out of the list
  state_.OnDeviceDropped(1, "1-1");
  EXPECT_EQ(StateOf(1), 5u) << "not plugged: the last poll came while it was attached";
  Poll({"1-2"});  // the server has not noticed yet
  now_ += seconds(5);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  Poll({"1-1", "1-2"});
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-1"}));
  EXPECT_EQ(StateOf(1), kConnected);
}

TEST_F(AutoConnectStateTest, ADeviceWhoseServerWentIsAttachedWhenTheServerIsBack) {
  Server(1);
  Run();
  ASSERT_EQ(backend_.attached.size(), 2u);
  state_.OnDeviceDropped(1, "1-1");
  state_.OnDeviceDropped(1, "1-2");
  PollUnreachable();
  now_ += seconds(30);
  Run();
  EXPECT_EQ(backend_.attached.size(), 2u);
  Poll({"1-1", "1-2"});
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2", "1-1", "1-2"}));
}

TEST_F(AutoConnectStateTest, SwitchingOnAgainTriesAtOnceWhatWaited) {
  Server();
  backend_.codes.assign(4, Backend::kAttachFailed);
  Flags(1, 1);
  for (int i = 0; i < 4; ++i) now_ = Run();
  ASSERT_EQ(backend_.attached.size(), 4u);
  // Waiting 8 s now; the user switches it on again.
  Flags(1, 1);
  Run();
  EXPECT_EQ(backend_.attached.size(), 5u);
  EXPECT_EQ(StateOf(1), kConnected);
}

TEST_F(AutoConnectStateTest, ExcludingADeviceCancelsItsTries) {
  Server();
  backend_.codes = {Backend::kNotAvailable};
  Flags(1, 1);
  Run();
  ASSERT_EQ(backend_.attached.size(), 1u);
  ASSERT_TRUE(state_.AddExclusion(1, 1).done);
  now_ += seconds(120);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached.size(), 1u);
  // Taken off the list: tried at once, its wait forgotten.
  ASSERT_TRUE(state_.RemoveExclusion(1, 1).done);
  Run();
  EXPECT_EQ(backend_.attached.size(), 2u);
}

TEST_F(AutoConnectStateTest, SwitchingOffCancelsTheTriesAndLeavesTheDeviceAttached) {
  Server();
  backend_.codes = {Backend::kAttachFailed};
  Flags(0, 1);
  Run();
  ASSERT_EQ(backend_.attached, (Busids{"1-1", "1-2"}));
  Flags(0, 0);
  now_ += seconds(10);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached.size(), 2u);
  EXPECT_EQ(StateOf(2), kConnected);
  EXPECT_TRUE(backend_.detached.empty());
}

TEST_F(AutoConnectStateTest, ARemovedServerCancelsItsTries) {
  Server(1);
  backend_.codes = {Backend::kAttachFailed, Backend::kAttachFailed};
  Run();
  ASSERT_EQ(backend_.attached.size(), 2u);
  ASSERT_TRUE(state_.RemoveServer(1).done);
  now_ += seconds(10);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached.size(), 2u);
}

TEST_F(AutoConnectStateTest, AnAttemptWhoseServerWasRemovedMeanwhileIsDetached) {
  Server();
  Flags(1, 1);
  backend_.duringAttach = [this] {
    backend_.duringAttach = nullptr;
    ASSERT_TRUE(state_.RemoveServer(1).done);
  };
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  ASSERT_FALSE(backend_.detached.empty());
  EXPECT_EQ(backend_.detached.back(), "1-1");
}

TEST_F(AutoConnectStateTest, ConnectsByHandKeepOutOfAnAttemptUnderWay) {
  Server();
  Flags(1, 1);
  Outcome connect, disconnect;
  backend_.duringAttach = [&] {
    connect = state_.ConnectDevice(1, 1);
    disconnect = state_.DisconnectDevice(1, 1);
  };
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  EXPECT_FALSE(connect.done);
  EXPECT_EQ(connect.refusal.code, kCodeAlreadyConnected);
  EXPECT_FALSE(disconnect.done);
  EXPECT_EQ(disconnect.refusal.line, 42);  // not connected (yet)
  EXPECT_TRUE(backend_.detached.empty());
  EXPECT_EQ(StateOf(1), kConnected);
}

TEST_F(AutoConnectStateTest, ADisconnectByHandIsNotUndoneWhileTheDeviceStaysListed) {
  Server();
  Flags(1, 1);
  Run();
  Poll({"1-2"});
  ASSERT_TRUE(state_.DisconnectDevice(1, 1).done);
  Run();
  Poll({"1-1", "1-2"});
  now_ += seconds(120);
  EXPECT_EQ(Run(), TimePoint::max());
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  EXPECT_EQ(StateOf(1), kAvailable);
  // Unplugged at the server and plugged in again: attached as new.
  Poll({"1-2"});
  Run();
  Poll({"1-1", "1-2"});
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-1"}));
}

TEST_F(AutoConnectStateTest, ADisconnectByHandEndsWithAutoConnectSwitchedOnAgain) {
  Server(1);
  Run();
  ASSERT_TRUE(state_.DisconnectDevice(1, 2).done);
  Poll({"1-2"});
  Run();
  ASSERT_EQ(backend_.attached, (Busids{"1-1", "1-2"}));
  Flags(0, 1);
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2", "1-2"}));
}

TEST_F(AutoConnectStateTest, StoppingEndsTheRunBeforeTheNextAttempt) {
  Server(1);
  int asked = 0;
  EXPECT_EQ(state_.RunAutoConnect([&asked] { return ++asked > 1; }), TimePoint::max());
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
}

// A server whose import goes unanswered rests: its other devices are not
// tried in that plan, nor until the rest is over; a connect by hand still
// is, and its reply carries the attach failure, not the backend's own code.
TEST_F(AutoConnectStateTest, AServerWhoseImportGoesUnansweredRests) {
  Server(1);
  backend_.codes = {Backend::kNoReply, Backend::kNoReply};
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-1"});
  const Outcome byHand = state_.ConnectDevice(1, 2);
  ASSERT_TRUE(byHand.done);
  EXPECT_EQ(byHand.value, static_cast<uint32_t>(Backend::kAttachFailed));
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2"}));
  // The second unanswered import doubled the rest to 10 s.
  now_ += seconds(5);
  EXPECT_EQ(Run(), now_ + seconds(5));
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2"}));
  now_ += seconds(5);
  Run();
  EXPECT_EQ(backend_.attached, (Busids{"1-1", "1-2", "1-1", "1-2"}));
  EXPECT_EQ(StateOf(1), kConnected);
  EXPECT_EQ(StateOf(2), kConnected);
}

// A backend whose imports from server 1 hang until released, while those
// from server 2 attach at once.
class HangingBackend : public RecordingBackend {
 public:
  uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t timeoutMs,
                  const ImportCheck& check) override {
    if (serverId == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      ++hanging;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      return kNoReply;
    }
    std::lock_guard<std::mutex> lock(mutex);
    attachedOf2.push_back(busid);
    (void)timeoutMs;
    (void)check;
    changed.notify_all();
    return kOk;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int hanging = 0;
  bool released = false;
  std::vector<std::string> attachedOf2;
};

// With lanes, a server whose imports hang holds up its own devices only:
// another server's devices are attached meanwhile, and the stop waits for
// the attempt under way.
TEST(AutoConnectLanesTest, AHangingServerDelaysNoOtherServer) {
  HangingBackend backend;
  ServiceState state(
      Config{}, [](const Config&) {}, [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  state.SetAutoConnectLanes(8);
  ASSERT_EQ(state.AddServer("hanging", 1, 1).value, 1u);
  ASSERT_EQ(state.AddServer("good", 2, 1).value, 2u);
  state.OnServerPolled(1, Listing({"1-1", "1-2", "1-3"}));
  ServerView good = Listing({"2-1", "2-2"});
  state.OnServerPolled(2, good);
  state.RunAutoConnect();
  {
    std::unique_lock<std::mutex> lock(backend.mutex);
    ASSERT_TRUE(backend.changed.wait_for(
        lock, seconds(10), [&] { return backend.hanging == 1 && backend.attachedOf2.size() == 2; }))
        << backend.hanging << " " << backend.attachedOf2.size();
  }
  // Another run while server 1's lane still hangs starts nothing for it.
  state.RunAutoConnect();
  std::this_thread::sleep_for(milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(backend.mutex);
    EXPECT_EQ(backend.hanging, 1);
    EXPECT_EQ(backend.attachedOf2, (Busids{"2-1", "2-2"}));
    backend.released = true;
  }
  backend.changed.notify_all();
  state.StopAutoConnect();
  std::lock_guard<std::mutex> lock(backend.mutex);
  // Released with no reply: the server rests, its other devices untried.
  EXPECT_EQ(backend.hanging, 1);
}

// A configuration as a previous run saved it: server 1 in auto-connect
// mode with its two devices.
Config Saved() {
  Config c;
  ServerConfig s;
  s.id = 1;
  s.address = "hub";
  s.port = 32032;
  s.flags = 1;
  c.servers.push_back(s);
  const ServerView view = Listing({"1-1", "1-2"});
  for (const RemoteDevice& r : view.devices) {
    DeviceConfig d;
    d.id = c.nextDeviceId++;
    d.serverId = 1;
    d.busid = r.busid;
    d.vid = r.vid;
    d.pid = r.pid;
    c.devices.push_back(d);
  }
  c.nextServerId = 2;
  return c;
}

class RestartedStateTest : public AutoConnectStateTest {
 protected:
  RestartedStateTest() : AutoConnectStateTest(Saved()) {}
};

TEST_F(RestartedStateTest, WhatIsStillAttachedIsNotAttachedAgain) {
  state_.MarkAttached({AttachedDevice{1, "1-1", 0}});
  Poll({"1-1", "1-2"});
  Run();
  EXPECT_EQ(backend_.attached, Busids{"1-2"});
  EXPECT_EQ(StateOf(1), kConnected);
  EXPECT_EQ(StateOf(2), kConnected);
}

}  // namespace
}  // namespace varentad
