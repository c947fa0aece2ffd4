// The whole path of an attach: the service's USB/IP backend imports a
// device from the USB/IP test server and attaches it through the vhci
// stand-in, which reads the device's descriptors over the imported
// connection, as the kernel would.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "service/usbip/usbip_backend.h"
#include "service/usbip/vhci_records.h"
#include "tests/service/usbip/vhci_standin_fixture.h"

namespace varentad {
namespace {

using varentad_test::Eventually;
using varentad_test::TestServer;
using varentad_test::VhciStandin;

const char kDevices[] =
    "device 1-1\n"
    "vid 0x0781\n"
    "pid 0x5581\n"
    "class 0x00 0x00 0x00\n"
    "speed 3\n"
    "manufacturer SanDisk Corp.\n"
    "product Cruzer Blade\n"
    "serial 4C530001\n"
    "interface 0x08 0x06 0x50\n"
    "device 2-1\n"
    "vid 0x0bda\n"
    "pid 0x9210\n"
    "speed 6\n"
    "product Fast Disk\n"
    "device 3-1\n"
    "speed 0\n";

class Listener : public BackendListener {
 public:
  void OnServerPolled(uint32_t, const ServerView& view) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = view;
    ++polls_;
  }
  void OnDeviceDropped(uint32_t serverId, const std::string& busid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_.push_back(std::to_string(serverId) + " " + busid);
  }
  // The record of the last poll for the busid; a default one when absent.
  RemoteDevice Record(const std::string& busid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RemoteDevice& d : last_.devices) {
      if (d.busid == busid) return d;
    }
    return RemoteDevice();
  }
  // The busids of the last poll, empty before the first reachable one.
  std::vector<std::string> Listed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    if (last_.reachable) {
      for (const RemoteDevice& d : last_.devices) ids.push_back(d.busid);
    }
    return ids;
  }
  std::vector<std::string> Drops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
  }

 private:
  std::mutex mutex_;
  ServerView last_;
  int polls_ = 0;
  std::vector<std::string> drops_;
};

class UsbipPathTest : public ::testing::Test {
 protected:
  void StartAll(const std::vector<std::string>& faults = {}, const char* devices = kDevices) {
    const std::string why = server_.Start(standin_.Root(), devices, faults);
    ASSERT_TRUE(why.empty()) << why;
    backend_ = MakeUsbipBackend(standin_.Root(), standin_.StateDir(), 200);
    backend_->Start(&listener_);
    backend_->WatchServer(1, "127.0.0.1", server_.Port());
  }
  void TearDown() override {
    if (backend_) backend_->Stop();
  }
  VhciStandin standin_;
  TestServer server_;
  Listener listener_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(UsbipPathTest, AnImportedDeviceIsReadOverTheNetwork) {
  START_VHCI_STANDIN(standin_);
  StartAll();
  ASSERT_TRUE(Eventually([&] { return listener_.Listed().size() == 3; }));
  ASSERT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  EXPECT_EQ(standin_.WaitFor("standin/port0"),
            "vid=0781\npid=5581\nclass=00\nmanufacturer=SanDisk Corp.\nproduct=Cruzer Blade\n"
            "serial=4C530001\n");
  // The server leaves a device in use out of its list.
  EXPECT_TRUE(Eventually([&] {
    return listener_.Listed() == std::vector<std::string>{"2-1", "3-1"};
  }));
  // Speed 6, which this driver refuses, goes on a super-speed port as 5.
  ASSERT_EQ(backend_->Attach(1, "2-1", 10000, {}), Backend::kOk);
  const std::string status = standin_.EnumeratedStatus();
  EXPECT_NE(status.find("\nss  0015 006 005 "), std::string::npos) << status;
  EXPECT_NE(standin_.WaitFor("standin/port15").find("vid=0bda\npid=9210\n"), std::string::npos);
  EXPECT_EQ(backend_->Attach(1, "3-1", 10000, {}), Backend::kSpeedUnknown);
  EXPECT_EQ(backend_->Attach(1, "9-9", 10000, {}), Backend::kNotAvailable);  // not found
}

TEST_F(UsbipPathTest, AServerThatDropsTheConnectionFreesThePort) {
  START_VHCI_STANDIN(standin_);
  StartAll();
  ASSERT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  ASSERT_FALSE(standin_.WaitFor("standin/port0").empty());
  server_.DropImports();
  ASSERT_TRUE(Eventually([&] { return listener_.Drops() == std::vector<std::string>{"1 1-1"}; }));
  EXPECT_NE(standin_.Read("status").find("\nhs  0000 004 "), std::string::npos);
  // The server lists it again, and it attaches again: the import brings
  // the very device listed.
  ASSERT_TRUE(Eventually([&] { return listener_.Listed().size() == 3; }));
  const RemoteDevice listed = listener_.Record("1-1");
  ImportCheck check;
  check.listed = &listed;
  EXPECT_EQ(backend_->Attach(1, "1-1", 10000, check), Backend::kOk);
}

// A server that lists one device and imports another at its bus id (or
// another device came there since the poll): not attached, whatever the
// policy would say of the device listed; nor is an imported record the
// policy refuses.
TEST_F(UsbipPathTest, AnImportOfAnotherDeviceThanListedIsNotAttached) {
  START_VHCI_STANDIN(standin_);
  StartAll({"import-other-device"});
  ASSERT_TRUE(Eventually([&] { return listener_.Listed().size() == 3; }));
  const RemoteDevice listed = listener_.Record("1-1");
  ASSERT_EQ(listed.vid, 0x0781);
  // The list carries the interfaces, where a stick says what it is.
  ASSERT_EQ(listed.interfaces.size(), 1u);
  EXPECT_EQ(listed.interfaces[0].usbClass, 8);
  EXPECT_EQ(listed.interfaces[0].usbSubclass, 6);
  EXPECT_EQ(listed.interfaces[0].usbProtocol, 0x50);
  EXPECT_EQ(listed.numInterfaces, 1);
  ImportCheck check;
  check.listed = &listed;
  EXPECT_EQ(backend_->Attach(1, "1-1", 10000, check), Backend::kNotAvailable);
  ImportCheck judged;
  std::vector<uint16_t> judgedVids;
  judged.allowed = [&](const RemoteDevice& imported) {
    judgedVids.push_back(imported.vid);
    return imported.vid == 0x0781;
  };
  // The server frees the device once it sees the first import's connection
  // end; until then it answers busy, and nothing is judged.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_EQ(backend_->Attach(1, "1-1", 10000, judged), Backend::kNotAvailable);
    return !judgedVids.empty();
  }));
  EXPECT_EQ(judgedVids, std::vector<uint16_t>{0x1d6b});
  const std::string status = standin_.Read("status");
  EXPECT_EQ(status.find(" 005 "), std::string::npos) << status;
  EXPECT_EQ(status.find(" 006 "), std::string::npos) << status;
}

TEST_F(UsbipPathTest, DetachEndsTheImport) {
  START_VHCI_STANDIN(standin_);
  StartAll();
  ASSERT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  ASSERT_TRUE(Eventually([&] { return listener_.Listed().size() == 2; }));
  EXPECT_EQ(backend_->Detach(1, "1-1"), Backend::kOk);
  // The stand-in let go of the connection: the server has the device back.
  EXPECT_TRUE(Eventually([&] { return listener_.Listed().size() == 3; }));
  EXPECT_TRUE(listener_.Drops().empty());
}

TEST_F(UsbipPathTest, ARestartedServiceFindsItsDevicesAndImportsNothingAgain) {
  START_VHCI_STANDIN(standin_);
  StartAll();
  ASSERT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  backend_->Stop();
  backend_ = MakeUsbipBackend(standin_.Root(), standin_.StateDir(), 200);
  backend_->Start(&listener_);
  const std::vector<AttachedDevice> found = backend_->Recover();
  backend_->WatchServer(1, "127.0.0.1", server_.Port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serverId, 1u);
  EXPECT_EQ(found[0].busid, "1-1");
  // An import now would be refused as busy: it is not tried.
  EXPECT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir() + "/vhci").size(), 1u);
  // And the recovered device's drop is noticed.
  server_.DropImports();
  EXPECT_TRUE(Eventually([&] { return listener_.Drops() == std::vector<std::string>{"1 1-1"}; }));
}

// A server that gives every device the same devid: after a drop that the
// watcher has not seen yet, the next device takes the freed port with the
// devid of the one before (and often its socket number). The old device
// is dropped, not taken for the new one.
TEST_F(UsbipPathTest, AReusedPortIsNotTakenForTheDeviceThatLeftIt) {
  START_VHCI_STANDIN(standin_);
  StartAll({"same-devid"}, "device 1-1\nvid 0x1111\nspeed 2\ndevice 1-2\nvid 0x046d\nspeed 2\n");
  ASSERT_EQ(backend_->Attach(1, "1-1", 10000, {}), Backend::kOk);
  ASSERT_NE(standin_.WaitFor("standin/port0").find("vid=1111\n"), std::string::npos);
  ASSERT_EQ(standin_.Write("standin/drop", "0"), 0);
  ASSERT_EQ(backend_->Attach(1, "1-2", 10000, {}), Backend::kOk);
  ASSERT_TRUE(Eventually([&] { return standin_.Read("standin/port0").find("vid=046d\n") == 0; }));
  EXPECT_TRUE(Eventually([&] { return listener_.Drops() == std::vector<std::string>{"1 1-1"}; }));
  EXPECT_EQ(backend_->Detach(1, "1-1"), Backend::kAttachFailed);
  EXPECT_NE(standin_.EnumeratedStatus().find("\nhs  0000 006 002 00010001"), std::string::npos);
  EXPECT_EQ(backend_->Detach(1, "1-2"), Backend::kOk);
}

TEST_F(UsbipPathTest, RefusedAndBrokenImports) {
  START_VHCI_STANDIN(standin_);
  struct Case {
    const char* fault;
    uint32_t code;
  } cases[] = {
      {"import-busy", Backend::kNotAvailable},
      {"import-not-found", Backend::kNotAvailable},
      {"import-wrong-busid", Backend::kAttachFailed},
      {"wrong-version", Backend::kAttachFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    StartAll({c.fault});
    EXPECT_EQ(backend_->Attach(1, "1-1", 10000, {}), c.code);
    backend_->Stop();
    server_.Stop();
  }
  EXPECT_NE(standin_.Read("status").find("\nhs  0000 004 "), std::string::npos);
}

TEST_F(UsbipPathTest, AServerThatNeverAnswersFailsWithinTheBound) {
  START_VHCI_STANDIN(standin_);
  StartAll({"stall"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend_->Attach(1, "1-1", 1000, {}), Backend::kNoReply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace varentad
