/*
 * Checks that a registry write leaves two small binary files, Error0 and Error1, in the key
 * folder, and reports success only when they are flushed. Each test works in its own temporary
 * folder, and Value reads a file back byte for byte.
 */
#include "service/host/error_registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/flush_failing_ops.h"

namespace varentad {
namespace {

class ErrorRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/error-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
  std::string Value(const ErrorRegistry& r, const char* name) {
    std::ifstream in(r.keyDir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(ErrorRegistryTest, ValuesAreFourLittleEndianBytesThatEveryUserMayRead) {
  const ErrorRegistry registry(root_);
  // Under this umask a plain create with 0644 would end as 0600. The old mask returns before the
  // first assertion, which could leave the test early.
  const mode_t old = ::umask(077);
  const bool written = registry.Write(0x1234, 0x002B000B);
  ::umask(old);
  ASSERT_TRUE(written);
  // The length is given because the zero bytes would otherwise end the literal: 0x1234 is stored
  // as 34 12 00 00.
  EXPECT_EQ(Value(registry, "Error0"), std::string("\x34\x12\x00\x00", 4));
  EXPECT_EQ(Value(registry, "Error1"), std::string("\x0B\x00\x2B\x00", 4));
  struct stat info;
  ASSERT_EQ(::stat((registry.keyDir() + "/Error0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The values explain a failed start after a power cut too: a write counts
// only once the value and its folder are flushed.
TEST_F(ErrorRegistryTest, AWriteSucceedsOnlyOnceValueAndFolderAreFlushed) {
  for (const auto which : {FlushFailingOps::Fails::kFile, FlushFailingOps::Fails::kFolder}) {
    FlushFailingOps ops(which);
    const ErrorRegistry registry(root_, ops);
    EXPECT_FALSE(registry.Write(13, 0x002B000A));
    EXPECT_EQ(ops.failed(), 1);
  }
}

}  // namespace
}  // namespace varentad
