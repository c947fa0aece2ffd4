// The directories the service writes in: refused when anyone but root (or
// the service's own uid) could put a name in them; made 0755 whatever the
// umask.
#include "service/host/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace varentad {
namespace {

// Gives each test an empty directory of its own, so the modes and owners it sets touch nothing
// else.
class TrustedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/varenta-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
};

// Trusted judges plain numbers, so an owner such as uid 4242 can be tried without root. Mode 01777
// is writable by both group and others, and the message names the others; the sticky bit does not
// save it.
TEST_F(TrustedDirTest, OwnerAndModeDecide) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool trusted;
    const char* why;
  } const cases[] = {
      {0, 0755, true, ""},
      {0, 0700, true, ""},
      {0, 01777, false, "writable by others (mode 1777)"},
      {0, 0775, false, "writable by its group (mode 0775)"},
      {4242, 0755, false, "owned by uid 4242, not by root"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(Trusted(c.owner, c.mode, &why), c.trusted) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(TrustedDirTest, MissingPartsAreMadeOpenToReadWhateverTheUmask) {
  // Under this umask a plain mkdir with 0755 would leave 0700 (0755 & ~077). The old mask is put
  // back before the first assertion, so a failure cannot leave it set for later tests.
  const mode_t old = ::umask(077);
  std::string why;
  const int fd = OpenTrustedDirectory(root_ + "/a/b", 0755, &why);
  ::umask(old);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  struct stat info;
  ASSERT_EQ(::stat((root_ + "/a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(TrustedDirTest, ADirectoryOthersMayWriteInIsRefused) {
  const std::string dir = root_ + "/open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The mode passed to mkdir is filtered by the umask, so 0777 is set by chmod.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::string why;
  EXPECT_LT(OpenTrustedDirectory(dir, 0755, &why), 0);
  EXPECT_EQ(why, dir + " is writable by others (mode 0777): the service does not write in it");
  // Giving a directory to another uid takes root. The mode goes back to 0755 first, so that the
  // owner is the only ground left for refusal.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  EXPECT_LT(OpenTrustedDirectory(dir, 0755, &why), 0);
  EXPECT_EQ(why, dir + " is owned by uid 4242, not by root: the service does not write in it");
}

}  // namespace
}  // namespace varentad
