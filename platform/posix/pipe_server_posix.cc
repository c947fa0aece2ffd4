// The service's end of the pipe, for the test peer: a listening socket in
// the pipe directory, and one connected socket per accepted client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

class ListenerObject : public HandleObject {
 public:
  ListenerObject(int fd, std::string path, ino_t inode)
      : HandleObject(Kind::kListener), fd_(fd), path_(std::move(path)), inode_(inode) {}
  // The socket file goes with the listener, unless another listener has
  // taken the name over since.
  ~ListenerObject() override {
    struct stat info;
    if (::stat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
  ino_t inode_;
};

bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return FailFromErrno(errno);
  }
  return true;
}

bool Connectable(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A socket file that nobody listens on is left over from a listener that
// died; it is removed. A live one belongs to someone else, and anything
// that is not a socket is not ours to delete.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat info;
  if (::lstat(path.c_str(), &info) < 0) return errno == ENOENT ? true : FailFromErrno(errno);
  if (!S_ISSOCK(info.st_mode) || Connectable(address)) return Fail(kErrorAccessDenied);
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return FailFromErrno(errno);
  return true;
}

bool BindAndListen(int fd, const sockaddr_un& address) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    return FailFromErrno(errno);
  if (::listen(fd, SOMAXCONN) < 0) return FailFromErrno(errno);
  return true;
}

}  // namespace
}  // namespace posix

Handle CreatePipeListener(const char* name) {
  std::string path;
  if (!posix::PipeSocketPath(name, &path)) return InvalidHandle();
  sockaddr_un address{};
  if (path.size() + 1 > sizeof address.sun_path) {
    SetLastError(kErrorFilenameTooLong);
    return InvalidHandle();
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!posix::MakeDirectories(path) || !posix::ClearStaleSocket(path, address))
    return InvalidHandle();
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    posix::FailFromErrno(errno);
    return InvalidHandle();
  }
  struct stat info;
  if (!posix::BindAndListen(fd.get(), address)) return InvalidHandle();
  if (::stat(path.c_str(), &info) < 0) {
    posix::FailFromErrno(errno);
    return InvalidHandle();
  }
  return posix::RegisterObject(
      std::make_shared<posix::ListenerObject>(fd.release(), path, info.st_ino));
}

Handle AcceptPipeClient(Handle listener, uint32_t timeoutMs) {
  auto object = posix::LookupAs<posix::ListenerObject>(listener, posix::Kind::kListener);
  if (!object) return InvalidHandle();
  posix::Deadline deadline(timeoutMs);
  for (;;) {
    if (posix::CurrentThreadCancelled()) {
      SetLastError(kErrorOperationAborted);
      return InvalidHandle();
    }
    int fd = ::accept4(object->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return posix::RegisterObject(std::make_shared<posix::PipeObject>(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      posix::FailFromErrno(errno);
      return InvalidHandle();
    }
    std::vector<pollfd> fds{pollfd{object->fd(), POLLIN, 0}};
    switch (posix::PollCancellable(fds, deadline)) {
      case posix::PollOutcome::kReady: continue;
      case posix::PollOutcome::kTimedOut: SetLastError(kErrorTimeout); return InvalidHandle();
      case posix::PollOutcome::kCancelled:
        SetLastError(kErrorOperationAborted);
        return InvalidHandle();
      case posix::PollOutcome::kFailed: posix::FailFromErrno(errno); return InvalidHandle();
    }
  }
}

}  // namespace plat
