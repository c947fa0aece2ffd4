// The time of a connect, two ways, both through the USB/IP test server on
// loopback and the vhci stand-in (a FUSE file system, which takes the
// socket over in the attach write):
//   BM_ImportAndAttach: the service's backend alone: the import, then the
//     attach write, until it returns;
//   BM_ShellConnect: the whole connect as a user runs it: `varentash
//     -connect` against varentad, which imports and attaches before it
//     replies; timed from the shell's start to its exit.
// Each iteration disconnects again, untimed.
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

#include "service/usbip/usbip_backend.h"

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
  const pid_t standin =
      Spawn({"/usr/bin/python3", standinScript, "--sysfs", root}, root + "/standin.log");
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
      if (backend->Attach(1, "1-1", 10000, {}) != varentad::Backend::kOk) {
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

struct ShellRun {
  int status = -1;
  std::string out;
};

// One varentash run against the service whose pipe is under `dir`.
ShellRun Shell(const std::string& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir + "/shell.out";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VARENTA_PIPE_DIR", (dir + "/pipe").c_str(), 1);
    setenv("VARENTA_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(VARENTASH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VARENTASH, argv.data());
    _exit(127);
  }
  ShellRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(outPath);
  return run;
}

bool Listed(const std::string& dir, const std::string& text) {
  return Shell(dir, {"-list"}).out.find(text) != std::string::npos;
}

// varentad with its directories under `dir`, polling every second (a
// connect after a disconnect waits for the server to list the device
// again); true once it serves.
bool StartService(const std::string& dir, pid_t* pid) {
  // A log left by the run before would say "ready" at once.
  ::unlink((dir + "/varentad.log").c_str());
  const pid_t child = fork();
  if (child == 0) {
    setenv("VARENTA_PIPE_DIR", (dir + "/pipe").c_str(), 1);
    setenv("VARENTA_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    const int log = ::open((dir + "/varentad.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    execl(VARENTAD, VARENTAD, "--state-dir", (dir + "/state").c_str(), "--sysfs", dir.c_str(),
          "--group", "root", "--poll", "1", nullptr);
    _exit(127);
  }
  *pid = child;
  return WaitFor(
      [&] { return Slurp(dir + "/varentad.log").find("varentad: ready") != std::string::npos; });
}

void BM_ShellConnect(benchmark::State& state) {
  // Each run of its own: a fresh configuration numbers the device 1-1.
  static int runs = 0;
  const std::string dir = root + "/shell-" + std::to_string(++runs);
  const std::string vhci = dir + "/devices/platform/vhci_hcd.0";
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/state").c_str(), 0755);
  std::ofstream(dir + "/devices.txt") << "device 1-1\nvid 0x1d6b\npid 0x0002\nspeed 3\n";
  const pid_t standin =
      Spawn({"/usr/bin/python3", standinScript, "--sysfs", dir}, dir + "/standin.log");
  const pid_t server = Spawn({testServer, "--port", "0", "--ready", dir + "/ready", "--devices",
                              dir + "/devices.txt"},
                             dir + "/server.log");
  pid_t service = -1;
  struct stat st;
  if (!WaitFor([&] { return ::stat((vhci + "/nports").c_str(), &st) == 0; }) ||
      !WaitFor([&] { return !Slurp(dir + "/ready").empty(); })) {
    state.SkipWithError("the stand-in or the test server did not start");
  } else if (!StartService(dir, &service)) {
    std::fprintf(stderr, "%s", Slurp(dir + "/varentad.log").c_str());
    state.SkipWithError("varentad did not start");
  } else {
    const std::string address = "127.0.0.1:" + std::to_string(std::stoul(Slurp(dir + "/ready")));
    const ShellRun added = Shell(dir, {"-addserver", address});
    // No local devices in this sysfs root: the server's device is 1-1.
    if (added.status != 0 || !WaitFor([&] { return Listed(dir, "available for connection"); })) {
      std::fprintf(stderr, "%s%s", added.out.c_str(), Slurp(dir + "/varentad.log").c_str());
      state.SkipWithError("varentad did not list the test server's device");
    } else {
      for (auto _ : state) {
        const ShellRun connect = Shell(dir, {"-connect", "1-1"});
        if (connect.status != 0) {
          std::fprintf(stderr, "%s%s", connect.out.c_str(), Slurp(dir + "/varentad.log").c_str());
          state.SkipWithError("the shell's connect failed");
          break;
        }
        state.PauseTiming();
        const bool again = Shell(dir, {"-disconnect", "1-1"}).status == 0 &&
                           WaitFor([&] { return Listed(dir, "available for connection"); });
        state.ResumeTiming();
        if (!again) {
          state.SkipWithError("the device did not come back after the disconnect");
          break;
        }
      }
    }
  }
  if (service > 0) {
    ::kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
  }
  ::kill(server, SIGTERM);
  ::kill(standin, SIGTERM);
  waitpid(server, nullptr, 0);
  waitpid(standin, nullptr, 0);
  if (std::system(("fusermount3 -u -z " + vhci + " 2>/dev/null").c_str()) != 0) {
    // Unmounted already when the stand-in ended cleanly.
  }
}
BENCHMARK(BM_ShellConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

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
  const std::string cleanup =
      "fusermount3 -u -z " + root + "/devices/platform/vhci_hcd.0 2>/dev/null; rm -rf " + root;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
