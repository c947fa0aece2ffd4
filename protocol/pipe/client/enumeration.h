// The listings and lookups that copy the client-side cache into the
// caller's records. Each operation comes in two steps: the argument checks,
// made before the cache is locked, and the copy, made with the lock held.
// Both raise CExceptionEx records of module 14.
//
// Listings follow the two-call size protocol: with no records, *size
// receives the bytes that the whole list needs; with records, *size holds
// the bytes available on entry and the bytes filled on return. A record
// that does not fit fails with code 299, *size then telling the bytes
// filled so far. Every other failure leaves *size as it was.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_ENUMERATION_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_ENUMERATION_H

#include <cstdint>

#include "protocol/pipe/api_records.h"
#include "protocol/pipe/client/cache.h"

namespace enumeration {

// Lines of the sites where the cache could not be locked in time.
enum : uint16_t {
  kLineServersLock = 605,
  kLineDevicesLock = 910,
  kLineServerDevicesLock = 782,
  kLineGetServerLock = 545,
  kLineGetDeviceLock = 1916,
};

// The remote servers (identifiers 1 to 0x0FFFFFFE), ascending.
void CheckEnumServers(const uint32_t* size);
void CopyServers(const ClientCache& cache, void* records, uint32_t* size);

// The device lists of the local identifiers, ascending by identifier.
void CheckEnumDevices(const uint32_t* size);
void CopyLocalDevices(const ClientCache& cache, void* records, uint32_t* size);

// The device list of one remote server.
void CheckEnumServerDevices(uint32_t serverId, const uint32_t* size);
void CopyServerDevices(const ClientCache& cache, uint32_t serverId, void* records, uint32_t* size);

// One server, whatever its identifier.
void CheckGetServer(const ServerEntry* entry);
void CopyServer(const ClientCache& cache, uint32_t serverId, ServerEntry* entry);

// One device; server 0 looks among the local lists.
void CheckGetDevice(uint32_t deviceId, const DeviceEntry* entry);
void CopyDevice(const ClientCache& cache, uint32_t serverId, uint32_t deviceId, DeviceEntry* entry);

// The local identifier other than 0 whose list holds the device, or 0 when
// only list 0 holds it or no local list does.
uint32_t FindDeviceOwner(const ClientCache& cache, uint32_t deviceId);

}  // namespace enumeration

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_ENUMERATION_H
