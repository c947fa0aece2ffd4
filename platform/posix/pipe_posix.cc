// The client's end of the service's pipe: a Unix-domain stream socket in
// the pipe directory. Reads and writes move what one recv or send moves.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kDefaultPipeDir[] = "/run/varenta";
// A listener whose backlog is full holds a connect back this long, as
// WaitNamedPipeA would wait for a free instance, before it counts as busy.
constexpr time_t kBusyWaitSeconds = 1;

// Bounds every wait of ReadFile and WriteFile, on both ends of the pipe.
std::atomic<uint32_t> stallLimitMs{kDefaultPipeStallLimitMs};

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() + 1 > sizeof address->sun_path) return Fail(kErrorFilenameTooLong);
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

uint32_t ConnectError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED: return kErrorFileNotFound;  // nobody serves the pipe
    case EAGAIN: return kErrorPipeBusy;
    default: return ErrnoToWin32(err);
  }
}

void SetBusyWait(int fd, time_t seconds) {
  timeval wait{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// Waits until fd is ready for events, or fails with the last error set:
// kErrorTimeout once the stall limit has passed without it.
bool AwaitReady(int fd, short events) {
  std::vector<pollfd> fds{pollfd{fd, events, 0}};
  switch (PollCancellable(fds, Deadline(stallLimitMs.load()))) {
    case PollOutcome::kReady: return true;
    case PollOutcome::kCancelled: return Fail(kErrorOperationAborted);
    case PollOutcome::kTimedOut: return Fail(kErrorTimeout);
    case PollOutcome::kFailed: break;
  }
  return FailFromErrno(errno);
}

}  // namespace

bool PipeSocketPath(const char* pipeName, std::string* path) {
  const size_t prefixLength = sizeof kPipePrefix - 1;
  if (pipeName == nullptr || ::strncasecmp(pipeName, kPipePrefix, prefixLength) != 0) {
    return Fail(kErrorInvalidName);
  }
  std::string name(pipeName + prefixLength);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(kErrorInvalidName);
  }
  *path = EnvOr("VARENTA_PIPE_DIR", kDefaultPipeDir) + "/" + name;
  return true;
}

}  // namespace posix

bool WaitNamedPipe(const char* name, uint32_t /*timeoutMs*/) {
  // A listener takes every connection that its backlog holds, so a pipe
  // that exists is as available as it will get; a full backlog is waited
  // out in OpenPipe.
  std::string path;
  if (!posix::PipeSocketPath(name, &path)) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) < 0) return posix::Fail(posix::ConnectError(errno));
  return true;
}

Handle OpenPipe(const char* name) {
  std::string path;
  sockaddr_un address;
  if (!posix::PipeSocketPath(name, &path) || !posix::FillAddress(path, &address))
    return InvalidHandle();
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    posix::FailFromErrno(errno);
    return InvalidHandle();
  }
  posix::SetBusyWait(fd.get(), posix::kBusyWaitSeconds);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    SetLastError(posix::ConnectError(errno));
    return InvalidHandle();
  }
  posix::SetBusyWait(fd.get(), 0);
  return posix::RegisterObject(std::make_shared<posix::PipeObject>(fd.release()));
}

bool ReadFile(Handle h, void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto pipe = posix::LookupAs<posix::PipeObject>(h, posix::Kind::kPipe);
  if (!pipe) return false;
  if (buffer == nullptr && count != 0) return posix::Fail(kErrorInvalidParameter);
  if (posix::CurrentThreadCancelled()) return posix::Fail(kErrorOperationAborted);
  if (count == 0) return true;
  for (;;) {
    ssize_t got = ::recv(pipe->fd(), buffer, count, MSG_DONTWAIT);
    if (got > 0) {
      if (done != nullptr) *done = static_cast<uint32_t>(got);
      return true;
    }
    if (got == 0 || errno == ECONNRESET)
      return posix::Fail(kErrorBrokenPipe);  // the other end has gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return posix::FailFromErrno(errno);
    if (!posix::AwaitReady(pipe->fd(), POLLIN)) return false;
  }
}

bool WriteFile(Handle h, const void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto pipe = posix::LookupAs<posix::PipeObject>(h, posix::Kind::kPipe);
  if (!pipe) return false;
  if (buffer == nullptr && count != 0) return posix::Fail(kErrorInvalidParameter);
  if (posix::CurrentThreadCancelled()) return posix::Fail(kErrorOperationAborted);
  if (count == 0) return true;
  for (;;) {
    // MSG_NOSIGNAL: a closed far end is an error to report, not SIGPIPE.
    ssize_t sent = ::send(pipe->fd(), buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      if (done != nullptr) *done = static_cast<uint32_t>(sent);
      return true;
    }
    if (errno == EPIPE || errno == ECONNRESET) return posix::Fail(kErrorNoData);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return posix::FailFromErrno(errno);
    if (!posix::AwaitReady(pipe->fd(), POLLOUT)) return false;
  }
}

void SetPipeStallLimit(uint32_t ms) { posix::stallLimitMs.store(ms); }

uint32_t PipeStallLimit() { return posix::stallLimitMs.load(); }

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessIdToSessionId(uint32_t processId, uint32_t* sessionId) {
  if (sessionId == nullptr) return posix::Fail(kErrorInvalidParameter);
  pid_t session = ::getsid(processId == GetCurrentProcessId() ? 0 : static_cast<pid_t>(processId));
  if (session < 0)
    return posix::Fail(errno == ESRCH ? kErrorInvalidParameter : posix::ErrnoToWin32(errno));
  *sessionId = static_cast<uint32_t>(session);
  return true;
}

}  // namespace plat
