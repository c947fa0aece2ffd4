#include "service/host/error_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varentad {
namespace {

const char* const kKeyPath[] = {"HKEY_LOCAL_MACHINE", "Software", "Kestrane LLC", "Varenta Client",
                                "6.0"};

bool WriteValue(const std::string& path, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // Beside the value and renamed over it: a reader never finds 1 to 3
  // bytes, which it would not take for a value at all.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes, sizeof bytes) == sizeof bytes;
  ::close(fd);
  return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

ErrorRegistry::ErrorRegistry(const std::string& registryDir) : key_(registryDir) {
  for (const char* part : kKeyPath) key_ += std::string("/") + part;
}

bool ErrorRegistry::Write(uint32_t code, uint32_t location) const {
  for (size_t slash = key_.find('/', 1);; slash = key_.find('/', slash + 1)) {
    const std::string part = key_.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // Error0 last: the client reads Error0 first and Error1 only after it.
  return WriteValue(key_ + "/Error1", location) && WriteValue(key_ + "/Error0", code);
}

void ErrorRegistry::Clear() const {
  ::unlink((key_ + "/Error0").c_str());
  ::unlink((key_ + "/Error1").c_str());
}

}  // namespace varentad
