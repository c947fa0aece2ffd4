// A platform mutex and its scoped holder: the peer's threads are platform
// threads, so its locks are the platform's too.
#ifndef VARENTA_TESTS_PEER_LOCK_H
#define VARENTA_TESTS_PEER_LOCK_H

#include "platform/platform.h"

namespace peer {

class Mutex {
 public:
  Mutex() : handle_(plat::CreateMutex()) {}
  ~Mutex() {
    if (handle_) plat::CloseHandle(handle_);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { plat::WaitForSingleObject(handle_, plat::kInfinite); }
  void Unlock() { plat::ReleaseMutex(handle_); }

 private:
  plat::Handle handle_;
};

class Lock {
 public:
  explicit Lock(Mutex& m) : m_(m) { m_.Lock(); }
  ~Lock() { m_.Unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_LOCK_H
