// The registry stand-in: a directory tree under VARENTA_REGISTRY_DIR.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// Checks how plat's registry calls read a directory tree: a key path stands for nested directories
// below HKEY_LOCAL_MACHINE, and a value is a file whose raw bytes are the data. The fixture builds
// a new root for each test and names it in VARENTA_REGISTRY_DIR before a key is opened. Tests then
// stage files, open a key, query it and close it, comparing the returned code with the size and
// bytes left in the caller's variables. The environment variable belongs to the whole process, so
// tests within one process must run one after another.
constexpr char kClientKey[] = "Software\\Kestrane LLC\\Varenta Client\\6.0";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps tests of one process apart.
    // It is static because gtest builds a new fixture object for each test.
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("varenta-registry-" + std::to_string(plat::GetCurrentProcessId()) + "-" +
             std::to_string(++counter));
    // Spells out the same path as kClientKey, one directory per component, so the two must change
    // together or OpenClientKey finds no key.
    keyDir_ = root_ / "HKEY_LOCAL_MACHINE" / "Software" / "Kestrane LLC" / "Varenta Client" / "6.0";
    std::filesystem::create_directories(keyDir_);
    ::setenv("VARENTA_REGISTRY_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VARENTA_REGISTRY_DIR");
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void Stage(const char* value, const std::string& bytes) {
    // Binary mode and the string's own length keep embedded zeros. The temporary stream closes at
    // the end of the statement, so the file is complete before a query reads it.
    std::ofstream(keyDir_ / value, std::ios::binary) << bytes;
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed open is only
  // recorded here and callers check for null themselves. They also close the key.
  plat::Handle OpenClientKey() {
    plat::Handle key = nullptr;
    EXPECT_EQ(plat::RegOpenLocalMachineKey(kClientKey, &key), plat::kErrorSuccess);
    return key;
  }

  std::filesystem::path root_;
  std::filesystem::path keyDir_;
};

TEST_F(Registry, FourByteValueReadsAsItsBytes) {
  // The explicit length matters: built from the pointer alone, the string would stop at the first
  // zero and stage one byte.
  Stage("Error0", std::string("\x05\x00\x00\x00", 4));
  plat::Handle key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  uint32_t value = 0;
  // Carries the buffer's capacity into the query and the value's length out of it.
  uint32_t size = sizeof value;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", &value, &size), plat::kErrorSuccess);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
}

TEST_F(Registry, LongerValueIntoASmallBufferIsMoreDataWithItsLength) {
  Stage("Error0", std::string("\xA2\x00\x00\x00\x00\x00\x00\x00", 8));
  plat::Handle key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  // A pattern that shares no byte with the staged value, so even a partial copy would show.
  uint32_t value = 0x12345678;
  uint32_t size = sizeof value;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", &value, &size), plat::kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(value, 0x12345678u);  // untouched

  unsigned char wide[8] = {};
  size = sizeof wide;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", wide, &size), plat::kErrorSuccess);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(wide[0], 0xA2);
  size = 0;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", nullptr, &size), plat::kErrorSuccess);  // size only
  EXPECT_EQ(size, 8u);
  plat::RegCloseKey(key);
}

// Success does not mean that the whole buffer was filled: here 2 of 4 bytes exist, and only the
// returned size tells the caller so.
TEST_F(Registry, ShortValueReportsItsShortLength) {
  Stage("Error1", std::string("\x10\x00", 2));
  plat::Handle key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  uint32_t value = 0;
  uint32_t size = sizeof value;
  EXPECT_EQ(plat::RegQueryValue(key, "Error1", &value, &size), plat::kErrorSuccess);
  EXPECT_EQ(size, 2u);
  plat::RegCloseKey(key);
}

TEST_F(Registry, MissingKeyOrValueIsFileNotFound) {
  // Starts non-null to show that a failed open stores null instead of leaving the variable alone.
  plat::Handle key = reinterpret_cast<plat::Handle>(1);
  EXPECT_EQ(plat::RegOpenLocalMachineKey("Software\\Kestrane LLC\\Other", &key),
            plat::kErrorFileNotFound);
  EXPECT_EQ(key, nullptr);
  // The path exists but is a file, and only a directory counts as a key.
  Stage("NotAKey", "x");
  EXPECT_EQ(plat::RegOpenLocalMachineKey((std::string(kClientKey) + "\\NotAKey").c_str(), &key),
            plat::kErrorFileNotFound);

  key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  uint32_t value = 0;
  uint32_t size = sizeof value;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", &value, &size), plat::kErrorFileNotFound);
  plat::RegCloseKey(key);
}

TEST_F(Registry, NoRegistryRootAtAllIsFileNotFound) {
  ::setenv("VARENTA_REGISTRY_DIR", (root_ / "absent").c_str(), 1);
  // SetUp's tree is still there; only the variable points elsewhere. A missing root gives the same
  // code as a missing key.
  plat::Handle key = nullptr;
  EXPECT_EQ(plat::RegOpenLocalMachineKey(kClientKey, &key), plat::kErrorFileNotFound);
}

// Key and value names are names, not paths: nothing outside the tree can
// be read through them.
TEST_F(Registry, NamesCannotLeadOutOfTheTree) {
  // Lies two levels above the Software key, so "../../secret" would reach it if joined as a path.
  // Its four bytes would fit the buffer, and the query would then succeed.
  std::ofstream(root_ / "secret") << "1234";
  plat::Handle key = nullptr;
  EXPECT_EQ(plat::RegOpenLocalMachineKey("..", &key), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::RegOpenLocalMachineKey("Software/Kestrane LLC", &key), plat::kErrorFileNotFound);
  ASSERT_EQ(plat::RegOpenLocalMachineKey("Software", &key), plat::kErrorSuccess);
  uint32_t value = 0;
  uint32_t size = sizeof value;
  EXPECT_EQ(plat::RegQueryValue(key, "../../secret", &value, &size), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::RegQueryValue(key, "Kestrane LLC", &value, &size),
            plat::kErrorFileNotFound);  // a key
  plat::RegCloseKey(key);
}

// A FIFO in place of a value would block the reader until a writer came;
// the query must refuse it at once as not a value.
TEST_F(Registry, FifoInPlaceOfAValueIsRefusedWithoutWaiting) {
  const std::string fifo = (keyDir_ / "Error0").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  plat::Handle key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  std::promise<uint32_t> result;
  // The query runs on its own thread and answers through a future, because wait_for can give up
  // after five seconds and join cannot.
  std::future<uint32_t> done = result.get_future();
  std::thread reader([&] {
    uint32_t value = 0;
    uint32_t size = sizeof value;
    result.set_value(plat::RegQueryValue(key, "Error0", &value, &size));
  });
  const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) {
    // Let a reader stuck in open() go, so that the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no reader has the FIFO open, so there may be no
    // descriptor to close.
    if (writer >= 0) ::close(writer);
  }
  // Must come before the ASSERT below, which can return early: destroying a joinable std::thread
  // ends the program, and the lambda uses locals of this test.
  reader.join();
  ASSERT_TRUE(ended) << "the query waited for a writer";
  EXPECT_EQ(done.get(), plat::kErrorFileNotFound);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
}

TEST_F(Registry, ClosedKeyIsAnInvalidHandle) {
  plat::Handle key = OpenClientKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorSuccess);
  EXPECT_EQ(plat::RegCloseKey(key), plat::kErrorInvalidHandle);
  uint32_t size = 4;
  uint32_t value;
  EXPECT_EQ(plat::RegQueryValue(key, "Error0", &value, &size), plat::kErrorInvalidHandle);
}

}  // namespace

#endif  // !_WIN32
