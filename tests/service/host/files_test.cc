/*
 * Exercises the file helpers on real files: reads with a bound, folders made with their parents,
 * and files replaced by way of a temporary name. Each test gets a fresh folder under /tmp, which
 * TearDown removes with all it holds. Put writes the starting files directly, so the helpers under
 * test are not needed to set up their own input. Failures are checked by errno as well as by the
 * result, so no other call may come between the two.
 */
#include "service/host/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varentad {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/service-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string root_;
};

TEST_F(FilesTest, ABoundedReadCutsOrRefusesWhatLiesBeyondTheBound) {
  struct Case {
    size_t length;
    Longer longer;
    bool ok;
    size_t kept;
  };
  // The bound is 8 bytes. A file of exactly 8 passes even with kRefuse; at 9, kRefuse fails and
  // keeps nothing, while kCut succeeds with the first 8.
  const Case cases[] = {
      {0, Longer::kRefuse, true, 0},   {8, Longer::kRefuse, true, 8},
      {9, Longer::kRefuse, false, 0},  {9, Longer::kCut, true, 8},
      {200000, Longer::kCut, true, 8}, {200000, Longer::kRefuse, false, 0},
  };
  for (const Case& c : cases) {
    const std::string path = Put("f", std::string(c.length, 'x'));
    // The old text shows that the output is replaced in every case: a refusal must leave it empty,
    // not holding "stale".
    std::string text = "stale";
    errno = 0;
    EXPECT_EQ(ReadFileBounded(path, 8, c.longer, &text), c.ok) << c.length;
    EXPECT_EQ(text.size(), c.kept) << c.length;
    if (!c.ok) {
      EXPECT_EQ(errno, EFBIG) << c.length;
    }
  }
}

TEST_F(FilesTest, AnUnboundedReadTakesTheWholeFile) {
  const std::string path = Put("big", std::string(300000, 'y'));
  std::string text;
  // SIZE_MAX as the bound stands for no bound, so a read that computed bound + 1 would wrap to
  // zero here.
  ASSERT_TRUE(ReadFileBounded(path, SIZE_MAX, Longer::kCut, &text));
  EXPECT_EQ(text.size(), 300000u);
}

TEST_F(FilesTest, AFileThatCannotBeOpenedFailsWithItsErrno) {
  std::string text;
  EXPECT_FALSE(ReadFileBounded(root_ + "/none", 8, Longer::kCut, &text));
  EXPECT_EQ(errno, ENOENT);
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(Put("target", "abc").c_str(), link.c_str()), 0);
  // The link's target exists and can be read, so only the extra open flag makes this fail, with
  // ELOOP.
  EXPECT_FALSE(ReadFileBounded(link, 8, Longer::kCut, &text, O_NOFOLLOW));
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(FilesTest, FoldersAreMadeWithTheirParents) {
  const std::string dir = root_ + "/a/b/c";
  ASSERT_TRUE(MakeDirectories(dir, 0755));
  struct stat info;
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_TRUE(MakeDirectories(dir, 0755)) << "what is there already is no failure";
}

TEST_F(FilesTest, AnExactModeIsKeptWhateverTheUmask) {
  // The umask belongs to the whole process, so it is put back before any assertion can end the
  // test.
  const mode_t old = ::umask(077);
  const bool plain = MakeDirectories(root_ + "/plain", 0755);
  const bool exact = MakeDirectories(root_ + "/exact/sub", 0755, true);
  ::umask(old);
  ASSERT_TRUE(plain && exact);
  struct stat info;
  ASSERT_EQ(::stat((root_ + "/plain").c_str(), &info), 0);
  // 0755 with the bits of 077 taken away leaves 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The parent made on the way gets the exact mode too, not just the last folder.
  ASSERT_EQ(::stat((root_ + "/exact").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root_ + "/exact/sub").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, AFileInThePathNamesThePartThatFailed) {
  Put("file", "");
  std::string failed;
  EXPECT_FALSE(MakeDirectories(root_ + "/file/sub/deeper", 0755, false, &failed));
  EXPECT_EQ(errno, ENOTDIR);
  // "file" exists, so the first part that cannot be made is "sub" below it; "deeper" is never the
  // one named.
  EXPECT_EQ(failed, root_ + "/file/sub");
}

// A link by the temporary name (a leftover, or planted) is not written
// through: its target stays as it was and the file is replaced all the same.
TEST_F(FilesTest, AReplaceWritesNoFileThroughALinkByTheTemporaryName) {
  const std::string target = Put("precious", "keep");
  const std::string path = Put("config.json", "old");
  ASSERT_EQ(::symlink(target.c_str(), (path + ".new").c_str()), 0);
  ASSERT_EQ(ReplaceFile(root_, path, path + ".new", "new", 0644), WriteStep::kDone);
  std::string text;
  ASSERT_TRUE(ReadFileBounded(target, 100, Longer::kCut, &text));
  EXPECT_EQ(text, "keep");
  ASSERT_TRUE(ReadFileBounded(path, 100, Longer::kCut, &text));
  EXPECT_EQ(text, "new");
  struct stat info;
  EXPECT_NE(::lstat((path + ".new").c_str(), &info), 0) << "no temporary file is left";
}

// What a held descriptor keeps: the text of the file it was given for, and
// the file's blocks, after a later replace has taken the name.
TEST_F(FilesTest, AHeldDescriptorKeepsTheReplacedFileUntilItIsClosed) {
  const std::string path = root_ + "/config.json";
  int first = -1;
  // The last argument asks for a descriptor of the new file; the caller owns it and closes it at
  // the end of the test.
  ASSERT_EQ(ReplaceFile(root_, path, path + ".new", "first", 0644, FileOps::System(), &first),
            WriteStep::kDone);
  ASSERT_GE(first, 0);
  int second = -1;
  ASSERT_EQ(ReplaceFile(root_, path, path + ".new", "second!", 0644, FileOps::System(), &second),
            WriteStep::kDone);
  ASSERT_GE(second, 0);
  struct stat info;
  ASSERT_EQ(::fstat(first, &info), 0);
  // A link count of 0 means that no name leads to the first file any more; its data lives only as
  // long as the open descriptor.
  EXPECT_EQ(info.st_nlink, 0u) << "the name went to the second file";
  char text[16] = {};
  // pread names its offset, so the result doesn't depend on where writing left the descriptor. The
  // zeroed buffer ends the five bytes as a string.
  EXPECT_EQ(::pread(first, text, sizeof text, 0), 5);
  EXPECT_STREQ(text, "first");
  std::string now;
  ASSERT_TRUE(ReadFileBounded(path, 100, Longer::kCut, &now));
  EXPECT_EQ(now, "second!");
  ASSERT_EQ(::fstat(second, &info), 0);
  EXPECT_EQ(info.st_nlink, 1u);
  // The mask 07777 also covers the set-id and sticky bits, which must be clear.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ::close(first);
  ::close(second);
}

// More pieces than one call of the system takes, empty ones among them,
// make the one text in order.
TEST_F(FilesTest, APiecedTextIsWrittenWholeAndInOrder) {
  std::vector<std::string> parts;
  // Every seventh piece is empty, beginning with the very first, so 429 of the 3000 add nothing to
  // the text.
  for (int i = 0; i < 3000; ++i) parts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  TextPieces pieces(parts.begin(), parts.end());
  std::string whole;
  for (const std::string& part : parts) whole += part;
  const std::string path = root_ + "/config.json";
  ASSERT_EQ(ReplaceFile(root_, path, path + ".new", pieces, 0644), WriteStep::kDone);
  std::string text;
  ASSERT_TRUE(ReadFileBounded(path, SIZE_MAX, Longer::kCut, &text));
  EXPECT_EQ(text, whole);
}

}  // namespace
}  // namespace varentad
