/*
 * Copies servers and devices out of the client cache into caller-owned records. Each Check
 * function raises on bad arguments without touching the cache, and the matching Copy function then
 * dereferences the pointers without testing them again, so the check has to run first. The three
 * listings push cached items through one RecordWriter, which either counts or fills and reports
 * the byte total at the end. The single lookups find their entry by identifier and fill one record
 * directly.
 */
#include "protocol/pipe/client/enumeration.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/pipe/client/records.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/exception_ex.h"

namespace enumeration {
namespace {

constexpr uint32_t kDeviceAny = 0xFFFFFFFFu;

// These numbers go out in the raised record and tell the failing sites apart, so changing one
// changes what a caller sees.
enum : uint16_t {
  kLineServersSize = 601,
  kLineServersFull = 645,
  kLineDevicesSize = 906,
  kLineDevicesFull = 998,
  kLineServerDevicesSize = 772,
  kLineServerDevicesId = 778,
  kLineServerDevicesMissing = 792,
  kLineServerDevicesFull = 864,
  kLineGetServerEntry = 541,
  kLineGetServerMissing = 552,
  kLineGetDeviceEntry = 1908,
  kLineGetDeviceId = 1912,
  kLineGetDeviceNoList = 1928,
  kLineGetDeviceMissing = 1999,
};

// The overloads let RecordWriter::Store pick the right filler from the cached type alone.
void Fill(const CachedServer& from, ServerEntry& to) { FillServerEntry(from, to); }
void Fill(const CachedDevice& from, DeviceEntry& to) { FillDeviceEntry(from, to); }

// Lays whole records one after the other into the caller's buffer, or only
// counts them when there is no buffer. The records are packed (aligned on
// bytes), so each is filled where it lies, with no copy made aside.
template <typename Entry>
class RecordWriter {
 public:
  // Reads *size at once, so size must not be null even when records is.
  RecordWriter(void* records, uint32_t* size, uint16_t fullLine)
      : records_(static_cast<uint8_t*>(records)),
        size_(size),
        available_(*size),
        fullLine_(fullLine) {}

  template <typename Cached>
  void Add(const Cached& item) {
    if (records_ != nullptr) Store(item);
    ++count_;
  }

  void Done() { *size_ = Filled(); }

 private:
  static constexpr uint32_t kRecord = sizeof(Entry);

  uint32_t Filled() const { return count_ * kRecord; }

  template <typename Cached>
  void Store(const Cached& item) {
    // Tested before anything is written, so a partial record is never left behind. With *size at 2
    // * kRecord + 10, two records go in, the third finds 10 bytes left, and *size becomes 2 *
    // kRecord before the raise.
    if (available_ < kRecord) {
      *size_ = Filled();
      RaiseLink(fullLine_, plat::kErrorPartialCopy);
    }
    static_assert(alignof(Entry) == 1, "records are packed");
    Fill(item, *reinterpret_cast<Entry*>(records_ + Filled()));
    available_ -= kRecord;
  }

  uint8_t* records_;
  uint32_t* size_;
  uint32_t available_;
  uint16_t fullLine_;
  uint32_t count_ = 0;
};

bool IsRemoteServerId(uint32_t id) { return !IsLocalServerId(id); }

// The result points into the list itself, so it is good only while the cache stays unchanged; null
// means the device is not there.
const CachedDevice* FindIn(const std::vector<CachedDevice>& list, uint32_t deviceId) {
  for (const CachedDevice& device : list) {
    if (device.deviceId == deviceId) return &device;
  }
  return nullptr;
}

}  // namespace

void CheckEnumServers(const uint32_t* size) {
  if (size == nullptr) RaiseLink(kLineServersSize, plat::kErrorInvalidParameter);
}

void CopyServers(const ClientCache& cache, void* records, uint32_t* size) {
  RecordWriter<ServerEntry> out(records, size, kLineServersFull);
  for (const auto& [id, server] : cache.servers) {
    // Skipped servers are not counted either, so the counting call and the filling call agree as
    // long as the cache has not changed between them.
    if (IsRemoteServerId(id)) out.Add(server);
  }
  out.Done();
}

void CheckEnumDevices(const uint32_t* size) {
  if (size == nullptr) RaiseLink(kLineDevicesSize, plat::kErrorInvalidParameter);
}

void CopyLocalDevices(const ClientCache& cache, void* records, uint32_t* size) {
  RecordWriter<DeviceEntry> out(records, size, kLineDevicesFull);
  for (const auto& [id, list] : cache.devices) {
    // Skips rather than stops, because local identifiers lie on both sides of the remote range: 0
    // below it, the others above 0x0FFFFFFE.
    if (!IsLocalServerId(id)) continue;
    for (const CachedDevice& device : list) out.Add(device);
  }
  out.Done();
}

void CheckEnumServerDevices(uint32_t serverId, const uint32_t* size) {
  if (size == nullptr) RaiseLink(kLineServerDevicesSize, plat::kErrorInvalidParameter);
  // The bound lets 0x0FFFFFFF through, so that list can be asked for by
  // itself although the server listing never shows it.
  if (serverId == 0 || serverId > kHighestServerId)
    RaiseLink(kLineServerDevicesId, plat::kErrorInvalidParameter);
}

void CopyServerDevices(const ClientCache& cache, uint32_t serverId, void* records, uint32_t* size) {
  const auto list = cache.devices.find(serverId);
  // A server without a list is an error and leaves *size alone, whereas a list that exists but is
  // empty succeeds with *size set to 0.
  if (list == cache.devices.end()) RaiseLink(kLineServerDevicesMissing, plat::kErrorFileNotFound);
  RecordWriter<DeviceEntry> out(records, size, kLineServerDevicesFull);
  for (const CachedDevice& device : list->second) out.Add(device);
  out.Done();
}

void CheckGetServer(const ServerEntry* entry) {
  if (entry == nullptr) RaiseLink(kLineGetServerEntry, plat::kErrorInvalidParameter);
}

void CopyServer(const ClientCache& cache, uint32_t serverId, ServerEntry* entry) {
  const auto found = cache.servers.find(serverId);
  if (found == cache.servers.end()) RaiseLink(kLineGetServerMissing, plat::kErrorFileNotFound);
  FillServerEntry(found->second, *entry);
}

void CheckGetDevice(uint32_t deviceId, const DeviceEntry* entry) {
  if (entry == nullptr) RaiseLink(kLineGetDeviceEntry, plat::kErrorInvalidParameter);
  if (deviceId == kDeviceAny || deviceId == 0)
    RaiseLink(kLineGetDeviceId, plat::kErrorInvalidParameter);
}

void CopyDevice(const ClientCache& cache, uint32_t serverId, uint32_t deviceId,
                DeviceEntry* entry) {
  // A result of 0 is not yet a failure: the lookup below then tries list 0, and only that decides
  // whether the device is missing.
  if (serverId == 0) serverId = FindDeviceOwner(cache, deviceId);
  const auto list = cache.devices.find(serverId);
  if (list == cache.devices.end()) RaiseLink(kLineGetDeviceNoList, plat::kErrorFileNotFound);
  // Cleared before the search, so a device missing from an existing list leaves the caller a
  // zeroed record, while a missing list leaves the record untouched.
  std::memset(entry, 0, sizeof *entry);
  const CachedDevice* device = FindIn(list->second, deviceId);
  if (device == nullptr) RaiseLink(kLineGetDeviceMissing, plat::kErrorFileNotFound);
  FillDeviceEntry(*device, *entry);
}

uint32_t FindDeviceOwner(const ClientCache& cache, uint32_t deviceId) {
  for (const auto& [id, list] : cache.devices) {
    // List 0 is passed over here, so when a device is both in list 0 and in another local list,
    // the other list wins.
    if (id != kLocalServerId && IsLocalServerId(id) && FindIn(list, deviceId) != nullptr) return id;
  }
  return 0;
}

}  // namespace enumeration
