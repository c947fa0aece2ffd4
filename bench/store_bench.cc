// The store's cost per acknowledged change: one whole save (encode, write,
// flush, rename, directory flush) of configurations of growing size, and
// the load at start.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "service/state/config_format.h"
#include "service/state/config_patch.h"
#include "service/state/store.h"

namespace {

// servers, each with devicesPer remembered devices, and rules in each policy.
varentad::Config MakeConfig(int servers, int devicesPer, int rules) {
  varentad::Config c;
  for (int s = 1; s <= servers; ++s) {
    c.servers.push_back(
        {static_cast<uint32_t>(s), "usbhub-" + std::to_string(s) + ".example.net", 32032, 1});
    for (int d = 0; d < devicesPer; ++d)
      c.devices.push_back({c.nextDeviceId++, static_cast<uint32_t>(s), "1-" + std::to_string(d + 1),
                           0x046d, 0xc52b, "SN" + std::to_string(d), 2, 0});
  }
  c.nextServerId = static_cast<uint32_t>(servers) + 1;
  for (auto& policy : c.policy) {
    policy.mode = kPolicyAllow;
    for (int r = 0; r < rules; ++r) {
      PolicyRule rule;
      memset(&rule, 0, sizeof rule);
      rule.criteria = kCriterionVid | kCriterionPid | kCriterionSerial;
      rule.vid = 0x0781;
      rule.pid = static_cast<uint16_t>(r);
      snprintf(rule.serial, sizeof rule.serial, "4C53%08d", r);
      snprintf(rule.name, sizeof rule.name, "VendorID: 0781 ProductID: %04X", r);
      policy.rules.push_back(rule);
    }
  }
  return c;
}

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/varenta-store-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

void BM_Save(benchmark::State& state) {
  Dir dir;
  varentad::Store store(dir.path);
  varentad::Config c =
      MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                 static_cast<int>(state.range(2)));
  for (auto _ : state) {
    c.servers[0].flags ^= 1;  // a small change, as a request makes
    store.Save(c);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(store.path()));
}
// A small configuration; the size of the listing benchmark (1,000 servers
// with 10 devices each); and both policies at 1,000 rules.
BENCHMARK(BM_Save)
    ->Args({1, 2, 0})
    ->Args({1000, 10, 0})
    ->Args({10, 2, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The part of a save that is the service's own work: checking and encoding.
void BM_Encode(benchmark::State& state) {
  const varentad::Config c =
      MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                 static_cast<int>(state.range(2)));
  for (auto _ : state) benchmark::DoNotOptimize(varentad::EncodeConfig(c));
}
BENCHMARK(BM_Encode)->Args({1000, 10, 0})->Args({10, 2, 1000})->Unit(benchmark::kMillisecond);

// The same as the store does it, one small change after another: only the
// changed entry's run is encoded anew, the rest kept as pieces.
void BM_EncodeChange(benchmark::State& state) {
  varentad::Config c =
      MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  varentad::ConfigEncoder encoder;
  for (auto _ : state) {
    c.devices[c.devices.size() / 2].flags ^= 1;
    benchmark::DoNotOptimize(encoder.EncodePieces(c).size);
  }
}
BENCHMARK(BM_EncodeChange)->Args({1000, 10})->Unit(benchmark::kMillisecond);

// What a save carries over to what the file holds: the entries that
// differ, found among all of them.
void BM_PatchChange(benchmark::State& state) {
  const varentad::Config before =
      MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  varentad::Config after = before;
  after.devices[after.devices.size() / 2].flags ^= 1;
  for (auto _ : state) {
    varentad::ConfigPatch patch(before, after);
    benchmark::DoNotOptimize(patch);
  }
}
BENCHMARK(BM_PatchChange)->Args({1000, 10})->Unit(benchmark::kMicrosecond);

// A save's work before its write, one small change after another: the
// patch to what the file holds, and the text. patched (1): the encoder is
// told what the patch found; 0: it compares every entry itself as well.
void BM_PrepareChange(benchmark::State& state) {
  varentad::Config durable =
      MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  varentad::Config applied = durable;
  const bool patched = state.range(2) != 0;
  varentad::ConfigEncoder encoder;
  encoder.EncodePieces(applied);
  for (auto _ : state) {
    applied.devices[applied.devices.size() / 2].flags ^= 1;
    varentad::ConfigPatch patch(durable, applied);
    benchmark::DoNotOptimize(patched ? encoder.EncodePieces(applied, patch).size
                                     : encoder.EncodePieces(applied).size);
    std::move(patch).ApplyTo(durable);
  }
}
BENCHMARK(BM_PrepareChange)
    ->Args({1000, 10, 0})
    ->Args({1000, 10, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  Dir dir;
  varentad::Store store(dir.path);
  store.Save(MakeConfig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                        static_cast<int>(state.range(2))));
  for (auto _ : state) benchmark::DoNotOptimize(store.Load());
}
BENCHMARK(BM_Load)->Args({1000, 10, 0})->Args({10, 2, 65535})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
