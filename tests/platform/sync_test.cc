// Events and the mutex as the connection object's worker uses them: a stop
// event and a named change event waited for together, and the cache lock
// waited for with a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace {

// Checks plat's events, mutex and wait calls, alone and between threads: several handles waited
// for at once, a signal sent through a separately opened handle, and a lock taken with or without
// a time limit. Where two parties are needed, a test starts a thread and passes it a struct that
// carries handles or names in and results out. The test reads those results after an event or the
// thread's end shows that they are written. Event names join the process id with a growing
// counter, so neither a parallel run nor an earlier test shares one by accident.
std::string UniqueEventName() {
  static int counter = 0;
  return "Global\\VARENTATEST" + std::to_string(plat::GetCurrentProcessId()) + "X" +
         std::to_string(++counter);
}

// Passed to OpenAndSignal. The two flags start false and tell a failed open from a failed signal.
struct Signaller {
  std::string name;
  bool opened = false;
  bool set = false;
};

// The service's side: opens the event by name and signals it.
uint32_t OpenAndSignal(void* arg) {
  auto* s = static_cast<Signaller*>(arg);
  // Gives the test time to enter its wait, so that the signal wakes a sleeper. The result is the
  // same if it arrives early, because the event stays set until a wait takes it.
  plat::Sleep(20);
  plat::Handle h = plat::OpenEvent(s->name.c_str());
  s->opened = h != nullptr;
  if (h != nullptr) {
    s->set = plat::SetEvent(h);
    // Closing right after the signal does not lose it: the creator's handle keeps the event and
    // its state alive.
    plat::CloseHandle(h);
  }
  return 0;
}

class WorkerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueEventName();
    // Manual reset, so once set it stays visible to every later wait; change_ below is auto-reset,
    // so one wait uses its signal up.
    stop_ = plat::CreateEvent(true, false, nullptr);
    change_ = plat::CreateEvent(false, false, name_.c_str());
    ASSERT_NE(stop_, nullptr);
    ASSERT_NE(change_, nullptr) << plat::GetLastError();
  }
  void TearDown() override {
    plat::CloseHandle(change_);
    plat::CloseHandle(stop_);
  }
  // Waits for either event. The array order fixes the result: stop_ gives kWaitObject0 and change_
  // gives kWaitObject0 + 1.
  uint32_t Wait(uint32_t ms) {
    plat::Handle both[2] = {stop_, change_};
    return plat::WaitForMultipleObjects(2, both, false, ms);
  }

  std::string name_;
  plat::Handle stop_ = nullptr;
  plat::Handle change_ = nullptr;
};

TEST_F(WorkerEvents, SignalFromAnOpenedHandleWakesTheWaitWithIndexOne) {
  Signaller signaller{name_};
  plat::Handle thread = plat::CreateThread(OpenAndSignal, &signaller, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Wait(10000), plat::kWaitObject0 + 1);
  // Both flags are written by the thread, and signaller is a local it points to, so the thread has
  // to end before they are read.
  EXPECT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_TRUE(signaller.opened);
  EXPECT_TRUE(signaller.set);
  EXPECT_EQ(Wait(0), plat::kWaitTimeout);  // auto-reset
  plat::CloseHandle(thread);
}

TEST_F(WorkerEvents, SeveralQueuedSignalsAreOneWakeUp) {
  plat::Handle opened = plat::OpenEvent(name_.c_str());
  ASSERT_NE(opened, nullptr);
  // An event holds a state and not a count: three sets with no wait between them leave it set
  // once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(plat::SetEvent(opened));
  EXPECT_EQ(Wait(1000), plat::kWaitObject0 + 1);
  EXPECT_EQ(Wait(0), plat::kWaitTimeout);
  plat::CloseHandle(opened);
}

TEST_F(WorkerEvents, StopWinsWhenBothAreSignalled) {
  plat::Handle opened = plat::OpenEvent(name_.c_str());
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(plat::SetEvent(opened));
  ASSERT_TRUE(plat::SetEvent(stop_));
  // change_ was signalled first, yet stop_ is reported: the lower index wins, not the earlier
  // signal.
  EXPECT_EQ(Wait(1000), plat::kWaitObject0);
  EXPECT_EQ(Wait(1000), plat::kWaitObject0);  // manual reset: stays set
  plat::CloseHandle(opened);
}

TEST_F(WorkerEvents, SetOnTheCreatorsHandleSignalsToo) {
  ASSERT_TRUE(plat::SetEvent(change_));
  EXPECT_EQ(plat::WaitForSingleObject(change_, 1000), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(change_, 0), plat::kWaitTimeout);
}

TEST_F(WorkerEvents, OpenedHandleCanSignalButNotBeWaitedFor) {
  plat::Handle opened = plat::OpenEvent(name_.c_str());
  ASSERT_NE(opened, nullptr);
  // OpenEvent gives a handle for signalling only; waiting takes one from CreateEvent.
  EXPECT_EQ(plat::WaitForSingleObject(opened, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorAccessDenied);
  plat::CloseHandle(opened);
}

TEST_F(WorkerEvents, CreatingTheSameNameAgainSharesTheEvent) {
  // Creating an existing name succeeds and yields a second handle to the same event, so a signal
  // through one wakes a wait on the other.
  plat::Handle again = plat::CreateEvent(false, false, name_.c_str());
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(plat::SetEvent(again));
  EXPECT_EQ(plat::WaitForSingleObject(change_, 1000), plat::kWaitObject0);
  plat::CloseHandle(again);
}

TEST(NamedEvents, OpeningANameThatNobodyCreatedFails) {
  // The name is new, which shows that OpenEvent never creates the event it is asked for.
  EXPECT_EQ(plat::OpenEvent(UniqueEventName().c_str()), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

TEST(NamedEvents, ClosingTheLastHandleFreesTheName) {
  std::string name = UniqueEventName();
  plat::Handle event = plat::CreateEvent(false, false, name.c_str());
  ASSERT_NE(event, nullptr);
  // No other handle refers to the event, so this close ends it and the open that follows must
  // fail.
  plat::CloseHandle(event);
  EXPECT_EQ(plat::OpenEvent(name.c_str()), nullptr);
}

TEST(UnnamedEvents, ManualStaysSetUntilResetAutoClearsOnWake) {
  // The second argument makes both events start signalled, so the first waits succeed without a
  // SetEvent.
  plat::Handle manual = plat::CreateEvent(true, true, nullptr);
  plat::Handle automatic = plat::CreateEvent(false, true, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(manual, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(manual, 0), plat::kWaitObject0);
  EXPECT_TRUE(plat::ResetEvent(manual));
  EXPECT_EQ(plat::WaitForSingleObject(manual, 0), plat::kWaitTimeout);

  EXPECT_EQ(plat::WaitForSingleObject(automatic, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::WaitForSingleObject(automatic, 0), plat::kWaitTimeout);
  plat::CloseHandle(manual);
  plat::CloseHandle(automatic);
}

TEST(UnnamedEvents, WaitForAllNeedsEverySignal) {
  plat::Handle a = plat::CreateEvent(true, false, nullptr);
  plat::Handle b = plat::CreateEvent(true, false, nullptr);
  plat::Handle both[2] = {a, b};
  plat::SetEvent(a);
  EXPECT_EQ(plat::WaitForMultipleObjects(2, both, true, 20), plat::kWaitTimeout);
  plat::SetEvent(b);
  // The earlier timed-out wait left a signalled, so setting b completes the pair. Success for all
  // handles is plain kWaitObject0, with no index to tell.
  EXPECT_EQ(plat::WaitForMultipleObjects(2, both, true, 1000), plat::kWaitObject0);
  plat::CloseHandle(a);
  plat::CloseHandle(b);
}

TEST(Waits, BadArgumentsFail) {
  plat::Handle event = plat::CreateEvent(true, true, nullptr);
  plat::Handle closed = plat::CreateEvent(true, true, nullptr);
  plat::CloseHandle(closed);
  plat::Handle withBad[2] = {event, closed};
  // The first event is signalled and could satisfy the wait, but one invalid handle fails the
  // whole call.
  EXPECT_EQ(plat::WaitForMultipleObjects(2, withBad, false, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  EXPECT_EQ(plat::WaitForMultipleObjects(0, withBad, false, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidParameter);
  EXPECT_FALSE(plat::SetEvent(nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  plat::CloseHandle(event);
}

// Handles go in, and results come out in two stages: the first three before probed is set,
// laterWait before the thread ends. releasedOthers starts true, the opposite of what is expected,
// so a release that was never tried cannot pass.
struct MutexProbe {
  plat::Handle mutex;
  plat::Handle probed;
  plat::Handle goOn;
  uint32_t firstWait = 0;
  bool releasedOthers = true;
  uint32_t releaseError = 0;
  uint32_t laterWait = 0;
};

uint32_t ProbeMutex(void* arg) {
  auto* p = static_cast<MutexProbe*>(arg);
  // The test thread owns the mutex throughout this wait, so it must run out after 50 ms.
  p->firstWait = plat::WaitForSingleObject(p->mutex, 50);
  p->releasedOthers = plat::ReleaseMutex(p->mutex);
  // Read before SetEvent, a later plat call that could replace the error.
  p->releaseError = plat::GetLastError();
  plat::SetEvent(p->probed);
  // Holds the probe back until the owner has checked its own releases.
  plat::WaitForSingleObject(p->goOn, 10000);
  p->laterWait = plat::WaitForSingleObject(p->mutex, 10000);
  if (p->laterWait == plat::kWaitObject0) plat::ReleaseMutex(p->mutex);
  return 0;
}

TEST(Mutex, OwnedRecursivelyAndTimedOutFromAnotherThread) {
  MutexProbe probe;
  probe.mutex = plat::CreateMutex();
  probe.probed = plat::CreateEvent(true, false, nullptr);
  probe.goOn = plat::CreateEvent(true, false, nullptr);
  ASSERT_NE(probe.mutex, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(probe.mutex, 0), plat::kWaitObject0);
  ASSERT_EQ(plat::WaitForSingleObject(probe.mutex, 0), plat::kWaitObject0);  // recursive

  plat::Handle thread = plat::CreateThread(ProbeMutex, &probe, false);
  ASSERT_NE(thread, nullptr);
  // Once probed is set the first three results may be read, though the thread is still running.
  ASSERT_EQ(plat::WaitForSingleObject(probe.probed, 10000), plat::kWaitObject0);
  EXPECT_EQ(probe.firstWait, plat::kWaitTimeout);
  EXPECT_FALSE(probe.releasedOthers);
  EXPECT_EQ(probe.releaseError, 288u);  // ERROR_NOT_OWNER

  EXPECT_TRUE(plat::ReleaseMutex(probe.mutex));
  EXPECT_TRUE(plat::ReleaseMutex(probe.mutex));  // as often as it was taken
  // Taken twice and released twice, the mutex has no owner left, so a third release must fail.
  EXPECT_FALSE(plat::ReleaseMutex(probe.mutex));
  plat::SetEvent(probe.goOn);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_EQ(probe.laterWait, plat::kWaitObject0);
  plat::CloseHandle(thread);
  plat::CloseHandle(probe.goOn);
  plat::CloseHandle(probe.probed);
  plat::CloseHandle(probe.mutex);
}

// Threads that take the mutex in turn, each waiting without limit whenever
// another holds it: every wait must end (no give-back goes unnoticed by a
// sleeping waiter) and the count it guards must come out exact.
struct MutexContest {
  plat::Handle mutex = nullptr;
  int rounds = 0;
  int count = 0;  // guarded by the mutex
  // Atomic because it is raised by a thread whose wait failed and which therefore does not hold
  // the mutex.
  std::atomic<int> failedWaits{0};
};

uint32_t ContendForMutex(void* arg) {
  auto* contest = static_cast<MutexContest*>(arg);
  for (int i = 0; i < contest->rounds; ++i) {
    const uint32_t wait = plat::WaitForSingleObject(contest->mutex, plat::kInfinite);
    if (wait != plat::kWaitObject0) {
      ++contest->failedWaits;
      // Leaves without a release, as the mutex was not obtained.
      return 1;
    }
    // Read and write are kept apart so that broken exclusion would show: two threads that both saw
    // 7 would both store 8, and the final count would fall short.
    const int seen = contest->count;
    // With 500 rounds this sleeps at 0, 64 and so on up to 448, eight times per thread, while the
    // mutex is held.
    if (i % 64 == 0) plat::Sleep(1);  // let the others find it owned and sleep on it
    contest->count = seen + 1;
    plat::ReleaseMutex(contest->mutex);
  }
  return 0;
}

TEST(Mutex, WaitersTakeItInTurnAndNoneIsLeftAsleep) {
  MutexContest contest;
  contest.mutex = plat::CreateMutex();
  contest.rounds = 500;
  ASSERT_NE(contest.mutex, nullptr);
  plat::Handle threads[3];
  for (plat::Handle& thread : threads) {
    thread = plat::CreateThread(ContendForMutex, &contest, false);
    ASSERT_NE(thread, nullptr);
  }
  for (plat::Handle thread : threads) {
    // The limit turns a waiter that is never woken into a failed assertion instead of a test that
    // hangs.
    ASSERT_EQ(plat::WaitForSingleObject(thread, 30000), plat::kWaitObject0);
    plat::CloseHandle(thread);
  }
  EXPECT_EQ(contest.failedWaits.load(), 0);
  // Three threads of 500 rounds each must give exactly 1500; a lost update would leave less.
  EXPECT_EQ(contest.count, 3 * contest.rounds);
  // Free again: taken at once.
  EXPECT_EQ(plat::WaitForSingleObject(contest.mutex, 0), plat::kWaitObject0);
  EXPECT_TRUE(plat::ReleaseMutex(contest.mutex));
  plat::CloseHandle(contest.mutex);
}

}  // namespace
