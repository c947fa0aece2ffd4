// A stand-in for the Varenta Client service, for the end-to-end cases of
// the Windows build under Wine.
//
// The shell asks the service control manager about "varentasvc" only when
// the pipe is missing. Wine's sc can create and delete a service but
// cannot start, stop or pause one, so this program stages the service
// itself:
//
//   varenta-standin-service --stage absent
//   varenta-standin-service --stage STATE START
//
// removes any earlier "varentasvc", then (unless absent) installs this
// program as the service with start type START (2 automatic, 3 manual,
// 4 disabled) and, for a STATE other than 1 (stopped), starts it and waits
// until it reports STATE (2 start pending ... 7 paused). Started by the
// service control manager (--serve), the program reports that it runs
// (Wine's StartServiceA fails unless the service starts up by running) and
// takes the state to report from a user-defined control, 128 + STATE, then
// stays until it is stopped or killed.
//
// A test fixture for Windows only, so it talks to Win32 directly.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kServiceName[] = "varentasvc";
constexpr DWORD kPatienceMs = 10000;
constexpr DWORD kPollMs = 10;

// ---- The service itself ----------------------------------------------------

constexpr DWORD kFirstStateControl = 128;

DWORD g_reportedState = SERVICE_RUNNING;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopped = nullptr;

void Report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP;
  ::SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    ::SetEvent(g_stopped);
    return NO_ERROR;
  }
  if (control > kFirstStateControl + SERVICE_STOPPED &&
      control <= kFirstStateControl + SERVICE_PAUSED) {
    g_reportedState = control - kFirstStateControl;
    Report(g_reportedState);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    Report(g_reportedState);
    return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char**) {
  g_statusHandle = ::RegisterServiceCtrlHandlerExA(kServiceName, OnControl, nullptr);
  if (g_statusHandle == nullptr) {
    return;
  }
  Report(g_reportedState);
  ::WaitForSingleObject(g_stopped, INFINITE);
  Report(SERVICE_STOPPED);
}

int Serve() {
  g_stopped = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char name[sizeof kServiceName];
  std::memcpy(name, kServiceName, sizeof kServiceName);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

// ---- Staging ---------------------------------------------------------------

int Fail(const char* what) {
  std::fprintf(stderr, "varenta-standin-service: %s failed with error %lu\n", what,
               ::GetLastError());
  return 1;
}

// Ends a running stand-in outright: a service that reports a pending or
// paused state cannot be relied on to take a stop control.
void KillProcessOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) ||
      status.dwProcessId == 0) {
    return;
  }
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId);
  if (process == nullptr) {
    return;
  }
  ::TerminateProcess(process, 0);
  ::WaitForSingleObject(process, kPatienceMs);
  ::CloseHandle(process);
}

bool WaitUntilGone(SC_HANDLE scm) {
  for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
    SC_HANDLE service = ::OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
      return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    ::CloseServiceHandle(service);
    ::Sleep(kPollMs);
  }
  return false;
}

bool Remove(SC_HANDLE scm) {
  SC_HANDLE service = ::OpenServiceA(scm, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }
  KillProcessOf(service);
  bool deleted = ::DeleteService(service) || ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  ::CloseServiceHandle(service);
  return deleted && WaitUntilGone(scm);
}

SC_HANDLE Install(SC_HANDLE scm, DWORD startType) {
  char self[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) {
    return nullptr;
  }
  std::string command = std::string("\"") + self + "\" --serve";
  return ::CreateServiceA(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_IGNORE,
                          command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The service manager may still be starting up (error 1055): try again.
bool Start(SC_HANDLE service) {
  for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
    if (::StartServiceA(service, 0, nullptr) || ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
      return true;
    }
    if (::GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) {
      return false;
    }
    ::Sleep(kPollMs);
  }
  return false;
}

bool Move(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS status{};
  return state == SERVICE_RUNNING ||
         ::ControlService(service, kFirstStateControl + state, &status) != FALSE;
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service, &status) && status.dwCurrentState == state) {
      return true;
    }
    ::Sleep(kPollMs);
  }
  return false;
}

int Stage(bool absent, DWORD state, DWORD startType) {
  SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    return Fail("OpenSCManagerA");
  }
  int result = 0;
  if (!Remove(scm)) {
    result = Fail("removing the earlier service");
  } else if (!absent) {
    SC_HANDLE service = Install(scm, startType);
    if (service == nullptr) {
      result = Fail("CreateServiceA");
    } else {
      if (state != SERVICE_STOPPED && !Start(service)) {
        result = Fail("StartServiceA");
      } else if (state != SERVICE_STOPPED && !WaitForState(service, SERVICE_RUNNING)) {
        result = Fail("waiting for the start");
      } else if (state != SERVICE_STOPPED && !Move(service, state)) {
        result = Fail("ControlService");
      } else if (state != SERVICE_STOPPED && !WaitForState(service, state)) {
        result = Fail("waiting for the state");
      }
      ::CloseServiceHandle(service);
    }
  }
  ::CloseServiceHandle(scm);
  return result;
}

bool ParseState(const char* text, DWORD low, DWORD high, DWORD* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: varenta-standin-service --stage absent\n"
               "       varenta-standin-service --stage STATE(1-7) START(2-4)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  DWORD state = 0;
  DWORD startType = 0;
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) {
    return Serve();
  }
  if (argc == 3 && std::strcmp(argv[1], "--stage") == 0 && std::strcmp(argv[2], "absent") == 0) {
    return Stage(true, 0, 0);
  }
  if (argc == 4 && std::strcmp(argv[1], "--stage") == 0 && ParseState(argv[2], 1, 7, &state) &&
      ParseState(argv[3], 2, 4, &startType)) {
    return Stage(false, state, startType);
  }
  return Usage();
}
