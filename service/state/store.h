// The configuration's one file in the state directory, written so that an
// acknowledged change survives a crash or a power cut and an unacknowledged
// one is all or nothing.
#ifndef VARENTA_SERVICE_STATE_STORE_H
#define VARENTA_SERVICE_STATE_STORE_H

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/host/file_ops.h"
#include "service/host/files.h"
#include "service/state/config.h"
#include "service/state/config_format.h"
#include "service/state/config_patch.h"

namespace varentad {

// Why the file could not be read or written, in a sentence for the log.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& what, int error = 0)
      : std::runtime_error(what), error_(error) {}
  // errno of the read that failed; 0 when the file was read but cannot be
  // used, so that lack of permission is told from a damaged file.
  int error() const { return error_; }

 private:
  int error_;
};

class Store {
 public:
  // The file is STATE_DIR/config.json. Every read and write goes through
  // ops, which must outlive the store.
  explicit Store(std::string stateDir, FileOps& ops = FileOps::System());

  // The stored configuration; no file yet is the empty one. A file that
  // cannot be read or parsed, or has an unknown format version, throws and
  // is left as it is. A half-written new file left by a crash is removed.
  Config Load();

  // New file beside the old one, flushed, renamed over it, directory
  // flushed; returns only when the change is durable. Throws on failure,
  // and the old file is then what a reader finds: when the failure comes
  // after the rename (the directory flush), the previous configuration is
  // written back the same way. Only if that fails too may the file hold the
  // unsaved configuration; the error then says so. A configuration that
  // Load would refuse is not written at all. Saves and loads may come from
  // any thread.
  void Save(const Config& config);

  // Save in its two steps, for a caller that keeps the configuration from
  // changing only for the first: Prepare encodes it (throwing as Save does
  // for one Load would refuse), Write makes that text durable as Save does.
  // Each Write writes what the Prepare before it made.
  void Prepare(const Config& config);
  void Write();
  // Prepare for a caller that has compared the configuration with what the
  // last Write made durable: sinceWritten turns that into config. It spares
  // the encoder its own comparison only when the encoder's last text is
  // what that Write wrote; after any failure, or a load, it compares anew.
  void Prepare(const Config& config, const ConfigPatch& sinceWritten);
  // Frees what the file replaced by the last Write took on the disk. A
  // Write leaves this for later so that it need not wait for it (on a
  // file system that discards freed blocks, that wait is a good part of a
  // small save); call it once the save's outcome is told. Safe to call from
  // any thread, during another Write too; a Write that finds the one before
  // it not yet released releases it first.
  void Release();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

 private:
  // One write of text over the file; the step that failed (errno set), or
  // kDone. A failure before the rename leaves no new file behind. held as
  // ReplaceFile's.
  WriteStep Replace(const TextPieces& text, int* held);
  void PrepareLocked(const Config& config, const ConfigPatch* sinceWritten);
  void WriteLocked();
  // Holds the file that is there now, when no load or write has: what a
  // failure after the rename puts back.
  void LearnPreviousLocked();
  // Puts the file held as current_ back after a write that renamed its
  // file but could not make it durable; whether it did.
  bool PutBackLocked();
  // The file is now the one held (-1: none, or not held): what it was
  // before is left for Release.
  void ReplacedLocked(int held);
  void Drop(int fd);

  std::string dir_;
  std::string path_;
  std::string tempPath_;
  FileOps& ops_;
  std::mutex mutex_;       // one save or load at a time: they share tempPath_
  ConfigEncoder encoder_;  // under mutex_; holds the text the last Prepare made
  bool prepared_ = false;
  // The encoder's last text is what the last Write made durable, the file
  // holding it still: nothing has been prepared since and that Write did
  // not fail.
  bool encodedWritten_ = false;
  // What the file is, under mutex_: previousKnown_ once a load or write has
  // seen it, previousExists_ false when there is none, and current_ a
  // descriptor of it (-1 when there is none or none could be had). The
  // descriptor is what a failure after a rename puts back, and while it is
  // open, a later Write that replaces the file does not free what it took
  // until that Write's Release closes it.
  bool previousKnown_ = false;
  bool previousExists_ = false;
  int current_ = -1;
  std::atomic<int> replaced_{-1};  // the one a Write replaced, for Release
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_STORE_H
