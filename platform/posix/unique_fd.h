// One owned file descriptor, closed when it goes: the one fd owner of the
// POSIX stand-ins and of the service.
#ifndef VARENTA_PLATFORM_POSIX_UNIQUE_FD_H
#define VARENTA_PLATFORM_POSIX_UNIQUE_FD_H

#include <unistd.h>

namespace plat {
namespace posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace posix
}  // namespace plat

#endif  // VARENTA_PLATFORM_POSIX_UNIQUE_FD_H
