// The service control manager, query only, over systemd: each look-up
// runs "systemctl show" (found through PATH, no shell) and reads its
// KEY=VALUE lines.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "platform/posix/handles_posix.h"

extern char** environ;

namespace plat {
namespace posix {
namespace {

constexpr char kOwnService[] = "varentasvc";
constexpr char kProperties[] = "--property=LoadState,ActiveState,UnitFileState,FreezerState";
// systemctl answers a show in milliseconds; one that has not answered in
// this long is stuck.
constexpr uint32_t kQueryTimeoutMs = 10000;
// Far more than "systemctl show" prints for four properties.
constexpr size_t kMaxOutput = 64 * 1024;

// Service states and start types, as Win32 numbers them.
enum : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kPausePending = 6,
  kPaused = 7,
  kAutoStart = 2,
  kDemandStart = 3,
  kDisabled = 4,
};

using Properties = std::map<std::string, std::string>;

// The record that QueryServiceConfig fills; ServiceStartType reads it.
struct ServiceConfig {
  uint32_t serviceType;
  uint32_t startType;
};
constexpr uint32_t kOwnProcessType = 0x10;  // SERVICE_WIN32_OWN_PROCESS

Properties ParseProperties(const std::string& text) {
  Properties properties;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return properties;
}

// Everything the child writes to standard output until it closes it;
// false when it takes longer than anyone would wait for a status query,
// or the calling thread is cancelled meanwhile.
bool ReadOutput(int fd, std::string* text) {
  Deadline deadline(kQueryTimeoutMs);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (text->size() < kMaxOutput) text->append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    std::vector<pollfd> fds{pollfd{fd, POLLIN, 0}};
    if (PollCancellable(fds, deadline) != PollOutcome::kReady) return false;
  }
}

bool WaitExitedCleanly(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs "systemctl show UNIT --property=..." with stdin and stderr on
// /dev/null; false when it cannot be run or does not exit with 0.
bool RunSystemctlShow(const std::string& unit, std::string* output) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) return false;
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // Only our end: the child's standard output stays a blocking one.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string command = "systemctl";
  std::string verb = "show";
  std::string unitArg = unit;
  std::string properties = kProperties;
  char* argv[] = {&command[0], &verb[0], &unitArg[0], &properties[0], nullptr};
  pid_t pid;
  int err = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  { UniqueFd closeOurCopy(writeEnd.release()); }
  if (!ReadOutput(readEnd.get(), output)) {
    // A systemctl that hangs must not hang us with it.
    ::kill(pid, SIGKILL);
    WaitExitedCleanly(pid);
    return false;
  }
  return WaitExitedCleanly(pid);
}

// Service names become unit names; anything that systemctl could read as
// an option or a pattern is no service's name.
bool ValidServiceName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!plain && std::strchr("_-.@:", *c) == nullptr) return false;
  }
  return true;
}

// The properties of NAME.service; false when systemd cannot be asked.
bool QueryUnit(const std::string& name, Properties* properties) {
  std::string output;
  if (!RunSystemctlShow(name + ".service", &output)) return false;
  *properties = ParseProperties(output);
  return properties->count("LoadState") != 0;
}

class ScmObject : public HandleObject {
 public:
  explicit ScmObject(Properties own) : HandleObject(Kind::kScm), own_(std::move(own)) {}
  const Properties& own() const { return own_; }

 private:
  Properties own_;  // what opening the manager learned about our service
};

class ServiceObject : public HandleObject {
 public:
  explicit ServiceObject(Properties properties)
      : HandleObject(Kind::kService), properties_(std::move(properties)) {}
  std::string Get(const char* key) const {
    auto it = properties_.find(key);
    return it == properties_.end() ? std::string() : it->second;
  }

 private:
  Properties properties_;
};

uint32_t StateOf(const ServiceObject& service) {
  const std::string freezer = service.Get("FreezerState");
  if (freezer == "freezing") return kPausePending;
  if (freezer == "frozen") return kPaused;
  const std::string active = service.Get("ActiveState");
  if (active == "deactivating") return kStopPending;
  if (active == "active" || active == "reloading") return kRunning;
  if (active == "activating") return kStartPending;
  return kStopped;
}

uint32_t StartTypeOf(const ServiceObject& service) {
  const std::string unitFile = service.Get("UnitFileState");
  if (unitFile == "masked" || unitFile == "masked-runtime") return kDisabled;
  if (unitFile == "disabled") return kDemandStart;
  return kAutoStart;
}

}  // namespace
}  // namespace posix

Handle OpenSCManager() {
  posix::Properties own;
  if (!posix::QueryUnit(posix::kOwnService, &own)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return posix::RegisterObject(std::make_shared<posix::ScmObject>(std::move(own)));
}

Handle OpenService(Handle scm, const char* name) {
  auto manager = posix::LookupAs<posix::ScmObject>(scm, posix::Kind::kScm);
  if (!manager) return nullptr;
  if (!posix::ValidServiceName(name)) {
    SetLastError(kErrorInvalidName);
    return nullptr;
  }
  // Our own service was looked up when the manager was opened; others are
  // asked for now.
  posix::Properties properties;
  if (::strcasecmp(name, posix::kOwnService) == 0) {
    properties = manager->own();
  } else if (!posix::QueryUnit(name, &properties)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  if (properties["LoadState"] == "not-found") {
    SetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  return posix::RegisterObject(std::make_shared<posix::ServiceObject>(std::move(properties)));
}

bool QueryServiceState(Handle service, uint32_t* currentState) {
  auto object = posix::LookupAs<posix::ServiceObject>(service, posix::Kind::kService);
  if (!object) return false;
  if (currentState == nullptr) return posix::Fail(kErrorInvalidParameter);
  *currentState = posix::StateOf(*object);
  return true;
}

bool QueryServiceConfig(Handle service, void* buffer, uint32_t size, uint32_t* needed) {
  auto object = posix::LookupAs<posix::ServiceObject>(service, posix::Kind::kService);
  if (!object) return false;
  if (needed == nullptr) return posix::Fail(kErrorInvalidParameter);
  *needed = sizeof(posix::ServiceConfig);
  if (buffer == nullptr || size < sizeof(posix::ServiceConfig))
    return posix::Fail(kErrorInsufficientBuffer);
  posix::ServiceConfig config{posix::kOwnProcessType, posix::StartTypeOf(*object)};
  std::memcpy(buffer, &config, sizeof config);
  return true;
}

uint32_t ServiceStartType(const void* configBuffer) {
  if (configBuffer == nullptr) return 0;
  posix::ServiceConfig config;
  std::memcpy(&config, configBuffer, sizeof config);
  return config.startType;
}

bool CloseServiceHandle(Handle h) {
  posix::ObjectPtr object = posix::LookupObject(h);
  if (!object || (object->kind() != posix::Kind::kScm && object->kind() != posix::Kind::kService)) {
    return posix::Fail(kErrorInvalidHandle);
  }
  return CloseHandle(h);
}

}  // namespace plat
