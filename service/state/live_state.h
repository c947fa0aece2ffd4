// What the state knows that is not configuration: the servers' last polls,
// the devices attached here or being attached or detached, the machine's
// own devices. Guarded by the state's lock, like the configuration.
#ifndef VARENTA_SERVICE_STATE_LIVE_STATE_H
#define VARENTA_SERVICE_STATE_LIVE_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/host/local_devices.h"
#include "service/state/config.h"
#include "service/state/device_key.h"
#include "service/state/poll_merge.h"
#include "service/usbip/backend.h"

namespace varentad {

enum class Link { kConnecting, kConnected, kDisconnecting };

struct LiveState {
  // Each poll's view is never changed once kept, only replaced by the next
  // poll's: the snapshot's encoder shares them instead of copying them.
  std::map<uint32_t, std::shared_ptr<const ServerView>> views;
  std::map<DeviceKey, Link> links;
  std::set<DeviceKey> busy;    // refused their import as busy
  std::set<uint32_t> unsaved;  // servers whose new devices a failed save left out
  // Servers whose removal is detaching their devices: an attach that ends
  // meanwhile detaches its device itself. One entry per removal under way.
  std::multiset<uint32_t> removing;
  std::vector<LocalDevice> local;
  LastListed lastListed;             // devices without settings, see poll_merge.h
  std::set<uint32_t> leftOutLogged;  // servers whose devices past the bound were logged

  // The device that a reachable server lists at the port; null if none.
  const RemoteDevice* Listed(uint32_t serverId, const std::string& busid) const;
  // The machine's own device at the port; null if none.
  const LocalDevice* Plugged(const std::string& busid) const;
};

// Whether the device found at a remembered device's port (a RemoteDevice
// or a LocalDevice, null when none) is that device and not another one
// plugged in its place.
template <class Found>
bool IsTheRemembered(const Found* found, const DeviceConfig& d) {
  return found != nullptr && found->vid == d.vid && found->pid == d.pid &&
         found->serial == d.serial;
}

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_LIVE_STATE_H
