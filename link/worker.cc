// Keeping the cache current: the locked refresh, and the worker that runs
// it whenever the service signals a change.
#include <atomic>
#include <random>
#include <utility>

#include "link/api_iface.h"
#include "link/pipe_channel.h"
#include "link/user_iface.h"
#include "platform/platform.h"
#include "protocol/pipe/client/snapshot.h"

namespace {

constexpr uint32_t kRefreshLockWaitMs = 10000;
constexpr uint32_t kPauseAfterFailedRefreshMs = 500;
constexpr int kEventNameLetters = 36;

// Holds the cache mutex for one scope.
class MutexHold {
 public:
  explicit MutexHold(plat::Handle mutex) : mutex_(mutex) {}
  ~MutexHold() { plat::ReleaseMutex(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  plat::Handle mutex_;
};

// Two objects made in the same millisecond (two shells started together)
// must still get different event names, or a signal meant for one would be
// taken by the other; the tick count alone does not keep them apart.
uint32_t NameSeedSalt() {
  static std::atomic<uint32_t> objectsNamed{0};
  return objectsNamed.fetch_add(1) * 0x9E3779B9u;
}

}  // namespace

std::string CApiIface::MakeEventName() {
  std::seed_seq seed{plat::GetTickCount(), plat::GetCurrentProcessId(), NameSeedSalt()};
  std::mt19937 generator(seed);
  std::string name = "Global\\";
  for (int i = 0; i < kEventNameLetters; ++i) name += static_cast<char>('A' + generator() % 26);
  return name;
}

void CApiIface::Refresh() {
  // Declared before the lock is taken so that it closes after the lock is
  // given back.
  CUserIface conn;
  const uint32_t wait = plat::WaitForSingleObject(mutex.Get(), kRefreshLockWaitMs);
  // An abandoned mutex is owned all the same; the cache it guards is only
  // ever replaced whole, so there is nothing half-written to fear.
  if (wait != plat::kWaitObject0 && wait != plat::kWaitAbandoned) {
    throw new CExceptionEx(kModuleLink, 3917);
  }
  MutexHold hold(mutex.Get());
  OpenConnection(conn, 3929);
  PipeChannel channel(conn);
  // Decoded aside and swapped in only when the whole snapshot has arrived:
  // a refresh that breaks off leaves the previous cache as it was, rather
  // than a partial one that a later listing would report as the truth.
  ClientCache fresh;
  ReadSnapshot(channel, fresh);
  std::swap(cache, fresh);
}

void CApiIface::RefreshQuietly() {
  try {
    Refresh();
  } catch (CExceptionEx* e) {
    delete e;
  } catch (...) {
  }
}

void CApiIface::WorkerLoop() {
  const plat::Handle handles[2] = {stopEvent.Get(), changeEvent.Get()};
  for (;;) {
    // The stop event comes first, so it wins when both are signalled; a
    // failed wait ends the worker too.
    if (plat::WaitForMultipleObjects(2, handles, false, plat::kInfinite) !=
        plat::kWaitObject0 + 1) {
      return;
    }
    try {
      Refresh();
      if (userEvent != nullptr) plat::SetEvent(userEvent);
    } catch (CExceptionEx* e) {
      delete e;
      plat::Sleep(kPauseAfterFailedRefreshMs);
    } catch (...) {
      plat::Sleep(kPauseAfterFailedRefreshMs);
    }
  }
}
