#include "service/host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace varentad {

InstanceLock::InstanceLock(const std::string& stateDir) : path_(stateDir + "/varentad.lock") {
  // O_NOFOLLOW: a link planted there cannot make root create or lock
  // another file. The file stays empty; only its lock counts.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    outcome_ = error_ == EWOULDBLOCK ? Outcome::kTaken : Outcome::kFailed;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  outcome_ = Outcome::kHeld;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varentad
