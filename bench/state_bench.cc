// The state's work that grows with what it holds, apart from the pipe and
// the disk: every server's first poll at start (what a listing waits
// behind until the service shows every device), a poll that finds what
// the last one found, and the snapshot's encoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/state/state.h"

namespace {

using varentad::Config;
using varentad::RemoteDevice;
using varentad::ServerView;

class QuietBackend : public varentad::Backend {
 public:
  void Start(varentad::BackendListener*) override {}
  void Stop() override {}
  void WatchServer(uint32_t, const std::string&, uint16_t) override {}
  void ForgetServer(uint32_t) override {}
  uint32_t Attach(uint32_t, const std::string&, uint32_t, const varentad::ImportCheck&) override {
    return kOk;
  }
  uint32_t Detach(uint32_t, const std::string&) override { return kOk; }
  std::vector<varentad::AttachedDevice> Recover() override { return {}; }
};

// servers with devicesPer devices each, every one remembered, as
// bench/service_bench.py writes its state file.
Config Remembered(int servers, int devicesPer) {
  Config c;
  for (int s = 1; s <= servers; ++s) {
    c.servers.push_back({static_cast<uint32_t>(s), "usb-server-" + std::to_string(s), 32032, 0});
    for (int d = 1; d <= devicesPer; ++d) {
      c.devices.push_back({c.nextDeviceId++, static_cast<uint32_t>(s), "1-" + std::to_string(d),
                           0x1d6b, static_cast<uint16_t>(d), "", 0, 0});
    }
  }
  c.nextServerId = static_cast<uint32_t>(servers) + 1;
  return c;
}

ServerView Listing(int devicesPer) {
  ServerView view;
  view.reachable = true;
  view.ipAddress = 0x0a000001;
  for (int d = 1; d <= devicesPer; ++d) {
    RemoteDevice r;
    r.busid = "1-" + std::to_string(d);
    r.vid = 0x1d6b;
    r.pid = static_cast<uint16_t>(d);
    r.usbClass = 9;
    view.devices.push_back(r);
  }
  return view;
}

struct Fixture {
  Fixture(int servers, int devicesPer)
      : state(
            Remembered(servers, devicesPer), [](const Config&) {},
            [](uint16_t, uint16_t) { return std::string("Linux Foundation root hub"); }, backend),
        view(Listing(devicesPer)) {}
  QuietBackend backend;
  varentad::ServiceState state;
  ServerView view;
};

void BM_FirstPolls(benchmark::State& st) {
  const int servers = static_cast<int>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    Fixture f(servers, static_cast<int>(st.range(1)));
    st.ResumeTiming();
    for (int s = 1; s <= servers; ++s) f.state.OnServerPolled(static_cast<uint32_t>(s), f.view);
  }
}
BENCHMARK(BM_FirstPolls)->Args({1000, 10})->Args({10000, 1})->Unit(benchmark::kMillisecond);

void BM_PollUnchanged(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  f.state.OnServerPolled(1, f.view);
  for (auto _ : st) f.state.OnServerPolled(1, f.view);
}
BENCHMARK(BM_PollUnchanged)->Args({1000, 10})->Unit(benchmark::kMicrosecond);

void BM_EncodeSnapshot(benchmark::State& st) {
  const int servers = static_cast<int>(st.range(0));
  Fixture f(servers, static_cast<int>(st.range(1)));
  for (int s = 1; s <= servers; ++s) f.state.OnServerPolled(static_cast<uint32_t>(s), f.view);
  for (auto _ : st) {
    // Found attached: none, but the stored bytes are out of date.
    f.state.MarkAttached({});
    benchmark::DoNotOptimize(f.state.SnapshotBytes());
  }
}
BENCHMARK(BM_EncodeSnapshot)->Args({1000, 10})->Args({10000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
