// The flat entry points: one process-wide connection object, created by
// ApiInitialize and destroyed by ApiRelease, and the calls forwarded to it.
#include <new>

#include "link/api_iface.h"
#include "link/varenta_api.h"
#include "platform/platform.h"

namespace {

// What ApiGetLastError tells when nothing has failed yet.
constexpr uint32_t kNothingRecorded = plat::kErrorNotSameDevice;
// A fixed number, so the reported location stays the same when code in this file moves.
constexpr uint16_t kAlreadyInitialisedLine = 99;

// Null before ApiInitialize, after a failed one and after ApiRelease. No lock guards it here, so
// creating and releasing must not overlap other calls.
CApiIface* theObject = nullptr;

// What ApiGetLastError answers while there is no object: the failure of the
// last ApiInitialize, once.
uint32_t fallbackCode = kNothingRecorded;
uint32_t fallbackLocation = 0;

// Code and location are replaced together, so a location never stands beside another failure's
// code.
void SetFallback(uint32_t code, uint32_t location) {
  fallbackCode = code;
  fallbackLocation = location;
}

// Reading resets the record: after a failed ApiInitialize the first call gives its code, the next
// gives kErrorNotSameDevice with location 0. A null location skips only that output; the reset
// still happens.
uint32_t TakeFallback(uint32_t* location) {
  const uint32_t code = fallbackCode;
  if (location != nullptr) *location = fallbackLocation;
  SetFallback(kNothingRecorded, 0);
  return code;
}

}  // namespace

// The pointer is only lent: ApiRelease deletes the object behind it.
CApiIface* ApiObject() { return theObject; }

int32_t ApiInitialize(int32_t notifications) {
  // A second call keeps the existing object and fails. While that object lives, ApiGetLastError
  // asks it and gets location 0; the fallback, which carries the site, is read only once the
  // object is released.
  if (theObject != nullptr) {
    const CExceptionEx again(kModuleEntryPoints, kAlreadyInitialisedLine,
                             plat::kErrorAlreadyInitialized);
    SetFallback(again.code, again.Location());
    theObject->SetError(plat::kErrorAlreadyInitialized, 0);
    return 0;
  }
  try {
    // The pointer is assigned only when the constructor has finished. If it throws, theObject
    // stays null and ApiGetLastError answers from the fallback set below.
    theObject = new CApiIface(notifications);
    return 1;
  } catch (CExceptionEx* e) {
    // The exception is thrown as a pointer, so its values are copied out before it is deleted
    // here.
    SetFallback(e->code, e->Location());
    delete e;
  } catch (const std::bad_alloc&) {
    SetFallback(plat::kErrorNotEnoughMemory, 0);
  } catch (...) {
    SetFallback(plat::kErrorGenFailure, 0);
  }
  return 0;
}

// Succeeds even with no object, as deleting null does nothing. The fallback is not cleared, so a
// record left there can still be read afterwards.
int32_t ApiRelease() {
  delete theObject;
  theObject = nullptr;
  return 1;
}

// A live object's own record takes precedence over the fallback.
uint32_t ApiGetLastError(uint32_t* location) {
  if (theObject != nullptr) return theObject->GetError(location);
  return TakeFallback(location);
}

int32_t ApiAddServer(const char* address, uint32_t port, uint32_t flags, uint32_t* serverId) {
  // With no object the call fails without recording anything, so ApiGetLastError still tells of
  // the last ApiInitialize, or that nothing has failed.
  if (theObject == nullptr) return 0;
  const int32_t result = theObject->AddServer(address, port, flags, serverId);
  // The cache follows the service whatever the request's outcome, and the
  // outcome stays what the caller reads afterwards.
  theObject->RefreshQuietly();
  return result;
}

int32_t ApiRemoveServer(uint32_t serverId) {
  if (theObject == nullptr) return 0;
  const int32_t result = theObject->RemoveServer(serverId);
  // RefreshQuietly swallows its exceptions, so a failed refresh cannot turn a successful removal
  // into a failure.
  theObject->RefreshQuietly();
  return result;
}

int32_t ApiConnectDevice(uint32_t serverId, uint32_t deviceId) {
  return theObject != nullptr ? theObject->ConnectDevice(serverId, deviceId) : 0;
}

int32_t ApiDisconnectDevice(uint32_t serverId, uint32_t deviceId) {
  return theObject != nullptr ? theObject->DisconnectDevice(serverId, deviceId) : 0;
}

int32_t ApiAddExclusion(uint32_t serverId, uint32_t deviceId) {
  return theObject != nullptr ? theObject->AddExclusion(serverId, deviceId) : 0;
}

int32_t ApiRemoveExclusion(uint32_t serverId, uint32_t deviceId) {
  return theObject != nullptr ? theObject->RemoveExclusion(serverId, deviceId) : 0;
}

int32_t ApiSetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on) {
  return theObject != nullptr ? theObject->SetAutoConnect(serverId, deviceId, on) : 0;
}

// Without an object, 0 is returned and neither records nor size is written, so size must not be
// read as a count then.
int32_t ApiEnumServers(ServerEntry* records, uint32_t* size) {
  return theObject != nullptr ? theObject->EnumServers(records, size) : 0;
}

int32_t ApiEnumDevices(DeviceEntry* records, uint32_t* size) {
  return theObject != nullptr ? theObject->EnumDevices(records, size) : 0;
}

int32_t ApiEnumServerDevices(uint32_t serverId, DeviceEntry* records, uint32_t* size) {
  return theObject != nullptr ? theObject->EnumServerDevices(serverId, records, size) : 0;
}

// The client and server policy calls share the same two methods; only the side constant tells them
// apart.
int32_t ApiGetClientPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size) {
  return theObject != nullptr ? theObject->GetDevicePolicy(kPolicyClientSide, mode, rules, size)
                              : 0;
}

int32_t ApiSetClientPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size) {
  return theObject != nullptr ? theObject->SetDevicePolicy(kPolicyClientSide, mode, rules, size)
                              : 0;
}

int32_t ApiGetServerPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size) {
  return theObject != nullptr ? theObject->GetDevicePolicy(kPolicyServerSide, mode, rules, size)
                              : 0;
}

int32_t ApiSetServerPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size) {
  return theObject != nullptr ? theObject->SetDevicePolicy(kPolicyServerSide, mode, rules, size)
                              : 0;
}
