#include "service/state/snapshot_view.h"

#include <utility>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/snapshot_fields.h"
#include "service/host/log.h"

namespace varentad {
namespace {

constexpr size_t kMaxKeptNames = 16384;

std::string LocalName(const LocalDevice& d, const DeviceNamer& name) {
  if (!d.manufacturer.empty() && !d.product.empty()) return d.manufacturer + " " + d.product;
  if (!d.product.empty()) return d.product;
  return name(d.vid, d.pid);
}

snapshot::ServerToSend LocalMachineEntry() {
  snapshot::ServerToSend local;
  local.serverId = kLocalServerId;
  local.state = kServerStateConnected;
  local.address = "localhost";
  local.ipAddress = kLoopbackAddress;
  return local;
}

snapshot::ServerToSend ServerEntry(const ServerConfig& s, const LiveState& live) {
  snapshot::ServerToSend c;
  c.serverId = s.id;
  auto view = live.views.find(s.id);
  const bool reachable = view != live.views.end() && view->second.reachable;
  c.state = reachable ? kServerStateConnected : kServerStateDisconnected;
  c.address = s.address;
  c.ipAddress = view != live.views.end() ? view->second.ipAddress : 0;
  c.tcpPort = s.port;
  c.flags = s.flags;
  return c;
}

// How a device shows, apart from its configured fields and its name.
struct Shown {
  uint32_t state = 0;
  uint32_t flags = 0;
  uint8_t usbClass = 0, usbSubclass = 0, usbProtocol = 0;
  const LocalDevice* plugged = nullptr;  // a local device that is the remembered one
};

// False when the device is not shown.
bool Show(const DeviceConfig& d, const LiveState& live, Shown* out) {
  out->flags = d.flags & ~kDeviceFlagSerialValid;
  if (!d.serial.empty()) out->flags |= kDeviceFlagSerialValid;
  const bool remembered =
      (d.flags & (kDeviceFlagAutoConnect | kDeviceFlagExcluded | kDeviceFlagTimeout)) != 0;
  if (d.serverId == kLocalServerId) {
    const LocalDevice* plugged = live.Plugged(d.busid);
    const bool same = IsTheRemembered(plugged, d);
    if (!same && !remembered) return false;
    out->state = same ? kDeviceStatePlugged : kDeviceStateNotPlugged;
    if (same) {
      out->usbClass = plugged->usbClass;
      out->usbSubclass = plugged->usbSubclass;
      out->usbProtocol = plugged->usbProtocol;
      out->plugged = plugged;
    }
    return true;
  }
  out->state = RemoteDeviceState(live, d);
  // A device gone from its server is shown only while the user has
  // something set on it; the others keep their identifiers unseen.
  if (out->state == kDeviceStateNotPlugged && !remembered) return false;
  if (const RemoteDevice* listed = live.Listed(d.serverId, d.busid)) {
    out->usbClass = listed->usbClass;
    out->usbSubclass = listed->usbSubclass;
    out->usbProtocol = listed->usbProtocol;
  }
  return true;
}

// False when the device is not shown.
bool DeviceEntry(const DeviceConfig& d, const LiveState& live, const DeviceNamer& name,
                 snapshot::DeviceToSend* entry) {
  Shown shown;
  if (!Show(d, live, &shown)) return false;
  snapshot::DeviceToSend& c = *entry;
  c.deviceId = d.id;
  c.serverId = d.serverId;
  c.state = shown.state;
  c.flags = shown.flags;
  c.timeout = d.timeout;
  c.vid = d.vid;
  c.pid = d.pid;
  c.usbClass = shown.usbClass;
  c.usbSubclass = shown.usbSubclass;
  c.usbProtocol = shown.usbProtocol;
  c.portText = d.busid;
  c.usbPort = d.busid;
  c.serial = d.serial;
  c.name = shown.plugged != nullptr ? LocalName(*shown.plugged, name) : name(d.vid, d.pid);
  return true;
}

// The reply's bytes as the snapshot writer lays them out, written straight
// into one buffer.
class Bytes {
 public:
  explicit Bytes(size_t expected) { bytes_.reserve(expected); }
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    bytes_.insert(bytes_.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  void Text(const std::string& t) {
    U32(static_cast<uint32_t>(t.size()));
    bytes_.insert(bytes_.end(), t.begin(), t.end());
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

void PutServer(Bytes& out, uint32_t id, uint32_t state, const std::string& address,
               uint32_t ipAddress, uint16_t port, uint32_t flags) {
  out.U32(id);
  out.U32(state);
  out.U32(0);
  out.Text(address);
  out.U32(ipAddress);
  out.U16(port);
  out.U32(0);
  out.U32(flags);
  out.U32(0);
}

void PutDevice(Bytes& out, const DeviceConfig& d, const Shown& shown, const std::string& name) {
  out.U32(d.id);
  out.U32(d.serverId);
  out.U32(shown.state);
  out.U32(shown.flags);
  out.U32(0);  // user address
  out.U32(d.timeout);
  out.U32(0);  // four reserved bytes
  out.U16(d.vid);
  out.U16(d.pid);
  out.U16(0);
  out.U8(shown.usbClass);
  out.U8(shown.usbSubclass);
  out.U8(shown.usbProtocol);
  out.Text(name);
  out.U32(0);  // no nickname
  out.Text(d.busid);
  out.Text(d.serial);
  out.Text(d.busid);
}

}  // namespace

uint32_t RemoteDeviceState(const LiveState& live, const DeviceConfig& d) {
  const DeviceKey key{d.serverId, d.busid};
  auto link = live.links.find(key);
  if (link != live.links.end() && link->second == Link::kConnected) return kDeviceStateConnected;
  if (link != live.links.end() && link->second == Link::kDisconnecting)
    return kDeviceStateDisconnecting;
  if (!IsTheRemembered(live.Listed(d.serverId, d.busid), d)) return kDeviceStateNotPlugged;
  if (live.busy.count(key) != 0) return kDeviceStateNotAvailable;
  return kDeviceStateAvailable;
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

DeviceNames::DeviceNames(DeviceNamer namer) : namer_(std::move(namer)) {}

const std::string& DeviceNames::Name(uint16_t vid, uint16_t pid) {
  const uint32_t key = static_cast<uint32_t>(vid) << 16 | pid;
  auto known = names_.find(key);
  if (known != names_.end()) return known->second;
  // Servers that list ever new ids must not make the names grow without
  // end: past the bound they are made again as they are asked for.
  if (names_.size() >= kMaxKeptNames) names_.clear();
  return names_.emplace(key, namer_(vid, pid)).first->second;
}

std::vector<uint8_t> EncodeSnapshot(const Config& shown, const LiveState& live,
                                    DeviceNames& names) {
  Bytes out(64 + shown.servers.size() * 64 + shown.devices.size() * 96);
  out.U32(static_cast<uint32_t>(shown.servers.size() + 1));
  const snapshot::ServerToSend local = LocalMachineEntry();
  PutServer(out, local.serverId, local.state, local.address, local.ipAddress, local.tcpPort,
            local.flags);
  for (const ServerConfig& s : shown.servers) {
    auto view = live.views.find(s.id);
    const bool reachable = view != live.views.end() && view->second.reachable;
    PutServer(out, s.id, reachable ? kServerStateConnected : kServerStateDisconnected, s.address,
              view != live.views.end() ? view->second.ipAddress : 0, s.port, s.flags);
  }
  // The count goes in front of the devices once they are known.
  const size_t countAt = out.bytes().size();
  out.U32(0);
  uint32_t count = 0;
  std::string localName;
  for (const DeviceConfig& d : shown.devices) {
    Shown how;
    if (!Show(d, live, &how)) continue;
    if (count == kSnapshotMaxDevices) {
      Log("snapshot cut at " + std::to_string(kSnapshotMaxDevices) + " devices");
      break;
    }
    if (how.plugged == nullptr) {
      PutDevice(out, d, how, names.Name(d.vid, d.pid));
    } else {
      localName = LocalName(*how.plugged,
                            [&names](uint16_t vid, uint16_t pid) { return names.Name(vid, pid); });
      PutDevice(out, d, how, localName);
    }
    ++count;
  }
  for (int i = 0; i < 4; ++i) out.bytes()[countAt + i] = static_cast<uint8_t>(count >> (8 * i));
  out.U32(0);  // no extras
  return std::move(out.bytes());
}

}  // namespace varentad
