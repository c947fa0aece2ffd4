// The directories the service writes in as root: nobody else may be able
// to put a name of their own in them, or a link planted there would make
// root write through it.
#ifndef VARENTA_SERVICE_HOST_TRUSTED_DIR_H
#define VARENTA_SERVICE_HOST_TRUSTED_DIR_H

#include <sys/types.h>

#include <string>

namespace varentad {

// Creates what is missing of dir (each part it makes with `mode`, whatever
// the umask) and opens it. -1, with why set, when it cannot, or when it is
// not owned by root or the service's own uid, or group or others may write
// in it; errno then tells why (EACCES for a directory it may not trust).
// The descriptor is the caller's to close.
int OpenTrustedDirectory(const std::string& dir, mode_t mode, std::string* why);

// Whether a directory of this owner and mode may be trusted; the reason
// when not.
bool Trusted(uid_t owner, mode_t mode, std::string* why);

}  // namespace varentad

#endif  // VARENTA_SERVICE_HOST_TRUSTED_DIR_H
