// Mutexes, events and waits: each call is its Win32 namesake.
#include "platform/win32/win32_api.h"

namespace plat {

Handle CreateMutex() { return ::CreateMutexA(nullptr, FALSE, nullptr); }

bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != FALSE; }

// The name goes through unchanged: a "Global\\" prefix is what lets the
// service open the event from another session.
Handle CreateEvent(bool manualReset, bool initialState, const char* name) {
  return ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name);
}

Handle OpenEvent(const char* name) { return ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name); }

bool SetEvent(Handle event) { return ::SetEvent(event) != FALSE; }

bool ResetEvent(Handle event) { return ::ResetEvent(event) != FALSE; }

uint32_t WaitForSingleObject(Handle h, uint32_t timeoutMs) {
  return ::WaitForSingleObject(h, timeoutMs);
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t timeoutMs) {
  return ::WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, timeoutMs);
}

}  // namespace plat
