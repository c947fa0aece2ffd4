#include "service/state/store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "service/host/files.h"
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

}  // namespace

Store::Store(std::string stateDir, FileOps& ops)
    : dir_(std::move(stateDir)),
      path_(dir_ + "/" + kFileName),
      tempPath_(path_ + kTempSuffix),
      ops_(ops) {}

Store::~Store() {
  Drop(current_);
  Release();
}

Config Store::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [this](const std::string& why, int error = 0) -> StoreError {
    return StoreError(
        "The state file " + path_ + " cannot be used: " + why + ". It was left as it is.", error);
  };
  previousKnown_ = false;
  // The caller goes on from what is read here, which the encoder never saw.
  encodedWritten_ = false;

  // What a crash left half-written never became the configuration. Failing
  // to remove it is harmless: the next save removes it when it finds it.
  ops_.Unlink(tempPath_.c_str());

  const int fd = ops_.Open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) throw fail("it cannot be read (" + ErrnoText(err) + ")", err);
    ReplacedLocked(-1);
    previousKnown_ = true;
    previousExists_ = false;
    return Config();
  }
  std::string text;
  if (!ReadOpenFile(fd, SIZE_MAX, Longer::kCut, &text, ops_)) {
    const int err = errno;
    ops_.Close(fd);
    throw fail("it cannot be read (" + ErrnoText(err) + ")", err);
  }
  Config config;
  try {
    config = DecodeConfig(text);
  } catch (const ConfigFormatError& e) {
    ops_.Close(fd);
    throw fail(e.what());
  }
  ReplacedLocked(fd);
  previousKnown_ = true;
  previousExists_ = true;
  return config;
}

WriteStep Store::Replace(const TextPieces& text, int* held) {
  return ReplaceFile(dir_, path_, tempPath_, text, kFileMode, ops_, held);
}

void Store::Drop(int fd) {
  if (fd >= 0) ops_.Close(fd);
}

void Store::ReplacedLocked(int held) {
  Drop(replaced_.exchange(current_));
  current_ = held;
}

void Store::Release() { Drop(replaced_.exchange(-1)); }

void Store::Save(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrepareLocked(config, nullptr);
  WriteLocked();
}

void Store::Prepare(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrepareLocked(config, nullptr);
}

void Store::Prepare(const Config& config, const ConfigPatch& sinceWritten) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrepareLocked(config, &sinceWritten);
}

void Store::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked();
}

void Store::PrepareLocked(const Config& config, const ConfigPatch* sinceWritten) {
  prepared_ = false;
  // The patch is from what the file holds; the encoder's texts are of what
  // it last encoded. Only when the two are one may the patch stand for the
  // encoder's own comparison: not after a failed write (whether or not the
  // old file was put back) nor a prepare that was never written.
  const bool patchFits = sinceWritten != nullptr && encodedWritten_;
  encodedWritten_ = false;
  try {
    if (patchFits) {
      encoder_.EncodePieces(config, *sinceWritten);
    } else {
      encoder_.EncodePieces(config);
    }
  } catch (const ConfigFormatError& e) {
    throw StoreError("The configuration was not saved to " + path_ + ": " + e.what() + ".");
  }
  prepared_ = true;
}

void Store::LearnPreviousLocked() {
  const int fd = ops_.Open(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 && errno != ENOENT) return;
  ReplacedLocked(fd);
  previousKnown_ = true;
  previousExists_ = fd >= 0;
}

// The previous file's text comes from its descriptor: its name already
// belongs to the new file.
bool Store::PutBackLocked() {
  std::string text;
  if (current_ < 0 || ::lseek(current_, 0, SEEK_SET) != 0 ||
      !ReadOpenFile(current_, SIZE_MAX, Longer::kCut, &text, ops_)) {
    return false;
  }
  int back = -1;
  const WriteStep put = Replace(TextPieces{text}, &back);
  if (!Renamed(put)) return false;
  ReplacedLocked(back);
  previousKnown_ = back >= 0;
  return true;
}

void Store::WriteLocked() {
  if (!prepared_)
    throw StoreError("The configuration was not saved to " + path_ + ": nothing was prepared.");
  prepared_ = false;
  // A save without a load before it: what the file holds now is what a
  // failure after the rename puts back.
  if (!previousKnown_) LearnPreviousLocked();

  int held = -1;
  const WriteStep failed = Replace(encoder_.pieces().parts, &held);
  if (failed == WriteStep::kDone) {
    ReplacedLocked(held);
    previousKnown_ = held >= 0;
    previousExists_ = true;
    encodedWritten_ = true;
    return;
  }
  const int err = errno;
  const std::string why = std::string(WriteStepText(failed)) + " failed (" + ErrnoText(err) + ")";
  if (!Renamed(failed)) {
    throw StoreError("The configuration was not saved to " + path_ + ": " + why +
                     "; the file keeps the previous configuration.");
  }

  // The new file already took the old one's place, but the change is not
  // durable and will be refused. Put the previous configuration back, so
  // that what the service goes on with (and finds after a restart) is not
  // a change it refused. Its own directory flush may fail the same way; the
  // rename is what counts here.
  bool restored = false;
  if (previousKnown_ && previousExists_) {
    restored = PutBackLocked();
  } else if (previousKnown_) {
    restored = ops_.Unlink(path_.c_str()) == 0;  // there was no file before
  }
  if (restored) {
    Drop(held);
    throw StoreError("The configuration was not saved to " + path_ + ": " + why +
                     "; the previous configuration was put back.");
  }
  ReplacedLocked(held);  // the file holds the refused text
  previousKnown_ = held >= 0;
  previousExists_ = true;
  throw StoreError("The configuration may have been saved to " + path_ + ": " + why +
                   ", and the previous configuration could not be put back.");
}

}  // namespace varentad
