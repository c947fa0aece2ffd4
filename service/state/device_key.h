// How the state names a device: by its server and bus id in the live
// state and the auto-connect schedule, and as "device D of server S" in
// the log.
#ifndef VARENTA_SERVICE_STATE_DEVICE_KEY_H
#define VARENTA_SERVICE_STATE_DEVICE_KEY_H

#include <cstdint>
#include <string>
#include <utility>

namespace varentad {

using DeviceKey = std::pair<uint32_t, std::string>;  // server, busid

// The device given by its identifier or its bus id.
inline std::string DeviceText(const std::string& device, uint32_t serverId) {
  return "device " + device + " of server " + std::to_string(serverId);
}
inline std::string DeviceText(uint32_t deviceId, uint32_t serverId) {
  return DeviceText(std::to_string(deviceId), serverId);
}

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_DEVICE_KEY_H
