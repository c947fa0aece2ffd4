// Query-only access to the service control manager.
#include <cstddef>
#include <cstring>

#include "platform/win32/win32_api.h"

namespace plat {

namespace {

SC_HANDLE AsService(Handle h) { return static_cast<SC_HANDLE>(h); }

}  // namespace

Handle OpenSCManager() { return ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT); }

Handle OpenService(Handle scm, const char* name) {
  // These rights cover queries alone, so the system refuses a start or stop through this handle.
  return ::OpenServiceA(AsService(scm), name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
}

bool QueryServiceState(Handle service, uint32_t* currentState) {
  SERVICE_STATUS status{};
  // A failed query leaves *currentState as the caller had it.
  if (!::QueryServiceStatus(AsService(service), &status)) {
    return false;
  }
  if (currentState != nullptr) {
    *currentState = status.dwCurrentState;
  }
  return true;
}

bool QueryServiceConfig(Handle service, void* buffer, uint32_t size, uint32_t* needed) {
  DWORD bytesNeeded = 0;
  BOOL ok = ::QueryServiceConfigA(AsService(service), static_cast<QUERY_SERVICE_CONFIGA*>(buffer),
                                  size, &bytesNeeded);
  // Written on failure too: a call with size 0 fails but reports the bytes required, so the caller
  // can allocate that many and call again.
  if (needed != nullptr) {
    *needed = bytesNeeded;
  }
  return ok != FALSE;
}

// The caller's buffer is plain bytes; copying the field out keeps the read
// correct whatever the buffer's alignment.
uint32_t ServiceStartType(const void* configBuffer) {
  // The buffer must already hold the result of a successful QueryServiceConfig.
  DWORD startType = 0;
  std::memcpy(&startType,
              static_cast<const char*>(configBuffer) + offsetof(QUERY_SERVICE_CONFIGA, dwStartType),
              sizeof startType);
  return startType;
}

// Takes both kinds of handle, the manager's and a service's; each needs its own close.
bool CloseServiceHandle(Handle h) { return ::CloseServiceHandle(AsService(h)) != FALSE; }

}  // namespace plat
