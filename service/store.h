// The configuration's one file in the state directory, written so that an
// acknowledged change survives a crash or a power cut and an unacknowledged
// one is all or nothing.
#ifndef VARENTA_SERVICE_STORE_H
#define VARENTA_SERVICE_STORE_H

#include <stdexcept>
#include <string>

#include "service/config.h"

namespace varentad {

// Why the file could not be read or written, in a sentence for the log.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  explicit Store(std::string stateDir);
  virtual ~Store() = default;

  // The stored configuration; no file yet is the empty one. A file that
  // cannot be read or parsed, or has an unknown format version, throws and
  // is left as it is.
  Config Load();

  // New file beside the old one, flushed, renamed over it, directory
  // flushed; returns only when the change is durable. Throws on failure,
  // and the old file is then what a reader finds.
  void Save(const Config& config);

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STORE_H
