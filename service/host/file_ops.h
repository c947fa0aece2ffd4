// The few file operations the service's files are written and read through
// (service/host/files.h). The default ones are the system calls; tests
// replace one of them with a failing one to show that a failure at any step
// of a save leaves a readable, whole file.
#ifndef VARENTA_SERVICE_HOST_FILE_OPS_H
#define VARENTA_SERVICE_HOST_FILE_OPS_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace varentad {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Each behaves as the system call of the same name: -1 and errno on
  // failure.
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t count);
  virtual ssize_t Write(int fd, const void* buf, size_t count);
  virtual ssize_t Writev(int fd, const iovec* pieces, int count);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  // The same, by a name in the folder that dirFd holds open.
  virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int RenameAt(int dirFd, const char* from, const char* to);
  virtual int UnlinkAt(int dirFd, const char* name);

  // The system's own, shared by every store.
  static FileOps& System();
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_FILE_OPS_H
