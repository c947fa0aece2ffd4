// What the snapshot shows: the acknowledged configuration seen through the
// live state, as the entries that the service sends.
#ifndef VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H
#define VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H

#include <cstdint>
#include <functional>
#include <string>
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

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_SNAPSHOT_VIEW_H
