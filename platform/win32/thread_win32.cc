// Threads and time.
//
// A platform thread procedure uses the compiler's default calling
// convention, a Win32 thread start routine uses WINAPI (stdcall on i686),
// so every thread starts in a trampoline that calls the real procedure.
// The procedure and its argument travel in a small record that the
// trampoline frees.
//
// Until the trampoline has claimed it, the record also sits in a table by
// thread id. That lets TerminateThread end a thread that has not run yet
// (the connection object does that to its still-suspended worker when
// construction fails) without killing it: the record is marked, the thread
// is resumed and the trampoline returns the exit code at once, never
// entering the procedure. The outcome is the same as a kill (the procedure
// never ran, the handle is signalled, the exit code is the one asked for),
// the record is not leaked, and it avoids killing a thread that has never
// been scheduled, which Wine does not always survive. A thread that is
// already running is killed outright.
#include <map>
#include <new>

#include "platform/win32/win32_api.h"

namespace plat {

namespace {

struct StartRecord {
  ThreadProc proc;
  void* arg;
  bool cancelled;
  DWORD exitCode;
};

SRWLOCK g_pendingLock = SRWLOCK_INIT;
std::map<DWORD, StartRecord*> g_pending;  // by thread id, until claimed

bool Remember(DWORD threadId, StartRecord* record) {
  bool stored = true;
  ::AcquireSRWLockExclusive(&g_pendingLock);
  try {
    g_pending[threadId] = record;
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  ::ReleaseSRWLockExclusive(&g_pendingLock);
  return stored;
}

// Takes the thread's record out of the table; when cancel is set and the
// record was still there, marks it so the thread ends with exitCode.
bool Claim(DWORD threadId, bool cancel, DWORD exitCode) {
  bool found = false;
  ::AcquireSRWLockExclusive(&g_pendingLock);
  auto it = g_pending.find(threadId);
  if (it != g_pending.end()) {
    found = true;
    if (cancel) {
      it->second->cancelled = true;
      it->second->exitCode = exitCode;
    }
    g_pending.erase(it);
  }
  ::ReleaseSRWLockExclusive(&g_pendingLock);
  return found;
}

DWORD WINAPI Trampoline(void* param) {
  StartRecord* record = static_cast<StartRecord*>(param);
  Claim(::GetCurrentThreadId(), false, 0);
  // Read after the claim: a cancel marks the record under the same lock.
  ::AcquireSRWLockShared(&g_pendingLock);
  StartRecord copy = *record;
  ::ReleaseSRWLockShared(&g_pendingLock);
  delete record;
  return copy.cancelled ? copy.exitCode : copy.proc(copy.arg);
}

void ResumeFully(HANDLE thread) {
  DWORD previous;
  do {
    previous = ::ResumeThread(thread);
  } while (previous != static_cast<DWORD>(-1) && previous > 1);
}

}  // namespace

Handle CreateThread(ThreadProc proc, void* arg, bool suspended) {
  StartRecord* record = new (std::nothrow) StartRecord{proc, arg, false, 0};
  if (record == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Created suspended in every case, so that the record is in the table
  // before the trampoline can claim it.
  DWORD threadId = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, Trampoline, record, CREATE_SUSPENDED, &threadId);
  if (thread == nullptr) {
    DWORD error = ::GetLastError();
    delete record;
    ::SetLastError(error);
    return nullptr;
  }
  if (!Remember(threadId, record)) {
    record->cancelled = true;  // the trampoline frees it and returns
    ::ResumeThread(thread);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!suspended) {
    ::ResumeThread(thread);
  }
  return thread;
}

uint32_t ResumeThread(Handle thread) { return ::ResumeThread(thread); }

// Win32 ends a killed thread asynchronously; waiting for the end here lets
// the caller rely on the thread being gone, as on POSIX.
bool TerminateThread(Handle thread, uint32_t exitCode) {
  DWORD threadId = ::GetThreadId(thread);
  if (threadId != 0 && Claim(threadId, true, exitCode)) {
    ResumeFully(thread);
  } else if (!::TerminateThread(thread, exitCode)) {
    return false;
  }
  ::WaitForSingleObject(thread, INFINITE);
  return true;
}

void Sleep(uint32_t ms) { ::Sleep(ms); }

uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace plat
