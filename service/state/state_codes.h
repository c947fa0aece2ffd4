// The state codes and flag bits that the snapshot shows for servers and
// devices, and that the configuration keeps in its flags words.
#ifndef VARENTA_SERVICE_STATE_STATE_CODES_H
#define VARENTA_SERVICE_STATE_STATE_CODES_H

#include <cstdint>

namespace varentad {

enum : uint32_t {
  kServerConnected = 0,
  kServerDisconnected = 1,
  kLocalPlugged = 0,
  kDeviceAvailable = 3,
  kDeviceNotPlugged = 5,
  kDeviceConnected = 6,
  kDeviceDisconnecting = 7,
  kDeviceNotAvailable = 8,
};

enum : uint32_t {
  kDeviceAutoConnect = 1u << 0,
  kDeviceExcluded = 1u << 1,
  kDeviceTimeout = 1u << 2,
  kDeviceSerialValid = 1u << 4,
  kServerAutoConnect = 1u << 0,
  kServerCallback = 1u << 1,
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_STATE_CODES_H
