#include "service/host/error_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "service/host/files.h"
#include "service/host/trusted_dir.h"

namespace varentad {
namespace {

const char* const kKeyPath[] = {"HKEY_LOCAL_MACHINE", "Software", "Kestrane LLC", "Varenta Client",
                                "6.0"};

// The next part of the key below `at` (which it closes), made when missing
// and trusted as the registry directory is; -1 when it cannot be.
int OpenKeyPart(int at, const char* name) {
  const bool made = ::mkdirat(at, name, 0755) == 0;
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(at);
  if (fd < 0) return -1;
  struct stat info;
  std::string why;
  // Made here: 0755 whatever the umask, for the shell to read as any user.
  if ((made && ::fchmod(fd, 0755) != 0) || ::fstat(fd, &info) != 0 ||
      !Trusted(info.st_uid, info.st_mode, &why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every user's shell reads the values, whatever the service's umask.
constexpr mode_t kValueMode = 0644;

bool WriteValue(int key, const char* name, uint32_t value, FileOps& ops) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  // Beside the value and renamed over it: a reader never finds 1 to 3
  // bytes, which it would not take for a value at all.
  return ReplaceFileAt(key, name, std::string_view(bytes, sizeof bytes), kValueMode, ops) ==
         WriteStep::kDone;
}

}  // namespace

ErrorRegistry::ErrorRegistry(const std::string& registryDir, FileOps& ops)
    : dir_(registryDir), key_(registryDir), ops_(ops) {
  for (const char* part : kKeyPath) key_ += std::string("/") + part;
}

bool ErrorRegistry::Write(uint32_t code, uint32_t location) const {
  std::string why;
  int key = OpenTrustedDirectory(dir_, 0755, &why);
  for (const char* part : kKeyPath) {
    if (key < 0) return false;
    key = OpenKeyPart(key, part);
  }
  if (key < 0) return false;
  // Error0 last: the client reads Error0 first and Error1 only after it.
  const bool written =
      WriteValue(key, "Error1", location, ops_) && WriteValue(key, "Error0", code, ops_);
  ::close(key);
  return written;
}

void ErrorRegistry::Clear() const {
  ::unlink((key_ + "/Error0").c_str());
  ::unlink((key_ + "/Error1").c_str());
}

}  // namespace varentad
