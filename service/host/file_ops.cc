/*
 * Passes each operation straight to its system call without retrying, so short counts, EINTR and
 * errno reach the caller as the system gave them.
 */
#include "service/host/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace varentad {

// mode matters only when flags create a file.
int FileOps::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::Read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t FileOps::Write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
ssize_t FileOps::Writev(int fd, const iovec* pieces, int count) {
  return ::writev(fd, pieces, count);
}
int FileOps::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::Fsync(int fd) { return ::fsync(fd); }
int FileOps::Close(int fd) { return ::close(fd); }
int FileOps::Rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::Unlink(const char* path) { return ::unlink(path); }
int FileOps::OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}
int FileOps::RenameAt(int dirFd, const char* from, const char* to) {
  return ::renameat(dirFd, from, dirFd, to);
}
// With flag 0 this removes a file's name and fails on a directory.
int FileOps::UnlinkAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0); }

// Built once, on the first call, even when threads race for it; it has no fields, so sharing it
// needs no lock.
FileOps& FileOps::System() {
  static FileOps ops;
  return ops;
}

}  // namespace varentad
