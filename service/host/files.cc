#include "service/host/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace varentad {

bool MakeDirectories(const std::string& dir, mode_t mode, bool exactMode, std::string* failed) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), mode) == 0) {
      if (exactMode) ::chmod(part.c_str(), mode);
    } else if (errno != EEXIST) {
      if (failed != nullptr) *failed = part;
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

bool ReadFileBounded(const std::string& path, size_t maxBytes, Longer longer, std::string* text,
                     int openFlags, FileOps& ops) {
  const int fd = ops.Open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags, 0);
  if (fd < 0) return false;
  const bool read = ReadOpenFile(fd, maxBytes, longer, text, ops);
  const int err = errno;
  ops.Close(fd);
  errno = err;
  return read;
}

bool ReadOpenFile(int fd, size_t maxBytes, Longer longer, std::string* text, FileOps& ops) {
  text->clear();
  char buf[65536];
  // One byte past the bound tells a longer file from one of exactly the
  // bound's length.
  const size_t want = longer == Longer::kRefuse && maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  while (text->size() < want) {
    const size_t room = want - text->size();
    const ssize_t n = ops.Read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  if (text->size() > maxBytes) {
    text->clear();
    errno = EFBIG;
    return false;
  }
  return true;
}

namespace {

// Every piece, in order, in as few calls as the system takes: short writes
// and interruptions go on from where they stopped. False with errno set.
bool WriteAll(FileOps& ops, int fd, const TextPieces& text) {
  std::vector<iovec> left;
  left.reserve(text.size());
  for (std::string_view piece : text) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < left.size()) {
    const size_t count = std::min<size_t>(left.size() - first, IOV_MAX);
    const ssize_t n = ops.Writev(fd, &left[first], static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    for (size_t done = static_cast<size_t>(n); done > 0;) {
      iovec& piece = left[first];
      const size_t taken = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      done -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  return true;
}

// Undoes a replace that broke off before the rename: the new file goes.
template <typename UnlinkNew>
void Abandon(FileOps& ops, int fd, UnlinkNew unlinkNew) {
  const int err = errno;
  if (fd >= 0) ops.Close(fd);
  unlinkNew();
  errno = err;
}

// The steps from the new file, opened as fd, to its rename over the old.
template <typename Rename, typename UnlinkNew>
WriteStep WriteAndRename(FileOps& ops, int fd, const TextPieces& text, mode_t mode, Rename rename,
                         UnlinkNew unlinkNew, int* held) {
  if (fd < 0) return WriteStep::kCreate;
  if (ops.Fchmod(fd, mode) != 0) {
    Abandon(ops, fd, unlinkNew);
    return WriteStep::kMode;
  }
  if (!WriteAll(ops, fd, text)) {
    Abandon(ops, fd, unlinkNew);
    return WriteStep::kWrite;
  }
  // After a failed fsync the page cache may no longer hold what was written,
  // so the new file is given up rather than retried.
  if (ops.Fsync(fd) != 0) {
    Abandon(ops, fd, unlinkNew);
    return WriteStep::kFlush;
  }
  // A copy of the descriptor keeps the file's contents for the caller once
  // a later replace has taken its name. Without one (out of descriptors)
  // nothing is lost but that.
  const int copy = held != nullptr ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  const auto drop = [&ops, copy] {
    if (copy >= 0) ops.Close(copy);
  };
  if (ops.Close(fd) != 0) {
    drop();
    Abandon(ops, -1, unlinkNew);
    return WriteStep::kClose;
  }
  if (rename() != 0) {
    drop();
    Abandon(ops, -1, unlinkNew);
    return WriteStep::kRename;
  }
  if (held != nullptr) *held = copy;
  return WriteStep::kDone;
}

// Made anew and never through a link: O_EXCL|O_NOFOLLOW fails on anything
// standing by that name, a leftover of an earlier write or a link planted
// there, which then goes and the create is tried once more. The create
// fails rather than follow one that comes back meanwhile. A save that
// finds the name free, as every one does after a clean save, makes one
// call for it.
template <typename OpenNew, typename UnlinkNew>
int CreateAnew(OpenNew openNew, UnlinkNew unlinkNew) {
  const int fd = openNew();
  if (fd >= 0 || errno != EEXIST) return fd;
  if (unlinkNew() != 0 && errno != ENOENT) return -1;
  return openNew();
}

// The rename is durable only once the folder is flushed; until then a power
// cut may bring the old file back.
WriteStep FlushFolder(FileOps& ops, int dirFd) {
  if (ops.Fsync(dirFd) != 0) return WriteStep::kFlushDir;
  return WriteStep::kDone;
}

}  // namespace

WriteStep ReplaceFile(const std::string& dir, const std::string& path, const std::string& temp,
                      std::string_view text, mode_t mode, FileOps& ops, int* held) {
  return ReplaceFile(dir, path, temp, TextPieces{text}, mode, ops, held);
}

WriteStep ReplaceFile(const std::string& dir, const std::string& path, const std::string& temp,
                      const TextPieces& text, mode_t mode, FileOps& ops, int* held) {
  if (held != nullptr) *held = -1;
  // Read-write when held, so that the copy can give the text back.
  const int access = held != nullptr ? O_RDWR : O_WRONLY;
  const int fd = CreateAnew(
      [&] {
        return ops.Open(temp.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      },
      [&] { return ops.Unlink(temp.c_str()); });
  const WriteStep written = WriteAndRename(
      ops, fd, text, mode, [&] { return ops.Rename(temp.c_str(), path.c_str()); },
      [&] { ops.Unlink(temp.c_str()); }, held);
  if (written != WriteStep::kDone) return written;
  const int dirFd = ops.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) return WriteStep::kOpenDir;
  const WriteStep flushed = FlushFolder(ops, dirFd);
  const int err = errno;
  ops.Close(dirFd);
  errno = err;
  return flushed;
}

WriteStep ReplaceFileAt(int dirFd, const std::string& name, std::string_view text, mode_t mode,
                        FileOps& ops) {
  const std::string temp = name + ".new";
  const int fd = CreateAnew(
      [&] {
        return ops.OpenAt(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
      },
      [&] { return ops.UnlinkAt(dirFd, temp.c_str()); });
  const WriteStep written = WriteAndRename(
      ops, fd, TextPieces{text}, mode,
      [&] { return ops.RenameAt(dirFd, temp.c_str(), name.c_str()); },
      [&] { ops.UnlinkAt(dirFd, temp.c_str()); }, nullptr);
  if (written != WriteStep::kDone) return written;
  return FlushFolder(ops, dirFd);
}

const char* WriteStepText(WriteStep step) {
  switch (step) {
    case WriteStep::kCreate: return "creating the new file";
    case WriteStep::kMode: return "setting the new file's mode";
    case WriteStep::kWrite: return "writing the new file";
    case WriteStep::kFlush: return "flushing the new file";
    case WriteStep::kClose: return "closing the new file";
    case WriteStep::kRename: return "renaming the new file over the old";
    case WriteStep::kOpenDir: return "opening its directory to flush it";
    case WriteStep::kFlushDir: return "flushing its directory";
    case WriteStep::kDone: break;
  }
  return "saving";
}

}  // namespace varentad
