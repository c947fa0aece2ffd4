// The system's file calls, except that flushing fails with EIO: either the
// new file's flush or its folder's, as a failing disk answers.
#ifndef VARENTA_TESTS_SUPPORT_FLUSH_FAILING_OPS_H
#define VARENTA_TESTS_SUPPORT_FLUSH_FAILING_OPS_H

#include <sys/stat.h>

#include <cerrno>

#include "service/host/file_ops.h"

namespace varentad {

class FlushFailingOps : public FileOps {
 public:
  enum class Fails { kFile, kFolder };
  explicit FlushFailingOps(Fails which) : which_(which) {}

  int Fsync(int fd) override {
    struct stat info;
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    if (folder == (which_ == Fails::kFolder)) {
      ++failed_;
      errno = EIO;
      return -1;
    }
    return FileOps::Fsync(fd);
  }
  int failed() const { return failed_; }

 private:
  Fails which_;
  int failed_ = 0;
};

}  // namespace varentad

#endif  // VARENTA_TESTS_SUPPORT_FLUSH_FAILING_OPS_H
