#include "service/state/snapshot_view.h"

#include "protocol/pipe/client/snapshot.h"
#include "service/host/log.h"
#include "service/state/state_codes.h"

namespace varentad {
namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as it lies in memory

std::string LocalName(const LocalDevice& d, const DeviceNamer& name) {
  if (!d.manufacturer.empty() && !d.product.empty()) return d.manufacturer + " " + d.product;
  if (!d.product.empty()) return d.product;
  return name(d.vid, d.pid);
}

snapshot::ServerToSend LocalMachineEntry() {
  snapshot::ServerToSend local;
  local.serverId = kLocalMachine;
  local.state = kServerConnected;
  local.address = "localhost";
  local.ipAddress = kLoopback;
  return local;
}

snapshot::ServerToSend ServerEntry(const ServerConfig& s, const LiveState& live) {
  snapshot::ServerToSend c;
  c.serverId = s.id;
  auto view = live.views.find(s.id);
  const bool reachable = view != live.views.end() && view->second.reachable;
  c.state = reachable ? kServerConnected : kServerDisconnected;
  c.address = s.address;
  c.ipAddress = view != live.views.end() ? view->second.ipAddress : 0;
  c.tcpPort = s.port;
  c.flags = s.flags;
  return c;
}

// False when the device is not shown.
bool DeviceEntry(const DeviceConfig& d, const LiveState& live, const DeviceNamer& name,
                 snapshot::DeviceToSend* entry) {
  snapshot::DeviceToSend& c = *entry;
  c.deviceId = d.id;
  c.serverId = d.serverId;
  c.flags = d.flags & ~kDeviceSerialValid;
  c.timeout = d.timeout;
  c.vid = d.vid;
  c.pid = d.pid;
  c.portText = d.busid;
  c.usbPort = d.busid;
  c.serial = d.serial;
  if (!d.serial.empty()) c.flags |= kDeviceSerialValid;
  const bool remembered = (d.flags & (kDeviceAutoConnect | kDeviceExcluded | kDeviceTimeout)) != 0;
  if (d.serverId == kLocalMachine) {
    const LocalDevice* plugged = live.Plugged(d.busid);
    const bool same = IsTheRemembered(plugged, d);
    if (!same && !remembered) return false;
    c.state = same ? kLocalPlugged : kDeviceNotPlugged;
    if (same) {
      c.usbClass = plugged->usbClass;
      c.usbSubclass = plugged->usbSubclass;
      c.usbProtocol = plugged->usbProtocol;
      c.name = LocalName(*plugged, name);
    } else {
      c.name = name(d.vid, d.pid);
    }
    return true;
  }
  c.state = RemoteDeviceState(live, d);
  // A device gone from its server is shown only while the user has
  // something set on it; the others keep their identifiers unseen.
  if (c.state == kDeviceNotPlugged && !remembered) return false;
  if (const RemoteDevice* listed = live.Listed(d.serverId, d.busid)) {
    c.usbClass = listed->usbClass;
    c.usbSubclass = listed->usbSubclass;
    c.usbProtocol = listed->usbProtocol;
  }
  c.name = name(d.vid, d.pid);
  return true;
}

}  // namespace

uint32_t RemoteDeviceState(const LiveState& live, const DeviceConfig& d) {
  const DeviceKey key{d.serverId, d.busid};
  auto link = live.links.find(key);
  if (link != live.links.end() && link->second == Link::kConnected) return kDeviceConnected;
  if (link != live.links.end() && link->second == Link::kDisconnecting) return kDeviceDisconnecting;
  if (!IsTheRemembered(live.Listed(d.serverId, d.busid), d)) return kDeviceNotPlugged;
  if (live.busy.count(key) != 0) return kDeviceNotAvailable;
  return kDeviceAvailable;
}

void BuildSnapshot(const Config& shown, const LiveState& live, const DeviceNamer& name,
                   std::vector<snapshot::ServerToSend>* servers,
                   std::vector<snapshot::DeviceToSend>* devices) {
  servers->clear();
  devices->clear();
  servers->reserve(shown.servers.size() + 1);
  devices->reserve(shown.devices.size());
  servers->push_back(LocalMachineEntry());
  for (const ServerConfig& s : shown.servers) servers->push_back(ServerEntry(s, live));
  for (const DeviceConfig& d : shown.devices) {
    snapshot::DeviceToSend c;
    if (!DeviceEntry(d, live, name, &c)) continue;
    // A client refuses a longer list whole; the devices beyond it are left
    // out so that everything else can still be listed.
    if (devices->size() == kSnapshotMaxDevices) {
      Log("snapshot cut at " + std::to_string(kSnapshotMaxDevices) + " devices");
      break;
    }
    devices->push_back(c);
  }
}

}  // namespace varentad
