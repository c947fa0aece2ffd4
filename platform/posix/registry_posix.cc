// The registry, read only: HKEY_LOCAL_MACHINE\A\B is the directory
// ROOT/HKEY_LOCAL_MACHINE/A/B and its value V the file V in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

constexpr char kDefaultRoot[] = "/var/lib/varenta/registry";

class RegKeyObject : public HandleObject {
 public:
  explicit RegKeyObject(int dirFd) : HandleObject(Kind::kRegKey), dirFd_(dirFd) {}
  int dirFd() const { return dirFd_.get(); }

 private:
  UniqueFd dirFd_;
};

// A path part that names something inside the key's own directory; a
// key or value name such as ".." must not lead out of the tree.
bool SafePart(const std::string& part) { return part != "." && part != ".."; }

// The subkey's path below HKEY_LOCAL_MACHINE, or false for a name that has
// no place in the tree (it then does not exist).
bool SubKeyPath(const char* subKey, std::string* path) {
  std::string part;
  for (const char* c = subKey == nullptr ? "" : subKey;; ++c) {
    if (*c == '\\' || *c == '\0') {
      if (!SafePart(part)) return false;
      if (!part.empty()) *path += "/" + part;
      part.clear();
      if (*c == '\0') return true;
    } else if (*c == '/') {
      return false;
    } else {
      part += *c;
    }
  }
}

uint32_t OpenError(int err) { return err == ENOTDIR ? kErrorFileNotFound : ErrnoToWin32(err); }

// Reads up to capacity bytes of the open file into data; the count read.
ssize_t ReadAll(int fd, void* data, size_t capacity) {
  size_t got = 0;
  while (got < capacity) {
    ssize_t n = ::read(fd, static_cast<char*>(data) + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace
}  // namespace posix

uint32_t RegOpenLocalMachineKey(const char* subKey, Handle* key) {
  if (key == nullptr) return kErrorInvalidParameter;
  *key = nullptr;
  std::string path =
      posix::EnvOr("VARENTA_REGISTRY_DIR", posix::kDefaultRoot) + "/HKEY_LOCAL_MACHINE";
  if (!posix::SubKeyPath(subKey, &path)) return kErrorFileNotFound;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posix::OpenError(errno);
  *key = posix::RegisterObject(std::make_shared<posix::RegKeyObject>(fd));
  return kErrorSuccess;
}

uint32_t RegQueryValue(Handle key, const char* value, void* data, uint32_t* size) {
  auto object = posix::LookupAs<posix::RegKeyObject>(key, posix::Kind::kRegKey);
  if (!object) return kErrorInvalidHandle;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  std::string name = value == nullptr ? "" : value;
  if (name.empty() || !posix::SafePart(name) || name.find('/') != std::string::npos)
    return kErrorFileNotFound;
  // O_NONBLOCK: a FIFO or device node in place of a value must not hold the
  // caller in open(); it is refused below as not a regular file.
  posix::UniqueFd file(
      ::openat(object->dirFd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return errno == ELOOP ? kErrorFileNotFound : posix::OpenError(errno);
  struct stat info;
  if (::fstat(file.get(), &info) < 0) return posix::ErrnoToWin32(errno);
  if (!S_ISREG(info.st_mode)) return kErrorFileNotFound;
  if (static_cast<uint64_t>(info.st_size) > 0xFFFFFFFFu) return kErrorNotEnoughMemory;
  const uint32_t length = static_cast<uint32_t>(info.st_size);
  if (size == nullptr) return kErrorSuccess;
  if (data == nullptr) {
    *size = length;
    return kErrorSuccess;
  }
  if (*size < length) {
    *size = length;
    return kErrorMoreData;
  }
  ssize_t got = posix::ReadAll(file.get(), data, length);
  if (got < 0) return posix::ErrnoToWin32(errno);
  *size = static_cast<uint32_t>(got);
  return kErrorSuccess;
}

uint32_t RegCloseKey(Handle key) {
  if (!posix::LookupAs<posix::RegKeyObject>(key, posix::Kind::kRegKey)) return kErrorInvalidHandle;
  return CloseHandle(key) ? kErrorSuccess : GetLastError();
}

}  // namespace plat
