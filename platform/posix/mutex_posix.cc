// The mutex: recursive and owned by the thread that got it, as a Win32
// mutex is. Waits on it go through the same poll loop as waits on events,
// on an eventfd that must not poll readable while a waiter should sleep.
//
// Keeping the descriptor readable exactly while nobody owns the mutex
// would cost two system calls for every take and give-back, thousands of
// them for a listing that reads the cache server by server. So an
// uncontended mutex makes none: a take leaves the descriptor as it is; a
// thread that finds the mutex owned by another drains it before it polls
// (at worst one wake-up that finds the mutex taken again), and a give-back
// posts it only when such a thread drained it.
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

class MutexObject : public HandleObject {
 public:
  MutexObject() : HandleObject(Kind::kMutex), fd_(MakeEventFd()) {
    if (fd_.valid()) PostEventFd(fd_.get());
  }
  bool valid() const { return fd_.valid(); }
  int WaitFd() const override { return fd_.get(); }

  bool TryAcquire() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!FreeForCaller()) return false;
    owner_ = std::this_thread::get_id();
    ++count_;
    return true;
  }

  bool IsSignalled() override {
    std::lock_guard<std::mutex> guard(lock_);
    return FreeForCaller();
  }

  bool Release() {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return Fail(kErrorNotOwner);
    if (--count_ == 0) {
      owner_ = std::thread::id();
      if (!posted_) {
        PostEventFd(fd_.get());
        posted_ = true;
      }
    }
    return true;
  }

 private:
  // Called with lock_ held. A caller that finds the mutex owned by another
  // is about to poll: the descriptor must not wake it before a give-back.
  bool FreeForCaller() {
    if (count_ == 0 || owner_ == std::this_thread::get_id()) return true;
    if (posted_) {
      DrainEventFd(fd_.get());
      posted_ = false;
    }
    return false;
  }

  std::mutex lock_;
  std::thread::id owner_;
  uint32_t count_ = 0;
  bool posted_ = true;  // the descriptor polls readable
  UniqueFd fd_;
};

}  // namespace
}  // namespace posix

Handle CreateMutex() {
  auto mutex = std::make_shared<posix::MutexObject>();
  if (!mutex->valid()) {
    posix::FailFromErrno(errno);
    return nullptr;
  }
  return posix::RegisterObject(std::move(mutex));
}

bool ReleaseMutex(Handle mutex) {
  auto object = posix::LookupAs<posix::MutexObject>(mutex, posix::Kind::kMutex);
  return object && object->Release();
}

}  // namespace plat
