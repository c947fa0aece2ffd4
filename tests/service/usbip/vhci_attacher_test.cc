// The attacher and the watcher against the vhci stand-in, a FUSE file
// system that answers attach and detach as the driver does.
#include "service/usbip/vhci.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "service/usbip/vhci_watcher.h"
#include "tests/service/usbip/vhci_standin_fixture.h"

namespace varentad {
namespace {

using varentad_test::Eventually;
using varentad_test::UsbipDevice;
using varentad_test::VhciStandin;
using Outcome = VhciAttacher::Outcome;

constexpr uint32_t kDevid = 0x00010002;
constexpr uint32_t kHubPorts = VhciStandin::kHubPorts;  // the first ss port

std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

VhciAttacher::Target TargetFor(const std::string& busid) {
  VhciAttacher::Target t;
  t.serverId = 1;
  t.host = "127.0.0.1";
  t.serverPort = 3240;
  t.busid = busid;
  return t;
}

class VhciAttacherTest : public ::testing::Test {
 protected:
  // The port as the driver shows it once the hub has enumerated what is on it.
  VhciPort PortOf(uint32_t number) {
    for (int c = 0; c < VhciStandin::kControllers; ++c)
      standin_.EnumeratedStatus(c == 0 ? "status" : "status." + std::to_string(c));
    std::vector<VhciPort> ports;
    EXPECT_TRUE(attacher().ReadPorts(&ports));
    auto p = std::find_if(ports.begin(), ports.end(),
                          [&](const VhciPort& v) { return v.port == number; });
    EXPECT_NE(p, ports.end()) << "no port " << number;
    return p == ports.end() ? VhciPort{} : *p;
  }
  VhciAttacher& attacher() {
    if (!attacher_) attacher_.reset(new VhciAttacher(standin_.Root(), standin_.StateDir()));
    return *attacher_;
  }
  VhciAttacher::Result AttachNew(uint32_t speed, const std::string& busid = "1-1",
                                 int* sockfd = nullptr) {
    int fd = device_.Connect();
    if (sockfd) *sockfd = fd;
    VhciAttacher::Result r = attacher().Attach(fd, kDevid, speed, TargetFor(busid), Soon());
    if (r.outcome != Outcome::kAttached) ::close(fd);
    return r;
  }

  VhciStandin standin_;
  UsbipDevice device_;
  std::unique_ptr<VhciAttacher> attacher_;
};

TEST_F(VhciAttacherTest, ChoosesAPortBySpeed) {
  START_VHCI_STANDIN(standin_);
  struct Case {
    uint32_t speed;
    bool superSpeedPort;
    uint32_t speedTaken;
  } cases[] = {{1, false, 1}, {2, false, 2}, {3, false, 3},
               {4, false, 4}, {5, true, 5},  {6, true, 5}};  // this driver refuses 6: attached as 5
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    int fd = -1;
    const VhciAttacher::Result r = AttachNew(c.speed, "1-1", &fd);
    ASSERT_EQ(r.outcome, Outcome::kAttached) << "errno " << r.error;
    EXPECT_EQ(r.port >= kHubPorts, c.superSpeedPort);
    EXPECT_EQ(r.speed, c.speedTaken);
    const VhciPort p = PortOf(r.port);
    EXPECT_EQ(p.state, kVhciPortInUse);
    EXPECT_EQ(p.speed, c.speedTaken);
    EXPECT_EQ(p.devid, kDevid);
    EXPECT_EQ(p.sockfd, static_cast<uint32_t>(fd));
  }
  // Four hs ports and two ss ports in use, one record each.
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir()).size(), 6u);
}

TEST_F(VhciAttacherTest, ClosesItsSocketCopyOnlyAfterSuccess) {
  START_VHCI_STANDIN(standin_);
  int fd = device_.Connect();
  ASSERT_EQ(attacher().Attach(fd, kDevid, 3, TargetFor("1-1"), Soon()).outcome, Outcome::kAttached);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // The stand-in holds its own reference: it still reads the device.
  EXPECT_NE(standin_.WaitFor("standin/port0").find("vid=04f2"), std::string::npos);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const VhciAttacher::Result r = attacher().Attach(pipefd[0], kDevid, 3, TargetFor("1-2"), Soon());
  EXPECT_EQ(r.outcome, Outcome::kRefused);
  EXPECT_EQ(r.error, EINVAL);
  EXPECT_NE(fcntl(pipefd[0], F_GETFD), -1);  // still the caller's
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// The service writes from a worker thread, whose id is not its process's:
// the stand-in still finds the process that holds the socket.
TEST_F(VhciAttacherTest, AnAttachFromAWorkerThread) {
  START_VHCI_STANDIN(standin_);
  VhciAttacher::Result r;
  std::thread worker([&] { r = AttachNew(3); });
  worker.join();
  ASSERT_EQ(r.outcome, Outcome::kAttached) << "errno " << r.error;
  EXPECT_NE(standin_.WaitFor("standin/port0").find("vid=04f2"), std::string::npos);
}

// One controller, so that its hs hub full is every hs port taken.
TEST_F(VhciAttacherTest, TakenPortsAreSkippedAndAFullHubSaysSo) {
  START_VHCI_STANDIN(standin_, 1);
  for (uint32_t port = 0; port + 1 < kHubPorts; ++port)
    ASSERT_EQ(standin_.Write("standin/occupy", std::to_string(port)), 0);
  VhciAttacher::Result r = AttachNew(2);
  ASSERT_EQ(r.outcome, Outcome::kAttached);
  EXPECT_EQ(r.port, kHubPorts - 1);
  r = AttachNew(2);
  EXPECT_EQ(r.outcome, Outcome::kNoFreePort);
  // The ss hub is still open to a super-speed device.
  r = AttachNew(5);
  ASSERT_EQ(r.outcome, Outcome::kAttached);
  EXPECT_EQ(r.port, kHubPorts);
}

TEST_F(VhciAttacherTest, APortTakenAfterReadingStatusIsRetriedElsewhere) {
  START_VHCI_STANDIN(standin_);
  // Ports 0 and 1 are taken by someone else between our status read and
  // our write; each EBUSY makes the attacher read status again.
  ASSERT_EQ(standin_.Write("standin/steal", "0"), 0);
  ASSERT_EQ(standin_.Write("standin/steal", "1"), 0);
  const VhciAttacher::Result r = AttachNew(3);
  ASSERT_EQ(r.outcome, Outcome::kAttached) << "errno " << r.error;
  EXPECT_EQ(r.port, 2u);
  EXPECT_EQ(PortOf(0).devid, 0x00630001u);  // the other attacher's device
  EXPECT_EQ(PortOf(2).devid, kDevid);
}

TEST_F(VhciAttacherTest, SpeedsTheDriverDoesNotKnowAreRefused) {
  START_VHCI_STANDIN(standin_);
  for (uint32_t speed : {0u, 7u}) {
    const VhciAttacher::Result r = AttachNew(speed);
    EXPECT_EQ(r.outcome, Outcome::kRefused) << speed;
    EXPECT_EQ(r.error, EINVAL);
  }
  EXPECT_TRUE(PortOf(0).Free());
}

TEST_F(VhciAttacherTest, NoDriverWithoutAStatusFile) {
  VhciAttacher nowhere("/nonexistent-sysfs", "/tmp");
  std::vector<VhciPort> ports;
  EXPECT_FALSE(nowhere.ReadPorts(&ports));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(nowhere.Attach(fd, kDevid, 3, TargetFor("1-1"), Soon()).outcome, Outcome::kNoDriver);
  ::close(fd);
}

// The ports of Debian's kernel: 8 controllers, each a hs hub of 15 ports
// and a ss hub of 15, numbered on across status to status.7.
TEST_F(VhciAttacherTest, ReadsEveryController) {
  START_VHCI_STANDIN(standin_);
  std::vector<VhciPort> ports;
  ASSERT_TRUE(attacher().ReadPorts(&ports));
  ASSERT_EQ(ports.size(), 240u);
  for (uint32_t i = 0; i < ports.size(); ++i) {
    ASSERT_EQ(ports[i].port, i);
    ASSERT_EQ(ports[i].superSpeed, i % (2 * kHubPorts) >= kHubPorts) << i;
  }
  for (uint32_t port = 0; port < kHubPorts; ++port)
    ASSERT_EQ(standin_.Write("standin/occupy", std::to_string(port)), 0);
  const VhciAttacher::Result r = AttachNew(3);
  ASSERT_EQ(r.outcome, Outcome::kAttached);
  EXPECT_EQ(r.port, 2 * kHubPorts);  // the second controller's first hs port
  EXPECT_EQ(standin_.EnumeratedStatus("status.1").substr(0, 80).find("hs  0030 006"), 45u);
}

TEST_F(VhciAttacherTest, DetachFreesThePortAndForgetsIt) {
  START_VHCI_STANDIN(standin_);
  const VhciAttacher::Result r = AttachNew(5);
  ASSERT_EQ(r.outcome, Outcome::kAttached);
  int error = 0;
  EXPECT_TRUE(attacher().Detach(r.port, &error));
  EXPECT_TRUE(PortOf(r.port).Free());
  EXPECT_TRUE(ReadVhciRecords(standin_.StateDir()).empty());
  EXPECT_FALSE(attacher().Detach(r.port, &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(attacher().Detach(999, &error));
  EXPECT_EQ(error, EINVAL);
}

TEST_F(VhciAttacherTest, RecoverFindsWhatIsStillAttachedAfterARestart) {
  START_VHCI_STANDIN(standin_);
  const VhciAttacher::Result a = AttachNew(3, "1-1");
  const VhciAttacher::Result b = AttachNew(3, "1-2");
  const VhciAttacher::Result c = AttachNew(5, "2-1");
  ASSERT_EQ(a.outcome, Outcome::kAttached);
  ASSERT_EQ(b.outcome, Outcome::kAttached);
  ASSERT_EQ(c.outcome, Outcome::kAttached);
  // While the service is down: b's port goes free, and c's is freed and
  // taken by someone else.
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(b.port)), 0);
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(c.port)), 0);
  ASSERT_EQ(standin_.Write("standin/occupy", std::to_string(c.port)), 0);

  VhciAttacher restarted(standin_.Root(), standin_.StateDir());
  const std::vector<VhciRecord> alive = restarted.Recover();
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].port, a.port);
  EXPECT_EQ(alive[0].busid, "1-1");
  EXPECT_EQ(alive[0].serverId, 1u);
  EXPECT_EQ(alive[0].host, "127.0.0.1");
  // The stale records are gone; a second start finds the same.
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir()).size(), 1u);
  EXPECT_EQ(VhciAttacher(standin_.Root(), standin_.StateDir()).Recover().size(), 1u);
}

// What a port shows about the connection it was given: the driver shows a
// port it has not yet enumerated as 5 with device id and socket 0.
TEST(VhciPortCarries, Cases) {
  struct Case {
    uint32_t state, devid, sockfd;
    bool carries;
  } cases[] = {
      {kVhciPortInUse, kDevid, 7, true},
      {kVhciPortNotAssigned, 0, 0, true},  // right after the attach
      {kVhciPortNotAssigned, kDevid, 7, true},
      {kVhciPortInUse, kDevid + 1, 7, false},  // someone else's device
      {kVhciPortInUse, kDevid, 8, false},      // someone else's socket
      {kVhciPortInUse, 0, 0, false},
      {kVhciPortFree, 0, 0, false},
      {kVhciPortError, 0, 0, false},
  };
  for (const Case& c : cases) {
    VhciPort p;
    p.state = c.state;
    p.devid = c.devid;
    p.sockfd = c.sockfd;
    EXPECT_EQ(VhciPortCarries(p, kDevid, 7), c.carries)
        << "state " << c.state << " devid " << c.devid << " sockfd " << c.sockfd;
  }
}

class Drops {
 public:
  void Add(uint32_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.push_back(port);
  }
  std::vector<uint32_t> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ports_;
};

TEST_F(VhciAttacherTest, WatcherReportsPortsThatWentFree) {
  START_VHCI_STANDIN(standin_);
  int fdA = -1, fdB = -1, fdC = -1;
  const VhciAttacher::Result a = AttachNew(3, "1-1", &fdA);
  const VhciAttacher::Result b = AttachNew(3, "1-2", &fdB);
  const VhciAttacher::Result c = AttachNew(3, "1-3", &fdC);
  ASSERT_EQ(c.outcome, Outcome::kAttached);
  Drops drops;
  VhciWatcher watcher(
      &attacher(), [&](uint64_t, uint32_t port) { drops.Add(port); }, 100);
  watcher.Watch(a.port, kDevid, static_cast<uint32_t>(fdA));
  const uint64_t watchB = watcher.Watch(b.port, kDevid, static_cast<uint32_t>(fdB));
  watcher.Watch(c.port, kDevid, static_cast<uint32_t>(fdC));
  watcher.Start();
  // The test frees a's port as the kernel would.
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(a.port)), 0);
  ASSERT_TRUE(Eventually([&] { return drops.Get().size() == 1; }));
  EXPECT_EQ(drops.Get()[0], a.port);
  // A port we stopped watching (our own detach) is not reported.
  watcher.Unwatch(watchB);
  int error = 0;
  ASSERT_TRUE(attacher().Detach(b.port, &error));
  // The server goes away: the stand-in sees the connection end.
  ASSERT_FALSE(standin_.WaitFor("standin/port" + std::to_string(c.port)).empty());
  device_.CloseAll();
  ASSERT_TRUE(Eventually([&] { return drops.Get().size() == 2; }));
  EXPECT_EQ(drops.Get()[1], c.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(drops.Get().size(), 2u);  // each drop once
  watcher.Stop();
}

// The old device went and a new one took its port before the watcher
// looked: the old watch is reported, the new one stays.
TEST_F(VhciAttacherTest, WatcherTellsAnOldWatchFromANewOneOnTheSamePort) {
  START_VHCI_STANDIN(standin_);
  int fdOld = device_.Connect();
  const VhciAttacher::Result old = attacher().Attach(fdOld, kDevid, 3, TargetFor("1-1"), Soon());
  ASSERT_EQ(old.outcome, Outcome::kAttached);
  std::vector<uint64_t> dropped;
  std::mutex mutex;
  VhciWatcher watcher(
      &attacher(),
      [&](uint64_t id, uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.push_back(id);
      },
      100);
  const uint64_t oldWatch = watcher.Watch(old.port, kDevid, static_cast<uint32_t>(fdOld));
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(old.port)), 0);
  int fdNew = device_.Connect();
  const VhciAttacher::Result now =
      attacher().Attach(fdNew, kDevid + 1, 3, TargetFor("1-2"), Soon());
  ASSERT_EQ(now.outcome, Outcome::kAttached);
  ASSERT_EQ(now.port, old.port);
  watcher.Watch(now.port, kDevid + 1, static_cast<uint32_t>(fdNew));
  // The old device's record was replaced by the new one's, which a late
  // clean-up of the old must not remove.
  attacher().ForgetRecord(old.port, kDevid, static_cast<uint32_t>(fdOld));
  ASSERT_EQ(ReadVhciRecords(standin_.StateDir()).size(), 1u);
  EXPECT_EQ(ReadVhciRecords(standin_.StateDir())[0].busid, "1-2");
  watcher.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !dropped.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  watcher.Stop();
  EXPECT_EQ(dropped, std::vector<uint64_t>{oldWatch});
}

// Right after an attach the port shows 5 with no device id and no socket
// until the hub has enumerated the device: neither the watcher nor a
// restart may take it for freed meanwhile.
TEST_F(VhciAttacherTest, APortNotYetEnumeratedIsStillOurs) {
  START_VHCI_STANDIN(standin_, VhciStandin::kControllers, 1500);
  int fd = -1;
  const VhciAttacher::Result a = AttachNew(3, "1-1", &fd);
  ASSERT_EQ(a.outcome, Outcome::kAttached);
  Drops drops;
  VhciWatcher watcher(
      &attacher(), [&](uint64_t, uint32_t port) { drops.Add(port); }, 50);
  watcher.Watch(a.port, kDevid, static_cast<uint32_t>(fd));
  watcher.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(standin_.Read("status").find("\nhs  0000 005 000 00000000 000000 0-0\n"),
            std::string::npos);
  EXPECT_TRUE(drops.Get().empty());
  ASSERT_EQ(VhciAttacher(standin_.Root(), standin_.StateDir()).Recover().size(), 1u);
  // Enumerated: in use with our device id and socket, still ours.
  EXPECT_EQ(PortOf(a.port).state, kVhciPortInUse);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(drops.Get().empty());
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(a.port)), 0);
  ASSERT_TRUE(Eventually([&] { return drops.Get().size() == 1; }));
  watcher.Stop();
}

// A udev remove event makes the watcher look at once instead of at its
// next regular reading (here a minute away).
TEST_F(VhciAttacherTest, WatcherLooksAtOnceOnARemoveEvent) {
  START_VHCI_STANDIN(standin_);
  int fd = -1;
  const VhciAttacher::Result a = AttachNew(3, "1-1", &fd);
  ASSERT_EQ(a.outcome, Outcome::kAttached);
  Drops drops;
  VhciWatcher watcher(
      &attacher(), [&](uint64_t, uint32_t port) { drops.Add(port); }, 60000);
  watcher.Watch(a.port, kDevid, static_cast<uint32_t>(fd));
  watcher.Start();
  ASSERT_EQ(standin_.Write("standin/drop", std::to_string(a.port)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(drops.Get().empty());  // no reading yet

  int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  auto send = [&](const std::string& devpath) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    const std::string event = "remove@" + devpath + std::string("\0ACTION=remove\0", 15);
    return ::sendto(sender, event.data(), event.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) >= 0;
  };
  // Another device's removal does not make it look.
  if (!send("/devices/virtual/bdi/0:99")) {
    const int error = errno;
    ::close(sender);
    watcher.Stop();
    GTEST_SKIP() << "NOT RUN: cannot send a uevent here: " << std::strerror(error);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(drops.Get().empty());
  ASSERT_TRUE(send("/devices/platform/vhci_hcd.0/usb3/3-1"));
  ::close(sender);
  ASSERT_TRUE(Eventually([&] { return drops.Get().size() == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(drops.Get()[0], a.port);
  watcher.Stop();
}

// What the whole attach shows: the stand-in read the device descriptor and
// strings over the very socket the attacher handed to it.
TEST_F(VhciAttacherTest, TheDeviceIsReadOverTheAttachedSocket) {
  START_VHCI_STANDIN(standin_);
  const VhciAttacher::Result r = AttachNew(3);
  ASSERT_EQ(r.outcome, Outcome::kAttached);
  EXPECT_EQ(standin_.WaitFor("standin/port" + std::to_string(r.port)),
            "vid=04f2\npid=b5ce\nclass=ef\nmanufacturer=Acme\nproduct=Camera\nserial=SN42\n");
}

// The stand-in's own answers to lines the attacher never writes, as the
// driver gives them.
TEST_F(VhciAttacherTest, StandinRefusesBadLinesAsTheDriverDoes) {
  START_VHCI_STANDIN(standin_);
  int sock = device_.Connect();
  const std::string fd = std::to_string(sock);
  struct Case {
    const char* file;
    std::string line;
    int error;
  } cases[] = {
      {"attach", " \n", EINVAL},
      {"attach", "0 " + fd + " 65538", EINVAL},
      {"attach", "x " + fd + " 65538 3", EINVAL},
      {"attach", "240 " + fd + " 65538 3", EINVAL},  // no such port
      {"attach", "0 " + fd + " 65538 5", EINVAL},    // super speed on a hs port
      {"attach", "15 " + fd + " 65538 3", EINVAL},   // high speed on a ss port
      {"attach", "15 " + fd + " 65538 6", EINVAL},   // this driver has no 6
      {"attach", "0 " + fd + " 65538 0", EINVAL},
      {"attach", "0 9999 65538 3", EINVAL},  // no such descriptor
      {"attach", "0 0 65538 3", EINVAL},     // not a socket
      {"detach", "3", EINVAL},               // not in use
      {"detach", "240", EINVAL},
      {"detach", "three", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " \"" + c.line + "\"");
    EXPECT_EQ(standin_.Write(c.file, c.line), c.error);
  }
  EXPECT_EQ(standin_.Write("attach", "0 " + fd + " 65538 3\n"), 0);
  EXPECT_EQ(standin_.Write("attach", "0 " + fd + " 65538 3"), EBUSY);
  EXPECT_EQ(standin_.Write("detach", "0\n"), 0);
  ::close(sock);
  const std::string status = standin_.Read("status");
  EXPECT_EQ(status.substr(0, status.find('\n') + 1),
            "hub port sta spd dev      sockfd local_busid\n");
  EXPECT_NE(status.find("\nhs  0000 004 000 00000000 000000 0-0\n"), std::string::npos);
  EXPECT_EQ(standin_.Read("nports"), "240\n");
}

}  // namespace
}  // namespace varentad
