// The bytes the service hands out: its state file and its snapshot replies,
// compared whole with copies kept in tests/service/fixtures/state_bytes/,
// for one fixed configuration driven through polls, local devices and
// changes. Any change to how either is built must leave them as they are
// (a client or an older service reads them). The state file is written by
// the real store and the snapshot taken through the real handlers.
//
// The copies were made by the service before its snapshot was kept
// encoded; VARENTA_WRITE_STATE_BYTES=1 writes them anew, for a deliberate
// change of format only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/pipe/service/snapshot_writer.h"
#include "service/ipc/event_broadcaster.h"
#include "service/ipc/handlers.h"
#include "service/state/state.h"
#include "service/state/store.h"
#include "tests/support/memory_request_channel.h"

namespace varentad {
namespace {

// Takes one ServiceState through three stages and compares the bytes that come out after each with
// a kept copy. Fixed() seeds the state, its save steps go to a real Store in a temporary
// directory, and Snapshot() asks for the reply through Handlers; ExpectKept() does the comparing.
// Each stage starts from what the last one left, so the order of the calls is part of the expected
// bytes.
const std::string kFixtures = VARENTA_SOURCE_DIR "/tests/service/fixtures/state_bytes/";

// Attach and Detach report success without acting; the test itself tells the state of attachments,
// through MarkAttached and OnDeviceDropped.
class QuietBackend : public Backend {
 public:
  void Start(BackendListener*) override {}
  void Stop() override {}
  void WatchServer(uint32_t, const std::string&, uint16_t) override {}
  void ForgetServer(uint32_t) override {}
  uint32_t Attach(uint32_t, const std::string&, uint32_t, const ImportCheck&) override {
    return kOk;
  }
  uint32_t Detach(uint32_t, const std::string&) override { return kOk; }
  std::vector<AttachedDevice> Recover() override { return {}; }
};

PolicyRule Rule(uint32_t criteria, uint16_t vid, uint16_t pid, const char* port, const char* serial,
                const char* name) {
  PolicyRule r;
  // snprintf writes no further than each text's terminator, so the rest of the arrays would hold
  // indeterminate bytes without this.
  std::memset(&r, 0, sizeof r);
  r.criteria = criteria;
  r.vid = vid;
  r.pid = pid;
  r.usbClass = 8;
  std::snprintf(r.usbPort, sizeof r.usbPort, "%s", port);
  std::snprintf(r.serial, sizeof r.serial, "%s", serial);
  std::snprintf(r.name, sizeof r.name, "%s", name);
  return r;
}

// Servers reachable and not, texts that need escaping, devices with and
// without something set on them, both policies.
Config Fixed() {
  Config c;
  c.nextServerId = 5;
  c.nextDeviceId = 20;
  // The third address is split because a hex escape runs on as long as hex digits follow: in one
  // piece, \xbc and the b after it would be read as \xbcb. The text is hüb"q\b, with a quote and a
  // backslash to escape.
  c.servers = {{1, "usb-hub.example.net", 32032, 1},
               {2, "10.0.0.7", 3240, 2},
               {4,
                "h\xc3\xbc"
                "b\"q\\b",
                1, 0}};
  // Devices 3 and 4 belong to server 0, the local machine. The serial of device 9 holds a two-byte
  // UTF-8 letter, a control byte, a tab and a slash.
  c.devices = {{3, 0, "1-1", 0x046d, 0xc52b, "", 1, 0},
               {4, 0, "1-2", 0x0781, 0x5581, "4C53", 2, 0},
               {5, 1, "1-1", 0x0441, 0x0012, "", 0, 0},
               {6, 1, "1-2", 0x0781, 0x5581, "AB\"c\\d", 5, 300},
               {7, 1, "2-1", 0x1234, 0x5678, "", 4, 60},
               {8, 2, "1-1", 0x0001, 0x0002, "", 0, 0},
               {9, 4, "3-1", 0xffff, 0x0001, "\xc3\xa9\x01\t/", 1, 0}};
  c.policy[kPolicyServerSide].mode = kPolicyAllow;
  c.policy[kPolicyServerSide].rules = {
      Rule(kCriterionVid | kCriterionPid, 0x0781, 0x5581, "", "", "Stick \"A\"")};
  c.policy[kPolicyClientSide].mode = kPolicyDeny;
  c.policy[kPolicyClientSide].rules = {Rule(kCriterionSerial, 0, 0, "", "SN\\1", "by serial"),
                                       Rule(kCriterionUsbPort, 0, 0, "2-1", "", "port 2-1")};
  return c;
}

RemoteDevice Remote(const std::string& busid, uint16_t vid, uint16_t pid, const std::string& serial,
                    uint8_t usbClass) {
  RemoteDevice d;
  d.busid = busid;
  d.busnum = 1;
  d.devnum = 2;
  d.speed = 3;
  d.vid = vid;
  d.pid = pid;
  d.usbClass = usbClass;
  d.usbSubclass = 1;
  d.usbProtocol = 2;
  d.serial = serial;
  return d;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string and no error, which ExpectKept() relies on
  // to notice a missing copy.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first place two byte strings differ, for the failure message.
std::string FirstDifference(const std::string& want, const std::string& got) {
  // For abcd and abXd this ends at byte 2. When one string is the start of the other it ends at
  // the shorter size, so abc and ab also give 2.
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  std::ostringstream out;
  out << "sizes " << want.size() << " and " << got.size() << ", first difference at byte " << at;
  return out.str();
}

class StateBytes : public ::testing::Test {
 protected:
  // The process identifier in the name keeps test processes running at once out of each other's
  // directory. The comma expression creates the directory before Store is given its path.
  StateBytes()
      : dir_(std::filesystem::temp_directory_path() /
             ("varenta-state-bytes-" + std::to_string(::getpid()))),
        store_((std::filesystem::create_directories(dir_), dir_.string())),
        state_(
            Fixed(),
            ServiceState::SaveSteps{[this](const Config& c) { store_.Prepare(c); },
                                    [this] { store_.Write(); }},
            [](uint16_t vid, uint16_t pid) {
              char name[32];
              std::snprintf(name, sizeof name, "Vendor %04x Product %04x", vid, pid);
              return std::string(name);
            },
            backend_),
        handlers_(state_, events_, readiness_) {}
  ~StateBytes() override { std::filesystem::remove_all(dir_); }

  std::string Snapshot() {
    std::vector<uint8_t> request(4);
    const uint32_t command = kCommandSnapshot;
    std::memcpy(request.data(), &command, 4);
    MemoryRequestChannel conn(request);
    Caller caller;
    caller.pid = 1;
    handlers_.Serve(conn, caller);
    return std::string(conn.memory.output.begin(), conn.memory.output.end());
  }

  void ExpectKept(const std::string& name, const std::string& got) {
    const std::string path = kFixtures + name;
    const char* write = std::getenv("VARENTA_WRITE_STATE_BYTES");
    if (write != nullptr && std::strcmp(write, "1") == 0) {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    const std::string want = ReadFile(path);
    // ASSERT leaves only this function, not the test, so later stages are still compared after a
    // missing copy.
    ASSERT_FALSE(want.empty()) << path;
    EXPECT_TRUE(want == got) << name << ": " << FirstDifference(want, got);
  }

  // Declaration order is the order of construction: store_ needs dir_, state_ is given backend_
  // and callbacks into store_, and handlers_ is given state_, events_ and readiness_. Destruction
  // runs the other way, so users go before what they use.
  std::filesystem::path dir_;
  Store store_;
  QuietBackend backend_;
  EventBroadcaster events_;
  std::atomic<uint32_t> readiness_{100};
  ServiceState state_;
  Handlers handlers_;
};

TEST_F(StateBytes, SnapshotsAndStateFilesStayAsTheyWere) {
  ExpectKept("snapshot-0.bin", Snapshot());

  state_.MarkAttached({{1, "1-2", 1}});
  LocalDevice mouse;
  mouse.busid = "1-1";
  mouse.vid = 0x046d;
  mouse.pid = 0xc52b;
  mouse.usbClass = 3;
  mouse.manufacturer = "Logi";
  mouse.product = "Mouse \"M\"";
  LocalDevice card;  // new: it gets its identifier
  card.busid = "3-3";
  card.vid = 0x0bda;
  card.pid = 0x0129;
  card.product = "Card Reader";
  card.serial = "2010";
  state_.SetLocalDevices({mouse, card});
  ServerView hub;
  hub.reachable = true;
  // The address is held in network order: on a little-endian machine this value lies in memory as
  // 0A 00 00 01, which is 10.0.0.1.
  hub.ipAddress = 0x0100000A;
  // The first two match devices 5 and 6 of Fixed(); 1-3 is new, and device 7, at 2-1, is not
  // listed.
  hub.devices = {Remote("1-1", 0x0441, 0x0012, "", 7), Remote("1-2", 0x0781, 0x5581, "AB\"c\\d", 8),
                 Remote("1-3", 0x0403, 0x6001, "FT1", 0xff)};
  state_.OnServerPolled(1, hub);
  state_.OnServerPolled(2, ServerView());
  ServerView odd;
  odd.reachable = true;
  odd.ipAddress = 0x0200000A;
  odd.devices = {Remote("3-1", 0xffff, 0x0001, "other", 9)};
  state_.OnServerPolled(4, odd);
  ExpectKept("snapshot-1.bin", Snapshot());
  ExpectKept("config-1.json", ReadFile(store_.path()));

  ASSERT_TRUE(state_.SetFlags(2, 0, 3).done);
  ASSERT_TRUE(state_.AddExclusion(1, 5).done);
  ASSERT_TRUE(state_.SetFlags(1, 6, 1).done);
  ASSERT_TRUE(state_.RemoveServer(4).done);
  ASSERT_TRUE(state_.AddServer("new.example.net", 32032, 1).done);
  std::vector<PolicyRule> rules = {Rule(kCriterionVid, 0x046d, 0, "", "", "")};
  ASSERT_TRUE(state_.SetPolicy(kPolicyClientSide, kPolicyAllow, rules).done);
  hub.devices.erase(hub.devices.begin());
  // After the erase the list holds 1-2 and 1-3, so index 1 is 1-3, whose class goes from 0xff to
  // 2.
  hub.devices[1].usbClass = 2;
  state_.OnServerPolled(1, hub);
  state_.OnDeviceDropped(1, "1-2");
  ExpectKept("snapshot-2.bin", Snapshot());
  ExpectKept("config-2.json", ReadFile(store_.path()));

  // What the file holds comes back as it was written.
  Store again(dir_.string());
  const Config loaded = again.Load();
  // Both stores work in the same directory, so this save replaces the file that store_.path()
  // names and the comparison below reads the rewritten one.
  again.Save(loaded);
  ExpectKept("config-2.json", ReadFile(store_.path()));
}

}  // namespace
}  // namespace varentad
