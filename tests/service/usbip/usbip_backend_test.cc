// The backend over a scripted USB/IP side, attaching through the vhci
// stand-in: the codes of Attach and Detach, drops, and recovery.
#include "service/usbip/usbip_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/usbip/vhci_standin_fixture.h"

namespace varentad {
namespace {

using varentad_test::Eventually;
using varentad_test::UsbipDevice;
using varentad_test::VhciStandin;

// fd moved onto number `to` once that is free (within a second), or left
// where it is.
int MoveTo(int fd, int to) {
  for (int tries = 0; fd != to && tries < 200; ++tries) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, to);
    if (moved == to) {
      ::close(fd);
      return moved;
    }
    if (moved >= 0) ::close(moved);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

// Imports by the busid's script: "busy", "gone", "broken", "silent", "nospeed", or
// a device on the test's USB/IP device at the speed the busid ends in.
class ScriptedImporter : public UsbipImporter {
 public:
  explicit ScriptedImporter(UsbipDevice* device, int* imports)
      : device_(device), imports_(imports) {}
  Imported Import(const std::string&, uint16_t, const std::string& busid, uint32_t) override {
    ++*imports_;
    Imported r;
    r.reason = "scripted";
    if (busid == "busy") r.kind = Imported::kBusy;
    else if (busid == "gone") r.kind = Imported::kGone;
    else if (busid == "broken") r.kind = Imported::kFailed;
    else if (busid == "silent") r.kind = Imported::kNoReply;
    else {
      r.kind = Imported::kImported;
      r.fd = device_->Connect();
      r.device.busid = busid;
      r.device.busnum = 1;
      r.device.devnum = fixedDevnum_ != 0 ? fixedDevnum_ : static_cast<uint32_t>(*imports_);
      r.device.speed = busid == "nospeed" ? 0 : static_cast<uint32_t>(busid.back() - '0');
      r.devid = (r.device.busnum << 16) | r.device.devnum;
      if (reuseFd_ >= 0) r.fd = MoveTo(r.fd, reuseFd_);
      lastFd_ = r.fd;
    }
    return r;
  }
  int lastFd_ = -1;
  uint32_t fixedDevnum_ = 0;  // a server that numbers every device alike
  // The socket number the next imports get, as the lowest free one would
  // be: another thread of this process (the backend's watcher, the test
  // device's acceptor) may hold it for a moment, so it is waited for.
  int reuseFd_ = -1;

 private:
  UsbipDevice* device_;
  int* imports_;
};

class RecordingPoller : public UsbipPoller {
 public:
  void Start(PolledFn onPolled) override { onPolled_ = std::move(onPolled); }
  void Stop() override {}
  void Watch(uint32_t id, const std::string& host, uint16_t port) override {
    Add("watch " + std::to_string(id) + " " + host + ":" + std::to_string(port));
  }
  void Forget(uint32_t id) override { Add("forget " + std::to_string(id)); }
  void PollNow(uint32_t id) override { Add("poll " + std::to_string(id)); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  PolledFn onPolled_;

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class Events : public BackendListener {
 public:
  void OnServerPolled(uint32_t serverId, const ServerView& view) override {
    Add("polled " + std::to_string(serverId) + " " + std::to_string(view.devices.size()));
  }
  void OnDeviceDropped(uint32_t serverId, const std::string& busid) override {
    Add("dropped " + std::to_string(serverId) + " " + busid);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class UsbipBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<UsbipBackend> MakeBackend(int watchIntervalMs = 100) {
    auto poller = std::make_unique<RecordingPoller>();
    poller_ = poller.get();
    auto importer = std::make_unique<ScriptedImporter>(&device_, &imports_);
    importer_ = importer.get();
    auto b = std::make_unique<UsbipBackend>(std::move(poller), std::move(importer), standin_.Root(),
                                            standin_.StateDir(), watchIntervalMs);
    b->WatchServer(1, "127.0.0.1", 3240);
    b->Start(&events_);
    return b;
  }
  VhciStandin standin_;
  UsbipDevice device_;
  Events events_;
  RecordingPoller* poller_ = nullptr;
  ScriptedImporter* importer_ = nullptr;
  int imports_ = 0;
};

TEST_F(UsbipBackendTest, AttachCodes) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  struct Case {
    uint32_t server;
    const char* busid;
    uint32_t code;
  } cases[] = {
      {1, "1-3", Backend::kOk},
      {1, "1-5", Backend::kOk},  // a super-speed port
      {1, "busy", Backend::kNotAvailable},
      {1, "gone", Backend::kNotAvailable},
      {1, "silent", Backend::kNoReply},
      {1, "broken", Backend::kAttachFailed},
      {1, "nospeed", Backend::kSpeedUnknown},
      {1, "1-7", Backend::kAttachFailed},  // a speed the driver refuses
      {9, "1-3", Backend::kAttachFailed},  // a server not watched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busid);
    EXPECT_EQ(backend->Attach(c.server, c.busid, 10000, {}), c.code);
  }
  // Attached on a hs and a ss port; the failures left nothing behind.
  const std::string status = standin_.EnumeratedStatus();
  EXPECT_NE(status.find("hs  0000 006 003 00010001"), std::string::npos) << status;
  EXPECT_NE(status.find("ss  0015 006 005 00010002"), std::string::npos) << status;
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir() + "/vhci").size(), 2u);
  // Over the socket the import gave, the device was read.
  EXPECT_NE(standin_.WaitFor("standin/port0").find("vid=04f2\npid=b5ce\n"), std::string::npos);
}

TEST_F(UsbipBackendTest, AnAttachedDeviceIsNotAttachedTwice) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(imports_, 1);
  EXPECT_TRUE(standin_.Read("status").find("hs  0001 004") != std::string::npos);
}

TEST_F(UsbipBackendTest, DetachFreesThePortWithoutReportingADrop) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(backend->Detach(1, "1-3"), Backend::kOk);
  EXPECT_NE(standin_.Read("status").find("hs  0000 004"), std::string::npos);
  EXPECT_EQ(backend->Detach(1, "1-3"), Backend::kAttachFailed);  // not attached
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(events_.Get().empty());
  // And it can be attached again.
  EXPECT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
}

TEST_F(UsbipBackendTest, AFreedPortIsReportedAsADrop) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  ASSERT_EQ(backend->Attach(1, "2-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(poller_->Calls(),
            (std::vector<std::string>{"watch 1 127.0.0.1:3240", "poll 1", "poll 1"}));
  ASSERT_EQ(standin_.Write("standin/drop", "1"), 0);
  ASSERT_TRUE(Eventually([&] { return events_.Get().size() == 1; }));
  EXPECT_EQ(events_.Get()[0], "dropped 1 2-3");
  // What the server lists changes with a drop: it is polled at once.
  EXPECT_TRUE(Eventually([&] { return poller_->Calls().size() == 4; }));
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir() + "/vhci").size(), 1u);
  // Once dropped it is attached anew (the auto-connect path).
  EXPECT_EQ(backend->Attach(1, "2-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(imports_, 3);
}

TEST_F(UsbipBackendTest, ANewDeviceOnTheFreedPortOfAnOldOneKeepsItsPlace) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  // The port goes free and another device takes it, perhaps before the
  // watcher has looked.
  ASSERT_EQ(standin_.Write("standin/drop", "0"), 0);
  ASSERT_EQ(backend->Attach(1, "2-3", 10000, {}), Backend::kOk);
  EXPECT_NE(standin_.EnumeratedStatus().find("hs  0000 006 003 00010002"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !events_.Get().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events_.Get(), std::vector<std::string>{"dropped 1 1-3"});
  const auto records = ReadVhciRecords(standin_.StateDir() + "/vhci");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].busid, "2-3");
  EXPECT_EQ(backend->Detach(1, "2-3"), Backend::kOk);
}

// The same as above from a server that gives every import the same devid,
// while the freed socket number comes back for the next import: the port
// then shows exactly what the old watch waits for. The watcher looks
// seldom here, so the new attach always comes first.
TEST_F(UsbipBackendTest, AReusedPortWithTheSameDevidAndSocketIsNotTheOldDevice) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend(2000);
  importer_->fixedDevnum_ = 7;
  ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  const int firstFd = importer_->lastFd_;
  importer_->reuseFd_ = firstFd;
  ASSERT_EQ(standin_.Write("standin/drop", "0"), 0);
  ASSERT_EQ(backend->Attach(1, "2-3", 10000, {}), Backend::kOk);
  ASSERT_EQ(importer_->lastFd_, firstFd);
  EXPECT_NE(standin_.EnumeratedStatus().find("hs  0000 006 003 00010007"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !events_.Get().empty(); }));
  EXPECT_EQ(events_.Get(), std::vector<std::string>{"dropped 1 1-3"});
  // The old device is no longer ours to detach; the new one is.
  EXPECT_EQ(backend->Detach(1, "1-3"), Backend::kAttachFailed);
  EXPECT_NE(standin_.EnumeratedStatus().find("hs  0000 006 003 00010007"), std::string::npos);
  EXPECT_EQ(backend->Detach(1, "2-3"), Backend::kOk);
  EXPECT_EQ(events_.Get(), std::vector<std::string>{"dropped 1 1-3"});
}

TEST_F(UsbipBackendTest, RecoverAfterARestartShowsWhatIsStillAttached) {
  START_VHCI_STANDIN(standin_);
  {
    auto backend = MakeBackend();
    ASSERT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
    ASSERT_EQ(backend->Attach(1, "1-5", 10000, {}), Backend::kOk);
    ASSERT_EQ(backend->Attach(1, "2-2", 10000, {}), Backend::kOk);
    backend->Stop();
  }  // the service stops; its devices stay attached
  ASSERT_EQ(standin_.Write("standin/drop", "1"), 0);  // 2-2 lost while it was down
  auto backend = MakeBackend();
  const std::vector<AttachedDevice> found = backend->Recover();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].serverId, 1u);
  EXPECT_EQ(found[0].busid, "1-3");
  EXPECT_EQ(found[0].port, 0u);
  EXPECT_EQ(found[1].busid, "1-5");
  EXPECT_EQ(found[1].port, VhciStandin::kHubPorts);
  const int before = imports_;
  EXPECT_EQ(backend->Attach(1, "1-3", 10000, {}), Backend::kOk);
  EXPECT_EQ(imports_, before);  // not imported or attached twice
  // A recovered device is watched like any other.
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(VhciStandin::kHubPorts)), 0);
  // (2-2's loss may be reported too, by whichever side saw it first.)
  auto has = [&](const std::string& event) {
    const std::vector<std::string> e = events_.Get();
    return std::find(e.begin(), e.end(), event) != e.end();
  };
  ASSERT_TRUE(Eventually([&] { return has("dropped 1 1-5"); }));
  EXPECT_FALSE(has("dropped 1 1-3"));
  EXPECT_EQ(backend->Detach(1, "1-3"), Backend::kOk);
}

TEST_F(UsbipBackendTest, ServersAndPollsPassThrough) {
  START_VHCI_STANDIN(standin_);
  auto backend = MakeBackend();
  backend->WatchServer(2, "::1", 5000);
  ServerView view;
  view.reachable = true;
  view.devices.resize(3);
  poller_->onPolled_(2, view);
  backend->ForgetServer(2);
  poller_->onPolled_(2, view);  // a poll that ends after the server left
  EXPECT_EQ(poller_->Calls(),
            (std::vector<std::string>{"watch 1 127.0.0.1:3240", "watch 2 ::1:5000", "forget 2"}));
  EXPECT_EQ(events_.Get(), std::vector<std::string>{"polled 2 3"});
  EXPECT_EQ(backend->Attach(2, "1-3", 10000, {}), Backend::kAttachFailed);
}

}  // namespace
}  // namespace varentad
