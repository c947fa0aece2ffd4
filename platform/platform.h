// The one interface between varentash and the operating system.
//
// Everything above platform/ talks to the system through these calls only.
// They speak Win32's language: opaque handles, timeouts in milliseconds and
// Win32 error numbers from plat::GetLastError(), so that every message and
// location code reads the same on both builds. platform/win32/ passes each
// call straight to its Win32 namesake; platform/posix/ stands in for it as
// the platform notes describe (Unix-domain sockets for the pipe, a directory
// tree for the registry, systemctl for the service manager).
#ifndef VARENTA_PLATFORM_PLATFORM_H
#define VARENTA_PLATFORM_PLATFORM_H

#include <cstdint>

namespace plat {

using Handle = void*;

// INVALID_HANDLE_VALUE. Creation calls that Win32 reports with a null handle
// (events, mutexes, threads) return nullptr instead.
inline Handle InvalidHandle() { return reinterpret_cast<Handle>(static_cast<intptr_t>(-1)); }

// Win32 error numbers: the one list of them for every layer. The client
// shows them, the service refuses requests with them and the POSIX
// stand-ins translate errno into them.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,  // also the service's "denied by device policy"
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidBlock = 9,  // a pipe connection that could not be set up
  kErrorInvalidData = 13,
  kErrorNotSameDevice = 17,  // the link's "no failure recorded"
  kErrorWriteProtect = 19,
  kErrorWriteFault = 29,
  kErrorGenFailure = 31,
  kErrorNotSupported = 50,
  kErrorDevNotExist = 55,  // the service's "not in the exclusion list"
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorSemTimeout = 121,  // what WaitNamedPipeA reports when no instance came free
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorSignalPending = 162,  // the service is there but not ready yet
  kErrorAlreadyExists = 183,
  kErrorFilenameTooLong = 206,
  kErrorPipeBusy = 231,
  kErrorNoData = 232,
  kErrorPipeNotConnected = 233,
  kErrorMoreData = 234,
  kErrorNotOwner = 288,
  kErrorPartialCopy = 299,  // a record buffer too small for the whole list
  kErrorOperationAborted = 995,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptCtrl = 1061,
  kErrorServiceNotActive = 1062,  // also: stopping, paused, or will not start by itself
  kErrorFailedServiceControllerConnect = 1063,  // the link's "service not installed"
  kErrorIoDevice = 1117,
  kErrorAlreadyInitialized = 1247,
  kErrorTimeout = 1460,
  kErrorInstallPackageVersion = 1613,  // the service speaks another version
  kErrorDeviceNotAvailable = 4319,
  kErrorInvalidState = 5023,
};

// Results of the wait calls.
enum : uint32_t {
  kWaitObject0 = 0,
  kWaitAbandoned = 0x80,
  kWaitTimeout = 258,
  kWaitFailed = 0xFFFFFFFF,
};
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// GetLastError / SetLastError: the calling thread's last system error.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---- Named pipe, client side -------------------------------------------
// WaitNamedPipeA(name, timeout): true when an instance can be opened.
bool WaitNamedPipe(const char* name, uint32_t timeoutMs);
// CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
// 0, nullptr). InvalidHandle() on failure.
Handle OpenPipe(const char* name);
// ReadFile / WriteFile, synchronous, one call: they may move fewer bytes
// than asked (a byte stream delivers a field in pieces); *done receives the
// count. Joining pieces is the caller's job.
//
// On a pipe handle from OpenPipe, neither call waits longer than the stall
// limit for a byte to move: a service that has stopped answering (or
// reading) fails the call with kErrorTimeout. Each call that moves a byte
// starts the wait afresh, so the limit bounds a stall, not a transfer.
bool ReadFile(Handle h, void* buffer, uint32_t count, uint32_t* done);
bool WriteFile(Handle h, const void* buffer, uint32_t count, uint32_t* done);
bool CloseHandle(Handle h);

// The stall limit of pipe transfers, in milliseconds: 60000, far above
// what a busy but live service needs. Only tests change it, so that a
// stall does not cost them a minute; nothing the programs read (no
// setting, no environment) reaches it.
constexpr uint32_t kDefaultPipeStallLimitMs = 60000;
void SetPipeStallLimit(uint32_t ms);
uint32_t PipeStallLimit();

uint32_t GetCurrentProcessId();
bool ProcessIdToSessionId(uint32_t processId, uint32_t* sessionId);

// ---- Named pipe, server side (the service's end, used by test peers) ------
// CreateNamedPipeA for a byte-mode, duplex pipe with unlimited instances.
// Returns a listener handle, or InvalidHandle() on failure.
Handle CreatePipeListener(const char* name);
// ConnectNamedPipe on a fresh instance: waits up to timeoutMs for the next
// client and returns the connected handle (read, write and close it like a
// client handle), or InvalidHandle() with kErrorTimeout / another error.
Handle AcceptPipeClient(Handle listener, uint32_t timeoutMs);

// ---- Thread-local storage ---------------------------------------------
constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFF;
uint32_t TlsAlloc();
bool TlsFree(uint32_t index);
bool TlsSetValue(uint32_t index, void* value);
void* TlsGetValue(uint32_t index);

// ---- Synchronisation ----------------------------------------------------
// CreateMutexA(nullptr, FALSE, nullptr): unnamed, not owned. nullptr on
// failure. Wait for it with WaitForSingleObject; it is recursive and owned
// by the thread that got it, as a Win32 mutex is.
Handle CreateMutex();
bool ReleaseMutex(Handle mutex);
// CreateEventA(nullptr, manualReset, initialState, name). A null name makes
// an unnamed event; a name such as "Global\\ABC" makes the named change
// event that another process can open and signal. nullptr on failure.
Handle CreateEvent(bool manualReset, bool initialState, const char* name);
// OpenEventA(EVENT_MODIFY_STATE, FALSE, name): the service's side of a named
// event, good for SetEvent only. nullptr on failure.
Handle OpenEvent(const char* name);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);
// Events, mutexes and threads can be waited for.
uint32_t WaitForSingleObject(Handle h, uint32_t timeoutMs);
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t timeoutMs);

// ---- Threads and time ---------------------------------------------------
using ThreadProc = uint32_t (*)(void* arg);
// CreateThread(nullptr, 0, proc, arg, suspended ? CREATE_SUSPENDED : 0,
// nullptr). nullptr on failure. The handle is signalled when the thread
// has ended.
Handle CreateThread(ThreadProc proc, void* arg, bool suspended);
// ResumeThread: the previous suspend count, or 0xFFFFFFFF on failure.
uint32_t ResumeThread(Handle thread);
// TerminateThread. On Windows the thread is killed outright. A POSIX thread
// cannot be killed safely, so there the thread is cancelled instead: a
// thread that never ran never will, and a running one sees every blocking
// platform call it is in, or makes from then on, fail at once with
// kErrorOperationAborted (waits return kWaitFailed, Sleep returns early);
// the call returns once the thread has ended.
bool TerminateThread(Handle thread, uint32_t exitCode);
void Sleep(uint32_t ms);
uint32_t GetTickCount();

// ---- Registry, read only (HKEY_LOCAL_MACHINE) ------------------------------
// RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, &key).
// These return a Win32 error number (0 = success), as the Reg calls do.
uint32_t RegOpenLocalMachineKey(const char* subKey, Handle* key);
// RegQueryValueExA(key, value, nullptr, nullptr, data, size): *size holds
// the capacity on entry and the value's length on return.
uint32_t RegQueryValue(Handle key, const char* value, void* data, uint32_t* size);
uint32_t RegCloseKey(Handle key);

// ---- Service control manager, query only ---------------------------------
// OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT). nullptr on failure.
Handle OpenSCManager();
// OpenServiceA(scm, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS).
// nullptr on failure, with kErrorServiceDoesNotExist when there is no such
// service.
Handle OpenService(Handle scm, const char* name);
// QueryServiceStatus: the current state (1 stopped ... 7 paused).
bool QueryServiceState(Handle service, uint32_t* currentState);
// QueryServiceConfigA(service, buffer, size, needed). With too small a
// buffer (or none) it fails with kErrorInsufficientBuffer and *needed tells
// the size; ServiceStartType reads the start type out of a filled buffer.
bool QueryServiceConfig(Handle service, void* buffer, uint32_t size, uint32_t* needed);
uint32_t ServiceStartType(const void* configBuffer);
bool CloseServiceHandle(Handle h);

// ---- Winsock --------------------------------------------------------------
// inet_ntoa: the IPv4 address (four bytes in network order, as they lie in
// memory) in dotted decimal form, into out (at least 16 bytes).
void FormatIpv4(uint32_t networkOrderAddress, char* out);

}  // namespace plat

#endif  // VARENTA_PLATFORM_PLATFORM_H
