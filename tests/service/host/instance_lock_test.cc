// One instance per state directory: the lock is exclusive, goes with its
// holder, and follows no link planted where its file goes.
#include "service/host/instance_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace varentad {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varenta-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheNextOnceItGoes) {
  auto first = std::make_unique<InstanceLock>(dir_);
  ASSERT_EQ(first->outcome(), InstanceLock::Outcome::kHeld);
  EXPECT_EQ(first->path(), dir_ + "/varentad.lock");
  {
    const InstanceLock second(dir_);
    EXPECT_EQ(second.outcome(), InstanceLock::Outcome::kTaken);
  }
  // Another process is kept out the same way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(InstanceLock(dir_).outcome() == InstanceLock::Outcome::kTaken ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.reset();
  // The file stays behind; only its lock counted.
  EXPECT_EQ(::access((dir_ + "/varentad.lock").c_str(), F_OK), 0);
  EXPECT_EQ(InstanceLock(dir_).outcome(), InstanceLock::Outcome::kHeld);
}

TEST_F(InstanceLockTest, ALinkWhereTheFileGoesIsNotFollowed) {
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/varentad.lock").c_str()), 0);
  const InstanceLock lock(dir_);
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::kFailed);
  EXPECT_EQ(lock.error(), ELOOP);
  EXPECT_NE(::access((dir_ + "/elsewhere").c_str(), F_OK), 0);
}

TEST_F(InstanceLockTest, AMissingDirectoryFails) {
  const InstanceLock lock(dir_ + "/absent");
  EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::kFailed);
  EXPECT_EQ(lock.error(), ENOENT);
}

}  // namespace
}  // namespace varentad
