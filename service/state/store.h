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
  bool ReadFile(std::string* text);
  // One write of text over the file; the step that failed (errno set), or
  // kDone. A failure before the rename leaves no new file behind.
  WriteStep Replace(std::string_view text, int* held);
  void PrepareLocked(const Config& config);
  void WriteLocked();
  // The file is now the one held (-1: none, or not known): what it was
  // before is left for Release.
  void ReplacedLocked(int held);
  void Drop(int fd);

  // A file's text at the start of a buffer that may hold more after it:
  // buffers are kept from save to save, never made anew.
  struct Text {
    std::string room;
    size_t size = 0;
    std::string_view view() const { return {room.data(), size}; }
  };

  std::string dir_;
  std::string path_;
  std::string tempPath_;
  FileOps& ops_;
  std::mutex mutex_;       // one save or load at a time: they share tempPath_
  ConfigEncoder encoder_;  // under mutex_
  // What the file held after the last load or save (previousExists_ false:
  // no file), to put back when a save fails after its rename;
  // previousKnown_ is false until a load or save has seen it.
  bool previousKnown_ = false;
  bool previousExists_ = false;
  Text previous_;
  Text next_;  // what the last Prepare made
  bool prepared_ = false;
  // A descriptor of the file as the last Write made it, under mutex_: once
  // a later Write replaces the file, what it took stays allocated until
  // that Write's Release closes it. -1 before the first Write.
  int current_ = -1;
  std::atomic<int> replaced_{-1};  // the one a Write replaced, for Release
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_STORE_H
