// The time of one connect in the service's backend: the import from the
// USB/IP test server on loopback, then the attach write through the vhci
// stand-in (a FUSE file system, which takes the socket over in the call),
// until the write returns. Each iteration detaches again, untimed.
//
//   attach_bench TEST_SERVER STANDIN_SCRIPT   (as root, with /dev/fuse)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/usbip_backend.h"

namespace {

std::string testServer, standinScript, root;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Listener : public varentad::BackendListener {
 public:
  void OnServerPolled(uint32_t, const varentad::ServerView&) override {}
  void OnDeviceDropped(uint32_t, const std::string&) override {}
};

void BM_ImportAndAttach(benchmark::State& state) {
  const std::string vhci = root + "/devices/platform/vhci_hcd.0";
  ::mkdir((root + "/state").c_str(), 0755);
  std::ofstream(root + "/devices.txt") << "device 1-1\nvid 0x1d6b\npid 0x0002\nspeed 3\n";
  const pid_t standin = Spawn({"/usr/bin/python3", standinScript, "--sysfs", root}, root + "/standin.log");
  const pid_t server = Spawn({testServer, "--port", "0", "--ready", root + "/ready", "--devices",
                              root + "/devices.txt"},
                             root + "/server.log");
  struct stat st;
  if (!WaitFor([&] { return ::stat((vhci + "/nports").c_str(), &st) == 0; }) ||
      !WaitFor([&] { return !Slurp(root + "/ready").empty(); })) {
    state.SkipWithError("the stand-in or the test server did not start");
  } else {
    const uint16_t port = static_cast<uint16_t>(std::stoul(Slurp(root + "/ready")));
    Listener listener;
    auto backend = varentad::MakeUsbipBackend(root, root + "/state", 60000);
    backend->Start(&listener);
    backend->WatchServer(1, "127.0.0.1", port);
    for (auto _ : state) {
      if (backend->Attach(1, "1-1", 10000) != varentad::Backend::kOk) {
        state.SkipWithError("attach failed");
        break;
      }
      state.PauseTiming();
      backend->Detach(1, "1-1");
      // The server takes the device back when it sees the connection end.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state.ResumeTiming();
    }
    backend->Stop();
  }
  ::kill(server, SIGTERM);
  ::kill(standin, SIGTERM);
  waitpid(server, nullptr, 0);
  waitpid(standin, nullptr, 0);
}
BENCHMARK(BM_ImportAndAttach)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: attach_bench TEST_SERVER STANDIN_SCRIPT\n");
    return 2;
  }
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("NOT RUN: needs root and /dev/fuse for the vhci stand-in\n");
    return 0;
  }
  testServer = argv[1];
  standinScript = argv[2];
  char tmpl[] = "/tmp/attach-bench-XXXXXX";
  root = ::mkdtemp(tmpl);
  benchmark::RunSpecifiedBenchmarks();
  const std::string cleanup = "fusermount3 -u -z " + root + "/devices/platform/vhci_hcd.0 2>/dev/null; rm -rf " + root;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
