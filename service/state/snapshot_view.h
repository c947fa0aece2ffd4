// What the snapshot shows: the acknowledged configuration seen through the
// live state, as the entries that the service sends.
#ifndef VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H
#define VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/pipe/service/snapshot_writer.h"
#include "service/state/config.h"
#include "service/state/live_state.h"

namespace varentad {

// "Vendor Product" of a vendor and product id.
using DeviceNamer = std::function<std::string(uint16_t vid, uint16_t pid)>;

// The state code of a remembered remote device.
uint32_t RemoteDeviceState(const LiveState& live, const DeviceConfig& d);

// The local machine first, then each configured server; the devices that
// are present or that the user has set something on, at most as many as a
// client takes.
void BuildSnapshot(const Config& shown, const LiveState& live, const DeviceNamer& name,
                   std::vector<snapshot::ServerToSend>* servers,
                   std::vector<snapshot::DeviceToSend>* devices);

// Each vendor and product pair's name, made once: a thousand servers list
// the same few kinds of device over and over.
class DeviceNames {
 public:
  explicit DeviceNames(DeviceNamer namer);
  const std::string& Name(uint16_t vid, uint16_t pid);

 private:
  DeviceNamer namer_;
  std::unordered_map<uint32_t, std::string> names_;
};

// The snapshot reply (command 0x1002) for what BuildSnapshot shows, byte for
// byte as the snapshot writer writes those entries.
std::vector<uint8_t> EncodeSnapshot(const Config& shown, const LiveState& live, DeviceNames& names);

// What a snapshot shows, held apart from the state so that it is encoded
// with the state's lock free: the acknowledged servers and devices, the
// polls' views (shared, never copied), the links, the busy devices and the
// machine's own. Taking it again compares and copies only what changed.
class ShownState {
 public:
  // Under the state's lock.
  void Take(const Config& durable, const LiveState& live);
  // What EncodeSnapshot makes of what was taken.
  std::vector<uint8_t> Encode(DeviceNames& names) const {
    return EncodeSnapshot(config_, live_, names);
  }

 private:
  Config config_;
  LiveState live_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H
