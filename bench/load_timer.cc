// The load part of the start-up floor: how long the service's store takes
// to read and decode a given state file, which any start with that file
// must pay. bench/service_bench.py adds it to an empty start's time.
//
//     load_timer --state-dir DIR --count N
//
// Prints each load's wall time in nanoseconds, one a line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/state/store.h"

int main(int argc, char** argv) {
  const char* dir = nullptr;
  long count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--state-dir") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--count") == 0) count = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (dir == nullptr || count <= 0) {
    std::fprintf(stderr, "usage: load_timer --state-dir DIR --count N\n");
    return 2;
  }
  varentad::Store store(dir);
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const varentad::Config c = store.Load();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.servers.empty()) {
      std::fprintf(stderr, "load_timer: no servers in %s\n", dir);
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  }
  return 0;
}
