// Helpers shared by the service link's tests: catching a raised record,
// a fresh directory, and environment variables set for one test.
#ifndef VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H
#define VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "link/exception_ex.h"
#include "platform/platform.h"

namespace linktest {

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
    const std::string leaf = "varenta-link-" + std::to_string(plat::GetCurrentProcessId()) + "-" +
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

}  // namespace linktest

#endif  // VARENTA_TESTS_LINK_LINK_TEST_SUPPORT_H
