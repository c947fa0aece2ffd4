// The log's line forms, its level names and the journal's stream check.
#include "service/host/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace varentad {
namespace {

TEST(LogTest, LineFormsUnderTheJournalAndElsewhere) {
  struct Case {
    LogLevel level;
    bool journal;
    std::string line;
    std::string written;
  };
  // With the journal, the level becomes a number in front, from <3> for kErr to <7> for kDebug.
  // Elsewhere the program's name takes its place and the level isn't shown. In the last case the
  // newline turns into the four characters \x0a, so "<3>" stays in the middle of a line, where it
  // is not read as a priority.
  const Case cases[] = {
      {LogLevel::kErr, true, "cannot serve: disk full", "<3>cannot serve: disk full\n"},
      {LogLevel::kWarning, true, "refused", "<4>refused\n"},
      {LogLevel::kNotice, true, "n", "<5>n\n"},
      {LogLevel::kInfo, true, "ready", "<6>ready\n"},
      {LogLevel::kDebug, true, "detail", "<7>detail\n"},
      {LogLevel::kErr, false, "cannot serve", "varentad: cannot serve\n"},
      {LogLevel::kDebug, false, "ready", "varentad: ready\n"},
      // A client's text cannot start a line of its own, nor a priority.
      {LogLevel::kInfo, true, "a\n<3>forged\x7f", "<6>a\\x0a<3>forged\\x7f\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.level, c.journal, c.line), c.written) << c.line;
  }
}

TEST(LogTest, LevelNamesAndTheFilter) {
  const std::pair<const char*, LogLevel> names[] = {
      {"err", LogLevel::kErr},   {"warning", LogLevel::kWarning}, {"notice", LogLevel::kNotice},
      {"info", LogLevel::kInfo}, {"debug", LogLevel::kDebug},
  };
  for (const auto& n : names) {
    LogLevel level = LogLevel::kInfo;
    ASSERT_TRUE(ParseLogLevel(n.first, &level)) << n.first;
    EXPECT_EQ(level, n.second);
  }
  // Names must match exactly: no longer spelling, capitals, numbers or trailing blank. The level
  // starts as kNotice to show that a failed parse leaves it untouched.
  for (const char* bad : {"", "error", "WARNING", "6", "info ", "crit"}) {
    LogLevel level = LogLevel::kNotice;
    EXPECT_FALSE(ParseLogLevel(bad, &level)) << bad;
    EXPECT_EQ(level, LogLevel::kNotice);
  }
  // The filter is shared by the whole process, so this test leaves it at kInfo for whatever runs
  // after it.
  SetLogLevel(LogLevel::kWarning);
  EXPECT_TRUE(LogEnabled(LogLevel::kErr));
  EXPECT_TRUE(LogEnabled(LogLevel::kWarning));
  EXPECT_FALSE(LogEnabled(LogLevel::kNotice));
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
  SetLogLevel(LogLevel::kInfo);
  EXPECT_TRUE(LogEnabled(LogLevel::kInfo));
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
}

TEST(LogTest, JournalStreamMatchesOnlyTheDescriptorItNames) {
  char path[] = "/tmp/varenta-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const int other = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(other, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The journal names its stream as device and inode in decimal, joined by a colon. A temporary
  // file stands in for the stream, since only these two numbers are compared.
  const std::string named = std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" +
                            std::to_string(static_cast<uintmax_t>(st.st_ino));
  EXPECT_TRUE(IsJournalStream(fd, named.c_str()));
  EXPECT_FALSE(IsJournalStream(other, named.c_str()));
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  // Near misses: nothing at all, text after the inode, a device without colon or inode, and the
  // right device with the next inode.
  for (const std::string& bad : {std::string(""), named + "x", named.substr(0, named.find(':')),
                                 std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" +
                                     std::to_string(static_cast<uintmax_t>(st.st_ino) + 1)}) {
    EXPECT_FALSE(IsJournalStream(fd, bad.c_str())) << bad;
  }
  ::close(other);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace varentad
