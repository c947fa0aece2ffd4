/*
 * Opens a directory for writing in only after its owner and permission bits pass a check. The
 * check runs on the opened descriptor, and that same descriptor is returned, so a path swapped in
 * between cannot change what was checked.
 */
#include "service/host/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/host/files.h"

namespace varentad {

bool Trusted(uid_t owner, mode_t mode, std::string* why) {
  if (owner != 0 && owner != ::geteuid()) {
    *why = "owned by uid " + std::to_string(owner) + ", not by root";
    return false;
  }
  // One write bit is enough to refuse: 0775 gives "writable by its group (mode 0775)". The sticky
  // bit does not help, so 1777 is refused for others.
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    *why = std::string("writable by ") + ((mode & S_IWOTH) != 0 ? "others" : "its group") +
           " (mode " + octal + ")";
    return false;
  }
  return true;
}

int OpenTrustedDirectory(const std::string& dir, mode_t mode, std::string* why) {
  std::string part;
  if (!MakeDirectories(dir, mode, true, &part)) {
    *why = "cannot create " + part + ": " + std::strerror(errno);
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + dir + ": " + std::strerror(errno);
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    // Building the message and closing may both change errno, which the caller reads.
    const int err = errno;
    *why = "cannot look at " + dir + ": " + std::strerror(err);
    ::close(fd);
    errno = err;
    return -1;
  }
  std::string reason;
  if (!Trusted(info.st_uid, info.st_mode, &reason)) {
    *why = dir + " is " + reason + ": the service does not write in it";
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

}  // namespace varentad
