// The service's state file as the store reads it at start: whatever the
// file holds (cut by a crash, edited by hand, written by someone else),
// the load gives a configuration that passes the store's own checks or a
// StoreError, and a configuration it gives is written back as the same
// text it reads again.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/host/file_ops.h"
#include "service/state/config_format.h"
#include "service/state/store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kFileFd = 1000;

// The state file in memory, read in small pieces as a slow disk may give
// it; there is no half-written file to remove.
class FileInMemory : public varentad::FileOps {
 public:
  explicit FileInMemory(std::string text) : text_(std::move(text)) {}
  int Open(const char*, int, mode_t) override { return kFileFd; }
  ssize_t Read(int fd, void* buf, size_t count) override {
    FUZZ_CHECK(fd == kFileFd);
    const size_t n = std::min({count, text_.size() - pos_, size_t{4096}});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  int Close(int) override { return 0; }
  int Unlink(const char*) override {
    errno = ENOENT;
    return -1;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileInMemory file(std::string(reinterpret_cast<const char*>(data), size));
  varentad::Store store("/nonexistent-state", file);
  varentad::Config config;
  try {
    config = store.Load();
  } catch (const varentad::StoreError&) {
    return 0;
  }
  // Whatever was taken passes the checks every save makes, so the next
  // save cannot be refused for what was loaded.
  std::string text;
  try {
    text = varentad::EncodeConfig(config);
  } catch (const varentad::ConfigFormatError& e) {
    std::fprintf(stderr, "loaded configuration fails its checks: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(varentad::EncodeConfig(varentad::DecodeConfig(text)) == text);
  return 0;
}
