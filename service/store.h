// The configuration's one file in the state directory, written so that an
// acknowledged change survives a crash or a power cut and an unacknowledged
// one is all or nothing.
#ifndef VARENTA_SERVICE_STORE_H
#define VARENTA_SERVICE_STORE_H

#include <mutex>
#include <stdexcept>
#include <string>

#include "service/config.h"
#include "service/file_ops.h"

namespace varentad {

// Why the file could not be read or written, in a sentence for the log.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // The file is STATE_DIR/config.json. Every read and write goes through
  // ops, which must outlive the store.
  explicit Store(std::string stateDir, FileOps& ops = FileOps::System());
  virtual ~Store() = default;

  // The stored configuration; no file yet is the empty one. A file that
  // cannot be read or parsed, or has an unknown format version, throws and
  // is left as it is. A half-written new file left by a crash is removed.
  Config Load();

  // New file beside the old one, flushed, renamed over it, directory
  // flushed; returns only when the change is durable. Throws on failure,
  // and the old file is then what a reader finds (when only the final flush
  // of the directory fails, the new file is already in place, whole, but
  // the change was not acknowledged). A configuration that Load would
  // refuse is not written at all. Saves and loads may come from any thread.
  void Save(const Config& config);

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::string tempPath_;
  FileOps& ops_;
  std::mutex mutex_;  // one save or load at a time: they share tempPath_
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STORE_H
