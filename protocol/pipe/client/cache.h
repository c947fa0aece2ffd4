// The client-side cache of the service's state, as the snapshot fills it.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_CACHE_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/pipe/snapshot_fields.h"

using CachedServer = ServerFields<std::string_view>;
using CachedDevice = DeviceFields<std::string_view>;
using SnapshotExtra = ExtraFields<std::string_view>;

// The texts of one cache, side by side in a few large blocks: a snapshot
// carries tens of thousands of short texts, and a heap block for each cost
// more than decoding them, again when the cache was released. Texts are
// never freed one by one, since the cache is only ever replaced whole.
class TextStore {
 public:
  TextStore() = default;
  // A store moved from is left empty, never with room in blocks it gave up.
  TextStore(TextStore&& other) noexcept { *this = std::move(other); }
  TextStore& operator=(TextStore&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    return *this;
  }

  // A copy of `text` that lives as long as the store.
  std::string_view Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

// Moved, never copied: its entries view texts in its own store. Readers
// walk the maps; entries go in through the Cache* operations alone.
struct ClientCache {
  ClientCache() = default;
  ClientCache(ClientCache&& other) noexcept { *this = std::move(other); }
  ClientCache& operator=(ClientCache&& other) noexcept;
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  std::map<uint32_t, CachedServer> servers;
  std::map<uint32_t, std::vector<CachedDevice>> devices;
  std::map<uint32_t, std::map<uint32_t, SnapshotExtra>> extras;

  // Each stores a copy of the entry and of its texts: the entry's own
  // texts need only last for the call.
  void CacheServer(const CachedServer& entry);
  void CacheDevice(const CachedDevice& entry);
  void CacheExtra(const SnapshotExtra& entry);
  // Sizes the device lists for an even share of `count` devices about to
  // be cached, so that thousands of them do not grow each list by doubling
  // (and leave it up to twice the size it needs). The count is the
  // service's word: the share, and all of them together, stay bounded.
  void ExpectDevices(uint32_t count);

 private:
  TextStore texts_;
  // The list the last device went to: a snapshot sends the devices of one
  // server one after the other, and each needs no search of the map then.
  std::vector<CachedDevice>* lastList_ = nullptr;
  uint32_t lastServerId_ = 0;
};

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_CACHE_H
