// The poller's CPU while it watches 100 servers, half of which accept and
// never answer, at the service's default period (2 s) for 20 s. Prints the
// CPU time of this process (the poller and its threads) per second of wall
// time and the reports it made.
//   poller_idle_bench [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/server_poller.h"
#include "tests/service/usbip_test_server.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bound and listening, never accepting.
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  std::vector<std::unique_ptr<testsupport::UsbipTestServer>> live(5);
  for (auto& s : live) {
    s = std::make_unique<testsupport::UsbipTestServer>();
    if (!s->Start({"--flood", "10"})) {
      std::fprintf(stderr, "the test server did not start\n");
      return 1;
    }
  }
  std::vector<int> silent;
  std::vector<uint16_t> silentPorts(50);
  for (uint16_t& port : silentPorts) silent.push_back(SilentListener(&port));

  std::atomic<int> reachable{0}, unreachable{0};
  varentad::ServerPoller poller({2000, 5000}, [&](uint32_t, const varentad::ServerView& view) {
    (view.reachable ? reachable : unreachable)++;
  });
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) poller.Watch(1 + i, "127.0.0.1", live[i % 5]->port());
  for (int i = 0; i < 50; ++i) poller.Watch(101 + i, "127.0.0.1", silentPorts[i]);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  poller.Stop();
  std::printf("100 servers (50 live with 10 devices, 50 silent), period 2 s, %.1f s:\n", wall);
  std::printf("  CPU %.3f s = %.2f%% of one core; %d reachable and %d unreachable reports\n", cpu,
              100.0 * cpu / wall, reachable.load(), unreachable.load());
  for (int fd : silent) close(fd);
  return 0;
}
