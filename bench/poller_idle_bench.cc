// The CPU that polling costs while nothing changes: 100 servers, 50 test
// servers listing 10 devices each and 50 that accept and never answer, at
// the service's default period (2 s), measured for SECONDS (20) after a
// warm-up that holds the first polls and the first time-outs:
//   1. the poller alone (ServerPoller with a counter for its callback), as
//      CPU time of this process;
//   2. varentad as it ships (the USB/IP backend, the state, the store, the
//      local device watcher) with the same 100 servers in its
//      configuration, as CPU time of that process from /proc.
// Each prints the CPU time per second of wall time and the polls it made.
//   poller_idle_bench [SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/usbip/server_poller.h"
#include "tests/service/usbip/usbip_test_server.h"

namespace {

constexpr int kLive = 50;
constexpr int kSilent = 50;
constexpr uint32_t kPeriodMs = 2000;   // the service's default --poll
constexpr uint32_t kTimeoutMs = 5000;  // the poller's own, as the service uses it
constexpr int kWarmUpSeconds = 7;      // the first polls, saves and time-outs

using Clock = std::chrono::steady_clock;

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process (all its threads), from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bound and listening, never accepting: a connect completes, the request
// is never answered.
int SilentListener(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 64) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  *port = ntohs(in.sin_port);
  return fd;
}

// The device lists the live servers have sent so far.
int ListsSent(const std::vector<std::unique_ptr<testsupport::UsbipTestServer>>& live) {
  int n = 0;
  for (const auto& s : live) {
    const std::string log = s->log();
    for (size_t at = log.find(": list to "); at != std::string::npos;
         at = log.find(": list to ", at + 1))
      ++n;
  }
  return n;
}

void Report(const char* what, double cpu, double wall, const std::string& polls) {
  std::printf("%s, %.1f s:\n  CPU %.3f s = %.2f%% of one core; %s\n", what, wall, cpu,
              100.0 * cpu / wall, polls.c_str());
}

void PollerAlone(int seconds, const std::vector<uint16_t>& livePorts,
                 const std::vector<uint16_t>& silentPorts) {
  std::atomic<int> reachable{0}, unreachable{0};
  varentad::ServerPoller poller({kPeriodMs, kTimeoutMs},
                                [&](uint32_t, const varentad::ServerView& view) {
                                  (view.reachable ? reachable : unreachable)++;
                                });
  for (int i = 0; i < kLive; ++i) poller.Watch(1 + i, "127.0.0.1", livePorts[i]);
  for (int i = 0; i < kSilent; ++i) poller.Watch(101 + i, "127.0.0.1", silentPorts[i]);
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const int reachable0 = reachable, unreachable0 = unreachable;
  const double cpu0 = SelfCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = SelfCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const int r = reachable - reachable0, u = unreachable - unreachable0;
  poller.Stop();
  Report("the poller alone", cpu, wall,
         std::to_string(r) + " reachable and " + std::to_string(u) + " unreachable reports");
}

std::string ConfigWith(const std::vector<uint16_t>& livePorts,
                       const std::vector<uint16_t>& silentPorts) {
  std::string servers;
  uint32_t id = 1;
  auto add = [&](uint16_t port) {
    if (!servers.empty()) servers += ",\n";
    servers += "  {\"id\": " + std::to_string(id++) +
               ", \"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
               ", \"flags\": 0}";
  };
  // Interleaved, as a real configuration would mix them.
  for (int i = 0; i < kLive; ++i) {
    add(livePorts[i]);
    add(silentPorts[i]);
  }
  return "{\"version\": 1, \"nextServerId\": " + std::to_string(id) +
         ", \"nextDeviceId\": 1,\n \"servers\": [\n" + servers +
         "\n ],\n \"devices\": [],\n \"policies\": {\"server\": {\"mode\": 0, \"rules\": []}, "
         "\"client\": {\"mode\": 0, \"rules\": []}}}\n";
}

pid_t StartService(const std::string& work) {
  const std::string state = work + "/state";
  ::mkdir(state.c_str(), 0755);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VARENTA_PIPE_DIR", (work + "/pipe").c_str(), 1);
    setenv("VARENTA_REGISTRY_DIR", (work + "/registry").c_str(), 1);
    const int log = ::open((work + "/varentad.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 2);
    const group* g = getgrgid(getgid());
    const std::string groupName = g != nullptr ? g->gr_name : "root";
    execl(VARENTAD, VARENTAD, "--state-dir", state.c_str(), "--sysfs", VARENTA_DEMO_SYSFS,
          "--group", groupName.c_str(), "--poll", std::to_string(kPeriodMs / 1000).c_str(),
          nullptr);
    _exit(127);
  }
  return pid;
}

bool ServiceAsShipped(int seconds, const std::string& work,
                      const std::vector<std::unique_ptr<testsupport::UsbipTestServer>>& live,
                      const std::vector<uint16_t>& livePorts,
                      const std::vector<uint16_t>& silentPorts) {
  ::mkdir((work + "/state").c_str(), 0755);
  std::ofstream(work + "/state/config.json") << ConfigWith(livePorts, silentPorts);
  const pid_t pid = StartService(work);
  const std::string logPath = work + "/varentad.log";
  const auto readyBy = Clock::now() + std::chrono::seconds(10);
  while (testsupport::ReadWholeFile(logPath).find("varentad: ready") == std::string::npos) {
    if (Clock::now() > readyBy || waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "varentad did not get ready:\n%s",
                   testsupport::ReadWholeFile(logPath).c_str());
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const int lists0 = ListsSent(live);
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = ProcessCpuSeconds(pid) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const int lists = ListsSent(live) - lists0;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  const std::string log = testsupport::ReadWholeFile(logPath);
  size_t unreachable = 0;
  for (size_t at = log.find(": not reachable: "); at != std::string::npos;
       at = log.find(": not reachable: ", at + 1)) {
    ++unreachable;
  }
  Report("varentad as shipped", cpu, wall,
         std::to_string(lists) + " device lists served; " + std::to_string(unreachable) +
             " servers logged not reachable");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  std::vector<std::unique_ptr<testsupport::UsbipTestServer>> live(kLive);
  std::vector<uint16_t> livePorts;
  for (auto& s : live) {
    s = std::make_unique<testsupport::UsbipTestServer>();
    if (!s->Start({"--flood", "10"})) {
      std::fprintf(stderr, "a test server did not start\n");
      return 1;
    }
    livePorts.push_back(s->port());
  }
  std::vector<int> silent;
  std::vector<uint16_t> silentPorts(kSilent);
  for (uint16_t& port : silentPorts) silent.push_back(SilentListener(&port));

  std::printf(
      "100 servers (%d test servers listing 10 devices, %d silent), period %u s, "
      "measured after a %d s warm-up\n",
      kLive, kSilent, kPeriodMs / 1000, kWarmUpSeconds);
  PollerAlone(seconds, livePorts, silentPorts);
  // New silent listeners: the poller's abandoned connections still fill
  // the old ones' backlogs.
  for (int fd : silent) close(fd);
  silent.clear();
  for (uint16_t& port : silentPorts) silent.push_back(SilentListener(&port));
  testsupport::TempDir work;
  const bool ok = ServiceAsShipped(seconds, work.path(), live, livePorts, silentPorts);
  for (int fd : silent) close(fd);
  return ok ? 0 : 1;
}
