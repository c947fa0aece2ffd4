// Start-up cost of the USB ID names: loading the system's whole database.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "service/host/usb_ids.h"

namespace {

const char kSystemFile[] = "/usr/share/misc/usb.ids";

// An absent or unreadable file is reported as a skipped benchmark instead of being timed.
void BM_LoadUsbIds(benchmark::State& state) {
  if (access(kSystemFile, R_OK) != 0) {
    state.SkipWithError("usb.ids is not installed");
    return;
  }
  for (auto _ : state) {
    varentad::UsbIds ids = varentad::UsbIds::Load(kSystemFile);
    // Keeps the compiler from dropping a load whose result is otherwise unused.
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_LoadUsbIds)->Unit(benchmark::kMillisecond);

void BM_Name(benchmark::State& state) {
  // Loaded once before the loop, so the time covers the lookup alone.
  varentad::UsbIds ids = varentad::UsbIds::Load(kSystemFile);
  for (auto _ : state) benchmark::DoNotOptimize(ids.Name(0x046d, 0xc52b));
}
BENCHMARK(BM_Name);

}  // namespace

BENCHMARK_MAIN();
