// How the snapshot decoding, the start-up and the -list output scale with
// the service's state: 1,000 remote servers with 10 devices each by default.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "frontend/console.h"
#include "frontend/device_list.h"
#include "link/varenta_api.h"
#include "protocol/pipe/client/snapshot.h"
#include "tests/peer/peer.h"
#include "tests/peer/replies.h"
#include "tests/peer/scenario.h"

namespace {

std::string ScenarioText(int servers, int devices) {
  std::string text = "server 0 0 0 \"localhost\" 127.0.0.1 0 0 0 0\n";
  char line[512];
  for (int s = 1; s <= servers; ++s) {
    std::snprintf(line, sizeof line,
                  "server %d %d 0 \"usb-server-%04d.example.net\" 10.%d.%d.%d 32032 0 %d 0\n", s,
                  s % 6, s, (s >> 16) & 255, (s >> 8) & 255, s & 255, s & 3);
    text += line;
  }
  static const int kClasses[] = {3, 8, 0xE0, 7};
  for (int s = 1; s <= servers; ++s) {
    for (int d = 1; d <= devices; ++d) {
      std::snprintf(line, sizeof line,
                    "device %d %d %d %d 10.0.0.%d 0 0 0 0 0 0x%04x 0x%04x 0 0x%02x 1 2 "
                    "\"Device %d of server %d\" \"\" \"%d-%d\" \"SN%08d\" \"%d-%d\"\n",
                    s * 100 + d, s, d % 10, d & 0x13, d, 0x400 + d, 0x1000 + s % 4096,
                    kClasses[d % 4], d, s, s % 8, d, s * 100 + d, s % 8, d);
      text += line;
    }
  }
  return text;
}

peer::Scenario MakeScenario(int servers, int devices) {
  peer::Scenario scenario;
  std::string error;
  if (!peer::ParseScenario(ScenarioText(servers, devices), &scenario, &error)) {
    std::fprintf(stderr, "scenario: %s\n", error.c_str());
    std::abort();
  }
  return scenario;
}

// A peer serving the scenario on a pipe of a fresh directory, for as long
// as the object lives.
class ServedScenario {
 public:
  ServedScenario(int servers, int devices)
      : dir_(std::filesystem::temp_directory_path() /
             ("varenta-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    ::setenv("VARENTA_PIPE_DIR", dir_.c_str(), 1);
    if (!peer_.Start(MakeScenario(servers, devices))) std::abort();
  }
  ~ServedScenario() {
    peer_.Stop();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  peer::Peer peer_;
};

// The decoder alone, on a memory buffer: no pipe, no lock.
void BM_DecodeSnapshot(benchmark::State& state) {
  const peer::Bytes reply = peer::SnapshotReply(MakeScenario(int(state.range(0)), 10));
  for (auto _ : state) {
    MemoryChannel channel(reply);
    ClientCache cache;
    ReadSnapshot(channel, cache);
    benchmark::DoNotOptimize(cache.devices.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
}
BENCHMARK(BM_DecodeSnapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

// Start-up as the shell does it: version, readiness and the snapshot, each
// on its own connection to the peer.
void BM_StartUp(benchmark::State& state) {
  ServedScenario served(int(state.range(0)), 10);
  for (auto _ : state) {
    if (!ApiInitialize(0)) state.SkipWithError("ApiInitialize failed");
    ApiRelease();
  }
}
BENCHMARK(BM_StartUp)->Arg(1000)->Unit(benchmark::kMillisecond);

// The -list output out of a loaded cache.
void BM_PrintDeviceList(benchmark::State& state) {
  ServedScenario served(int(state.range(0)), 10);
  if (!ApiInitialize(0)) {
    state.SkipWithError("ApiInitialize failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    ConsoleCapture capture;
    PrintDeviceList();
    bytes = capture.out.size();
  }
  ApiRelease();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PrintDeviceList)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same through the program's own path: the standard-output buffer and
// stdio, with descriptor 1 on /dev/null while it runs.
void BM_PrintDeviceListToStdout(benchmark::State& state) {
  ServedScenario served(int(state.range(0)), 10);
  if (!ApiInitialize(0)) {
    state.SkipWithError("ApiInitialize failed");
    return;
  }
  size_t bytes = 0;
  {
    ConsoleCapture capture;
    PrintDeviceList();
    bytes = capture.out.size();
  }
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (auto _ : state) {
    PrintDeviceList();
    ConsoleFlush();
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
  ApiRelease();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_PrintDeviceListToStdout)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
