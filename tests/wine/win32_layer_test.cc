// What the Windows platform layer does beyond a one-line pass-through: the
// pipe listener that keeps an instance ready between accepts and can be
// closed under a waiting accept, and threads that start through a
// trampoline and can be ended before they ever ran.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string UniquePipe() {
  static int counter = 0;
  return "\\\\.\\pipe\\varenta-win32-test-" + std::to_string(plat::GetCurrentProcessId()) + "-" +
         std::to_string(++counter);
}

struct Accepting {
  plat::Handle listener;
  uint32_t timeoutMs;
  plat::Handle accepted = nullptr;
  uint32_t error = 0;
};

uint32_t AcceptOnce(void* arg) {
  auto* a = static_cast<Accepting*>(arg);
  a->accepted = plat::AcceptPipeClient(a->listener, a->timeoutMs);
  a->error = plat::GetLastError();
  return 0;
}

plat::Handle Open(const std::string& name) {
  if (!plat::WaitNamedPipe(name.c_str(), 1000)) return plat::InvalidHandle();
  return plat::OpenPipe(name.c_str());
}

TEST(Win32Listener, ClosingItEndsAnAcceptWaitingInAnotherThread) {
  const std::string name = UniquePipe();
  plat::Handle listener = plat::CreatePipeListener(name.c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  Accepting a{listener, 60000};
  plat::Handle thread = plat::CreateThread(AcceptOnce, &a, false);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(plat::WaitForSingleObject(thread, 100), plat::kWaitTimeout);  // accepting

  EXPECT_TRUE(plat::CloseHandle(listener));
  // Well before the accept's own minute is up.
  EXPECT_EQ(plat::WaitForSingleObject(thread, 5000), plat::kWaitObject0);
  EXPECT_EQ(a.accepted, plat::InvalidHandle());
  EXPECT_EQ(a.error, plat::kErrorOperationAborted);
  EXPECT_FALSE(plat::WaitNamedPipe(name.c_str(), 100));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  plat::CloseHandle(thread);
}

TEST(Win32Listener, ClientThatCameDuringATimedOutAcceptIsTakenByTheNext) {
  const std::string name = UniquePipe();
  plat::Handle listener = plat::CreatePipeListener(name.c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  EXPECT_EQ(plat::AcceptPipeClient(listener, 10), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);

  plat::Handle client = Open(name);
  ASSERT_NE(client, plat::InvalidHandle()) << plat::GetLastError();
  plat::Handle server = plat::AcceptPipeClient(listener, 5000);
  ASSERT_NE(server, plat::InvalidHandle()) << plat::GetLastError();
  uint32_t done = 0;
  EXPECT_TRUE(plat::WriteFile(client, "ab", 2, &done));
  char got[2] = {};
  EXPECT_TRUE(plat::ReadFile(server, got, 2, &done));
  EXPECT_EQ(std::string(got, done), "ab");
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

// The service serves many connections at once: accepted connections stay
// open while later clients find a fresh instance waiting.
TEST(Win32Listener, EachAcceptLeavesAFreshInstanceForTheNextClient) {
  const std::string name = UniquePipe();
  plat::Handle listener = plat::CreatePipeListener(name.c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  constexpr int kClients = 4;
  plat::Handle clients[kClients];
  plat::Handle servers[kClients];
  for (int i = 0; i < kClients; ++i) {
    clients[i] = Open(name);
    ASSERT_NE(clients[i], plat::InvalidHandle()) << i << ": " << plat::GetLastError();
    servers[i] = plat::AcceptPipeClient(listener, 5000);
    ASSERT_NE(servers[i], plat::InvalidHandle()) << i << ": " << plat::GetLastError();
  }
  // Each pair is its own connection: bytes go to the matching end only.
  for (int i = 0; i < kClients; ++i) {
    const char byte = static_cast<char>('a' + i);
    uint32_t done = 0;
    ASSERT_TRUE(plat::WriteFile(servers[i], &byte, 1, &done));
  }
  for (int i = 0; i < kClients; ++i) {
    char byte = 0;
    uint32_t done = 0;
    EXPECT_TRUE(plat::ReadFile(clients[i], &byte, 1, &done));
    EXPECT_EQ(byte, static_cast<char>('a' + i));
  }
  for (int i = 0; i < kClients; ++i) {
    plat::CloseHandle(servers[i]);
    plat::CloseHandle(clients[i]);
  }
  plat::CloseHandle(listener);
}

// As on POSIX, where accept() returns a connection whose client is gone.
TEST(Win32Listener, ClientThatLeftBeforeTheAcceptIsAcceptedAndReadsAsClosed) {
  const std::string name = UniquePipe();
  plat::Handle listener = plat::CreatePipeListener(name.c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  plat::Handle client = Open(name);
  ASSERT_NE(client, plat::InvalidHandle());
  plat::CloseHandle(client);
  plat::Handle server = plat::AcceptPipeClient(listener, 5000);
  ASSERT_NE(server, plat::InvalidHandle()) << plat::GetLastError();
  char byte;
  uint32_t done = 1;
  EXPECT_FALSE(plat::ReadFile(server, &byte, 1, &done));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
  EXPECT_EQ(done, 0u);
  plat::CloseHandle(server);
  // The listener goes on serving the next client.
  client = Open(name);
  EXPECT_NE(client, plat::InvalidHandle()) << plat::GetLastError();
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

TEST(Win32Listener, AcceptOnSomethingElseIsAnInvalidHandle) {
  plat::Handle event = plat::CreateEvent(true, false, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(plat::AcceptPipeClient(event, 10), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  plat::CloseHandle(event);
}

uint32_t CountCall(void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}

// The constructor's clean-up ends its worker while it is still suspended;
// under Wine killing such a thread can take the whole process with it, so
// the layer ends it without running it. Many rounds, as that failure came
// only now and then.
TEST(Win32Threads, ManyThreadsEndedBeforeTheyRanNeverRunAndAreSignalled) {
  int calls = 0;
  for (int round = 0; round < 200; ++round) {
    plat::Handle thread = plat::CreateThread(CountCall, &calls, true);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(plat::TerminateThread(thread, 0xFFFFFFFF));
    ASSERT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitObject0);
    plat::CloseHandle(thread);
  }
  EXPECT_EQ(calls, 0);
}

// The trampoline between Win32's stdcall start routine and the layer's
// procedure must hand over the argument and keep the stack straight.
TEST(Win32Threads, ManyShortThreadsEachRunTheirProcedureOnce) {
  int calls = 0;
  for (int round = 0; round < 100; ++round) {
    plat::Handle thread = plat::CreateThread(CountCall, &calls, round % 2 == 0);
    ASSERT_NE(thread, nullptr);
    if (round % 2 == 0) {
      EXPECT_EQ(plat::ResumeThread(thread), 1u);
    }
    ASSERT_EQ(plat::WaitForSingleObject(thread, 5000), plat::kWaitObject0);
    plat::CloseHandle(thread);
  }
  EXPECT_EQ(calls, 100);
}

}  // namespace
