#include "protocol/cache.h"

void ClientCache::CacheServer(const CachedServer& entry) {
  servers[entry.serverId] = entry;
  // A server entry opens the list its devices are appended to; a device
  // whose server is not in the same snapshot has nowhere to go.
  devices[entry.serverId].clear();
}

void ClientCache::CacheDevice(const CachedDevice& entry) {
  auto list = devices.find(entry.serverId);
  if (list == devices.end()) return;
  list->second.push_back(entry);
}

void ClientCache::CacheExtra(const SnapshotExtra& entry) { extras[entry.key1][entry.key2] = entry; }
