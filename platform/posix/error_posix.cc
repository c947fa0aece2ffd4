// The per-thread last error, and errno translated into Win32's numbers.
#include <cerrno>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace {

thread_local uint32_t lastError = kErrorSuccess;

}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

namespace posix {

uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT:
    // A Unix socket file whose listener has died refuses connections, so it reads the same as a
    // missing name.
    case ECONNREFUSED: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF:
    case ENOTSOCK: return kErrorInvalidHandle;
    case ENOMEM:
    case ENOBUFS: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case ECONNRESET: return kErrorBrokenPipe;
    case EPIPE: return kErrorNoData;
    case EAGAIN: return kErrorPipeBusy;
    case ENOTCONN: return kErrorPipeNotConnected;
    case ETIMEDOUT: return kErrorTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EEXIST:
    case EADDRINUSE: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOSPC: return kErrorDiskFull;
    case EROFS: return kErrorWriteProtect;
    case ENOSYS:
    // Linux gives ENOTSUP the same value, so a separate case for it would not compile.
    case EOPNOTSUPP: return kErrorNotSupported;
    case EIO: return kErrorIoDevice;
    default: return kErrorGenFailure;
  }
}

// Pass errno before another call can change it; 0 would record kErrorSuccess yet still return
// false.
bool FailFromErrno(int err) { return Fail(ErrnoToWin32(err)); }

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

}  // namespace posix
}  // namespace plat
