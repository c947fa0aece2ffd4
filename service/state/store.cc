#include "service/state/store.h"

#include <errno.h>
#include <fcntl.h>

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

// Reads the whole file: true with its text, or false with errno set
// (ENOENT when there is none).
bool Store::ReadFile(std::string* text) {
  return ReadFileBounded(path_, SIZE_MAX, Longer::kCut, text, 0, ops_);
}

Config Store::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [this](const std::string& why, int error = 0) -> StoreError {
    return StoreError(
        "The state file " + path_ + " cannot be used: " + why + ". It was left as it is.", error);
  };
  previousKnown_ = false;

  // What a crash left half-written never became the configuration. Failing
  // to remove it is harmless: the next save truncates it.
  ops_.Unlink(tempPath_.c_str());

  std::string text;
  if (!ReadFile(&text)) {
    if (errno == ENOENT) {
      previousKnown_ = true;
      previousExists_ = false;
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
  previousExists_ = true;
  previous_.size = text.size();
  previous_.room = std::move(text);
  return config;
}

Store::~Store() {
  Drop(current_);
  Release();
}

WriteStep Store::Replace(std::string_view text, int* held) {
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
  PrepareLocked(config);
  WriteLocked();
}

void Store::Prepare(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrepareLocked(config);
}

void Store::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked();
}

void Store::PrepareLocked(const Config& config) {
  try {
    next_.size = encoder_.EncodeInto(config, &next_.room);
  } catch (const ConfigFormatError& e) {
    next_.size = 0;
    prepared_ = false;
    throw StoreError("The configuration was not saved to " + path_ + ": " + e.what() + ".");
  }
  prepared_ = true;
}

void Store::WriteLocked() {
  if (!prepared_)
    throw StoreError("The configuration was not saved to " + path_ + ": nothing was prepared.");
  prepared_ = false;
  if (!previousKnown_) {
    // A save without a load before it: what the file holds now is what a
    // failure after the rename puts back.
    std::string current;
    if (ReadFile(&current)) {
      previous_.size = current.size();
      previous_.room = std::move(current);
      previousExists_ = true;
      previousKnown_ = true;
    } else if (errno == ENOENT) {
      previousExists_ = false;
      previousKnown_ = true;
    }
  }

  int held = -1;
  WriteStep failed = Replace(next_.view(), &held);
  const bool renamed =
      failed == WriteStep::kDone || failed == WriteStep::kOpenDir || failed == WriteStep::kFlushDir;
  if (renamed) ReplacedLocked(held);
  if (failed == WriteStep::kDone) {
    // The old text's buffer is where the next save is written.
    std::swap(previous_, next_);
    previousExists_ = true;
    previousKnown_ = true;
    return;
  }
  const int err = errno;
  const std::string why = std::string(WriteStepText(failed)) + " failed (" + ErrnoText(err) + ")";
  if (!renamed) {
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
    int back = -1;
    const WriteStep put = Replace(previous_.view(), &back);
    restored = put == WriteStep::kDone || put == WriteStep::kOpenDir || put == WriteStep::kFlushDir;
    if (restored) ReplacedLocked(back);
  } else if (previousKnown_) {
    restored = ops_.Unlink(path_.c_str()) == 0;  // there was no file before
    if (restored) ReplacedLocked(-1);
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
