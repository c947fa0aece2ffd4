// The named pipe, both ends.
//
// Client side: each call is its Win32 namesake; the client's handle is
// overlapped so that ReadFile and WriteFile can give up on a stalled service
// after the stall limit.
//
// Server side (the test peers' end): a listener keeps one unconnected
// instance of the pipe at all times, so that a client never finds the pipe
// missing between two accepts. ConnectNamedPipe on a synchronous instance
// blocks, so a small waiter thread makes that call while AcceptPipeClient
// waits for the waiter with the caller's timeout. A waiter that times out
// is left waiting for the next call; closing the listener wakes it by
// connecting to the instance itself. The instances are synchronous, so a
// connected one reads, writes and closes exactly like a client handle.
//
// The listener handle is a real event handle used only as a key into a
// table of listeners, so that CloseHandle can tell a listener apart and
// release its instance and waiter.
#include <map>
#include <memory>
#include <new>
#include <string>

#include "platform/win32/win32_api.h"

namespace plat {

// ---- Client side -----------------------------------------------------------

bool WaitNamedPipe(const char* name, uint32_t timeoutMs) {
  return ::WaitNamedPipeA(name, timeoutMs) != FALSE;
}

// Overlapped, so that a transfer can be given up when the service stops
// answering: a synchronous ReadFile on a pipe waits for ever.
Handle OpenPipe(const char* name) {
  return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

namespace {

volatile LONG g_stallLimitMs = kDefaultPipeStallLimitMs;

// Ends one transfer that ReadFile or WriteFile has started with `ov`. A
// transfer still pending after the stall limit is cancelled; if bytes moved
// before the cancellation took hold, they count. A synchronous handle (the
// service's end in the test peers) has completed before this is reached.
bool FinishTransfer(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD* moved) {
  if (started) {
    return true;
  }
  if (::GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  const DWORD limit = static_cast<DWORD>(::InterlockedCompareExchange(&g_stallLimitMs, 0, 0));
  if (::WaitForSingleObject(ov->hEvent, limit) != WAIT_OBJECT_0) {
    ::CancelIo(h);
    if (!::GetOverlappedResult(h, ov, moved, TRUE) || *moved == 0) {
      *moved = 0;
      ::SetLastError(ERROR_TIMEOUT);
      return false;
    }
    return true;
  }
  return ::GetOverlappedResult(h, ov, moved, FALSE) != FALSE;
}

// One overlapped ReadFile or WriteFile, with an event of its own.
template <typename Start>
bool Transfer(HANDLE h, uint32_t* done, Start start) {
  if (done != nullptr) {
    *done = 0;
  }
  OVERLAPPED ov = {};
  ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    return false;
  }
  DWORD moved = 0;
  const bool ok = FinishTransfer(h, &ov, start(&moved, &ov), &moved);
  const DWORD error = ::GetLastError();
  ::CloseHandle(ov.hEvent);
  ::SetLastError(error);
  if (ok && done != nullptr) {
    *done = moved;
  }
  return ok;
}

}  // namespace

void SetPipeStallLimit(uint32_t ms) {
  ::InterlockedExchange(&g_stallLimitMs, static_cast<LONG>(ms));
}

uint32_t PipeStallLimit() {
  return static_cast<uint32_t>(::InterlockedCompareExchange(&g_stallLimitMs, 0, 0));
}

bool ReadFile(Handle h, void* buffer, uint32_t count, uint32_t* done) {
  return Transfer(h, done, [&](DWORD* moved, OVERLAPPED* ov) {
    return ::ReadFile(h, buffer, count, moved, ov);
  });
}

bool WriteFile(Handle h, const void* buffer, uint32_t count, uint32_t* done) {
  return Transfer(h, done, [&](DWORD* moved, OVERLAPPED* ov) {
    return ::WriteFile(h, buffer, count, moved, ov);
  });
}

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessIdToSessionId(uint32_t processId, uint32_t* sessionId) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(processId, &session)) {
    return false;
  }
  if (sessionId != nullptr) {
    *sessionId = session;
  }
  return true;
}

// ---- Server side -----------------------------------------------------------

namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kWakeWaitMs = 2000;

// One ConnectNamedPipe call on its own thread.
struct Waiter {
  HANDLE instance = INVALID_HANDLE_VALUE;
  HANDLE thread = nullptr;
  DWORD error = ERROR_SUCCESS;  // of the connect, once the thread has ended
};

DWORD WINAPI WaitForClient(void* param) {
  Waiter* waiter = static_cast<Waiter*>(param);
  BOOL ok = ::ConnectNamedPipe(waiter->instance, nullptr);
  // A client that came between CreateNamedPipeA and ConnectNamedPipe is
  // connected all the same; one that has already gone again (ERROR_NO_DATA)
  // is handed out like a POSIX connection whose peer has closed: its reads
  // fail with ERROR_BROKEN_PIPE.
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  waiter->error = error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA ? ERROR_SUCCESS : error;
  return 0;
}

HANDLE NewInstance(const std::string& name) {
  return ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
}

// Accept and Shut may be called from different threads (a peer's serving
// thread accepts while its owner closes the listener); the lock keeps them
// apart, and Shut first wakes a waiter so that it never waits out an
// accept's whole timeout.
class Listener {
 public:
  Listener(std::string name, HANDLE instance) : name_(std::move(name)) {
    waiter_.instance = instance;
    ::InitializeCriticalSection(&lock_);
  }
  ~Listener() {
    Shut();
    ::DeleteCriticalSection(&lock_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  HANDLE Accept(DWORD timeoutMs);
  void Shut();

 private:
  HANDLE AcceptLocked(DWORD timeoutMs);
  bool StartWaiter();
  HANDLE TakeConnected();
  void Release();

  std::string name_;
  CRITICAL_SECTION lock_;
  Waiter waiter_;
  volatile LONG shut_ = 0;
};

bool Listener::StartWaiter() {
  waiter_.error = ERROR_SUCCESS;
  waiter_.thread = ::CreateThread(nullptr, 0, WaitForClient, &waiter_, 0, nullptr);
  return waiter_.thread != nullptr;
}

// The waiter has ended: hand out its instance and put a fresh one in its
// place before the caller sees the connection.
HANDLE Listener::TakeConnected() {
  ::CloseHandle(waiter_.thread);
  waiter_.thread = nullptr;
  HANDLE connected = waiter_.instance;
  DWORD error = waiter_.error;
  waiter_.instance = NewInstance(name_);
  if (::InterlockedCompareExchange(&shut_, 0, 0) != 0) {
    error = ERROR_OPERATION_ABORTED;  // the client was our own wake-up call
  }
  if (error != ERROR_SUCCESS) {
    ::CloseHandle(connected);
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return connected;
}

HANDLE Listener::AcceptLocked(DWORD timeoutMs) {
  if (::InterlockedCompareExchange(&shut_, 0, 0) != 0) {
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (waiter_.instance == INVALID_HANDLE_VALUE) {
    waiter_.instance = NewInstance(name_);
    if (waiter_.instance == INVALID_HANDLE_VALUE) {
      return INVALID_HANDLE_VALUE;
    }
  }
  if (waiter_.thread == nullptr && !StartWaiter()) {
    return INVALID_HANDLE_VALUE;
  }
  DWORD result = ::WaitForSingleObject(waiter_.thread, timeoutMs);
  if (result == WAIT_TIMEOUT) {
    ::SetLastError(ERROR_TIMEOUT);
    return INVALID_HANDLE_VALUE;
  }
  if (result != WAIT_OBJECT_0) {
    return INVALID_HANDLE_VALUE;
  }
  return TakeConnected();
}

HANDLE Listener::Accept(DWORD timeoutMs) {
  ::EnterCriticalSection(&lock_);
  HANDLE connected = AcceptLocked(timeoutMs);
  DWORD error = ::GetLastError();
  ::LeaveCriticalSection(&lock_);
  ::SetLastError(error);
  return connected;
}

// Called with the lock held and no accept in progress.
void Listener::Release() {
  if (waiter_.thread != nullptr) {
    if (::WaitForSingleObject(waiter_.thread, kWakeWaitMs) != WAIT_OBJECT_0) {
      ::TerminateThread(waiter_.thread, 0);
      ::WaitForSingleObject(waiter_.thread, INFINITE);
    }
    ::CloseHandle(waiter_.thread);
    waiter_.thread = nullptr;
  }
  if (waiter_.instance != INVALID_HANDLE_VALUE) {
    ::CloseHandle(waiter_.instance);
    waiter_.instance = INVALID_HANDLE_VALUE;
  }
}

// A waiter still in ConnectNamedPipe is woken by a connection of our own;
// that connection is closed once the waiter has taken it.
void Listener::Shut() {
  if (::InterlockedExchange(&shut_, 1) != 0) {
    return;
  }
  HANDLE self = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ::EnterCriticalSection(&lock_);
  Release();
  ::LeaveCriticalSection(&lock_);
  if (self != INVALID_HANDLE_VALUE) {
    ::CloseHandle(self);
  }
}

SRWLOCK g_listenersLock = SRWLOCK_INIT;
std::map<HANDLE, std::shared_ptr<Listener>> g_listeners;

std::shared_ptr<Listener> FindListener(HANDLE key) {
  std::shared_ptr<Listener> found;
  ::AcquireSRWLockShared(&g_listenersLock);
  auto it = g_listeners.find(key);
  if (it != g_listeners.end()) {
    found = it->second;
  }
  ::ReleaseSRWLockShared(&g_listenersLock);
  return found;
}

std::shared_ptr<Listener> RemoveListener(HANDLE key) {
  std::shared_ptr<Listener> found;
  ::AcquireSRWLockExclusive(&g_listenersLock);
  auto it = g_listeners.find(key);
  if (it != g_listeners.end()) {
    found = std::move(it->second);
    g_listeners.erase(it);
  }
  ::ReleaseSRWLockExclusive(&g_listenersLock);
  return found;
}

void AddListener(HANDLE key, std::shared_ptr<Listener> listener) {
  ::AcquireSRWLockExclusive(&g_listenersLock);
  try {
    g_listeners[key] = std::move(listener);
  } catch (...) {
    ::ReleaseSRWLockExclusive(&g_listenersLock);
    throw;
  }
  ::ReleaseSRWLockExclusive(&g_listenersLock);
}

std::shared_ptr<Listener> MakeListener(const char* name, HANDLE instance) {
  try {
    return std::make_shared<Listener>(name, instance);
  } catch (const std::bad_alloc&) {
    ::CloseHandle(instance);
    return nullptr;
  }
}

}  // namespace

Handle CreatePipeListener(const char* name) {
  HANDLE instance = NewInstance(name);
  if (instance == INVALID_HANDLE_VALUE) {
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<Listener> listener = MakeListener(name, instance);
  HANDLE key = listener ? ::CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (key == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  try {
    AddListener(key, listener);
  } catch (const std::bad_alloc&) {
    ::CloseHandle(key);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return key;
}

Handle AcceptPipeClient(Handle listener, uint32_t timeoutMs) {
  std::shared_ptr<Listener> found = FindListener(listener);
  if (!found) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return found->Accept(timeoutMs);
}

bool CloseHandle(Handle h) {
  if (std::shared_ptr<Listener> listener = RemoveListener(h)) {
    listener->Shut();
  }
  return ::CloseHandle(h) != FALSE;
}

}  // namespace plat
