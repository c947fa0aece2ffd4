// One varentad per state directory: a lock file there, held for the
// process's life, taken before anything else touches the directories, the
// vhci ports or the network.
#ifndef VARENTA_SERVICE_HOST_INSTANCE_LOCK_H
#define VARENTA_SERVICE_HOST_INSTANCE_LOCK_H

#include <string>

namespace varentad {

class InstanceLock {
 public:
  enum class Outcome { kHeld, kTaken, kFailed };

  // Takes an exclusive lock on STATE_DIR/varentad.lock without waiting. The
  // kernel lets it go when the process ends, however it ends, so a stale
  // file never keeps a later start out.
  explicit InstanceLock(const std::string& stateDir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // kHeld: this process holds it; kTaken: another process does;
  // kFailed: the file could not be opened or locked (error() says why).
  Outcome outcome() const { return outcome_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  Outcome outcome_ = Outcome::kFailed;
  int error_ = 0;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_INSTANCE_LOCK_H
