#include "service/state/snapshot_view.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/snapshot_fields.h"
#include "service/host/log.h"
#include "service/state/config_patch.h"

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
  const bool reachable = view != live.views.end() && view->second->reachable;
  c.state = reachable ? kServerStateConnected : kServerStateDisconnected;
  c.address = s.address;
  c.ipAddress = view != live.views.end() ? view->second->ipAddress : 0;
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

// The state code of a remembered remote device, given what its server
// lists at its port (null if nothing).
uint32_t RemoteState(const LiveState& live, const DeviceConfig& d, const RemoteDevice* listed) {
  if (!live.links.empty()) {
    auto link = live.links.find(DeviceKey{d.serverId, d.busid});
    if (link != live.links.end() && link->second == Link::kConnected) return kDeviceStateConnected;
    if (link != live.links.end() && link->second == Link::kDisconnecting)
      return kDeviceStateDisconnecting;
  }
  if (!IsTheRemembered(listed, d)) return kDeviceStateNotPlugged;
  if (!live.busy.empty() && live.busy.count(DeviceKey{d.serverId, d.busid}) != 0)
    return kDeviceStateNotAvailable;
  return kDeviceStateAvailable;
}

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
  const RemoteDevice* listed = live.Listed(d.serverId, d.busid);
  out->state = RemoteState(live, d, listed);
  // A device gone from its server is shown only while the user has
  // something set on it; the others keep their identifiers unseen.
  if (out->state == kDeviceStateNotPlugged && !remembered) return false;
  if (listed != nullptr) {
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
// into one buffer that grows by doubling and is cut to size at the end.
class Bytes {
 public:
  explicit Bytes(size_t expected) : bytes_(expected) {}
  void U8(uint8_t v) { *Grow(1) = v; }
  void U16(uint16_t v) {
    uint8_t* at = Grow(2);
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
  }
  void U32(uint32_t v) { Put32(Grow(4), v); }
  void Text(const std::string& t) {
    U32(static_cast<uint32_t>(t.size()));
    if (!t.empty()) std::memcpy(Grow(t.size()), t.data(), t.size());
  }
  size_t size() const { return size_; }
  // Writes over four bytes written before.
  void PatchU32(size_t at, uint32_t v) { Put32(bytes_.data() + at, v); }
  std::vector<uint8_t> Take() {
    bytes_.resize(size_);
    return std::move(bytes_);
  }

 private:
  static void Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  uint8_t* Grow(size_t count) {
    if (bytes_.size() - size_ < count) bytes_.resize(std::max(bytes_.size() * 2, size_ + count));
    uint8_t* at = bytes_.data() + size_;
    size_ += count;
    return at;
  }

  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// Makes dst hold src's entries, touching only those that differ: most of
// the views are those of the last time.
template <class Map>
void Follow(Map& dst, const Map& src) {
  auto d = dst.begin();
  for (auto s = src.begin(); s != src.end(); ++s) {
    while (d != dst.end() && d->first < s->first) d = dst.erase(d);
    if (d != dst.end() && d->first == s->first) {
      if (d->second != s->second) d->second = s->second;
      ++d;
    } else {
      d = std::next(dst.emplace_hint(d, *s));
    }
  }
  dst.erase(d, dst.end());
}

// Makes dst equal to src, copying only the entries that differ.
template <class Entry, class Same>
void Follow(std::vector<Entry>& dst, const std::vector<Entry>& src, Same same) {
  if (dst.size() > src.size()) dst.resize(src.size());
  for (size_t i = 0; i < dst.size(); ++i) {
    if (!same(dst[i], src[i])) dst[i] = src[i];
  }
  dst.insert(dst.end(), src.begin() + static_cast<ptrdiff_t>(dst.size()), src.end());
}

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
  return RemoteState(live, d, live.Listed(d.serverId, d.busid));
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
    const bool reachable = view != live.views.end() && view->second->reachable;
    PutServer(out, s.id, reachable ? kServerStateConnected : kServerStateDisconnected, s.address,
              view != live.views.end() ? view->second->ipAddress : 0, s.port, s.flags);
  }
  // The count goes in front of the devices once they are known.
  const size_t countAt = out.size();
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
  out.PatchU32(countAt, count);
  out.U32(0);  // no extras
  return out.Take();
}

void ShownState::Take(const Config& durable, const LiveState& live) {
  const auto same = [](const auto& a, const auto& b) { return SameEntry(a, b); };
  Follow(config_.servers, durable.servers, same);
  Follow(config_.devices, durable.devices, same);
  Follow(live_.views, live.views);
  live_.links = live.links;
  live_.busy = live.busy;
  live_.local = live.local;
}

}  // namespace varentad
