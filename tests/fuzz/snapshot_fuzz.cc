// The state snapshot as the service sends it: decoded from memory into a
// fresh cache.
#include <string_view>

#include "platform/platform.h"
#include "protocol/byte_stream.h"
#include "protocol/pipe/client/cache.h"
#include "protocol/pipe/client/snapshot.h"
#include "protocol/pipe/wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kLongestText = 1024;

// Texts end at their first NUL and never exceed the snapshot's limit.
bool Bounded(std::string_view text) {
  return text.size() <= kLongestText && text.find('\0') == std::string_view::npos;
}

void CheckCache(const ClientCache& cache) {
  for (const auto& [id, server] : cache.servers) {
    FUZZ_CHECK(id == server.serverId);
    FUZZ_CHECK(Bounded(server.address));
  }
  for (const auto& [id, list] : cache.devices) {
    for (const CachedDevice& d : list) {
      FUZZ_CHECK(d.serverId == id);
      FUZZ_CHECK(Bounded(d.name) && Bounded(d.nickname) && Bounded(d.portText) &&
                 Bounded(d.serial) && Bounded(d.usbPort));
    }
  }
  for (const auto& [key1, byKey2] : cache.extras) {
    for (const auto& [key2, extra] : byKey2) {
      FUZZ_CHECK(extra.key1 == key1 && extra.key2 == key2);
      FUZZ_CHECK(Bounded(extra.text));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryChannel conn(std::vector<uint8_t>(data, data + size));
  ClientCache cache;
  // A stale error left by an earlier input must not decide this one's code.
  plat::SetLastError(0);
  const fuzz::Outcome outcome = fuzz::Run([&] { ReadSnapshot(conn, cache); });
  // The request goes out before anything is read, and nothing else does.
  FUZZ_CHECK(conn.output.size() == 4 && wire::LoadU32(conn.output.data()) == 0x1002);
  FUZZ_CHECK(conn.readPos <= size);
  if (outcome.raised) {
    FUZZ_CHECK(outcome.module == kModuleLink);
    // Code 0 would tell the user that nothing failed.
    FUZZ_CHECK(outcome.code != 0);
  }
  // A server count beyond its bound fails at its own site, before one
  // more byte is taken.
  if (size >= 4 && wire::LoadU32(data) > kSnapshotMaxServers) {
    FUZZ_CHECK(outcome.raised && outcome.line == 3973 && outcome.code == 13);
    FUZZ_CHECK(conn.readPos == 4);
  }
  CheckCache(cache);
  FUZZ_CHECK(cache.servers.size() <= kSnapshotMaxServers);
  return 0;
}
