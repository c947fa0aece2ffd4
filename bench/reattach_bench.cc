// The time from a dropped vhci port to the re-attach of an auto-connect
// device, through the service's own parts: the state, the USB/IP backend
// and the auto-connect thread, against the USB/IP test server on loopback
// and the vhci stand-in (a FUSE file system). Each round frees the
// device's port through the stand-in (standin/drop, as the kernel does when
// the connection fails) and waits until the state shows the device
// connected again.
//
// Two figures per round: the whole time from the drop to the re-attach,
// and the part after the backend reported the drop. The first part is the
// vhci watcher noticing, which takes up to its 500 ms interval here: the
// stand-in sends no udev event, the kernel's driver does. The second is
// auto-connect's own: the retry delay (set low here), the poll that lists
// the device again, the import and the attach write.
//
//   reattach_bench STANDIN_SCRIPT [ROUNDS [RETRY_BASE_MS]]   (as root, with /dev/fuse)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pipe/codes.h"
#include "service/state/auto_connector.h"
#include "service/state/state.h"
#include "service/usbip/usbip_backend.h"
#include "tests/service/usbip/usbip_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using varentad::ServiceState;

pid_t SpawnStandin(const std::string& script, const std::string& root) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open((root + "/standin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--sysfs", root.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The vhci port in use, or -1: "hub port sta ..." lines, sta 006 in use.
int PortInUse(const std::string& vhci) {
  std::istringstream status(testsupport::ReadWholeFile(vhci + "/status"));
  std::string line;
  std::getline(status, line);  // the header
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string hub, port, sta;
    if (fields >> hub >> port >> sta && sta == "006") return std::stoi(port);
  }
  return -1;
}

// Passes the backend's reports on to the state, noting when a drop came.
class DropClock : public varentad::BackendListener {
 public:
  explicit DropClock(ServiceState& state) : state_(state) {}
  void OnServerPolled(uint32_t serverId, const varentad::ServerView& view) override {
    state_.OnServerPolled(serverId, view);
  }
  // Noted once the state knows: a state still showing the device connected
  // after the note can only have attached it again.
  void OnDeviceDropped(uint32_t serverId, const std::string& busid) override {
    state_.OnDeviceDropped(serverId, busid);
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = Clock::now();
  }
  Clock::time_point Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = Clock::time_point();
  }

 private:
  ServiceState& state_;
  std::mutex mutex_;
  Clock::time_point dropped_;
};

class Connected {
 public:
  explicit Connected(ServiceState& state) : state_(state) {}
  void Changed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++changes_;
    }
    changed_.notify_all();
  }
  bool Now() const {
    std::vector<snapshot::ServerToSend> servers;
    std::vector<snapshot::DeviceToSend> devices;
    state_.Snapshot(&servers, &devices);
    return devices.size() == 1 && devices[0].state == kDeviceStateConnected;
  }
  // Until cond holds, looked at after every change of the state.
  bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      lock.unlock();
      if (cond()) return true;
      lock.lock();
      const uint64_t seen = changes_;
      if (!changed_.wait_until(lock, end, [&] { return changes_ != seen; })) return false;
    }
  }

 private:
  ServiceState& state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Run(const std::string& root, int rounds, uint32_t retryBaseMs) {
  const std::string vhci = root + "/devices/platform/vhci_hcd.0";
  std::ofstream(root + "/devices.txt") << "device 1-1\nvid 0x1d6b\npid 0x0002\nspeed 3\n";
  testsupport::UsbipTestServer server;
  if (!server.Start({"--devices", root + "/devices.txt"})) {
    std::fprintf(stderr, "the test server did not start\n");
    return 1;
  }
  auto backend = varentad::MakeUsbipBackend(root, root + "/state", 2000);
  ServiceState state(
      varentad::Config{}, [](const varentad::Config&) {},
      [](uint16_t, uint16_t) { return std::string("device"); }, *backend);
  varentad::AutoConnectSchedule::Delays delays;
  delays.first = std::chrono::milliseconds(retryBaseMs);
  state.SetAutoConnectTiming(delays, [] { return Clock::now(); });
  Connected connected(state);
  varentad::AutoConnector autoConnector(
      [&state](const std::function<bool()>& stopping) { return state.RunAutoConnect(stopping); });
  state.SetChangeHook([&] {
    autoConnector.Wake();
    connected.Changed();
  });
  DropClock drops(state);
  backend->Start(&drops);
  autoConnector.Start();
  state.AddServer("127.0.0.1", server.port(), kServerFlagAutoConnect);

  int status = 0;
  std::vector<double> whole, afterReport;
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> pause(0, 499);
  if (!connected.WaitUntil([&] { return connected.Now(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the device was never auto-connected\n");
    status = 1;
  }
  for (int round = 0; status == 0 && round < rounds; ++round) {
    const int port = PortInUse(vhci);
    if (port < 0) {
      std::fprintf(stderr, "round %d: no vhci port in use\n", round);
      status = 1;
      break;
    }
    drops.Reset();
    const Clock::time_point start = Clock::now();
    std::ofstream(vhci + "/standin/drop") << port;
    const auto again = [&] { return drops.Dropped() != Clock::time_point() && connected.Now(); };
    if (!connected.WaitUntil(again, std::chrono::seconds(10))) {
      std::fprintf(stderr, "round %d: not attached again within 10 s\n", round);
      status = 1;
      break;
    }
    const Clock::time_point back = Clock::now();
    whole.push_back(Ms(back - start));
    afterReport.push_back(Ms(back - drops.Dropped()));
    std::printf("round %2d: %7.1f ms from the drop, %6.1f ms after the backend reported it\n",
                round, whole.back(), afterReport.back());
    // A pause of its own before each drop, so that the drops fall at every
    // point of the watcher's interval rather than in step with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + pause(random)));
  }
  if (!whole.empty()) {
    std::printf(
        "retry base %u ms, %zu drops: median %.1f ms from the drop to the re-attach "
        "(min %.1f, max %.1f); median %.1f ms after the backend reported the drop\n",
        retryBaseMs, whole.size(), Median(whole), *std::min_element(whole.begin(), whole.end()),
        *std::max_element(whole.begin(), whole.end()), Median(afterReport));
  }
  autoConnector.Stop();
  backend->Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: reattach_bench STANDIN_SCRIPT [ROUNDS [RETRY_BASE_MS]]\n");
    return 2;
  }
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("NOT RUN: needs root and /dev/fuse for the vhci stand-in\n");
    return 0;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const long base = argc > 3 ? std::atol(argv[3]) : 20;
  if (rounds < 1 || base < 1 || base > 60000) {
    std::fprintf(stderr, "reattach_bench: ROUNDS at least 1, RETRY_BASE_MS from 1 to 60000\n");
    return 2;
  }
  char pattern[] = "/tmp/reattach-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::mkdir((root + "/state").c_str(), 0755);
  const pid_t standin = SpawnStandin(argv[1], root);
  struct stat st;
  int status = 1;
  if (!WaitFor(
          [&] { return ::stat((root + "/devices/platform/vhci_hcd.0/nports").c_str(), &st) == 0; },
          std::chrono::seconds(10))) {
    std::fprintf(stderr, "the stand-in did not mount\n");
  } else {
    status = Run(root, rounds, static_cast<uint32_t>(base));
  }
  ::kill(standin, SIGTERM);
  waitpid(standin, nullptr, 0);
  const std::string cleanup =
      "fusermount3 -u -z " + root + "/devices/platform/vhci_hcd.0 2>/dev/null; rm -rf " + root;
  return std::system(cleanup.c_str()) == 0 ? status : 1;
}
