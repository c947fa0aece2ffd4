// The handlers in-process, through the shared codec and without sockets:
// the client's own exchange writes each request, the handler serves it, and
// the client's exchange reads the reply, so a refusal arrives as the record
// the user would see.
#include "service/ipc/handlers.h"
#include "service/ipc/buffered_channel.h"
#include "tests/support/memory_request_channel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/client/snapshot.h"
#include "protocol/pipe/framing.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service_requests.h"
#include "tests/support/test_support.h"

namespace varentad {
namespace {

using testsupport::Catch;
using testsupport::Raised;

// A backend whose servers list what the test says, attached on request.
class ScriptedBackend : public Backend {
 public:
  void Start(BackendListener*) override {}
  void Stop() override {}
  // Records the identifier alone, in the order of the calls. Nothing is polled; tests report poll
  // results themselves through OnServerPolled.
  void WatchServer(uint32_t serverId, const std::string&, uint16_t) override {
    watched.push_back(serverId);
  }
  void ForgetServer(uint32_t serverId) override { forgotten.push_back(serverId); }
  // Records the device, then runs the hook, then reads the result code. A test can thus change the
  // state in the middle of an attach, or choose its outcome.
  uint32_t Attach(uint32_t, const std::string& busid, uint32_t, const ImportCheck&) override {
    attached.push_back(busid);
    if (duringAttach) duringAttach();
    return attachCode;
  }
  uint32_t Detach(uint32_t, const std::string& busid) override {
    detached.push_back(busid);
    return detachCode;
  }
  // Returns nothing, so the state starts without any device taken over from an earlier run.
  std::vector<AttachedDevice> Recover() override { return {}; }

  uint32_t attachCode = kOk;
  uint32_t detachCode = kOk;
  std::function<void()> duringAttach;
  std::vector<uint32_t> watched, forgotten;
  std::vector<std::string> attached, detached;
};

// The class defaults to 8; tests pass another where a policy rule on the class has to tell two
// devices apart.
RemoteDevice Listed(const std::string& busid, uint16_t vid, uint16_t pid, uint8_t usbClass = 8) {
  RemoteDevice d;
  d.busid = busid;
  d.vid = vid;
  d.pid = pid;
  d.usbClass = usbClass;
  return d;
}

// The members are public because the entries of kRefusals are plain lambdas that work on a
// HandlersTest from outside the class.
class HandlersTest : public ::testing::Test {
 public:
  // Wires a real ServiceState and real Handlers to the scripted backend. Saves land in Save, the
  // name lookup answers "Named" for any device, and the change hook counts notifications.
  HandlersTest()
      : state_(
            Config{}, [this](const Config& c) { Save(c); },
            [](uint16_t, uint16_t) { return std::string("Named"); }, backend_),
        handlers_(state_, events_, readiness_) {
    state_.SetChangeHook([this] { ++changes_; });
  }

  // Throwing is how a save reports failure to the state. The throw comes before the copy is
  // stored, so saved_ holds only saves that succeeded.
  void Save(const Config& c) {
    if (failSaves_) throw std::runtime_error("disk full");
    saved_.push_back(c);
  }

  // Runs one client exchange against the handlers: its request as the
  // client writes it, the reply as the client reads it.
  Raised Exchange(const std::function<void(ByteChannel&)>& client, bool mayChange = true) {
    // The client callable runs twice. The first run meets an empty channel: it writes its request,
    // then fails for want of a reply, and Catch absorbs that. The handler serves the captured
    // bytes, and the second run reads the real answer. The callable must therefore be repeatable
    // and write the same request both times.
    MemoryChannel probe;
    Catch([&] { client(probe); });
    MemoryRequestChannel served(probe.output);
    Caller caller;
    caller.pid = 4242;
    // The uid follows the right to change: 0 with it, 65534 without. This matters for change
    // events, which belong to the uid that registered them.
    caller.uid = mayChange ? 0 : 65534;
    caller.mayChange = mayChange;
    handlers_.Serve(served, caller);
    // Checked on both sides, here for the request and below for the reply, so a field that one end
    // writes and the other skips fails the test even if the values look right.
    EXPECT_EQ(served.memory.readPos, served.memory.input.size()) << "request not read whole";
    MemoryChannel answer(served.memory.output);
    const Raised r = Catch([&] { client(answer); });
    EXPECT_EQ(answer.readPos, answer.input.size()) << "reply not read whole";
    return r;
  }

  // Returns the identifier from the reply, or 0 when the request was refused, in which case the
  // expectation has already failed.
  uint32_t AddServer(const char* address, uint32_t port) {
    uint32_t id = 0;
    const Raised r =
        Exchange([&](ByteChannel& c) { command::AddServer(c, address, port, 0, &id); });
    EXPECT_FALSE(r.raised) << r.code;
    return id;
  }

  ClientCache Snapshot() {
    ClientCache cache;
    EXPECT_FALSE(Exchange([&](ByteChannel& c) {
                   // Exchange runs this lambda twice, so the cache is emptied at the start of each
                   // run; otherwise anything left from the first could mix with the real snapshot.
                   cache = ClientCache();
                   ReadSnapshot(c, cache);
                 }).raised);
    return cache;
  }

  // Server 1 listing two devices (identifiers 1 and 2), one local device (3).
  void ServerWithDevices() {
    // The order fixes the identifiers the tests use: the poll gives the two remote devices 1 and
    // 2, and the local device set afterwards gets 3. A failed assertion here returns from this
    // helper only, not from the test that called it.
    ASSERT_EQ(AddServer("hub", 32032), 1u);
    ServerView view;
    view.reachable = true;
    view.devices = {Listed("1-1", 0x0441, 0x0012), Listed("1-2", 0x0781, 0x5581, 3)};
    state_.OnServerPolled(1, view);
    LocalDevice local;
    local.busid = "2-1";
    local.vid = 0x046d;
    local.pid = 0xc52b;
    state_.SetLocalDevices({local});
  }

  ScriptedBackend backend_;
  EventBroadcaster events_;
  // The value a readiness query should return; handlers_ is given this variable in the
  // constructor.
  std::atomic<uint32_t> readiness_{100};
  // Makes later saves throw. Set it only after the steps that need a working save.
  bool failSaves_ = false;
  std::vector<Config> saved_;
  int changes_ = 0;
  // Declared after the backend and the members that Save and the change hook use, since members
  // are built in declaration order and destroyed in reverse. handlers_ comes last because it is
  // built from state_ and events_.
  ServiceState state_;
  Handlers handlers_;
};

TEST_F(HandlersTest, VersionAndReadiness) {
  session::VersionInfo info;
  EXPECT_FALSE(Exchange([&](ByteChannel& c) { info = session::QueryVersion(c); }).raised);
  EXPECT_EQ(info.word, 0x00068000u);
  EXPECT_EQ(info.text, "6.8.0");
  uint32_t ready = 0;
  EXPECT_FALSE(Exchange([&](ByteChannel& c) { ready = session::QueryReadiness(c); }).raised);
  EXPECT_EQ(ready, 100u);
}

TEST_F(HandlersTest, SnapshotShowsTheLocalMachineServersAndDevices) {
  ServerWithDevices();
  const ClientCache cache = Snapshot();
  // One server was added but two are shown: the local machine takes identifier 0.
  ASSERT_EQ(cache.servers.size(), 2u);
  EXPECT_EQ(cache.servers.at(0).address, "localhost");
  EXPECT_EQ(cache.servers.at(1).state, 0u);  // its last poll succeeded
  EXPECT_EQ(cache.servers.at(1).tcpPort, 32032);
  ASSERT_EQ(cache.devices.at(1).size(), 2u);
  // The device states in these tests are 3 for listed but not connected, 6 for connected and 8 for
  // refused as busy. Local devices show 0.
  EXPECT_EQ(cache.devices.at(1)[0].state, 3u);
  EXPECT_EQ(cache.devices.at(1)[0].portText, "1-1");
  EXPECT_EQ(cache.devices.at(1)[0].name, "Named");
  ASSERT_EQ(cache.devices.at(0).size(), 1u);
  // Device identifiers run on across servers, so the local device is 3 and not 1.
  EXPECT_EQ(cache.devices.at(0)[0].deviceId, 3u);
  EXPECT_EQ(cache.devices.at(0)[0].state, 0u);  // plugged
}

// The snapshot a worker served, as the pipe server sends it.
SharedBytes ServedSnapshot(Handlers& handlers) {
  // Served with a default Caller, since reading a snapshot needs no right to change anything.
  BufferedChannel channel(testsupport::Bytes().U32(kCommandSnapshot).data);
  handlers.Serve(channel, Caller());
  std::deque<SharedBytes> reply = channel.TakeReply();
  // Returns the shared buffer itself and not a copy, so the caller can tell a reused snapshot from
  // a new one with equal bytes. Null means that the reply was not a single part.
  return reply.size() == 1 ? reply.front() : nullptr;
}

// The pipe server sends a snapshot without a worker only while it shows
// the state as it is: after any change the next one is made anew, and a
// poll that finds what the last found changes nothing.
TEST_F(HandlersTest, StoredSnapshotIsAtHandOnlyUntilTheNextChange) {
  ServerWithDevices();
  ServerView same;
  same.reachable = true;
  same.devices = {Listed("1-1", 0x0441, 0x0012), Listed("1-2", 0x0781, 0x5581, 3)};
  struct Case {
    const char* what;
    std::function<void()> act;
    bool changes;
  };
  // The cases run in order on one state, and each starts where the last one ended. The device can
  // be attached only because the third case brought the server back, and dropped only because the
  // fifth attached it.
  const Case cases[] = {
      {"a poll that finds the same", [&] { state_.OnServerPolled(1, same); }, false},
      {"a poll of a server gone unreachable", [&] { state_.OnServerPolled(1, ServerView()); },
       true},
      {"a poll that finds it again", [&] { state_.OnServerPolled(1, same); }, true},
      {"a server added", [&] { AddServer("hub2", 32032); }, true},
      {"a device attached", [&] { EXPECT_TRUE(state_.ConnectDevice(1, 1).done); }, true},
      {"a device dropped", [&] { state_.OnDeviceDropped(1, "1-1"); }, true},
      {"the local devices gone", [&] { state_.SetLocalDevices({}); }, true},
  };
  EXPECT_EQ(handlers_.ReplyAtHand(kCommandSnapshot), nullptr) << "none made yet";
  for (const Case& c : cases) {
    const SharedBytes before = ServedSnapshot(handlers_);
    ASSERT_NE(before, nullptr) << c.what;
    // Compares pointers: the snapshot at hand must be the very buffer just served.
    EXPECT_EQ(handlers_.ReplyAtHand(kCommandSnapshot), before) << c.what;
    EXPECT_EQ(handlers_.ReplyAtHand(kCommandVersion), nullptr) << c.what;
    c.act();
    // Taken before the next snapshot is served, because serving stores a fresh one and would hide
    // whether the old one had been discarded.
    const SharedBytes atHand = handlers_.ReplyAtHand(kCommandSnapshot);
    const SharedBytes after = ServedSnapshot(handlers_);
    if (c.changes) {
      EXPECT_EQ(atHand, nullptr) << c.what;
      // Compares the bytes, not the pointers: a snapshot made anew is a different buffer in any
      // case, and the change has to show in its content.
      EXPECT_NE(*after, *before) << c.what;
    } else {
      EXPECT_EQ(atHand, before) << c.what;
      EXPECT_EQ(after, before) << c.what;
    }
    EXPECT_EQ(handlers_.ReplyAtHand(kCommandSnapshot), after) << c.what;
  }
}

TEST_F(HandlersTest, AddedServerIsSavedBeforeItsIdentifierIsReturned) {
  EXPECT_EQ(AddServer("192.168.0.10", 32032), 1u);
  ASSERT_EQ(saved_.size(), 1u);
  ASSERT_EQ(saved_[0].servers.size(), 1u);
  EXPECT_EQ(saved_[0].servers[0].address, "192.168.0.10");
  // The counter is saved together with the server, so the stored configuration already accounts
  // for identifier 1 being taken.
  EXPECT_EQ(saved_[0].nextServerId, 2u);
  EXPECT_EQ(backend_.watched, std::vector<uint32_t>{1});
  // Adding a server raises one change notification, not a second one for the save.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(AddServer("usbhub.lab", 32032), 2u);
}

TEST_F(HandlersTest, RemovedServerDetachesItsDevicesAndIsNeverReused) {
  ServerWithDevices();
  // Connected first so that the removal has something to detach; device 2 is not connected and
  // must not appear in the list.
  ASSERT_FALSE(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }).raised);
  // SendRequest takes the command last, after its arguments, although the command comes first in
  // the request bytes.
  ASSERT_FALSE(Exchange([](ByteChannel& c) { SendRequest(c, 1, kCommandRemoveServer); }).raised);
  EXPECT_EQ(backend_.detached, std::vector<std::string>{"1-1"});
  EXPECT_EQ(backend_.forgotten, std::vector<uint32_t>{1});
  const Config now = state_.CurrentConfig();
  EXPECT_TRUE(now.servers.empty());
  ASSERT_EQ(now.devices.size(), 1u);  // only the local one is left
  // The same address is accepted again, but it gets 2: the identifier of a removed server does not
  // come back.
  EXPECT_EQ(AddServer("hub", 32032), 2u);
}

TEST_F(HandlersTest, ConnectAttachesThenDisconnectDetaches) {
  ServerWithDevices();
  ASSERT_FALSE(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 2); }).raised);
  EXPECT_EQ(backend_.attached, std::vector<std::string>{"1-2"});
  // Index 1 is the second device in the list, the one with identifier 2, while the 1 before it is
  // the server.
  EXPECT_EQ(Snapshot().devices.at(1)[1].state, 6u);
  ASSERT_FALSE(
      Exchange([](ByteChannel& c) { SendRequest(c, 1, 2, kCommandDisconnectDevice); }).raised);
  EXPECT_EQ(backend_.detached, std::vector<std::string>{"1-2"});
  EXPECT_EQ(Snapshot().devices.at(1)[1].state, 3u);
}

TEST_F(HandlersTest, FailedAttachIsReportedInTheConnectReply) {
  ServerWithDevices();
  backend_.attachCode = Backend::kNotAvailable;
  EXPECT_RAISED(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }), 14, 1421, 4319);
  // Refused as busy: shown as not available until the server lists it anew.
  EXPECT_EQ(Snapshot().devices.at(1)[0].state, 8u);
}

TEST_F(HandlersTest, BusyDeviceIsAvailableAgainOnceItsServerListsItAnew) {
  ServerWithDevices();
  backend_.attachCode = Backend::kNotAvailable;
  EXPECT_RAISED(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }), 14, 1421, 4319);
  ASSERT_EQ(Snapshot().devices.at(1)[0].state, 8u);
  // Refused again while so marked, and the server is not asked.
  backend_.attached.clear();
  // The code is the same 4319 as before but the record now comes from the state's own check, 41
  // and 35, and the emptied list shows that the backend was not called.
  EXPECT_RAISED(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }), 41, 35, 4319);
  EXPECT_TRUE(backend_.attached.empty());
  // The next poll lists it (its other client let it go): it connects.
  ServerView view;
  view.reachable = true;
  // The list is the same as in ServerWithDevices. Being listed again is enough to take device 1
  // from state 8 back to 3.
  view.devices = {Listed("1-1", 0x0441, 0x0012), Listed("1-2", 0x0781, 0x5581, 3)};
  state_.OnServerPolled(1, view);
  EXPECT_EQ(Snapshot().devices.at(1)[0].state, 3u);
  EXPECT_EQ(Snapshot().devices.at(1)[1].state, 3u);
  // Only the backend's answer is changed here; the mark on the device was already lifted by the
  // poll, so this connect gets through to the backend.
  backend_.attachCode = Backend::kOk;
  EXPECT_FALSE(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }).raised);
  EXPECT_EQ(Snapshot().devices.at(1)[0].state, 6u);
}

TEST_F(HandlersTest, DeviceAttachedWhileItsServerWentIsDetachedAgain) {
  ServerWithDevices();
  // Removes the server from inside the attach call. This re-enters the state on the same thread,
  // so a plain mutex held across the backend call would hang here.
  backend_.duringAttach = [this] { ASSERT_TRUE(state_.RemoveServer(1).done); };
  // The backend itself reports success, yet the client must see a failed connect, because the
  // server is gone by the time the attach returns.
  EXPECT_RAISED(Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }), 14, 1421, 4319);
  ASSERT_FALSE(backend_.detached.empty());
  // Looks at the last detach only, as the removal may have asked for one of its own before the
  // attach came back.
  EXPECT_EQ(backend_.detached.back(), "1-1");
  EXPECT_EQ(Snapshot().servers.count(1), 0u);
  // Nothing is left that claims the device is attached.
  EXPECT_EQ(AddServer("hub", 32032), 2u);
  EXPECT_RAISED(Exchange([](ByteChannel& c) { SendRequest(c, 2, 1, 0x2004); }), 41, 41, 2);
}

TEST_F(HandlersTest, ExclusionListRoundTrip) {
  ServerWithDevices();
  ASSERT_FALSE(Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, kCommandAddExclusion); }).raised);
  // Bit 2 of a device's flags is its place on the exclusion list; the mask leaves the other bits
  // out of the check.
  EXPECT_EQ(Snapshot().devices.at(0)[0].flags & 2u, 2u);
  ASSERT_FALSE(
      Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, kCommandRemoveExclusion); }).raised);
  EXPECT_EQ(Snapshot().devices.at(0)[0].flags & 2u, 0u);
}

TEST_F(HandlersTest, FlagsKeepTheExclusionListsBit) {
  ServerWithDevices();
  ASSERT_FALSE(Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, kCommandAddExclusion); }).raised);
  // A client whose copy still shows the device not excluded switches
  // auto-connect on: the exclusion stays.
  ASSERT_FALSE(Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, 1, kCommandSetFlags); }).raised);
  // The request carried 1 alone, and the stored value is 3: auto-connect (1) joined with the
  // exclusion bit (2) that was already there.
  EXPECT_EQ(Snapshot().devices.at(0)[0].flags, 3u);
  // Device 0 in a flags request means the server itself, so the flag shows on the server entry.
  ASSERT_FALSE(Exchange([](ByteChannel& c) { SendRequest(c, 1, 0, 1, kCommandSetFlags); }).raised);
  EXPECT_EQ(Snapshot().servers.at(1).flags, 1u);
}

TEST_F(HandlersTest, PolicyWrittenThenRead) {
  PolicyRule rules[2];
  // Clearing the whole array also zeroes padding and the bytes after each text, which the memcmp
  // at the end compares along with the fields.
  std::memset(rules, 0, sizeof rules);
  rules[0].criteria = kCriterionVid | kCriterionPid;
  rules[0].vid = 0x0441;
  rules[0].pid = 0x0012;
  std::strcpy(rules[0].name, "VendorID: 0441 ProductID: 0012");
  rules[1].criteria = kCriterionSerial;
  std::strcpy(rules[1].serial, "SN");
  ASSERT_FALSE(Exchange([&](ByteChannel& c) {
                 policy::WritePolicy(c, kPolicyClientSide, kPolicyAllow, rules, 2);
               }).raised);
  // The read is an exchange in two steps, so its request is written here.
  testsupport::Bytes request;
  // Command, side, then a 1 that asks for the rules. The real client sends that last word only
  // after it has read the head of the reply, which is why Exchange cannot be used.
  request.U32(kCommandGetPolicy).U8(kPolicyClientSide).U32(1);
  MemoryRequestChannel served(request.data);
  handlers_.Serve(served, Caller{});
  MemoryChannel answer(served.memory.output);
  uint8_t mode = 0;
  PolicyRule read[2];
  // Goes in as the room in bytes and comes back as the bytes used, so two rules that fill the
  // array leave it unchanged.
  uint32_t size = sizeof read;
  ASSERT_FALSE(
      Catch([&] { policy::ReadPolicy(answer, kPolicyClientSide, &mode, read, &size); }).raised);
  EXPECT_EQ(mode, kPolicyAllow);
  EXPECT_EQ(size, sizeof read);
  EXPECT_EQ(std::memcmp(read, rules, sizeof read), 0);
  EXPECT_EQ(served.flushes, 2);  // the head went before the ask was read
  // The write named the client side, so the server side must still have no rules.
  EXPECT_EQ(state_.GetPolicy(kPolicyServerSide).rules.size(), 0u);
}

TEST_F(HandlersTest, TheTwoSidesAreKeptApart) {
  // One side gets a deny rule and the other an allow policy without rules, so a mix-up would show
  // in both the mode and the size.
  PolicyRule rule;
  std::memset(&rule, 0, sizeof rule);
  rule.criteria = kCriterionClass;
  rule.usbClass = 7;
  ASSERT_FALSE(Exchange([&](ByteChannel& c) {
                 policy::WritePolicy(c, kPolicyServerSide, kPolicyDeny, &rule, 1);
               }).raised);
  ASSERT_FALSE(Exchange([&](ByteChannel& c) {
                 policy::WritePolicy(c, kPolicyClientSide, kPolicyAllow, nullptr, 0);
               }).raised);
  for (uint8_t side : {kPolicyServerSide, kPolicyClientSide}) {
    testsupport::Bytes request;
    request.U32(kCommandGetPolicy).U8(side).U32(0);  // the size query declines
    MemoryRequestChannel served(request.data);
    handlers_.Serve(served, Caller{});
    MemoryChannel answer(served.memory.output);
    uint8_t mode = 0;
    uint32_t size = 0;
    ASSERT_FALSE(Catch([&] { policy::ReadPolicy(answer, side, &mode, nullptr, &size); }).raised);
    EXPECT_EQ(answer.readPos, answer.input.size());  // nothing after a decline
    EXPECT_EQ(mode, side == kPolicyServerSide ? kPolicyDeny : kPolicyAllow);
    // The size arrives with the head, even though the rules are declined: one rule's worth for the
    // server side, zero for the client side.
    EXPECT_EQ(size, side == kPolicyServerSide ? sizeof(PolicyRule) : 0u);
  }
}

TEST_F(HandlersTest, ChangeEventsRegisterAndUnregister) {
  const std::string name = "Global\\ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ";
  uint32_t id = 0;
  ASSERT_FALSE(Exchange(
                   [&](ByteChannel& c) {
                     // Passes false to Exchange: a caller without the right to change anything may
                     // still register for events. The identifier is set by the second run, the one
                     // that has a reply to read.
                     id = session::RegisterChangeEvent(c, name.data(),
                                                       static_cast<uint32_t>(name.size()));
                   },
                   false)
                   .raised);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(events_.Count(), 1u);
  // Also sent without the right, which keeps the uid at 65534, the same as for the registration;
  // another ordinary uid would be refused.
  EXPECT_FALSE(
      Exchange([&](ByteChannel& c) { session::UnregisterChangeEvent(c, id); }, false).raised);
  EXPECT_EQ(events_.Count(), 0u);
  // This time the caller is uid 0, which may end anyone's registration, so the refusal can only
  // mean that the identifier is gone.
  EXPECT_RAISED(Exchange([&](ByteChannel& c) { session::UnregisterChangeEvent(c, id); }), 42, 20,
                2);
}

// Every refusing site: the record the client gets, and nothing changed.
struct RefusalCase {
  const char* name;
  // Null when the state that ServerWithDevices leaves is enough. It runs before the test records
  // what must stay the same, so it may save and change things freely.
  std::function<void(HandlersTest*)> before;  // beyond ServerWithDevices
  std::function<void(ByteChannel&)> request;
  bool mayChange;
  // The pair names the place that refused, so the test fails if a request is turned down for
  // another reason that happens to share the code.
  uint16_t module, line;
  uint32_t code;
  // A failed detach showed the device as disconnecting meanwhile, which
  // the change events tell.
  bool liveStateShown = false;
};

// Zeroed so that a case has to set only the criteria it is about; the others stay switched off.
PolicyRule EmptyRule() {
  PolicyRule r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Module 40 marks refusals made for want of the right to change, 41 those of the state and 42
// those of the events. Server 1 holds devices 1 and 2, server 0 the local device 3; naming a
// device under the wrong server counts as unknown, as in "exclude: unknown device", which asks for
// device 1 on server 0. Code 5 is for a caller without the right, 2 for something unknown, 87 for
// a bad value, 183 for a duplicate and 29 for a failed save.
const RefusalCase kRefusals[] = {
    {"add server: not allowed", nullptr,
     [](ByteChannel& c) { command::AddServer(c, "h", 1, 0, nullptr); }, false, 40, 10, 5},
    {"remove server: not allowed", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 0x2002); },
     false, 40, 11, 5},
    {"connect: not allowed", nullptr, [](ByteChannel& c) { command::ConnectDevice(c, 1, 1); },
     false, 40, 12, 5},
    {"disconnect: not allowed", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 1, 0x2004); },
     false, 40, 13, 5},
    {"exclude: not allowed", nullptr, [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3002); }, false,
     40, 14, 5},
    {"include: not allowed", nullptr, [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3003); }, false,
     40, 15, 5},
    {"flags: not allowed", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 0, 1, 0x3004); }, false,
     40, 16, 5},
    {"policy: not allowed", nullptr,
     [](ByteChannel& c) { policy::WritePolicy(c, 1, 1, nullptr, 0); }, false, 40, 17, 5},
    {"add server: empty address", nullptr,
     [](ByteChannel& c) { command::AddServer(c, "", 1, 0, nullptr); }, true, 41, 10, 87},
    {"add server: blank in the address", nullptr,
     [](ByteChannel& c) { command::AddServer(c, "a b", 1, 0, nullptr); }, true, 41, 11, 87},
    {"add server: port 0", nullptr,
     [](ByteChannel& c) { command::AddServer(c, "h", 0, 0, nullptr); }, true, 41, 12, 87},
    {"add server: configured already, any case", nullptr,
     [](ByteChannel& c) { command::AddServer(c, "HUB", 32032, 0, nullptr); }, true, 41, 13, 183},
    {"add server: not saved", [](HandlersTest* t) { t->failSaves_ = true; },
     [](ByteChannel& c) { command::AddServer(c, "other", 1, 0, nullptr); }, true, 41, 14, 29},
    {"remove server: the local machine", nullptr, [](ByteChannel& c) { SendRequest(c, 0, 0x2002); },
     true, 41, 20, 2},
    {"remove server: unknown", nullptr, [](ByteChannel& c) { SendRequest(c, 9, 0x2002); }, true, 41,
     21, 2},
    {"remove server: not saved", [](HandlersTest* t) { t->failSaves_ = true; },
     [](ByteChannel& c) { SendRequest(c, 1, 0x2002); }, true, 41, 22, 29},
    {"connect: unknown server", nullptr, [](ByteChannel& c) { command::ConnectDevice(c, 9, 1); },
     true, 41, 30, 2},
    {"connect: unknown device", nullptr, [](ByteChannel& c) { command::ConnectDevice(c, 1, 9); },
     true, 41, 31, 2},
    {"connect: a local device", nullptr, [](ByteChannel& c) { command::ConnectDevice(c, 0, 3); },
     true, 41, 32, 4319},
    {"connect: connected already",
     [](HandlersTest* t) { t->Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }); },
     [](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }, true, 41, 33, 5023},
    {"connect: allow policy without a matching rule",
     [](HandlersTest* t) {
       // Device 1 has vendor 0x0441 and the rule names 0x0781, so nothing matches. Under an allow
       // policy that means refusal.
       PolicyRule r = EmptyRule();
       r.criteria = kCriterionVid;
       r.vid = 0x0781;
       t->Exchange([&](ByteChannel& c) { policy::WritePolicy(c, 1, kPolicyAllow, &r, 1); });
     },
     [](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }, true, 41, 34, 4},
    {"connect: deny policy with a matching rule (class)",
     [](HandlersTest* t) {
       // Device 2 was listed with class 3, so this rule matches it, and under a deny policy a
       // match means refusal.
       PolicyRule r = EmptyRule();
       r.criteria = kCriterionClass;
       r.usbClass = 3;
       t->Exchange([&](ByteChannel& c) { policy::WritePolicy(c, 1, kPolicyDeny, &r, 1); });
     },
     [](ByteChannel& c) { command::ConnectDevice(c, 1, 2); }, true, 41, 34, 4},
    {"connect: no longer listed",
     [](HandlersTest* t) {
       ServerView gone;
       gone.reachable = true;
       t->state_.OnServerPolled(1, gone);
     },
     [](ByteChannel& c) { command::ConnectDevice(c, 1, 1); }, true, 41, 35, 4319},
    {"disconnect: unknown server", nullptr, [](ByteChannel& c) { SendRequest(c, 9, 1, 0x2004); },
     true, 41, 40, 2},
    {"disconnect: unknown device", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 9, 0x2004); },
     true, 41, 41, 2},
    {"disconnect: not connected", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 1, 0x2004); },
     true, 41, 42, 5023},
    {"disconnect: detach failed",
     [](HandlersTest* t) {
       t->Exchange([](ByteChannel& c) { command::ConnectDevice(c, 1, 1); });
       t->backend_.detachCode = Backend::kAttachFailed;
     },
     [](ByteChannel& c) { SendRequest(c, 1, 1, 0x2004); }, true, 41, 43, 0xF0000001, true},
    {"exclude: unknown server", nullptr, [](ByteChannel& c) { SendRequest(c, 9, 1, 0x3002); }, true,
     41, 50, 2},
    {"exclude: unknown device", nullptr, [](ByteChannel& c) { SendRequest(c, 0, 1, 0x3002); }, true,
     41, 51, 2},
    {"exclude: excluded already",
     [](HandlersTest* t) { t->Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, 0x3002); }); },
     [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3002); }, true, 41, 52, 183},
    {"exclude: not saved", [](HandlersTest* t) { t->failSaves_ = true; },
     [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3002); }, true, 41, 53, 29},
    {"include: unknown server", nullptr, [](ByteChannel& c) { SendRequest(c, 9, 1, 0x3003); }, true,
     41, 60, 2},
    {"include: unknown device", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 3, 0x3003); }, true,
     41, 61, 2},
    {"include: not excluded", nullptr, [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3003); }, true,
     41, 62, 55},
    {"include: not saved",
     [](HandlersTest* t) {
       t->Exchange([](ByteChannel& c) { SendRequest(c, 0, 3, 0x3002); });
       t->failSaves_ = true;
     },
     [](ByteChannel& c) { SendRequest(c, 0, 3, 0x3003); }, true, 41, 63, 29},
    {"flags: unknown server", nullptr, [](ByteChannel& c) { SendRequest(c, 9, 0, 1, 0x3004); },
     true, 41, 70, 2},
    {"flags: the local machine itself", nullptr,
     [](ByteChannel& c) { SendRequest(c, 0, 0, 1, 0x3004); }, true, 41, 70, 2},
    {"flags: unknown device", nullptr, [](ByteChannel& c) { SendRequest(c, 1, 3, 1, 0x3004); },
     true, 41, 71, 2},
    {"flags: not saved", [](HandlersTest* t) { t->failSaves_ = true; },
     [](ByteChannel& c) { SendRequest(c, 1, 0, 1, 0x3004); }, true, 41, 72, 29},
    {"policy: side 2", nullptr, [](ByteChannel& c) { policy::WritePolicy(c, 2, 1, nullptr, 0); },
     true, 41, 80, 87},
    {"policy: mode 3", nullptr, [](ByteChannel& c) { policy::WritePolicy(c, 1, 3, nullptr, 0); },
     true, 41, 81, 87},
    {"policy: not saved", [](HandlersTest* t) { t->failSaves_ = true; },
     [](ByteChannel& c) { policy::WritePolicy(c, 1, 1, nullptr, 0); }, true, 41, 82, 29},
    {"unregister: unknown", nullptr, [](ByteChannel& c) { session::UnregisterChangeEvent(c, 77); },
     false, 42, 20, 2},
    {"register: empty name", nullptr,
     [](ByteChannel& c) { session::RegisterChangeEvent(c, "Global\\", 7); }, false, 42, 10, 87},
};

// Derives from HandlersTest so that a case's preparation can be given this object, and adds the
// table entry as the parameter.
class RefusalTest : public HandlersTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedAtItsSiteWithNothingChanged) {
  ServerWithDevices();
  const RefusalCase& c = GetParam();
  if (c.before) c.before(this);
  // Taken after the case's own preparation, since that may itself save, connect or write a policy.
  const Config before = state_.CurrentConfig();
  const size_t savesBefore = saved_.size();
  const int changesBefore = changes_;
  EXPECT_RAISED(Exchange(c.request, c.mayChange), c.module, c.line, c.code);
  const Config after = state_.CurrentConfig();
  // Counts successful saves, so both a refusal before the save and a save that threw leave it
  // unchanged.
  EXPECT_EQ(saved_.size(), savesBefore);
  if (!c.liveStateShown) {
    EXPECT_EQ(changes_, changesBefore);
  }
  EXPECT_EQ(after.servers.size(), before.servers.size());
  EXPECT_EQ(after.devices.size(), before.devices.size());
  // Bounded by both sizes: if the counts differ, the expectation above has already failed, and the
  // loop must not read past the shorter list.
  for (size_t i = 0; i < after.devices.size() && i < before.devices.size(); ++i) {
    EXPECT_EQ(after.devices[i].flags, before.devices[i].flags);
  }
  // Index 1 is the side that the connect cases' policies are written to; a refused write must
  // leave its mode alone.
  EXPECT_EQ(after.policy[1].mode, before.policy[1].mode);
  EXPECT_EQ(after.nextServerId, before.nextServerId);
}

INSTANTIATE_TEST_SUITE_P(Sites, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so any
                           // other character becomes an underscore: "add server: port 0" turns
                           // into "add_server__port_0". Names in the table must still differ after
                           // this, because duplicates are rejected.
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(HandlersTest, PolicyRuleTextLongerThanAFieldIsRefused) {
  testsupport::Bytes request;
  request.U32(kCommandSetPolicy).U8(1).U8(1).U32(1);
  // One rule in wire order: criteria, vendor, product, three single bytes, then the port and
  // serial as zero-length texts and a name of 256 characters. The bytes are written by hand so
  // that the length reaches the handler unaltered.
  request.U32(0).U16(0).U16(0).U8(0).U8(0).U8(0).U32(0).U32(0).Text(std::string(256, 'n'));
  MemoryRequestChannel served(request.data);
  Caller root;
  root.mayChange = true;
  handlers_.Serve(served, root);
  MemoryChannel answer(served.memory.output);
  // A first word of 0 announces a refusal, and its record follows; success begins with 1. The
  // handler returns normally here, unlike for the malformed requests below, where it throws.
  EXPECT_EQ(request::ReadU32(answer), 0u);
  EXPECT_RAISED(Catch([&] { RaiseErrorReply(answer); }), 40, 20, 87);
  EXPECT_EQ(state_.GetPolicy(1).mode, 0);
}

// A rule text with a control character would reach every user's terminal
// raw when the policy is listed: refused with the invalid parameter code.
TEST_F(HandlersTest, PolicyRuleTextWithAControlCharacterIsRefused) {
  struct Case {
    // Shown by SCOPED_TRACE when a case fails. In each case a single text holds the bad character,
    // so the port, serial and name checks are tried separately.
    const char* name;
    std::string port, serial, text;
  } const cases[] = {
      {"escape in a name", "", "", "Keyboard\x1b[2J"},
      {"carriage return in a serial", "", "123\r456", ""},
      {"delete in a port", "1-\x7f", "", ""},
      {"tab in a name", "", "", "a\tb"},
  };
  Caller root;
  root.mayChange = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Bytes request;
    request.U32(kCommandSetPolicy).U8(1).U8(1).U32(1);
    request.U32(0).U16(0).U16(0).U8(0).U8(0).U8(0).Text(c.port).Text(c.serial).Text(c.text);
    MemoryRequestChannel served(request.data);
    handlers_.Serve(served, root);
    MemoryChannel answer(served.memory.output);
    EXPECT_EQ(request::ReadU32(answer), 0u);
    EXPECT_RAISED(Catch([&] { RaiseErrorReply(answer); }), 40, 21, 87);
    // The state is shared by the cases, so a mode still at 0 also shows that none of the earlier
    // ones got through.
    EXPECT_EQ(state_.GetPolicy(1).mode, 0);
  }
}

// Clients reading the same policy at once share one encoding of its rules
// rather than holding one each.
TEST_F(HandlersTest, ReadersOfOnePolicyShareTheEncodingOfItsRules) {
  testsupport::Bytes set;
  set.U32(kCommandSetPolicy).U8(1).U8(1).U32(2);
  for (int i = 0; i < 2; ++i) {
    set.U32(1).U16(0x046d).U16(0xc31c).U8(0).U8(0).U8(0).Text("").Text("").Text("rule");
  }
  Caller root;
  root.mayChange = true;
  MemoryRequestChannel setter(set.data);
  handlers_.Serve(setter, root);
  ASSERT_EQ(setter.memory.output, testsupport::Bytes().U32(1).data);
  std::vector<SharedBytes> rules;
  for (int i = 0; i < 2; ++i) {
    // The request stops after the side, without the word that asks for the rules, so the handler
    // has to leave a continuation behind.
    BufferedChannel reader(testsupport::Bytes().U32(kCommandGetPolicy).U8(1).data);
    handlers_.Serve(reader, Caller());
    // The four bytes awaited are the client's answer: 1 to ask for the rules or 0 to decline.
    ASSERT_EQ(reader.continueBytes(), 4u);
    // The head now; the rules once the client asks for them.
    EXPECT_EQ(reader.TakeReply().size(), 1u);
    // Plays the client's ask through a second channel. The continuation reads the 1 from it and
    // puts the rules there as a single part.
    BufferedChannel asked(testsupport::Bytes().U32(1).data);
    reader.TakeContinuation()(asked);
    std::deque<SharedBytes> reply = asked.TakeReply();
    ASSERT_EQ(reply.size(), 1u);
    rules.push_back(reply.front());
  }
  // Compares addresses: equal bytes would not be enough, since two separate encodings would have
  // them too.
  EXPECT_EQ(rules[0].get(), rules[1].get());
  MemoryChannel decoded(*rules[0]);
  // Each ReadRule moves the channel on by one rule, so the second call reads the second rule.
  EXPECT_EQ(policy::ReadRule(decoded).name, "rule");
  EXPECT_EQ(policy::ReadRule(decoded).name, "rule");
}

// Requests outside the format: the handler throws and writes nothing, and
// the state is as it was.
TEST_F(HandlersTest, MalformedRequestsChangeNothing) {
  ServerWithDevices();
  const size_t saves = saved_.size();
  const std::vector<testsupport::Bytes> bad = {
      testsupport::Bytes().U32(0x4242),                         // unknown command
      testsupport::Bytes().U32(0x2001).U32(300),                // address over 255
      testsupport::Bytes().U32(0x2001).U32(5).U8('a'),          // cut short
      testsupport::Bytes().U32(0x300C).U8(1).U8(1).U32(65536),  // too many rules
      testsupport::Bytes().U32(0x300B).U8(7),                   // no such side
      testsupport::Bytes().U32(0x300B).U8(1).U32(9),            // neither ask nor decline
      testsupport::Bytes().U32(0x3008).U32(1025),               // event name over 1024
  };
  for (const testsupport::Bytes& b : bad) {
    MemoryRequestChannel served(b.data);
    // The caller has the right to change things, so a request can fail only for its form and not
    // for want of permission.
    Caller root;
    root.mayChange = true;
    bool threw = false;
    try {
      handlers_.Serve(served, root);
    } catch (const MalformedRequest&) {
      threw = true;
    } catch (CExceptionEx* e) {
      // This exception is thrown as a pointer, so whoever catches it has to delete it. Either type
      // counts, as a bad request may fail in the handler's own checks or in the shared reading
      // code.
      threw = true;
      delete e;
    }
    EXPECT_TRUE(threw);
  }
  // Checked once after the whole list: one save or one extra server from any of the requests would
  // show here.
  EXPECT_EQ(saved_.size(), saves);
  EXPECT_EQ(state_.CurrentConfig().servers.size(), 1u);
}

}  // namespace
}  // namespace varentad
