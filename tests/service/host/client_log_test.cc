// Lines one client causes: a few per uid in each ten seconds, then one
// summary of how many were left out; other uids keep their own lines.
#include "service/host/client_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varentad {
namespace {

// The clock is a plain variable, so tests move time by hand. The two lambdas use now_ and lines_
// through this, which is why both stand before log_ and outlive it.
class ClientLogTest : public ::testing::Test {
 protected:
  ClientLog::Clock::time_point now_ = ClientLog::Clock::time_point() + std::chrono::hours(1);
  std::vector<std::string> lines_;
  ClientLog log_{[this](const std::string& line) { lines_.push_back(line); },
                 [this] { return now_; }};
};

TEST_F(ClientLogTest, TwoThousandRefusalsMakeAFewLinesAndOneSummary) {
  for (int i = 0; i < 2000; ++i) log_.Note(65534, "refused " + std::to_string(i));
  ASSERT_EQ(lines_.size(), ClientLog::kLinesPerWindow);
  EXPECT_EQ(lines_.front(), "refused 0");
  log_.Tick();
  EXPECT_EQ(lines_.size(), ClientLog::kLinesPerWindow) << "summed up before the window ended";
  // A step of exactly one window is enough to end it; the Tick after it writes the summary.
  now_ += ClientLog::kWindow;
  log_.Tick();
  ASSERT_EQ(lines_.size(), ClientLog::kLinesPerWindow + 1);
  EXPECT_EQ(lines_.back(),
            std::to_string(2000 - ClientLog::kLinesPerWindow) + " more refusals from uid 65534");
  log_.Tick();
  EXPECT_EQ(lines_.size(), ClientLog::kLinesPerWindow + 1) << "a summary is written once";
}

TEST_F(ClientLogTest, ANewWindowLogsAgainAfterItsSummary) {
  for (unsigned i = 0; i < ClientLog::kLinesPerWindow + 3; ++i) log_.Note(7, "x");
  now_ += ClientLog::kWindow;
  // No Tick comes between: Note itself closes the old window first. Three lines were left out, so
  // the list holds the full window, then the summary, then "later".
  log_.Note(7, "later");
  ASSERT_EQ(lines_.size(), ClientLog::kLinesPerWindow + 2);
  EXPECT_EQ(lines_[ClientLog::kLinesPerWindow], "3 more refusals from uid 7");
  EXPECT_EQ(lines_.back(), "later");
}

TEST_F(ClientLogTest, OneUidsFloodLeavesAnothersLinesAlone) {
  // The flood goes far past one uid's share, so a count common to all uids would swallow the next
  // line.
  for (int i = 0; i < 500; ++i) log_.Note(1000, "flood");
  log_.Note(0, "root's own");
  EXPECT_EQ(lines_.back(), "root's own");
}

}  // namespace
}  // namespace varentad
