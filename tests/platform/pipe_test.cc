// The pipe through the platform layer: a listener and a client in one
// process, the errors that the link turns into its connect results, and
// cancellation of a thread blocked in a read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

std::string UniqueSuffix() {
  static int counter = 0;
  return std::to_string(plat::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

std::string PipeName(const std::string& name) { return "\\\\.\\pipe\\" + name; }

// Each test gets a pipe name of its own and, on POSIX, a socket directory
// of its own.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "varenta-test-" + UniqueSuffix();
#ifndef _WIN32
    dir_ = std::filesystem::temp_directory_path() / ("varenta-pipes-" + UniqueSuffix());
    ::setenv("VARENTA_PIPE_DIR", dir_.c_str(), 1);
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    ::unsetenv("VARENTA_PIPE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
#endif
  }

  std::string pipe() const { return PipeName(name_); }

  // A connected pair: the client's handle and the one the listener accepted.
  void Connect(plat::Handle* listener, plat::Handle* client, plat::Handle* server) {
    *listener = plat::CreatePipeListener(pipe().c_str());
    ASSERT_NE(*listener, plat::InvalidHandle()) << plat::GetLastError();
    ASSERT_TRUE(plat::WaitNamedPipe(pipe().c_str(), 1000)) << plat::GetLastError();
    *client = plat::OpenPipe(pipe().c_str());
    ASSERT_NE(*client, plat::InvalidHandle()) << plat::GetLastError();
    *server = plat::AcceptPipeClient(*listener, 5000);
    ASSERT_NE(*server, plat::InvalidHandle()) << plat::GetLastError();
  }

  void WriteAll(plat::Handle h, const void* data, uint32_t count) {
    uint32_t done = 0;
    ASSERT_TRUE(plat::WriteFile(h, data, count, &done)) << plat::GetLastError();
    ASSERT_EQ(done, count);
  }

  std::string name_;
  std::filesystem::path dir_;
};

TEST_F(PipeTest, NoListenerMeansFileNotFoundForWaitAndOpen) {
  EXPECT_FALSE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::OpenPipe(pipe().c_str()), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

TEST_F(PipeTest, FieldWrittenInPiecesArrivesThroughSeveralReads) {
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  const unsigned char field[4] = {0x00, 0x80, 0x06, 0x00};
  unsigned char got[4] = {};
  uint32_t done = 0;

  WriteAll(server, field, 2);
  ASSERT_TRUE(plat::ReadFile(client, got, 4, &done));
  EXPECT_EQ(done, 2u);  // what has arrived, not what was asked for
  WriteAll(server, field + 2, 2);
  ASSERT_TRUE(plat::ReadFile(client, got + done, 4 - done, &done));
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::memcmp(got, field, 4), 0);

  // And the other way.
  WriteAll(client, "ok", 2);
  char back[2] = {};
  ASSERT_TRUE(plat::ReadFile(server, back, 2, &done));
  EXPECT_EQ(std::string(back, done), "ok");

  EXPECT_TRUE(plat::CloseHandle(server));
  EXPECT_TRUE(plat::CloseHandle(client));
  EXPECT_TRUE(plat::CloseHandle(listener));
}

TEST_F(PipeTest, BytesLeftBeforeTheCloseAreReadThenBrokenPipe) {
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  WriteAll(server, "abc", 3);
  plat::CloseHandle(server);

  char got[8] = {};
  uint32_t done = 99;
  ASSERT_TRUE(plat::ReadFile(client, got, sizeof got, &done));
  EXPECT_EQ(std::string(got, done), "abc");
  EXPECT_FALSE(plat::ReadFile(client, got, sizeof got, &done));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
  EXPECT_EQ(done, 0u);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

// Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
TEST_F(PipeTest, WriteToAClosedPeerIsNoData) {
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  plat::CloseHandle(server);
  uint32_t done = 99;
  EXPECT_FALSE(plat::WriteFile(client, "abcd", 4, &done));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorNoData);
  EXPECT_EQ(done, 0u);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

// Sets the stall limit of pipe transfers for one test, and puts the
// default back.
class ScopedStallLimit {
 public:
  explicit ScopedStallLimit(uint32_t ms) { plat::SetPipeStallLimit(ms); }
  ~ScopedStallLimit() { plat::SetPipeStallLimit(plat::kDefaultPipeStallLimitMs); }
};

TEST(PipeStallLimit, IsAMinuteUnlessATestChangesIt) {
  EXPECT_EQ(plat::PipeStallLimit(), 60000u);
  {
    ScopedStallLimit limit(250);
    EXPECT_EQ(plat::PipeStallLimit(), 250u);
  }
  EXPECT_EQ(plat::PipeStallLimit(), 60000u);
}

// A service that never answers: the read gives up after the stall limit,
// and the connection still carries what comes later.
TEST_F(PipeTest, ReadThatSeesNoByteForTheStallLimitTimesOut) {
  ScopedStallLimit limit(200);
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  char got[4] = {};
  uint32_t done = 99;
  const uint32_t before = plat::GetTickCount();
  EXPECT_FALSE(plat::ReadFile(client, got, sizeof got, &done));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);
  EXPECT_GE(plat::GetTickCount() - before, 190u);
  EXPECT_EQ(done, 0u);

  WriteAll(server, "ab", 2);
  ASSERT_TRUE(plat::ReadFile(client, got, sizeof got, &done)) << plat::GetLastError();
  EXPECT_EQ(std::string(got, done), "ab");
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

// A service that never reads: once the pipe's buffers are full, a write
// gives up after the stall limit.
TEST_F(PipeTest, WriteThatMovesNoByteForTheStallLimitTimesOut) {
  ScopedStallLimit limit(200);
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  std::vector<char> block(65536, 'w');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    uint32_t done = 0;
    failed = !plat::WriteFile(client, block.data(), static_cast<uint32_t>(block.size()), &done);
  }
  ASSERT_TRUE(failed) << "64 MB went into a pipe that nobody reads";
  EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

struct SlowWriter {
  plat::Handle pipe;
  int bytes;
  uint32_t pauseMs;
};

uint32_t WriteSlowly(void* arg) {
  auto* w = static_cast<SlowWriter*>(arg);
  for (int i = 0; i < w->bytes; ++i) {
    plat::Sleep(w->pauseMs);
    uint32_t done = 0;
    if (!plat::WriteFile(w->pipe, "s", 1, &done)) return 1;
  }
  return 0;
}

// The limit bounds a stall, not a transfer: a service that sends a byte
// now and then, each well within the limit, is waited for as long as it
// takes, here 1.4 times the limit.
TEST_F(PipeTest, EveryByteThatArrivesStartsTheStallLimitAfresh) {
  ScopedStallLimit limit(500);
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  SlowWriter writer{server, 14, 50};
  plat::Handle thread = plat::CreateThread(WriteSlowly, &writer, false);
  ASSERT_NE(thread, nullptr);
  int got = 0;
  while (got < writer.bytes) {
    char byte;
    uint32_t done = 0;
    ASSERT_TRUE(plat::ReadFile(client, &byte, 1, &done))
        << plat::GetLastError() << " after " << got;
    got += static_cast<int>(done);
  }
  EXPECT_EQ(plat::WaitForSingleObject(thread, 5000), plat::kWaitObject0);
  plat::CloseHandle(thread);
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

TEST_F(PipeTest, AcceptWithoutClientTimesOut) {
  plat::Handle listener = plat::CreatePipeListener(pipe().c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  EXPECT_EQ(plat::AcceptPipeClient(listener, 20), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorTimeout);
  plat::CloseHandle(listener);
}

TEST_F(PipeTest, ClosedListenerLeavesNoPipeBehind) {
  plat::Handle listener = plat::CreatePipeListener(pipe().c_str());
  ASSERT_NE(listener, plat::InvalidHandle());
  plat::CloseHandle(listener);
  EXPECT_FALSE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

// POSIX cancels where Windows kills, so only there does the thread see
// its calls fail.
#ifndef _WIN32
struct BlockedRead {
  plat::Handle pipe;
  bool result = true;
  uint32_t error = 0;
  bool laterWrite = true;
  uint32_t laterError = 0;
};

uint32_t ReadUntilCancelled(void* arg) {
  auto* r = static_cast<BlockedRead*>(arg);
  char byte;
  uint32_t done;
  r->result = plat::ReadFile(r->pipe, &byte, 1, &done);
  r->error = plat::GetLastError();
  r->laterWrite = plat::WriteFile(r->pipe, "x", 1, &done);
  r->laterError = plat::GetLastError();
  return 0;
}

TEST_F(PipeTest, TerminateThreadEndsAReadThatWaitsForData) {
  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  BlockedRead blocked;
  blocked.pipe = client;
  plat::Handle thread = plat::CreateThread(ReadUntilCancelled, &blocked, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 50), plat::kWaitTimeout);  // still reading

  EXPECT_TRUE(plat::TerminateThread(thread, 0xFFFFFFFF));
  EXPECT_EQ(plat::WaitForSingleObject(thread, 0), plat::kWaitObject0);
  EXPECT_FALSE(blocked.result);
  EXPECT_EQ(blocked.error, plat::kErrorOperationAborted);
  EXPECT_FALSE(blocked.laterWrite);  // and so is every call after it
  EXPECT_EQ(blocked.laterError, plat::kErrorOperationAborted);
  plat::CloseHandle(thread);
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

#endif  // !_WIN32

TEST(PipeHandles, MadeUpAndClosedHandlesAreInvalid) {
  uint32_t done;
  char byte;
  EXPECT_FALSE(plat::ReadFile(plat::InvalidHandle(), &byte, 1, &done));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  EXPECT_FALSE(plat::CloseHandle(nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
#ifndef _WIN32
  // On Windows this value is also the process's own pseudo-handle, which
  // closes without complaint.
  EXPECT_FALSE(plat::CloseHandle(plat::InvalidHandle()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
#endif

  plat::Handle event = plat::CreateEvent(true, false, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(plat::WriteFile(event, "x", 1, &done));  // not a pipe
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
  EXPECT_TRUE(plat::CloseHandle(event));
  EXPECT_FALSE(plat::CloseHandle(event));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorInvalidHandle);
}

#ifndef _WIN32

TEST_F(PipeTest, MissingSocketDirectoryIsFileNotFound) {
  ::setenv("VARENTA_PIPE_DIR", (dir_ / "not" / "there").c_str(), 1);
  EXPECT_FALSE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::OpenPipe(pipe().c_str()), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

TEST_F(PipeTest, SocketDirectoryPathThroughAFileIsFileNotFound) {
  std::filesystem::create_directories(dir_);
  std::FILE* f = std::fopen((dir_ / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("VARENTA_PIPE_DIR", (dir_ / "file").c_str(), 1);  // ENOTDIR
  EXPECT_FALSE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::OpenPipe(pipe().c_str()), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
}

// A socket file left by a service that died: the pipe seems to be there,
// but opening it finds nobody, which must read as "not serving" (2), and a
// new listener takes the name over.
TEST_F(PipeTest, StaleSocketIsFileNotFoundAndIsReplacedByANewListener) {
  std::filesystem::create_directories(dir_);
  std::string path = (dir_ / name_).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  EXPECT_TRUE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  EXPECT_EQ(plat::OpenPipe(pipe().c_str()), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);

  plat::Handle listener, client, server;
  ASSERT_NO_FATAL_FAILURE(Connect(&listener, &client, &server));
  plat::CloseHandle(server);
  plat::CloseHandle(client);
  plat::CloseHandle(listener);
}

// A listener whose backlog is full: the open is held back for a while, as
// a wait for a free instance would be, then reports the pipe busy (231),
// which the connect loop waits out rather than giving up.
TEST_F(PipeTest, FullBacklogIsPipeBusy) {
  std::filesystem::create_directories(dir_);
  std::string path = (dir_ / name_).string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 0), 0);

  std::vector<plat::Handle> queued;
  plat::Handle h;
  while ((h = plat::OpenPipe(pipe().c_str())) != plat::InvalidHandle() && queued.size() < 8)
    queued.push_back(h);
  EXPECT_EQ(h, plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::kErrorPipeBusy);
  EXPECT_TRUE(plat::WaitNamedPipe(pipe().c_str(), 1000));
  for (plat::Handle q : queued) plat::CloseHandle(q);
  ::close(fd);
}

TEST_F(PipeTest, ListenerLeavesALiveSocketAndOtherFilesAlone) {
  plat::Handle first = plat::CreatePipeListener(pipe().c_str());
  ASSERT_NE(first, plat::InvalidHandle());
  EXPECT_EQ(plat::CreatePipeListener(pipe().c_str()), plat::InvalidHandle());
  plat::CloseHandle(first);

  std::FILE* f = std::fopen((dir_ / name_).c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(plat::CreatePipeListener(pipe().c_str()), plat::InvalidHandle());
  EXPECT_TRUE(std::filesystem::exists(dir_ / name_));
}

TEST_F(PipeTest, NamesThatLeaveTheSocketDirectoryAreRefused) {
  for (const char* name :
       {"\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "pipe-without-prefix"}) {
    EXPECT_EQ(plat::CreatePipeListener(name), plat::InvalidHandle()) << name;
    EXPECT_FALSE(plat::WaitNamedPipe(name, 0)) << name;
    EXPECT_NE(plat::GetLastError(), plat::kErrorSuccess) << name;
  }
}

TEST(ProcessIds, SessionOfThisProcessIsItsSessionId) {
  uint32_t session = 0;
  ASSERT_TRUE(plat::ProcessIdToSessionId(plat::GetCurrentProcessId(), &session));
  EXPECT_EQ(session, static_cast<uint32_t>(::getsid(0)));
  EXPECT_EQ(plat::GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

#endif  // !_WIN32

}  // namespace
