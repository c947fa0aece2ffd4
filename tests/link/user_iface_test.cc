#include "link/user_iface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/api_iface.h"
#include "platform/platform.h"
#include "tests/link/link_test_support.h"

namespace {

using linktest::ScopedEnv;
using linktest::TempDir;

std::vector<uint8_t> Word(uint32_t x) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
          static_cast<uint8_t>(x >> 24)};
}

// How the far end of one connection behaves.
struct Behaviour {
  uint32_t requestWord = 0;
  bool closeInsteadOfAnswer = false;
  bool oneBytePerWrite = false;
  std::vector<uint8_t> thenSend;   // bytes written after the request word
  bool closeAfterSending = false;  // instead of reading on until the client closes
  uint32_t readPauseMs = 0;        // between reads of what follows, each of at most 4 KiB
};

// The service's end of the pipe for exactly one connection, served on a
// platform thread: what the client sent is kept for the test to look at.
class OneConnectionService {
 public:
  explicit OneConnectionService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = plat::CreatePipeListener(kServicePipeName);
    EXPECT_NE(listener_, plat::InvalidHandle()) << plat::GetLastError();
    thread_ = plat::CreateThread(&OneConnectionService::Run, this, false);
    EXPECT_NE(thread_, nullptr);
  }
  ~OneConnectionService() {
    Join();
    plat::CloseHandle(listener_);
  }

  // Waits until the connection is over; afterwards `offer` and `received`
  // hold what the client sent.
  void Join() {
    if (thread_ == nullptr) return;
    EXPECT_EQ(plat::WaitForSingleObject(thread_, 20000), plat::kWaitObject0);
    plat::CloseHandle(thread_);
    thread_ = nullptr;
  }

  std::vector<uint8_t> offer;
  std::vector<uint8_t> received;

 private:
  static uint32_t Run(void* self) {
    static_cast<OneConnectionService*>(self)->Serve();
    return 0;
  }

  static bool ReadAll(plat::Handle h, std::vector<uint8_t>& into, uint32_t count) {
    while (count != 0) {
      uint8_t buffer[64];
      uint32_t done = 0;
      if (!plat::ReadFile(h, buffer, count < 64 ? count : 64, &done) || done == 0) return false;
      into.insert(into.end(), buffer, buffer + done);
      count -= done;
    }
    return true;
  }

  // Whatever arrives, in the pieces it arrives in, until the client closes.
  void ReadUntilClosed(plat::Handle h) {
    for (;;) {
      uint8_t buffer[4096];
      uint32_t done = 0;
      if (!plat::ReadFile(h, buffer, sizeof buffer, &done) || done == 0) return;
      received.insert(received.end(), buffer, buffer + done);
      if (behaviour_.readPauseMs != 0) plat::Sleep(behaviour_.readPauseMs);
    }
  }

  void Send(plat::Handle h, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const uint32_t piece =
          behaviour_.oneBytePerWrite ? 1 : static_cast<uint32_t>(bytes.size() - at);
      uint32_t done = 0;
      if (!plat::WriteFile(h, bytes.data() + at, piece, &done)) return;
      at += done;
      // Gives the client a chance to see the pieces one by one.
      if (behaviour_.oneBytePerWrite) plat::Sleep(2);
    }
  }

  void Serve() {
    plat::Handle h = plat::AcceptPipeClient(listener_, 20000);
    if (h == plat::InvalidHandle()) return;
    if (ReadAll(h, offer, 4) && !behaviour_.closeInsteadOfAnswer) {
      std::vector<uint8_t> reply = Word(behaviour_.requestWord);
      reply.insert(reply.end(), behaviour_.thenSend.begin(), behaviour_.thenSend.end());
      Send(h, reply);
      if (!behaviour_.closeAfterSending) ReadUntilClosed(h);
    }
    plat::CloseHandle(h);
  }

  Behaviour behaviour_;
  plat::Handle listener_ = plat::InvalidHandle();
  plat::Handle thread_ = nullptr;
};

class UserIfaceTest : public ::testing::Test {
 protected:
  TempDir pipeDir;
  ScopedEnv pipeEnv{"VARENTA_PIPE_DIR", pipeDir.str()};
};

std::vector<uint8_t> Ids(bool session, bool process) {
  std::vector<uint8_t> ids;
  const uint32_t pid = plat::GetCurrentProcessId();
  uint32_t sid = 0;
  EXPECT_TRUE(plat::ProcessIdToSessionId(pid, &sid));
  if (session) ids = Word(sid);
  if (process) {
    std::vector<uint8_t> p = Word(pid);
    ids.insert(ids.end(), p.begin(), p.end());
  }
  return ids;
}

TEST_F(UserIfaceTest, RequestWordDecidesWhatFollowsTheOffer) {
  struct Case {
    uint32_t requestWord;
    int32_t result;
    bool session;
    bool process;
  };
  const Case cases[] = {
      {0, kConnectOk, false, false},
      {1, kConnectOk, true, false},
      {2, kConnectOk, false, true},
      {3, kConnectOk, true, true},
      {4, kConnectMismatch, false, false},
      {0x80000000, kConnectRefused, false, false},
      {0x80000001, kConnectRefused, false, false},
      {0x7FFFFFFF, kConnectMismatch, false, false},
  };
  for (const Case& c : cases) {
    for (bool trickle : {false, true}) {
      Behaviour b;
      b.requestWord = c.requestWord;
      b.oneBytePerWrite = trickle;
      OneConnectionService service(b);
      {
        CUserIface conn;
        EXPECT_EQ(conn.Connect(kServicePipeName), c.result) << std::hex << c.requestWord;
        // Every result but "no pipe" leaves the opened pipe held.
        EXPECT_NE(conn.pipe, plat::InvalidHandle());
      }
      service.Join();
      EXPECT_EQ(service.offer, Word(3));
      EXPECT_EQ(service.received, Ids(c.session, c.process)) << std::hex << c.requestWord;
    }
  }
}

TEST_F(UserIfaceTest, ServiceThatClosesInsteadOfAnsweringIsAFailedRead) {
  Behaviour b;
  b.closeInsteadOfAnswer = true;
  OneConnectionService service(b);
  CUserIface conn;
  EXPECT_EQ(conn.Connect(kServicePipeName), kConnectReadFailed);
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
}

TEST_F(UserIfaceTest, NoPipeIsReportedAtOnce) {
  CUserIface conn;
  EXPECT_EQ(conn.Connect(kServicePipeName), kConnectNoPipe);
  EXPECT_EQ(conn.pipe, plat::InvalidHandle());
}

TEST_F(UserIfaceTest, ReadJoinsAFieldThatArrivesInPiecesAndFailsAtTheEnd) {
  Behaviour b;
  b.oneBytePerWrite = true;
  b.thenSend = {0x78, 0x56, 0x34, 0x12, 0xAA};
  b.closeAfterSending = true;
  OneConnectionService service(b);
  CUserIface conn;
  ASSERT_EQ(conn.Connect(kServicePipeName), kConnectOk);
  uint8_t field[4] = {};
  ASSERT_TRUE(conn.Read(field, 4));
  EXPECT_EQ(std::vector<uint8_t>(field, field + 4), Word(0x12345678));
  // One byte is left where four are wanted: the stream ends first.
  EXPECT_FALSE(conn.Read(field, 4));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
  EXPECT_EQ(field[0], 0xAA);
}

// Take hands out only bytes that are already in the read-ahead, in stream
// order with Read, and never waits: however the bytes were split on their
// way, taking and reading together give back exactly what was sent.
TEST_F(UserIfaceTest, TakeGivesOnlyWhatHasArrivedInOrderWithRead) {
  Behaviour b;
  for (uint8_t i = 1; i <= 40; ++i) b.thenSend.push_back(i);
  b.closeAfterSending = true;
  OneConnectionService service(b);
  CUserIface conn;
  ASSERT_EQ(conn.Connect(kServicePipeName), kConnectOk);
  EXPECT_EQ(conn.Take(0), nullptr);
  EXPECT_EQ(conn.Take(41), nullptr) << "more than was ever sent";
  std::vector<uint8_t> got;
  uint8_t byte = 0;
  while (got.size() < b.thenSend.size()) {
    if (const uint8_t* at = conn.Take(3)) {
      got.insert(got.end(), at, at + 3);
    } else {
      ASSERT_TRUE(conn.Read(&byte, 1));
      got.push_back(byte);
    }
  }
  EXPECT_EQ(got, b.thenSend);
  EXPECT_EQ(conn.Take(1), nullptr);
  EXPECT_FALSE(conn.Read(&byte, 1));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorBrokenPipe);
}

TEST_F(UserIfaceTest, WriteSendsEveryByte) {
  // More than a socket buffer holds, so the platform moves it in pieces.
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 256);
  OneConnectionService service(Behaviour{});
  {
    CUserIface conn;
    ASSERT_EQ(conn.Connect(kServicePipeName), kConnectOk);
    ASSERT_TRUE(conn.Write(big.data(), static_cast<uint32_t>(big.size())));
  }
  service.Join();
  EXPECT_TRUE(service.received == big);
}

// A service that reads steadily but slowly is not stalled: the whole write
// takes longer than the stall limit, while every piece of it moves well
// within it. (A Windows pipe write completes only once the reader has taken
// all of it, so one write call of the whole would be given up.)
TEST_F(UserIfaceTest, WriteToASlowButSteadyReaderOutlastsTheStallLimit) {
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + i / 256);
  Behaviour slow;
  slow.readPauseMs = 25;  // 4 KiB per 25 ms: about 1.8 s for the whole, 0.4 s per 64 KiB
  OneConnectionService service(slow);
  plat::SetPipeStallLimit(1500);
  bool written = false;
  {
    CUserIface conn;
    if (conn.Connect(kServicePipeName) == kConnectOk) {
      const uint32_t before = plat::GetTickCount();
      written = conn.Write(big.data(), static_cast<uint32_t>(big.size()));
      EXPECT_TRUE(written) << plat::GetLastError() << " after " << plat::GetTickCount() - before
                           << " ms";
    } else {
      ADD_FAILURE() << "connect failed: " << plat::GetLastError();
    }
  }
  plat::SetPipeStallLimit(plat::kDefaultPipeStallLimitMs);
  service.Join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(service.received == big);
}

TEST_F(UserIfaceTest, CloseReleasesThePipeOnce) {
  OneConnectionService service(Behaviour{});
  CUserIface conn;
  ASSERT_EQ(conn.Connect(kServicePipeName), kConnectOk);
  conn.Close();
  EXPECT_EQ(conn.pipe, plat::InvalidHandle());
  conn.Close();
  service.Join();  // the service saw the end of the stream
}

#ifndef _WIN32
// A pipe that is there but cannot be opened for a reason other than being
// busy must not keep the client waiting for ever. A directory name too
// long for a socket address stands in for such a pipe here.
TEST_F(UserIfaceTest, PipeThatKeepsRefusingToOpenIsGivenUp) {
  std::filesystem::path deep = pipeDir.path();
  while (deep.string().size() < 120) deep /= "deeper-and-deeper";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "7C5E2A19-6F4D-4e83-B0E6-3D9A51F2C807") << "not a socket";
  ScopedEnv longDir("VARENTA_PIPE_DIR", deep.string());
  CUserIface conn;
  EXPECT_EQ(conn.Connect(kServicePipeName), kConnectOpenFailed);
  EXPECT_NE(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_NE(plat::GetLastError(), plat::kErrorSuccess);
}
#endif

}  // namespace
