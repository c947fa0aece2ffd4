// Helpers shared by the protocol's and the link's tests: catching a raised
// record, wire bytes, a fresh directory, environment variables set for one
// test.
#ifndef VARENTA_TESTS_SUPPORT_TEST_SUPPORT_H
#define VARENTA_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"

namespace testsupport {

// What a raised record said, or raised == false.
struct Raised {
  bool raised = false;
  uint16_t module = 0;
  uint16_t line = 0;
  uint32_t code = 0;
  uint32_t location = 0;
};

template <typename Body>
Raised Catch(Body body) {
  Raised r;
  try {
    body();
  } catch (CExceptionEx* e) {
    r = {true, e->module, e->line, e->code, e->Location()};
    delete e;
  }
  return r;
}

// Expects result (a Raised) to be the record {module, line, code}.
#define EXPECT_RAISED(result, expectedModule, expectedLine, expectedCode) \
  do {                                                                    \
    const ::testsupport::Raised r_ = (result);                            \
    EXPECT_TRUE(r_.raised);                                               \
    EXPECT_EQ(r_.module, expectedModule);                                 \
    EXPECT_EQ(r_.line, expectedLine);                                     \
    EXPECT_EQ(r_.code, static_cast<uint32_t>(expectedCode));              \
  } while (0)

// Little-endian bytes as the service sends them or the client must write.
class Bytes {
 public:
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& U16(uint16_t v) {
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& U8(uint8_t v) {
    data.push_back(v);
    return *this;
  }
  Bytes& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<uint8_t> data;
};

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Sets a variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnv(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      SetEnv(name_, *old_);
    } else {
      UnsetEnv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<uint32_t> made{0};
    const std::string leaf = "varenta-test-" + std::to_string(plat::GetCurrentProcessId()) + "-" +
                             std::to_string(plat::GetTickCount()) + "-" +
                             std::to_string(made.fetch_add(1));
    path_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Runs body on a platform thread of its own and waits for it to end.
inline void RunOnThread(std::function<void()> body) {
  plat::Handle thread = plat::CreateThread(
      [](void* arg) -> uint32_t {
        (*static_cast<std::function<void()>*>(arg))();
        return 0;
      },
      &body, false);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::WaitForSingleObject(thread, 30000), plat::kWaitObject0);
  plat::CloseHandle(thread);
}

}  // namespace testsupport

#endif  // VARENTA_TESTS_SUPPORT_TEST_SUPPORT_H
