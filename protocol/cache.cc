#include "protocol/cache.h"

#include <utility>

namespace {

// No list is sized for more than this many devices ahead, nor all of them
// together for more than kMaxExpected: a count that the devices after it
// never bear out costs at most that much.
constexpr size_t kMaxShare = 64;
constexpr size_t kMaxExpected = 65536;

}  // namespace

void ClientCache::CacheServer(CachedServer entry) {
  const uint32_t id = entry.serverId;
  servers[id] = std::move(entry);
  // A server entry opens the list its devices are appended to; a device
  // whose server is not in the same snapshot has nowhere to go.
  devices[id].clear();
}

void ClientCache::CacheDevice(CachedDevice entry) {
  auto list = devices.find(entry.serverId);
  if (list == devices.end()) return;
  list->second.push_back(std::move(entry));
}

void ClientCache::CacheExtra(SnapshotExtra entry) {
  SnapshotExtra& slot = extras[entry.key1][entry.key2];
  slot = std::move(entry);
}

void ClientCache::ExpectDevices(uint32_t count) {
  if (devices.empty() || count == 0) return;
  const size_t lists = devices.size();
  size_t share = (static_cast<size_t>(count) + lists - 1) / lists;
  if (share > kMaxShare) share = kMaxShare;
  if (share > kMaxExpected / lists) share = kMaxExpected / lists;
  for (auto& entry : devices) entry.second.reserve(entry.second.size() + share);
}
