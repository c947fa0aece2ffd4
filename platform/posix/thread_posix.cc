// Threads over std::thread, with cooperative cancellation in place of
// TerminateThread; Sleep and the tick count.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

// Shared by the handle and the running thread, so that either may go
// first: closing the handle of a running thread, or a thread ending while
// its handle is still waited for.
struct ThreadState {
  ThreadState() : cancelFd(MakeEventFd()), doneFd(MakeEventFd()) {}

  std::mutex lock;
  std::condition_variable changed;
  bool resumed = false;
  bool cancelled = false;  // also read lock-free through cancelFd
  bool done = false;
  uint32_t exitCode = 0;
  std::thread::id id;
  UniqueFd cancelFd;  // readable once cancelled
  UniqueFd doneFd;    // readable once ended; never drained
};

thread_local ThreadState* currentThread = nullptr;

class ThreadObject : public HandleObject {
 public:
  ThreadObject(std::shared_ptr<ThreadState> state, std::thread thread)
      : HandleObject(Kind::kThread), state_(std::move(state)), thread_(std::move(thread)) {}

  // A thread that has ended is joined; one still running is let go, and
  // its state lives on with it until it ends.
  ~ThreadObject() override {
    if (!thread_.joinable()) return;
    bool done;
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      done = state_->done;
    }
    if (done && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  int WaitFd() const override { return state_->doneFd.get(); }
  bool TryAcquire() override { return IsSignalled(); }
  bool IsSignalled() override {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->done;
  }
  ThreadState& state() { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
  std::thread thread_;
};

bool WaitUntilResumed(ThreadState& state) {
  std::unique_lock<std::mutex> guard(state.lock);
  state.changed.wait(guard, [&] { return state.resumed || state.cancelled; });
  return !state.cancelled;
}

void MarkDone(ThreadState& state, uint32_t exitCode) {
  std::lock_guard<std::mutex> guard(state.lock);
  // A cancelled thread keeps the code that TerminateThread gave it.
  if (!state.cancelled) state.exitCode = exitCode;
  state.done = true;
  PostEventFd(state.doneFd.get());
  state.changed.notify_all();
}

void Trampoline(const std::shared_ptr<ThreadState>& state, ThreadProc proc, void* arg) {
  currentThread = state.get();
  uint32_t exitCode = 0;
  if (WaitUntilResumed(*state)) exitCode = proc(arg);
  MarkDone(*state, exitCode);
  currentThread = nullptr;
}

void Cancel(ThreadState& state, uint32_t exitCode) {
  state.cancelled = true;
  state.exitCode = exitCode;
  PostEventFd(state.cancelFd.get());
  state.changed.notify_all();
}

}  // namespace

bool CurrentThreadCancelled() {
  if (currentThread == nullptr) return false;
  pollfd probe{currentThread->cancelFd.get(), POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0;
}

int CurrentCancelFd() { return currentThread == nullptr ? -1 : currentThread->cancelFd.get(); }

}  // namespace posix

Handle CreateThread(ThreadProc proc, void* arg, bool suspended) {
  if (proc == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto state = std::make_shared<posix::ThreadState>();
  if (!state->cancelFd.valid() || !state->doneFd.valid()) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  state->resumed = !suspended;
  try {
    std::thread thread(posix::Trampoline, state, proc, arg);
    state->id = thread.get_id();
    return posix::RegisterObject(std::make_shared<posix::ThreadObject>(state, std::move(thread)));
  } catch (...) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

uint32_t ResumeThread(Handle thread) {
  auto object = posix::LookupAs<posix::ThreadObject>(thread, posix::Kind::kThread);
  if (!object) return 0xFFFFFFFF;
  posix::ThreadState& state = object->state();
  std::lock_guard<std::mutex> guard(state.lock);
  uint32_t previous = state.resumed || state.done ? 0 : 1;
  state.resumed = true;
  state.changed.notify_all();
  return previous;
}

bool TerminateThread(Handle thread, uint32_t exitCode) {
  auto object = posix::LookupAs<posix::ThreadObject>(thread, posix::Kind::kThread);
  if (!object) return false;
  posix::ThreadState& state = object->state();
  std::unique_lock<std::mutex> guard(state.lock);
  if (state.done) return true;
  posix::Cancel(state, exitCode);
  // A thread that terminates itself cannot wait for its own end; it
  // unwinds as its next blocking calls fail.
  if (state.id == std::this_thread::get_id()) return true;
  state.changed.wait(guard, [&] { return state.done; });
  return true;
}

void Sleep(uint32_t ms) {
  std::vector<pollfd> none;
  posix::PollCancellable(none, posix::Deadline(ms));
}

uint32_t GetTickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace plat
