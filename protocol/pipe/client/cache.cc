#include "protocol/pipe/client/cache.h"

#include <cstring>
#include <utility>

namespace {

// No list is sized for more than this many devices ahead, nor all of them
// together for more than kMaxExpected: a count that the devices after it
// never bear out costs at most that much.
constexpr size_t kMaxShare = 64;
constexpr size_t kMaxExpected = 65536;

// Large enough that a big snapshot needs a handful of blocks, small enough
// that a small one wastes little. A text (at most 1024 bytes) always fits
// a fresh block whole.
constexpr size_t kTextBlock = 64 * 1024;

}  // namespace

std::string_view TextStore::Keep(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (text.size() > left_) {
    const size_t size = text.size() > kTextBlock ? text.size() : kTextBlock;
    // Not cleared: only the bytes that texts are copied to are ever read.
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* const kept = free_;
  std::memcpy(kept, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return std::string_view(kept, text.size());
}

ClientCache& ClientCache::operator=(ClientCache&& other) noexcept {
  servers = std::move(other.servers);
  devices = std::move(other.devices);
  extras = std::move(other.extras);
  texts_ = std::move(other.texts_);
  // The lists go with the map, and the one remembered with them.
  lastList_ = std::exchange(other.lastList_, nullptr);
  lastServerId_ = other.lastServerId_;
  return *this;
}

void ClientCache::CacheServer(const CachedServer& entry) {
  // The texts are kept before the entry goes in, so that an entry is
  // never stored with a view of its caller's texts.
  CachedServer kept = entry;
  kept.address = texts_.Keep(entry.address);
  const uint32_t id = kept.serverId;
  servers[id] = kept;
  // A server entry opens the list its devices are appended to; a device
  // whose server is not in the same snapshot has nowhere to go.
  devices[id].clear();
}

void ClientCache::CacheDevice(const CachedDevice& entry) {
  if (lastList_ == nullptr || lastServerId_ != entry.serverId) {
    const auto found = devices.find(entry.serverId);
    if (found == devices.end()) return;
    lastList_ = &found->second;
    lastServerId_ = entry.serverId;
  }
  CachedDevice kept = entry;
  kept.name = texts_.Keep(entry.name);
  kept.nickname = texts_.Keep(entry.nickname);
  kept.portText = texts_.Keep(entry.portText);
  kept.serial = texts_.Keep(entry.serial);
  kept.usbPort = texts_.Keep(entry.usbPort);
  lastList_->push_back(kept);
}

void ClientCache::CacheExtra(const SnapshotExtra& entry) {
  SnapshotExtra kept = entry;
  kept.text = texts_.Keep(entry.text);
  extras[kept.key1][kept.key2] = kept;
}

void ClientCache::ExpectDevices(uint32_t count) {
  if (devices.empty() || count == 0) return;
  const size_t lists = devices.size();
  size_t share = (static_cast<size_t>(count) + lists - 1) / lists;
  if (share > kMaxShare) share = kMaxShare;
  if (share > kMaxExpected / lists) share = kMaxExpected / lists;
  for (auto& entry : devices) entry.second.reserve(entry.second.size() + share);
}
