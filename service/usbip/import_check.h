// Whether the device an import brought is the one listed: what the
// decision to attach was made on.
#ifndef VARENTA_SERVICE_USBIP_IMPORT_CHECK_H
#define VARENTA_SERVICE_USBIP_IMPORT_CHECK_H

#include <string>

#include "service/usbip/backend.h"

namespace varentad {

// The import reply's record against the listed one: bus and device
// number, speed, vendor, product, bcdDevice, the class triple and the
// configuration and interface counts. The bus id is checked on its own
// when the reply is read; the interfaces are in the list only.
bool SameDevice(const RemoteDevice& listed, const RemoteDevice& imported);

// The compared fields for the log, e.g.
// "1-1 (bus 1 dev 2, speed 3, 0781:5581 bcd 0100, class 00/00/00, config 0 of 1, 1 interface)".
std::string RecordText(const RemoteDevice& d);

}  // namespace varentad

#endif  // VARENTA_SERVICE_USBIP_IMPORT_CHECK_H
