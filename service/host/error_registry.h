// The values a service that cannot serve leaves for the client's
// diagnosis: Error0 (the error code) and Error1 (the location code), each a
// 4-byte little-endian file in the service's registry key.
#ifndef VARENTA_SERVICE_HOST_ERROR_REGISTRY_H
#define VARENTA_SERVICE_HOST_ERROR_REGISTRY_H

#include <cstdint>
#include <string>

#include "service/host/file_ops.h"

namespace varentad {

class ErrorRegistry {
 public:
  // Values are written through ops, which must outlive the registry.
  explicit ErrorRegistry(const std::string& registryDir, FileOps& ops = FileOps::System());
  // Creates the key as needed; false when a value could not be written,
  // or when anyone but root could put a name in the directories on the
  // way (the values are written as root). Each value is replaced whole
  // and durably.
  bool Write(uint32_t code, uint32_t location) const;
  // After a successful start: an old failure no longer explains anything.
  void Clear() const;
  const std::string& keyDir() const { return key_; }

 private:
  std::string dir_;
  std::string key_;
  FileOps& ops_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_ERROR_REGISTRY_H
