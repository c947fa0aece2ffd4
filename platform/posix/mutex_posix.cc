// The mutex: recursive and owned by the thread that got it, as a Win32
// mutex is. Its eventfd polls readable while nobody owns it, so waits on
// it go through the same poll loop as waits on events.
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

constexpr uint32_t kErrorNotOwner = 288;

class MutexObject : public HandleObject {
 public:
  MutexObject() : HandleObject(Kind::kMutex), fd_(MakeEventFd()) {
    if (fd_.valid()) PostEventFd(fd_.get());
  }
  bool valid() const { return fd_.valid(); }
  int WaitFd() const override { return fd_.get(); }

  bool TryAcquire() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == 0) {
      owner_ = std::this_thread::get_id();
      DrainEventFd(fd_.get());
    } else if (owner_ != std::this_thread::get_id()) {
      return false;
    }
    ++count_;
    return true;
  }

  bool IsSignalled() override {
    std::lock_guard<std::mutex> guard(lock_);
    return count_ == 0 || owner_ == std::this_thread::get_id();
  }

  bool Release() {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return Fail(kErrorNotOwner);
    if (--count_ == 0) {
      owner_ = std::thread::id();
      PostEventFd(fd_.get());
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::thread::id owner_;
  uint32_t count_ = 0;
  Fd fd_;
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
