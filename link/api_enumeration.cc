// The listings and lookups of CApiIface: the cache is copied out under the
// object's mutex; nothing is sent to the service.
#include "link/api_iface.h"
#include "platform/platform.h"
#include "protocol/pipe/client/enumeration.h"

namespace {

constexpr uint32_t kReaderWaitMs = 5000;

// Holds the cache's mutex for one copy. A refresh may hold it for a whole
// exchange with the service, so a reader gives up after a bounded wait
// rather than hang the caller.
class CacheLock {
 public:
  CacheLock(plat::Handle mutex, uint16_t line) : mutex_(mutex) {
    if (plat::WaitForSingleObject(mutex_, kReaderWaitMs) != plat::kWaitObject0) {
      RaiseLink(line, plat::kErrorTimeout);
    }
  }
  ~CacheLock() { plat::ReleaseMutex(mutex_); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  plat::Handle mutex_;
};

}  // namespace

int32_t CApiIface::EnumServers(void* records, uint32_t* size) {
  return Finish([&] {
    enumeration::CheckEnumServers(size);
    CacheLock lock(mutex.Get(), enumeration::kLineServersLock);
    enumeration::CopyServers(cache, records, size);
  });
}

int32_t CApiIface::EnumDevices(void* records, uint32_t* size) {
  return Finish([&] {
    enumeration::CheckEnumDevices(size);
    CacheLock lock(mutex.Get(), enumeration::kLineDevicesLock);
    enumeration::CopyLocalDevices(cache, records, size);
  });
}

int32_t CApiIface::EnumServerDevices(uint32_t serverId, void* records, uint32_t* size) {
  return Finish([&] {
    enumeration::CheckEnumServerDevices(serverId, size);
    CacheLock lock(mutex.Get(), enumeration::kLineServerDevicesLock);
    enumeration::CopyServerDevices(cache, serverId, records, size);
  });
}

int32_t CApiIface::GetServer(uint32_t serverId, ServerEntry* entry) {
  return Finish([&] {
    enumeration::CheckGetServer(entry);
    CacheLock lock(mutex.Get(), enumeration::kLineGetServerLock);
    enumeration::CopyServer(cache, serverId, entry);
  });
}

int32_t CApiIface::GetDevice(uint32_t serverId, uint32_t deviceId, DeviceEntry* entry) {
  return Finish([&] {
    enumeration::CheckGetDevice(deviceId, entry);
    CacheLock lock(mutex.Get(), enumeration::kLineGetDeviceLock);
    enumeration::CopyDevice(cache, serverId, deviceId, entry);
  });
}

// Callers hold the mutex.
uint32_t CApiIface::FindDeviceOwner(uint32_t deviceId) {
  return enumeration::FindDeviceOwner(cache, deviceId);
}
