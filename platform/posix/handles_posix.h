// What the POSIX stand-ins share: the table of live handles, the errno to
// Win32 translation, deadlines, and the cancellation that replaces
// TerminateThread.
#ifndef VARENTA_PLATFORM_POSIX_HANDLES_POSIX_H
#define VARENTA_PLATFORM_POSIX_HANDLES_POSIX_H

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/errno_win32.h"
#include "platform/posix/unique_fd.h"

namespace plat {
namespace posix {

enum class Kind {
  kPipe,
  kListener,
  kEvent,
  kEventSender,
  kMutex,
  kThread,
  kRegKey,
  kScm,
  kService
};

// Every handle names one of these. Waitable kinds expose a descriptor that
// polls readable when the object may be signalled; TryAcquire then decides
// (and, for auto-reset events and mutexes, takes the signal) without
// blocking, so one poll loop can wait on any mix of them.
class HandleObject {
 public:
  explicit HandleObject(Kind kind) : kind_(kind) {}
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;
  virtual ~HandleObject() = default;

  Kind kind() const { return kind_; }
  // -1 for objects that cannot be waited for.
  virtual int WaitFd() const { return -1; }
  // The error a wait on such an object reports.
  virtual uint32_t WaitRefusal() const { return kErrorInvalidHandle; }
  virtual bool TryAcquire() { return false; }
  // Signalled, without taking the signal (for waits on all handles).
  virtual bool IsSignalled() { return false; }

 private:
  Kind kind_;
};

using ObjectPtr = std::shared_ptr<HandleObject>;

// Handles are numbers that are never reused, so a stale or made-up handle
// fails with kErrorInvalidHandle instead of reaching freed memory. A lookup
// keeps the object alive for the length of the call that made it.
Handle RegisterObject(ObjectPtr object);
ObjectPtr LookupObject(Handle h);
ObjectPtr UnregisterObject(Handle h);

// The object behind h when it is of the given kind; otherwise null, with
// kErrorInvalidHandle as the last error.
template <typename T>
std::shared_ptr<T> LookupAs(Handle h, Kind kind) {
  ObjectPtr object = LookupObject(h);
  if (!object || object->kind() != kind) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// One connected end of a pipe, the client's or the one that the listener
// accepted: a Unix-domain stream socket.
class PipeObject : public HandleObject {
 public:
  explicit PipeObject(int fd) : HandleObject(Kind::kPipe), fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The socket path that stands for the pipe name "\\.\pipe\NAME":
// DIR/NAME, DIR from VARENTA_PIPE_DIR (read afresh at every call) or
// /run/varenta. False, with the last error set, for names that are not a
// pipe's or that would reach outside DIR.
bool PipeSocketPath(const char* pipeName, std::string* path);

// Sets the last error from errno; returns false for the caller's use.
bool FailFromErrno(int err);
bool Fail(uint32_t code);

// eventfd helpers: a counter that polls readable while non-zero.
int MakeEventFd();
void PostEventFd(int fd);
void DrainEventFd(int fd);

// A point in time after which a wait gives up; kInfinite never comes.
class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs);
  bool Infinite() const { return infinite_; }
  bool Passed() const;
  // Milliseconds for poll(): -1 for ever, otherwise what is left, capped
  // to what an int holds.
  int PollTimeout() const;

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point at_;
};

// The cancellation state of the calling thread: set only on threads made
// by CreateThread, and only once TerminateThread has been called on them.
bool CurrentThreadCancelled();
// The descriptor that turns readable when the calling thread is
// cancelled, or -1 on threads that cannot be.
int CurrentCancelFd();

enum class PollOutcome { kReady, kTimedOut, kCancelled, kFailed };
// poll() on fds plus the calling thread's cancel descriptor until one is
// ready, the deadline passes or the thread is cancelled. Interrupted calls
// are resumed. kFailed leaves errno set.
PollOutcome PollCancellable(std::vector<pollfd>& fds, const Deadline& deadline);

// Environment variable name's value, or fallback when unset or empty.
std::string EnvOr(const char* name, const char* fallback);

}  // namespace posix
}  // namespace plat

#endif  // VARENTA_PLATFORM_POSIX_HANDLES_POSIX_H
