#include "service/store.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <utility>

#include "service/config_format.h"

namespace varentad {
namespace {

constexpr const char* kFileName = "config.json";
// The new file of a save in progress. One name, not one per save: saves are
// serialized, and a name a crash left behind is simply overwritten by the
// next save or removed by the next load.
constexpr const char* kTempSuffix = ".new";
// Readable by every local user: the file holds what the snapshot shows
// anyone who asks, nothing secret. Set explicitly so a umask cannot change it.
constexpr mode_t kFileMode = 0644;

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

Store::Store(std::string stateDir, FileOps& ops)
    : dir_(std::move(stateDir)),
      path_(dir_ + "/" + kFileName),
      tempPath_(path_ + kTempSuffix),
      ops_(ops) {}

Config Store::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [this](const std::string& why) -> StoreError {
    return StoreError("The state file " + path_ + " cannot be used: " + why +
                      ". It was left as it is.");
  };

  // What a crash left half-written never became the configuration. Failing
  // to remove it is harmless: the next save truncates it.
  ops_.Unlink(tempPath_.c_str());

  int fd = ops_.Open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return Config();
    throw fail("it cannot be opened (" + ErrnoText(errno) + ")");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ops_.Read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ops_.Close(fd);
      throw fail("it cannot be read (" + ErrnoText(err) + ")");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ops_.Close(fd);
  try {
    return DecodeConfig(text);
  } catch (const ConfigFormatError& e) {
    throw fail(e.what());
  }
}

void Store::Save(const Config& config) {
  std::string text;
  try {
    text = EncodeConfig(config);
  } catch (const ConfigFormatError& e) {
    throw StoreError("The configuration was not saved to " + path_ + ": " + e.what() + ".");
  }

  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [this](const char* step, int err) -> StoreError {
    return StoreError("The configuration was not saved to " + path_ + ": " + step + " failed (" +
                      ErrnoText(err) + "); the file keeps the previous configuration.");
  };
  // Undoes a save that broke off before the rename: the new file goes.
  auto abandon = [this](int fd) {
    int err = errno;
    if (fd >= 0) ops_.Close(fd);
    ops_.Unlink(tempPath_.c_str());
    errno = err;
  };

  int fd = ops_.Open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    int err = errno;
    throw fail("creating the new file", err);
  }
  if (ops_.Fchmod(fd, kFileMode) != 0) {
    abandon(fd);
    throw fail("setting the new file's mode", errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ops_.Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      abandon(fd);
      throw fail("writing the new file", errno);
    }
    done += static_cast<size_t>(n);
  }
  // After a failed fsync the page cache may no longer hold what was written,
  // so the new file is given up rather than retried.
  if (ops_.Fsync(fd) != 0) {
    abandon(fd);
    throw fail("flushing the new file", errno);
  }
  if (ops_.Close(fd) != 0) {
    abandon(-1);
    throw fail("closing the new file", errno);
  }
  if (ops_.Rename(tempPath_.c_str(), path_.c_str()) != 0) {
    abandon(-1);
    throw fail("renaming the new file over the old", errno);
  }
  // The rename is durable only once the directory is flushed; until then a
  // power cut may bring the old file back, so nothing is acknowledged yet.
  int dirFd = ops_.Open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) {
    int err = errno;
    throw StoreError("The configuration may not have been saved to " + path_ +
                     ": opening its directory to flush it failed (" + ErrnoText(err) + ").");
  }
  if (ops_.Fsync(dirFd) != 0) {
    int err = errno;
    ops_.Close(dirFd);
    throw StoreError("The configuration may not have been saved to " + path_ +
                     ": flushing its directory failed (" + ErrnoText(err) + ").");
  }
  ops_.Close(dirFd);
}

}  // namespace varentad
