#include "service/state/store.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <utility>

#include "service/state/config_format.h"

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

// What each step of a save is called in its error sentence.
const char* StepText(Store::Step step) {
  switch (step) {
    case Store::Step::kCreate: return "creating the new file";
    case Store::Step::kMode: return "setting the new file's mode";
    case Store::Step::kWrite: return "writing the new file";
    case Store::Step::kFlush: return "flushing the new file";
    case Store::Step::kClose: return "closing the new file";
    case Store::Step::kRename: return "renaming the new file over the old";
    case Store::Step::kOpenDir: return "opening its directory to flush it";
    case Store::Step::kFlushDir: return "flushing its directory";
    case Store::Step::kDone: break;
  }
  return "saving";
}

}  // namespace

Store::Store(std::string stateDir, FileOps& ops)
    : dir_(std::move(stateDir)),
      path_(dir_ + "/" + kFileName),
      tempPath_(path_ + kTempSuffix),
      ops_(ops) {}

// Reads the whole file: true with its text, or false with errno set
// (ENOENT when there is none).
bool Store::ReadFile(std::string* text) {
  int fd = ops_.Open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ops_.Read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ops_.Close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ops_.Close(fd);
  return true;
}

Config Store::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [this](const std::string& why, int error = 0) -> StoreError {
    return StoreError("The state file " + path_ + " cannot be used: " + why + ". It was left as it is.",
                      error);
  };
  previousKnown_ = false;

  // What a crash left half-written never became the configuration. Failing
  // to remove it is harmless: the next save truncates it.
  ops_.Unlink(tempPath_.c_str());

  std::string text;
  if (!ReadFile(&text)) {
    if (errno == ENOENT) {
      previousKnown_ = true;
      previous_.reset();
      return Config();
    }
    int err = errno;
    throw fail("it cannot be read (" + ErrnoText(err) + ")", err);
  }
  Config config;
  try {
    config = DecodeConfig(text);
  } catch (const ConfigFormatError& e) {
    throw fail(e.what());
  }
  previousKnown_ = true;
  previous_ = std::move(text);
  return config;
}

Store::Step Store::Replace(const std::string& text) {
  // Undoes a save that broke off before the rename: the new file goes.
  auto abandon = [this](int fd) {
    int err = errno;
    if (fd >= 0) ops_.Close(fd);
    ops_.Unlink(tempPath_.c_str());
    errno = err;
  };

  int fd = ops_.Open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Step::kCreate;
  if (ops_.Fchmod(fd, kFileMode) != 0) {
    abandon(fd);
    return Step::kMode;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ops_.Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      abandon(fd);
      return Step::kWrite;
    }
    done += static_cast<size_t>(n);
  }
  // After a failed fsync the page cache may no longer hold what was written,
  // so the new file is given up rather than retried.
  if (ops_.Fsync(fd) != 0) {
    abandon(fd);
    return Step::kFlush;
  }
  if (ops_.Close(fd) != 0) {
    abandon(-1);
    return Step::kClose;
  }
  if (ops_.Rename(tempPath_.c_str(), path_.c_str()) != 0) {
    abandon(-1);
    return Step::kRename;
  }
  // The rename is durable only once the directory is flushed; until then a
  // power cut may bring the old file back, so nothing is acknowledged yet.
  int dirFd = ops_.Open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) return Step::kOpenDir;
  if (ops_.Fsync(dirFd) != 0) {
    int err = errno;
    ops_.Close(dirFd);
    errno = err;
    return Step::kFlushDir;
  }
  ops_.Close(dirFd);
  return Step::kDone;
}

void Store::Save(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  try {
    text = encoder_.Encode(config);
  } catch (const ConfigFormatError& e) {
    throw StoreError("The configuration was not saved to " + path_ + ": " + e.what() + ".");
  }

  if (!previousKnown_) {
    // A save without a load before it: what the file holds now is what a
    // failure after the rename puts back.
    std::string current;
    if (ReadFile(&current)) {
      previous_ = std::move(current);
      previousKnown_ = true;
    } else if (errno == ENOENT) {
      previous_.reset();
      previousKnown_ = true;
    }
  }

  Step failed = Replace(text);
  if (failed == Step::kDone) {
    previous_ = std::move(text);
    previousKnown_ = true;
    return;
  }
  const int err = errno;
  const std::string why = std::string(StepText(failed)) + " failed (" + ErrnoText(err) + ")";
  if (failed != Step::kOpenDir && failed != Step::kFlushDir) {
    throw StoreError("The configuration was not saved to " + path_ + ": " + why +
                     "; the file keeps the previous configuration.");
  }

  // The new file already took the old one's place, but the change is not
  // durable and will be refused. Put the previous configuration back, so
  // that what the service goes on with (and finds after a restart) is not
  // a change it refused. Its own directory flush may fail the same way; the
  // rename is what counts here.
  bool restored = false;
  if (previousKnown_ && previous_) {
    Step back = Replace(*previous_);
    restored = back == Step::kDone || back == Step::kOpenDir || back == Step::kFlushDir;
  } else if (previousKnown_) {
    restored = ops_.Unlink(path_.c_str()) == 0;  // there was no file before
  }
  if (!restored) {
    previousKnown_ = false;  // the file's content is no longer known here
    throw StoreError("The configuration may have been saved to " + path_ + ": " + why +
                     ", and the previous configuration could not be put back.");
  }
  throw StoreError("The configuration was not saved to " + path_ + ": " + why +
                   "; the previous configuration was put back.");
}

}  // namespace varentad
