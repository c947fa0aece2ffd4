// The poller: every watched server reported each period, servers that
// never answer delaying nobody else, Forget and PollNow, its log lines.
#include "service/usbip/server_poller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/service/usbip/usbip_test_server.h"

namespace {

using testsupport::UsbipTestServer;
using Clock = std::chrono::steady_clock;

// What the callback saw, per server.
class Reports {
 public:
  // Runs on a thread other than the test's, which is blocked in WaitUntil meanwhile. An id's first
  // report starts from a zeroed entry that the map creates.
  void Add(uint32_t id, const varentad::ServerView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& r = byServer_[id];
    ++r.count;
    r.reachable += view.reachable ? 1 : 0;
    r.last = view;
    changed_.notify_all();
  }
  struct PerServer {
    int count = 0;
    // Counts the successful reports only, so reachable == count means that no poll of this server
    // has failed.
    int reachable = 0;
    varentad::ServerView last;
  };
  // Returns a copy, so the caller reads one consistent snapshot while reports go on. An id without
  // a report yields a count of 0, which the checks on silent and forgotten servers rely on.
  PerServer Get(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return byServer_[id];
  }
  // Waits up to `limit` until done() holds (called under the lock).
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so reports that came earlier count too. On
    // timeout the result is the condition's last value, normally false. It gets the map itself and
    // must not call Get, which would lock the same mutex again.
    return changed_.wait_for(lock, limit, [&] { return done(byServer_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, PerServer> byServer_;
};

// A listening socket that never accepts: connects succeed, nothing answers.
class SilentServer {
 public:
  SilentServer() {
    // The kernel completes connections into the listen backlog by itself, so a client sees a
    // successful connect though no accept is ever called.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    // The address has port 0, so the kernel picks a free port at bind, and getsockname must come
    // last to learn it. A failing step skips the rest and leaves ok_ false.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && listen(fd_, 64) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) == 0;
    port_ = ntohs(in.sin_port);
  }
  ~SilentServer() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

varentad::ServerPoller::Callback Into(Reports& reports) {
  // Holds a reference, so the Reports must outlive the poller: the tests declare it first, which
  // destroys it last.
  return [&reports](uint32_t id, const varentad::ServerView& view) { reports.Add(id, view); };
}

TEST(ServerPoller, ReportsEachPeriod) {
  UsbipTestServer server;
  ASSERT_TRUE(server.Start({"--flood", "3"}));
  Reports reports;
  std::vector<std::string> log;
  std::mutex logMutex;
  // The two numbers are the period and the timeout, in milliseconds.
  varentad::ServerPoller poller({100, 2000}, Into(reports),
                                [&](varentad::LogLevel, const std::string& line) {
                                  std::lock_guard<std::mutex> lock(logMutex);
                                  log.push_back(line);
                                });
  poller.Watch(7, "127.0.0.1", server.port());
  ASSERT_TRUE(reports.WaitUntil([](auto& m) { return m[7].count >= 3; }, std::chrono::seconds(10)));
  const Reports::PerServer r = reports.Get(7);
  // More reports may have come since the wait, so the two counters of one snapshot are compared
  // with each other, not with 3.
  EXPECT_EQ(r.reachable, r.count);
  EXPECT_TRUE(r.last.reachable);
  EXPECT_EQ(r.last.devices.size(), 3u);
  EXPECT_EQ(r.last.ipAddress, htonl(INADDR_LOOPBACK));
  // The log is read below without its mutex, so the poller has to be stopped first.
  poller.Stop();
  // One line for the first result; the same result again says nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "server 7 (127.0.0.1:" + std::to_string(server.port()) + "): reachable, 3 devices");
}

TEST(ServerPoller, LogsWhenAServerGoesAndComesBack) {
  auto server = std::make_unique<UsbipTestServer>();
  ASSERT_TRUE(server->Start({}));
  const uint16_t port = server->port();
  Reports reports;
  std::vector<std::string> log;
  std::mutex logMutex;
  varentad::ServerPoller poller({100, 1000}, Into(reports),
                                [&](varentad::LogLevel, const std::string& line) {
                                  std::lock_guard<std::mutex> lock(logMutex);
                                  log.push_back(line);
                                });
  poller.Watch(1, "127.0.0.1", port);
  ASSERT_TRUE(
      reports.WaitUntil([](auto& m) { return m[1].reachable >= 1; }, std::chrono::seconds(10)));
  server->Stop();
  // The earlier wait made sure of a real report, so this can't be met by an entry that was never
  // filled. The new server must not start before it, or the poller might never notice the gap.
  ASSERT_TRUE(
      reports.WaitUntil([](auto& m) { return !m[1].last.reachable; }, std::chrono::seconds(10)));
  // Back on the same port.
  server = std::make_unique<UsbipTestServer>();
  ASSERT_TRUE(server->Start({"--port", std::to_string(port)}));
  ASSERT_TRUE(
      reports.WaitUntil([](auto& m) { return m[1].last.reachable; }, std::chrono::seconds(10)));
  poller.Stop();
  const std::string name = "server 1 (127.0.0.1:" + std::to_string(port) + ")";
  // A stop in the middle of a poll may add a line of its own between.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), name + ": reachable, 1 device");
  // Counted from the end because of that possible extra line: with three lines this is log[1],
  // with four it is log[2].
  EXPECT_EQ(log[log.size() - 2], name + ": not reachable: connect to 127.0.0.1:" +
                                     std::to_string(port) + ": Connection refused");
  EXPECT_EQ(log.back(), name + ": reachable, 1 device");
}

// 100 servers, half of which accept and never answer: the live ones are
// still reported every period, long before the silent ones time out.
TEST(ServerPoller, HalfOfAHundredServersSilentDelayNobody) {
  constexpr int kLive = 50;
  constexpr uint32_t kPeriodMs = 300;
  // Much longer than the period, so that three reports of each live server, about 600 ms, fit well
  // inside one silent wait.
  constexpr uint32_t kTimeoutMs = 4000;
  std::vector<std::unique_ptr<UsbipTestServer>> live(5);
  for (auto& s : live) {
    s = std::make_unique<UsbipTestServer>();
    ASSERT_TRUE(s->Start({"--flood", "2"}));
  }
  std::vector<std::unique_ptr<SilentServer>> silent(50);
  for (auto& s : silent) {
    s = std::make_unique<SilentServer>();
    ASSERT_TRUE(s->ok());
  }
  Reports reports;
  varentad::ServerPoller poller({kPeriodMs, kTimeoutMs}, Into(reports));
  const auto start = Clock::now();
  // Fifty ids share five real servers, ten ids each: i = 0, 5, 10 and so on use the first. Live
  // ids are 1 to 50 and silent ones 101 to 150, so they never collide.
  for (int i = 0; i < kLive; ++i) poller.Watch(1 + i, "127.0.0.1", live[i % live.size()]->port());
  for (int i = 0; i < 50; ++i) poller.Watch(101 + i, "127.0.0.1", silent[i]->port());

  // Three reports of every live server: about two periods.
  ASSERT_TRUE(reports.WaitUntil(
      [&](auto& m) {
        for (int i = 0; i < kLive; ++i) {
          if (m[1 + i].reachable < 3) return false;
        }
        return true;
      },
      std::chrono::milliseconds(kTimeoutMs)));
  const auto liveDone = Clock::now() - start;
  EXPECT_LT(liveDone, std::chrono::milliseconds(kTimeoutMs));
  // Holds only while the first silent waits are still running, which is why the time since before
  // the first Watch was checked against the timeout above.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(reports.Get(101 + i).count, 0) << "silent " << i;

  // Then every silent one reports unreachable with the reason.
  ASSERT_TRUE(reports.WaitUntil(
      [&](auto& m) {
        for (int i = 0; i < 50; ++i) {
          if (m[101 + i].count < 1) return false;
        }
        return true;
      },
      std::chrono::milliseconds(3 * kTimeoutMs)));
  for (int i = 0; i < 50; ++i) {
    const Reports::PerServer r = reports.Get(101 + i);
    EXPECT_EQ(r.reachable, 0);
    EXPECT_FALSE(r.last.reachable);
  }
  for (int i = 0; i < kLive; ++i) {
    const Reports::PerServer r = reports.Get(1 + i);
    EXPECT_EQ(r.reachable, r.count) << "live " << i;
    EXPECT_EQ(r.last.devices.size(), 2u) << "live " << i;
  }
  const auto stopStart = Clock::now();
  poller.Stop();  // cuts the silent ones' waits short
  EXPECT_LT(Clock::now() - stopStart, std::chrono::milliseconds(kTimeoutMs));
}

TEST(ServerPoller, ForgetEndsTheCallbacksAndCutsAWaitShort) {
  SilentServer silent;
  ASSERT_TRUE(silent.ok());
  UsbipTestServer server;
  ASSERT_TRUE(server.Start({}));
  Reports reports;
  // With a 60 s timeout, a Forget or Stop that sat out the silent server's wait would far exceed
  // the 5 s allowed below.
  varentad::ServerPoller poller({100, 60000}, Into(reports));
  poller.Watch(1, "127.0.0.1", server.port());
  poller.Watch(2, "127.0.0.1", silent.port());
  ASSERT_TRUE(reports.WaitUntil([](auto& m) { return m[1].count >= 1; }, std::chrono::seconds(10)));
  poller.Forget(1);
  // Taken after Forget has returned: a callback that came later would raise the count and fail the
  // comparison at the end.
  const int after = reports.Get(1).count;
  const auto start = Clock::now();
  poller.Forget(2);  // in a 60 s wait for an answer
  poller.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reports.Get(1).count, after);
  EXPECT_EQ(reports.Get(2).count, 0);
}

TEST(ServerPoller, PollNowDoesNotWaitForThePeriod) {
  UsbipTestServer server;
  ASSERT_TRUE(server.Start({}));
  Reports reports;
  // The period is ten minutes, so a second report within the 10 s wait can't come from the regular
  // schedule.
  varentad::ServerPoller poller({600000, 2000}, Into(reports));
  poller.Watch(3, "127.0.0.1", server.port());
  ASSERT_TRUE(reports.WaitUntil([](auto& m) { return m[3].count == 1; }, std::chrono::seconds(10)));
  poller.Watch(3, "127.0.0.1", server.port());  // the same: kept, no new poll
  poller.PollNow(3);
  ASSERT_TRUE(reports.WaitUntil([](auto& m) { return m[3].count >= 2; }, std::chrono::seconds(10)));
  // One report from the first Watch and one from PollNow; a poll started by the repeated Watch
  // could show up as a third.
  EXPECT_EQ(reports.Get(3).count, 2);
}

TEST(ServerPoller, ACallbackMayForgetItsOwnServer) {
  UsbipTestServer server;
  ASSERT_TRUE(server.Start({}));
  Reports reports;
  // The callback needs the poller's address before the poller is constructed, so it reads this
  // pointer through a reference. It must be set before Watch, since the first callback may come
  // right after.
  varentad::ServerPoller* self = nullptr;
  varentad::ServerPoller poller({50, 2000}, [&](uint32_t id, const varentad::ServerView& view) {
    reports.Add(id, view);
    // Called from inside the callback, so a Forget that waited for the running callback to finish
    // would hang here.
    self->Forget(id);
  });
  self = &poller;
  poller.Watch(4, "127.0.0.1", server.port());
  ASSERT_TRUE(reports.WaitUntil([](auto& m) { return m[4].count >= 1; }, std::chrono::seconds(10)));
  // Six periods of 50 ms, time enough for further reports to show up if the server were still
  // watched.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reports.Get(4).count, 1);
}

}  // namespace
