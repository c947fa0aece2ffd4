// errno in Win32's numbers: the one translation, for the POSIX stand-ins
// and for the service, whose failures the client reads as Win32 codes.
#ifndef VARENTA_PLATFORM_POSIX_ERRNO_WIN32_H
#define VARENTA_PLATFORM_POSIX_ERRNO_WIN32_H

#include <cstdint>

namespace plat {
namespace posix {

// The nearest Win32 number; kErrorGenFailure for what has none.
uint32_t ErrnoToWin32(int err);

}  // namespace posix
}  // namespace plat

#endif  // VARENTA_PLATFORM_POSIX_ERRNO_WIN32_H
