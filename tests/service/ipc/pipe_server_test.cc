// The pipe server over its socket, with the real handlers and a save the
// test holds: a change that a loop thread saves itself leaves the loop to
// the other thread, so no other client's request waits for that save, and
// every connection is answered and closed, however its reply went.
#include "service/ipc/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/service/service_wire.h"
#include "service/ipc/event_broadcaster.h"
#include "service/ipc/handlers.h"
#include "service/state/state.h"
#include "tests/support/gated_saver.h"
#include "tests/support/null_backend.h"
#include "tests/support/test_support.h"

namespace varentad {
namespace {

constexpr int kPatienceMs = 10000;

// One client connection, through the handshake.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    connected_ = connected_ && Send(testsupport::Bytes().U32(3).data) &&
                 Receive(4) == testsupport::Bytes().U32(3).data &&
                 Send(testsupport::Bytes()
                          .U32(static_cast<uint32_t>(::getsid(0)))
                          .U32(static_cast<uint32_t>(::getpid()))
                          .data);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Up to count bytes, fewer when the service closes first or nothing
  // comes in time.
  std::vector<uint8_t> Receive(size_t count, int waitMs = kPatienceMs) {
    std::vector<uint8_t> got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) break;
      uint8_t chunk[256];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
  // Whether the service closed the connection, with nothing more sent.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) != 1) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::vector<uint8_t> SetFlags(uint32_t serverId, uint32_t flags) {
  return testsupport::Bytes().U32(kCommandSetFlags).U32(serverId).U32(0).U32(flags).data;
}

const std::vector<uint8_t> kSuccess = testsupport::Bytes().U32(1).data;

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest()
      : state_(
            TwoServers(), [this](const Config& config) { saver_(config); },
            [](uint16_t, uint16_t) { return std::string("n"); }, backend_),
        handlers_(state_, events_, readiness_),
        server_(Options(), handlers_) {
    server_.Start();
  }
  ~PipeServerTest() override {
    saver_.Open();
    server_.Stop();
  }

  static Config TwoServers() {
    Config c;
    c.servers = {{1, "hub-a", 32032, 0, false}, {2, "hub-b", 32032, 0, false}};
    c.nextServerId = 3;
    return c;
  }
  PipeServerOptions Options() const {
    PipeServerOptions options;
    options.pipeDir = dir_.str() + "/pipe";
    options.group = ::getgid();
    return options;
  }
  // What a readiness request is answered with.
  static std::vector<uint8_t> Ready() {
    MemoryChannel expected;
    reply::WriteSuccess(expected, 100);
    return expected.output;
  }
  void WaitForSaves(int count) {
    for (int i = 0; i < kPatienceMs && saver_.Saves() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(saver_.Saves(), count);
  }

  testsupport::TempDir dir_;
  NullBackend backend_;
  GatedSaver saver_;
  ServiceState state_;
  EventBroadcaster events_;
  const std::atomic<uint32_t> readiness_{100};
  Handlers handlers_;
  PipeServer server_;
};

TEST_F(PipeServerTest, OtherClientsAreServedWhileALoopThreadSaves) {
  ASSERT_EQ(::geteuid(), 0u) << "the change needs a member of the service's group";
  Client changing(server_.path());
  ASSERT_TRUE(changing.connected());
  ASSERT_TRUE(changing.Send(SetFlags(1, kServerFlagCallback)));
  WaitForSaves(1);

  // Each request in turn, the first save still held: one served by the
  // loop itself, one from stored bytes, one more change queued behind it.
  Client ready(server_.path());
  ASSERT_TRUE(ready.connected());
  ASSERT_TRUE(ready.Send(testsupport::Bytes().U32(kCommandReadiness).data));
  EXPECT_EQ(ready.Receive(Ready().size()), Ready());
  EXPECT_TRUE(ready.Closed());
  Client listing(server_.path());
  ASSERT_TRUE(listing.connected());
  ASSERT_TRUE(listing.Send(testsupport::Bytes().U32(kCommandSnapshot).data));
  EXPECT_FALSE(listing.Receive(4).empty()) << "no snapshot while a save was held";
  Client queued(server_.path());
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(queued.Send(SetFlags(2, kServerFlagCallback)));

  EXPECT_TRUE(changing.Receive(4, 100).empty()) << "answered before its save was done";
  EXPECT_TRUE(queued.Receive(4, 100).empty()) << "answered before its save was done";
  saver_.Open();
  EXPECT_EQ(changing.Receive(4), kSuccess);
  EXPECT_TRUE(changing.Closed());
  EXPECT_EQ(queued.Receive(4), kSuccess);
  EXPECT_TRUE(queued.Closed());
  state_.FinishSaves();
  EXPECT_EQ(saver_.Saves(), 2);
  EXPECT_EQ(state_.CurrentConfig().servers[1].flags, kServerFlagCallback);
}

// One client after another, as a script makes its changes: each change is
// saved by the thread that read it, which collects what it left for the
// loop itself; the connection must still be closed every time.
TEST_F(PipeServerTest, EachOfOneClientsChangesIsAnsweredAndClosed) {
  ASSERT_EQ(::geteuid(), 0u) << "the change needs a member of the service's group";
  saver_.Open();
  for (uint32_t i = 0; i < 50; ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    Client c(server_.path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(SetFlags(1 + i % 2, i & kServerFlagCallback)));
    ASSERT_EQ(c.Receive(4), kSuccess);
    ASSERT_TRUE(c.Closed());
  }
  state_.FinishSaves();
  EXPECT_EQ(saver_.Saves(), 50);
}

// The loop threads stop only once the save one of them makes is done,
// and its client still has its reply.
TEST_F(PipeServerTest, StoppingWhileALoopThreadSavesStillAnswersTheChange) {
  ASSERT_EQ(::geteuid(), 0u) << "the change needs a member of the service's group";
  Client changing(server_.path());
  ASSERT_TRUE(changing.connected());
  ASSERT_TRUE(changing.Send(SetFlags(1, kServerFlagCallback)));
  WaitForSaves(1);
  std::atomic<bool> stopped{false};
  std::thread stopping([this, &stopped] {
    server_.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "stopped with a save under way";
  saver_.Open();
  stopping.join();
  EXPECT_EQ(changing.Receive(4), kSuccess);
  EXPECT_TRUE(changing.Closed());
}

}  // namespace
}  // namespace varentad
