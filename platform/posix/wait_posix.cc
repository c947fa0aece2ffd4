// WaitForSingleObject and WaitForMultipleObjects over any mix of events,
// mutexes and threads: try each object in order, then poll all their
// descriptors and try again.
#include <cerrno>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

// MAXIMUM_WAIT_OBJECTS.
constexpr uint32_t kMaxWaitObjects = 64;

uint32_t WaitFailed(uint32_t code) {
  SetLastError(code);
  return kWaitFailed;
}

// The first object, in the caller's order, that is signalled; the signal
// is taken. -1 when there is none.
int TakeFirst(std::vector<ObjectPtr>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->TryAcquire()) return static_cast<int>(i);
  }
  return -1;
}

// All at once or none. Other threads in this process can slip in between
// the look and the take; then the taken signals are not given back, which
// only a mutex would notice, and waits on all mutexes are not something
// this program does.
bool TakeAll(std::vector<ObjectPtr>& objects) {
  for (ObjectPtr& object : objects) {
    if (!object->IsSignalled()) return false;
  }
  for (ObjectPtr& object : objects) object->TryAcquire();
  return true;
}

bool Resolve(uint32_t count, const Handle* handles, std::vector<ObjectPtr>* objects,
             std::vector<pollfd>* fds) {
  for (uint32_t i = 0; i < count; ++i) {
    ObjectPtr object = LookupObject(handles[i]);
    if (!object) return Fail(kErrorInvalidHandle);
    if (object->WaitFd() < 0) return Fail(object->WaitRefusal());
    fds->push_back(pollfd{object->WaitFd(), POLLIN, 0});
    objects->push_back(std::move(object));
  }
  return true;
}

}  // namespace
}  // namespace posix

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool waitAll,
                                uint32_t timeoutMs) {
  using namespace posix;
  if (count == 0 || count > kMaxWaitObjects || handles == nullptr)
    return WaitFailed(kErrorInvalidParameter);
  std::vector<ObjectPtr> objects;
  std::vector<pollfd> fds;
  if (!Resolve(count, handles, &objects, &fds)) return kWaitFailed;
  Deadline deadline(timeoutMs);
  for (;;) {
    if (CurrentThreadCancelled()) return WaitFailed(kErrorOperationAborted);
    if (waitAll) {
      if (TakeAll(objects)) return kWaitObject0;
    } else {
      int index = TakeFirst(objects);
      if (index >= 0) return kWaitObject0 + static_cast<uint32_t>(index);
    }
    switch (PollCancellable(fds, deadline)) {
      case PollOutcome::kReady: break;
      case PollOutcome::kTimedOut: return kWaitTimeout;
      case PollOutcome::kCancelled: return WaitFailed(kErrorOperationAborted);
      case PollOutcome::kFailed: return WaitFailed(ErrnoToWin32(errno));
    }
    // With all objects wanted, a ready descriptor need not mean that all
    // are signalled; do not spin on the ones that are.
    if (waitAll) {
      for (pollfd& p : fds) p.events = p.revents != 0 ? 0 : POLLIN;
      bool anyWatched = false;
      for (pollfd& p : fds) anyWatched |= p.events != 0;
      if (!anyWatched)
        for (pollfd& p : fds) p.events = POLLIN;
    }
  }
}

uint32_t WaitForSingleObject(Handle h, uint32_t timeoutMs) {
  // An object that is signalled already is taken without the lists and
  // the poll set of a real wait: a free mutex, most often.
  posix::ObjectPtr object = posix::LookupObject(h);
  if (object && object->WaitFd() >= 0 && !posix::CurrentThreadCancelled() && object->TryAcquire()) {
    return kWaitObject0;
  }
  return WaitForMultipleObjects(1, &h, false, timeoutMs);
}

}  // namespace plat
