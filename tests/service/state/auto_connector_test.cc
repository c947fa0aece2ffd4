// The auto-connect thread: it runs at start, when woken (also by a wake
// that came during a run), and when the time its run returned comes; and
// Stop tells a run under way to end and waits for it.
#include "service/state/auto_connector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varentad {
namespace {

using TimePoint = AutoConnector::TimePoint;

// Counts the runs; each returns what next() says.
class Runs {
 public:
  TimePoint Run(const std::function<bool()>& stopping) {
    std::function<TimePoint(int, const std::function<bool()>&)> next;
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = ++count_;
      next = next_;
    }
    changed_.notify_all();
    return next ? next(number, stopping) : TimePoint::max();
  }
  // False when the count was not reached within a generous bound.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void SetNext(std::function<TimePoint(int, const std::function<bool()>&)> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(next);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::function<TimePoint(int, const std::function<bool()>&)> next_;
};

TEST(AutoConnectorTest, RunsAtStartAndWhenWoken) {
  Runs runs;
  AutoConnector connector([&runs](const std::function<bool()>& s) { return runs.Run(s); });
  connector.Start();
  ASSERT_TRUE(runs.WaitFor(1));
  connector.Wake();
  ASSERT_TRUE(runs.WaitFor(2));
  connector.Wake();
  EXPECT_TRUE(runs.WaitFor(3));
}

TEST(AutoConnectorTest, RunsAgainWhenTheTimeItWasGivenComes) {
  Runs runs;
  runs.SetNext([](int number, const std::function<bool()>&) {
    return number == 1 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(20)
                       : TimePoint::max();
  });
  AutoConnector connector([&runs](const std::function<bool()>& s) { return runs.Run(s); });
  connector.Start();
  EXPECT_TRUE(runs.WaitFor(2)) << "no run after the time the first returned";
}

TEST(AutoConnectorTest, AWakeDuringARunIsNotLost) {
  Runs runs;
  AutoConnector* self = nullptr;
  runs.SetNext([&self](int number, const std::function<bool()>&) {
    if (number == 1) self->Wake();  // something changed while it ran
    return TimePoint::max();
  });
  AutoConnector connector([&runs](const std::function<bool()>& s) { return runs.Run(s); });
  self = &connector;
  connector.Start();
  EXPECT_TRUE(runs.WaitFor(2));
}

TEST(AutoConnectorTest, StopTellsTheRunUnderWayToEndAndWaitsForIt) {
  Runs runs;
  bool sawStopping = false;
  runs.SetNext([&sawStopping](int, const std::function<bool()>& stopping) {
    // An attempt that lasts until it is told to stop.
    while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStopping = true;
    return TimePoint::max();
  });
  AutoConnector connector([&runs](const std::function<bool()>& s) { return runs.Run(s); });
  connector.Start();
  ASSERT_TRUE(runs.WaitFor(1));
  connector.Stop();
  EXPECT_TRUE(sawStopping);
  connector.Wake();  // after the stop: nothing runs, nothing breaks
  EXPECT_EQ(runs.Count(), 1);
}

TEST(AutoConnectorTest, NeverStartedStopsAtOnce) {
  Runs runs;
  AutoConnector connector([&runs](const std::function<bool()>& s) { return runs.Run(s); });
  connector.Wake();
  connector.Stop();
  EXPECT_EQ(runs.Count(), 0);
}

}  // namespace
}  // namespace varentad
