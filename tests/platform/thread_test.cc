// Threads: created suspended and resumed, waited for, closed while still
// running, and terminated, which on POSIX is a cancellation that every
// blocking platform call honours. Thread-local storage and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace {

uint32_t MarkRan(void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  return 7;
}

TEST(Threads, SuspendedThreadRunsOnlyOnceResumed) {
  std::atomic<bool> ran{false};
  plat::Handle thread = plat::CreateThread(MarkRan, &ran, true);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 50), plat::kWaitTimeout);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(plat::ResumeThread(thread), 1u);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(plat::ResumeThread(thread), 0u);
  EXPECT_TRUE(plat::CloseHandle(thread));
}

TEST(Threads, TerminatedBeforeItWasResumedNeverRuns) {
  std::atomic<bool> ran{false};
  plat::Handle thread = plat::CreateThread(MarkRan, &ran, true);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(plat::TerminateThread(thread, 0xFFFFFFFF));
  EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitObject0);
  EXPECT_EQ(plat::ResumeThread(thread), 0u);
  plat::Sleep(20);
  EXPECT_FALSE(ran.load());
  plat::CloseHandle(thread);
}

// POSIX cancels where Windows kills, so only there does the thread see
// its calls fail.
#ifndef _WIN32
struct BlockedWait {
  plat::Handle never;
  uint32_t waited = 0;
  uint32_t waitError = 0;
  uint32_t waitedAgain = 0;
  uint32_t sleptMs = 0;
};

uint32_t WaitForever(void* arg) {
  auto* b = static_cast<BlockedWait*>(arg);
  b->waited = plat::WaitForSingleObject(b->never, plat::kInfinite);
  b->waitError = plat::GetLastError();
  b->waitedAgain = plat::WaitForSingleObject(b->never, plat::kInfinite);
  uint32_t start = plat::GetTickCount();
  plat::Sleep(plat::kInfinite);
  b->sleptMs = plat::GetTickCount() - start;
  return 0;
}

// The destructor's way out with a worker that does not stop: the wait it
// is in fails, so do all that follow, and Sleep returns at once.
TEST(Threads, TerminateEndsAThreadBlockedInAWait) {
  BlockedWait blocked;
  blocked.never = plat::CreateEvent(true, false, nullptr);
  plat::Handle thread = plat::CreateThread(WaitForever, &blocked, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 50), plat::kWaitTimeout);
  EXPECT_TRUE(plat::TerminateThread(thread, 0xFFFFFFFF));
  EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitObject0);
  EXPECT_EQ(blocked.waited, plat::kWaitFailed);
  EXPECT_EQ(blocked.waitError, plat::kErrorOperationAborted);
  EXPECT_EQ(blocked.waitedAgain, plat::kWaitFailed);
  EXPECT_LT(blocked.sleptMs, 5000u);
  EXPECT_TRUE(plat::TerminateThread(thread, 0));  // already ended
  plat::CloseHandle(thread);
  plat::CloseHandle(blocked.never);
}

#endif  // !_WIN32

struct Outliving {
  plat::Handle release;
  plat::Handle finished;
};

uint32_t WaitThenFinish(void* arg) {
  auto* o = static_cast<Outliving*>(arg);
  plat::WaitForSingleObject(o->release, 10000);
  plat::SetEvent(o->finished);
  return 0;
}

TEST(Threads, HandleClosedWhileTheThreadRunsLetsItFinish) {
  Outliving o{plat::CreateEvent(true, false, nullptr), plat::CreateEvent(true, false, nullptr)};
  plat::Handle thread = plat::CreateThread(WaitThenFinish, &o, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(plat::CloseHandle(thread));
  EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitFailed);
  plat::SetEvent(o.release);
  EXPECT_EQ(plat::WaitForSingleObject(o.finished, 10000), plat::kWaitObject0);
  plat::CloseHandle(o.release);
  plat::CloseHandle(o.finished);
}

TEST(Threads, HandleClosedAfterTheThreadEnded) {
  std::atomic<bool> ran{false};
  plat::Handle thread = plat::CreateThread(MarkRan, &ran, false);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_TRUE(plat::CloseHandle(thread));
  EXPECT_TRUE(ran.load());
}

// Windows' tick count moves in steps of about 16 ms, so only the POSIX one
// can be held to the millisecond.
#ifndef _WIN32
TEST(Clock, SleepLastsAtLeastItsTimeOnTheTickCount) {
  uint32_t start = plat::GetTickCount();
  plat::Sleep(30);
  EXPECT_GE(plat::GetTickCount() - start, 30u);
}

#endif  // !_WIN32

struct TlsProbe {
  uint32_t slot;
  void* seenFirst = reinterpret_cast<void*>(1);
  void* seenAfterSet = nullptr;
};

uint32_t UseSlot(void* arg) {
  auto* p = static_cast<TlsProbe*>(arg);
  p->seenFirst = plat::TlsGetValue(p->slot);
  plat::TlsSetValue(p->slot, &p->seenAfterSet);
  p->seenAfterSet = plat::TlsGetValue(p->slot);
  return 0;
}

TEST(ThreadLocalStorage, EachThreadHasItsOwnValue) {
  uint32_t slot = plat::TlsAlloc();
  ASSERT_NE(slot, plat::kTlsOutOfIndexes);
  int mine = 0;
  ASSERT_TRUE(plat::TlsSetValue(slot, &mine));
  TlsProbe probe{slot};
  plat::Handle thread = plat::CreateThread(UseSlot, &probe, false);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_EQ(probe.seenFirst, nullptr);
  EXPECT_EQ(probe.seenAfterSet, &probe.seenAfterSet);
  EXPECT_EQ(plat::TlsGetValue(slot), &mine);
  EXPECT_TRUE(plat::TlsFree(slot));
  plat::CloseHandle(thread);
}

// A slot freed and handed out again must not show what its earlier owner
// stored, in this thread or any other.
TEST(ThreadLocalStorage, FreshSlotReadsNullEvenWhereItWasUsedBefore) {
  int stale = 0;
  uint32_t slots[8];
  for (uint32_t& slot : slots) {
    slot = plat::TlsAlloc();
    ASSERT_NE(slot, plat::kTlsOutOfIndexes);
    ASSERT_TRUE(plat::TlsSetValue(slot, &stale));
  }
  for (uint32_t slot : slots) ASSERT_TRUE(plat::TlsFree(slot));
  for (uint32_t& slot : slots) {
    slot = plat::TlsAlloc();
    ASSERT_NE(slot, plat::kTlsOutOfIndexes);
    EXPECT_EQ(plat::TlsGetValue(slot), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::kErrorSuccess);
  }
  for (uint32_t slot : slots) plat::TlsFree(slot);
}

// Win32 checks only that an index is in range; the POSIX table knows which
// slots are allocated.
#ifndef _WIN32
TEST(ThreadLocalStorage, FreedSlotIsRefused) {
  uint32_t slot = plat::TlsAlloc();
  ASSERT_NE(slot, plat::kTlsOutOfIndexes);
  ASSERT_TRUE(plat::TlsFree(slot));
  EXPECT_FALSE(plat::TlsFree(slot));
  EXPECT_FALSE(plat::TlsSetValue(slot, &slot));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidParameter);
}

#endif  // !_WIN32

TEST(LastError, BelongsToTheThreadThatSetIt) {
  plat::SetLastError(1234);
  plat::Handle thread = plat::CreateThread(
      [](void*) -> uint32_t {
        plat::SetLastError(99);
        return 0;
      },
      nullptr, false);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 10000), plat::kWaitObject0);
  EXPECT_EQ(plat::GetLastError(), 1234u);
  plat::CloseHandle(thread);
}

struct Address {
  unsigned char bytes[4];
  const char* text;
};

TEST(Winsock, FormatIpv4WritesTheBytesInMemoryOrder) {
  const Address cases[] = {
      {{192, 168, 0, 10}, "192.168.0.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{127, 0, 0, 1}, "127.0.0.1"},
  };
  for (const Address& c : cases) {
    uint32_t address;
    std::memcpy(&address, c.bytes, 4);
    char out[16] = "garbage";
    plat::FormatIpv4(address, out);
    EXPECT_STREQ(out, c.text);
  }
}

}  // namespace
