// The listings that hand the cached snapshot to the front end, with the
// two-call size protocol: the service's snapshot decides what is cached,
// the input's first words the caller's buffer size and the identifiers
// asked for.
//
// Input: u32 room (bytes, at most 64 KiB are used), u32 server id, u32
// device id, then the snapshot reply.
#include <cstring>
#include <memory>

#include "protocol/byte_stream.h"
#include "protocol/pipe/api_records.h"
#include "protocol/pipe/client/cache.h"
#include "protocol/pipe/client/enumeration.h"
#include "protocol/pipe/client/snapshot.h"
#include "protocol/pipe/codes.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kMostRoom = 1u << 16;
constexpr uint32_t kErrorNotFound = 2;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorPartialCopy = 299;

bool Terminated(const char (&field)[256]) { return std::memchr(field, 0, sizeof field) != nullptr; }

void CheckRecord(const ServerEntry& e) { FUZZ_CHECK(Terminated(e.address)); }

void CheckRecord(const DeviceEntry& e) {
  FUZZ_CHECK(Terminated(e.name) && Terminated(e.nickname) && Terminated(e.portText) &&
             Terminated(e.serial) && Terminated(e.usbPort));
}

template <typename Entry>
void CheckRecords(const uint8_t* buffer, uint32_t bytes) {
  for (uint32_t at = 0; at < bytes; at += sizeof(Entry)) {
    Entry entry;
    std::memcpy(&entry, buffer + at, sizeof entry);
    CheckRecord(entry);
  }
}

// One listing through the size query, an exact buffer and the caller's
// room. copy(records, size) runs the listing.
template <typename Entry, typename Copy>
void CheckListing(uint32_t room, Copy copy) {
  constexpr uint32_t kRecord = sizeof(Entry);
  uint32_t need = 0xA5A5A5A5u;
  const fuzz::Outcome query = fuzz::Run([&] { copy(nullptr, &need); });
  if (query.raised) {
    // Only a list that is not there fails, and it tells nothing.
    FUZZ_CHECK(query.code == kErrorNotFound && need == 0xA5A5A5A5u);
    return;
  }
  FUZZ_CHECK(need % kRecord == 0);

  // A buffer of exactly the size the query told takes the whole list.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[need + 1]);
  uint32_t filled = need;
  FUZZ_CHECK(!fuzz::Run([&] { copy(exact.get(), &filled); }).raised);
  FUZZ_CHECK(filled == need);
  CheckRecords<Entry>(exact.get(), filled);

  // The caller's room: the whole list, or as many whole records as fit.
  std::unique_ptr<uint8_t[]> some(new uint8_t[room + 1]);
  uint32_t size = room;
  const fuzz::Outcome part = fuzz::Run([&] { copy(some.get(), &size); });
  if (part.raised) {
    FUZZ_CHECK(part.code == kErrorPartialCopy);
    FUZZ_CHECK(size % kRecord == 0 && size <= room && size < need && room - size < kRecord);
  } else {
    FUZZ_CHECK(need <= room && size == need);
  }
  CheckRecords<Entry>(some.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint32_t room = input.U32() % (kMostRoom + 1);
  const uint32_t serverId = input.U32();
  const uint32_t deviceId = input.U32();
  MemoryChannel conn(input.Rest());
  ClientCache cache;
  // Whatever arrived whole before a failure is listed as it stands.
  fuzz::Run([&] { ReadSnapshot(conn, cache); });

  uint32_t probe = 0;
  FUZZ_CHECK(!fuzz::Run([&] { enumeration::CheckEnumServers(&probe); }).raised);
  CheckListing<ServerEntry>(room, [&](void* records, uint32_t* bytes) {
    enumeration::CopyServers(cache, records, bytes);
  });
  CheckListing<DeviceEntry>(room, [&](void* records, uint32_t* bytes) {
    enumeration::CopyLocalDevices(cache, records, bytes);
  });
  if (!fuzz::Run([&] { enumeration::CheckEnumServerDevices(serverId, &probe); }).raised) {
    CheckListing<DeviceEntry>(room, [&](void* records, uint32_t* bytes) {
      enumeration::CopyServerDevices(cache, serverId, records, bytes);
    });
  }

  ServerEntry server;
  const fuzz::Outcome gotServer =
      fuzz::Run([&] { enumeration::CopyServer(cache, serverId, &server); });
  if (gotServer.raised) {
    FUZZ_CHECK(gotServer.code == kErrorNotFound);
  } else {
    FUZZ_CHECK(server.serverId == serverId);
    CheckRecord(server);
  }

  DeviceEntry device;
  const fuzz::Outcome checked = fuzz::Run([&] { enumeration::CheckGetDevice(deviceId, &device); });
  if (checked.raised) {
    FUZZ_CHECK(checked.code == kErrorInvalidParameter);
  } else {
    const fuzz::Outcome got =
        fuzz::Run([&] { enumeration::CopyDevice(cache, serverId, deviceId, &device); });
    if (got.raised) {
      FUZZ_CHECK(got.code == kErrorNotFound);
    } else {
      FUZZ_CHECK(device.deviceId == deviceId);
      CheckRecord(device);
    }
  }
  const uint32_t owner = enumeration::FindDeviceOwner(cache, deviceId);
  FUZZ_CHECK(owner == 0 || (IsLocalServerId(owner) && cache.devices.count(owner) == 1));
  return 0;
}
