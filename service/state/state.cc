#include "service/state/state.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <strings.h>

#include "protocol/pipe/client/snapshot.h"
#include "service/host/log.h"

namespace varentad {
namespace {

// Refusing sites of this file.
enum : uint16_t {
  kLineAddEmptyAddress = 10,
  kLineAddBadAddress = 11,
  kLineAddPortZero = 12,
  kLineAddDuplicate = 13,
  kLineAddSave = 14,
  kLineAddTooMany = 15,
  kLineRemoveLocal = 20,
  kLineRemoveUnknown = 21,
  kLineRemoveSave = 22,
  kLineConnectUnknownServer = 30,
  kLineConnectUnknownDevice = 31,
  kLineConnectLocal = 32,
  kLineConnectAlready = 33,
  kLineConnectPolicy = 34,
  kLineConnectNotAvailable = 35,
  kLineDisconnectUnknownServer = 40,
  kLineDisconnectUnknownDevice = 41,
  kLineDisconnectNotConnected = 42,
  kLineDisconnectFailed = 43,
  kLineExcludeUnknownServer = 50,
  kLineExcludeUnknownDevice = 51,
  kLineExcludeAlready = 52,
  kLineExcludeSave = 53,
  kLineIncludeUnknownServer = 60,
  kLineIncludeUnknownDevice = 61,
  kLineIncludeNotExcluded = 62,
  kLineIncludeSave = 63,
  kLineFlagsUnknownServer = 70,
  kLineFlagsUnknownDevice = 71,
  kLineFlagsSave = 72,
  kLinePolicyBadSide = 80,
  kLinePolicyBadMode = 81,
  kLinePolicySave = 82,
};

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

// What a flags request may set on a device: the exclusion list has its own
// requests, and the serial bit says what the service knows, so neither is
// taken from a client's (possibly stale) copy of the flags.
constexpr uint32_t kDeviceFlagsSettable = ~(kDeviceExcluded | kDeviceSerialValid);
constexpr uint32_t kServerFlagsSettable = kServerAutoConnect | kServerCallback;

constexpr uint32_t kLocalMachine = 0;
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as it lies in memory
constexpr uint32_t kAttachBoundMs = 10000;

bool SameAddress(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Host names and dotted addresses hold no control characters or blanks;
// one that does could only print garbled and never resolve.
bool PlausibleAddress(const std::string& address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

bool TextMatches(uint32_t criteria, uint32_t bit, const char* rule, const std::string& value) {
  return (criteria & bit) == 0 || value == rule;
}

struct DeviceFacts {
  uint16_t vid, pid;
  uint8_t usbClass, usbSubclass, usbProtocol;
  std::string busid, serial;
};

bool RuleMatches(const PolicyRule& r, const DeviceFacts& d) {
  const uint32_t c = r.criteria;
  return ((c & kCriterionVid) == 0 || r.vid == d.vid) &&
         ((c & kCriterionPid) == 0 || r.pid == d.pid) &&
         ((c & kCriterionClass) == 0 || r.usbClass == d.usbClass) &&
         ((c & kCriterionSubclass) == 0 || r.usbSubclass == d.usbSubclass) &&
         ((c & kCriterionProtocol) == 0 || r.usbProtocol == d.usbProtocol) &&
         TextMatches(c, kCriterionUsbPort, r.usbPort, d.busid) &&
         TextMatches(c, kCriterionSerial, r.serial, d.serial);
}

std::string LocalName(const LocalDevice& d, const ServiceState::Namer& name) {
  if (!d.manufacturer.empty() && !d.product.empty()) return d.manufacturer + " " + d.product;
  if (!d.product.empty()) return d.product;
  return name(d.vid, d.pid);
}

// Two polls of a server that found the same: reachable alike, the same
// address, the same devices in the same order.
bool SameDevice(const RemoteDevice& a, const RemoteDevice& b) {
  return a.busid == b.busid && a.busnum == b.busnum && a.devnum == b.devnum &&
         a.speed == b.speed && a.vid == b.vid && a.pid == b.pid && a.bcdDevice == b.bcdDevice &&
         a.usbClass == b.usbClass && a.usbSubclass == b.usbSubclass &&
         a.usbProtocol == b.usbProtocol && a.serial == b.serial;
}

bool SameView(const ServerView& a, const ServerView& b) {
  return a.reachable == b.reachable && a.ipAddress == b.ipAddress &&
         std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(),
                    SameDevice);
}

}  // namespace

ServiceState::ServiceState(Config initial, Saver save, Namer name, Backend& backend)
    : config_(std::move(initial)),
      durable_(config_),
      save_(std::move(save)),
      name_(std::move(name)),
      backend_(backend),
      committer_([this] { CommitChanges(); }) {}

ServiceState::~ServiceState() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  committer_.join();
}

void ServiceState::WatchConfiguredServers() {
  std::vector<ServerConfig> servers;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    servers = config_.servers;
  }
  for (const ServerConfig& s : servers) backend_.WatchServer(s.id, s.address, s.port);
}

bool ServiceState::CommitLocked(std::unique_lock<std::mutex>& lock, Config next) {
  config_ = std::move(next);
  Pending mine;
  mine.version = ++applied_;
  pending_.push_back(&mine);
  work_.notify_one();
  committed_.wait(lock, [&mine] { return mine.done; });
  return mine.ok;
}

void ServiceState::CommitChanges() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and every change answered
    // One save carries every change applied by now: many clients share an
    // fsync instead of queueing for one each.
    Config toSave = config_;
    const uint64_t upTo = applied_;
    lock.unlock();
    std::string failure;
    try {
      save_(toSave);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure.empty()) {
      durable_ = std::move(toSave);
      while (!pending_.empty() && pending_.front()->version <= upTo) {
        pending_.front()->done = pending_.front()->ok = true;
        pending_.pop_front();
      }
    } else {
      // What came after the failed save was built on it, so it goes too:
      // the configuration is again what the file holds.
      Log("configuration not saved, " + std::to_string(pending_.size()) +
          " changes refused: " + failure);
      config_ = durable_;
      for (Pending* p : pending_) p->done = true;
      pending_.clear();
    }
    committed_.notify_all();
  }
}

void ServiceState::Changed() {
  if (onChange_) onChange_();
}

ServerConfig* ServiceState::FindServer(Config& c, uint32_t id) {
  for (ServerConfig& s : c.servers) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

DeviceConfig* ServiceState::FindDevice(Config& c, uint32_t serverId, uint32_t deviceId) {
  for (DeviceConfig& d : c.devices) {
    if (d.id == deviceId && d.serverId == serverId) return &d;
  }
  return nullptr;
}

const RemoteDevice* ServiceState::Listed(uint32_t serverId, const std::string& busid) const {
  auto view = live_.views.find(serverId);
  if (view == live_.views.end() || !view->second.reachable) return nullptr;
  for (const RemoteDevice& d : view->second.devices) {
    if (d.busid == busid) return &d;
  }
  return nullptr;
}

const LocalDevice* ServiceState::Plugged(const std::string& busid) const {
  for (const LocalDevice& d : live_.local) {
    if (d.busid == busid) return &d;
  }
  return nullptr;
}

bool ServiceState::RememberLocked(Config& c, uint32_t serverId, const std::string& busid,
                                  uint16_t vid, uint16_t pid, const std::string& serial) {
  for (const DeviceConfig& d : c.devices) {
    if (d.serverId == serverId && d.busid == busid && d.vid == vid && d.pid == pid &&
        d.serial == serial) {
      return false;
    }
  }
  DeviceConfig d;
  d.id = c.nextDeviceId++;
  d.serverId = serverId;
  d.busid = busid;
  d.vid = vid;
  d.pid = pid;
  d.serial = serial;
  c.devices.push_back(d);
  return true;
}

Outcome ServiceState::AddServer(const std::string& address, uint16_t port, uint32_t flags) {
  uint32_t id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (address.empty()) return Outcome::Refused(kModuleState, kLineAddEmptyAddress, kCodeInvalidParameter);
    if (!PlausibleAddress(address)) {
      return Outcome::Refused(kModuleState, kLineAddBadAddress, kCodeInvalidParameter);
    }
    if (port == 0) return Outcome::Refused(kModuleState, kLineAddPortZero, kCodeInvalidParameter);
    for (const ServerConfig& s : config_.servers) {
      if (s.port == port && SameAddress(s.address, address)) {
        return Outcome::Refused(kModuleState, kLineAddDuplicate, kCodeAlreadyExists);
      }
    }
    // Beside the local machine's entry, no more servers than a client takes
    // in one snapshot.
    if (config_.servers.size() + 1 >= kSnapshotMaxServers) {
      return Outcome::Refused(kModuleState, kLineAddTooMany, kCodeNotEnoughMemory);
    }
    Config next = config_;
    ServerConfig s;
    s.id = next.nextServerId++;
    s.address = address;
    s.port = port;
    s.flags = flags & kServerAutoConnect;
    next.servers.push_back(s);
    if (!CommitLocked(lock, std::move(next))) {
      return Outcome::Refused(kModuleState, kLineAddSave, kCodeWriteFault);
    }
    id = s.id;
  }
  backend_.WatchServer(id, address, port);
  bool removedMeanwhile = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    removedMeanwhile = FindServer(config_, id) == nullptr;
  }
  // A remove that came between the save and the watch told the backend to
  // forget the server before it knew it.
  if (removedMeanwhile) backend_.ForgetServer(id);
  Log("server " + std::to_string(id) + " added: " + address + ":" + std::to_string(port));
  Changed();
  return Outcome::Done(id);
}

Outcome ServiceState::RemoveServer(uint32_t serverId) {
  std::vector<std::string> attached;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (serverId == kLocalMachine) {
      return Outcome::Refused(kModuleState, kLineRemoveLocal, kCodeNotFound);
    }
    if (FindServer(config_, serverId) == nullptr) {
      return Outcome::Refused(kModuleState, kLineRemoveUnknown, kCodeNotFound);
    }
    for (const auto& link : live_.links) {
      if (link.first.first == serverId) attached.push_back(link.first.second);
    }
  }
  // Its devices go first, so that nothing stays attached to a server that
  // is no longer configured.
  for (const std::string& busid : attached) backend_.Detach(serverId, busid);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Config next = config_;
    next.servers.erase(std::remove_if(next.servers.begin(), next.servers.end(),
                                      [&](const ServerConfig& s) { return s.id == serverId; }),
                       next.servers.end());
    next.devices.erase(std::remove_if(next.devices.begin(), next.devices.end(),
                                      [&](const DeviceConfig& d) { return d.serverId == serverId; }),
                       next.devices.end());
    if (next.servers.size() == config_.servers.size()) {
      // Removed by another request while the devices were detached.
      return Outcome::Refused(kModuleState, kLineRemoveUnknown, kCodeNotFound);
    }
    if (!CommitLocked(lock, std::move(next))) {
      return Outcome::Refused(kModuleState, kLineRemoveSave, kCodeWriteFault);
    }
    live_.views.erase(serverId);
    live_.unsaved.erase(serverId);
    for (auto it = live_.links.begin(); it != live_.links.end();) {
      it = it->first.first == serverId ? live_.links.erase(it) : std::next(it);
    }
    schedule_.ForgetServer(serverId);
  }
  backend_.ForgetServer(serverId);
  Log("server " + std::to_string(serverId) + " removed");
  Changed();
  return Outcome::Done();
}

bool ServiceState::PolicyAllows(const PolicyConfig& policy, const DeviceConfig& d) const {
  if (policy.mode != kPolicyAllow && policy.mode != kPolicyDeny) return true;
  const RemoteDevice* listed = Listed(d.serverId, d.busid);
  DeviceFacts facts{d.vid, d.pid, 0, 0, 0, d.busid, d.serial};
  if (listed != nullptr) {
    facts.usbClass = listed->usbClass;
    facts.usbSubclass = listed->usbSubclass;
    facts.usbProtocol = listed->usbProtocol;
  }
  const bool matched = std::any_of(policy.rules.begin(), policy.rules.end(),
                                   [&](const PolicyRule& r) { return RuleMatches(r, facts); });
  return policy.mode == kPolicyAllow ? matched : !matched;
}

Outcome ServiceState::ConnectDevice(uint32_t serverId, uint32_t deviceId) {
  DeviceKey key;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    DeviceConfig* d = FindDevice(config_, serverId, deviceId);
    if (serverId != kLocalMachine && FindServer(config_, serverId) == nullptr) {
      return Outcome::Refused(kModuleState, kLineConnectUnknownServer, kCodeNotFound);
    }
    if (d == nullptr) return Outcome::Refused(kModuleState, kLineConnectUnknownDevice, kCodeNotFound);
    // The machine's own devices are here already: there is nothing to attach.
    if (serverId == kLocalMachine) {
      return Outcome::Refused(kModuleState, kLineConnectLocal, kCodeNotAvailable);
    }
    key = {serverId, d->busid};
    if (live_.links.count(key) != 0) {
      return Outcome::Refused(kModuleState, kLineConnectAlready, kCodeAlreadyConnected);
    }
    if (!PolicyAllows(config_.policy[kPolicyClientSide], *d)) {
      return Outcome::Refused(kModuleState, kLineConnectPolicy, kCodeDeniedByPolicy);
    }
    if (RemoteState(*d) != kDeviceAvailable) {
      return Outcome::Refused(kModuleState, kLineConnectNotAvailable, kCodeNotAvailable);
    }
    live_.links[key] = Link::kConnecting;
  }
  const uint32_t code = AttachClaimed(key, nullptr);
  Log("device " + std::to_string(deviceId) + " of server " + std::to_string(serverId) +
      (code == Backend::kOk ? " connected" : " not connected, code " + std::to_string(code)));
  Changed();
  return Outcome::Done(code);
}

uint32_t ServiceState::AttachClaimed(const DeviceKey& key, AutoConnectSchedule::Duration* waits) {
  uint32_t code = backend_.Attach(key.first, key.second, kAttachBoundMs);
  bool orphaned = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool configured = FindServer(config_, key.first) != nullptr;
    // The server was removed while its device was being attached: nothing
    // may stay attached to a server that is no longer configured.
    orphaned = code == Backend::kOk && !configured;
    if (code == Backend::kOk && !orphaned) {
      live_.links[key] = Link::kConnected;
      live_.busy.erase(key);
      schedule_.Attached(key);
    } else {
      live_.links.erase(key);
      if (code == Backend::kNotAvailable) live_.busy.insert(key);
      // Auto-connect retries after the delay, whoever tried: a failed
      // connect by hand is no reason to try again at once.
      if (configured) {
        const AutoConnectSchedule::Duration wait = schedule_.Failed(key, clock_());
        if (waits != nullptr) *waits = wait;
      }
    }
  }
  if (orphaned) {
    backend_.Detach(key.first, key.second);
    code = Backend::kNotAvailable;
  }
  return code;
}

Outcome ServiceState::DisconnectDevice(uint32_t serverId, uint32_t deviceId) {
  DeviceKey key;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (serverId != kLocalMachine && FindServer(config_, serverId) == nullptr) {
      return Outcome::Refused(kModuleState, kLineDisconnectUnknownServer, kCodeNotFound);
    }
    DeviceConfig* d = FindDevice(config_, serverId, deviceId);
    if (d == nullptr) return Outcome::Refused(kModuleState, kLineDisconnectUnknownDevice, kCodeNotFound);
    key = {serverId, d->busid};
    auto link = live_.links.find(key);
    if (link == live_.links.end() || link->second != Link::kConnected) {
      return Outcome::Refused(kModuleState, kLineDisconnectNotConnected, kCodeAlreadyConnected);
    }
    link->second = Link::kDisconnecting;
  }
  Changed();
  const uint32_t code = backend_.Detach(serverId, key.second);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (code == Backend::kOk) {
      live_.links.erase(key);
      // Not attached again behind the user's back: see the schedule.
      schedule_.DisconnectedByHand(key);
    } else {
      live_.links[key] = Link::kConnected;
    }
  }
  Changed();
  if (code != Backend::kOk) return Outcome::Refused(kModuleState, kLineDisconnectFailed, code);
  Log("device " + std::to_string(deviceId) + " of server " + std::to_string(serverId) +
      " disconnected");
  return Outcome::Done();
}

Outcome ServiceState::AddExclusion(uint32_t serverId, uint32_t deviceId) {
  return ChangeExclusion(serverId, deviceId, true);
}

Outcome ServiceState::RemoveExclusion(uint32_t serverId, uint32_t deviceId) {
  return ChangeExclusion(serverId, deviceId, false);
}

Outcome ServiceState::ChangeExclusion(uint32_t serverId, uint32_t deviceId, bool exclude) {
  // Each direction refuses at sites of its own.
  const uint16_t unknownServer = exclude ? kLineExcludeUnknownServer : kLineIncludeUnknownServer;
  const uint16_t unknownDevice = exclude ? kLineExcludeUnknownDevice : kLineIncludeUnknownDevice;
  const uint16_t saveFailed = exclude ? kLineExcludeSave : kLineIncludeSave;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (serverId != kLocalMachine && FindServer(config_, serverId) == nullptr) {
      return Outcome::Refused(kModuleState, unknownServer, kCodeNotFound);
    }
    Config next = config_;
    DeviceConfig* d = FindDevice(next, serverId, deviceId);
    if (d == nullptr) return Outcome::Refused(kModuleState, unknownDevice, kCodeNotFound);
    const bool excluded = (d->flags & kDeviceExcluded) != 0;
    if (exclude && excluded) {
      return Outcome::Refused(kModuleState, kLineExcludeAlready, kCodeAlreadyExists);
    }
    if (!exclude && !excluded) {
      return Outcome::Refused(kModuleState, kLineIncludeNotExcluded, kCodeNotExcluded);
    }
    d->flags ^= kDeviceExcluded;
    if (!CommitLocked(lock, std::move(next))) return Outcome::Refused(kModuleState, saveFailed, kCodeWriteFault);
  }
  Log("device " + std::to_string(deviceId) + " of server " + std::to_string(serverId) +
      (exclude ? " excluded" : " taken off the exclusion list"));
  Changed();
  return Outcome::Done();
}

Outcome ServiceState::SetFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Config next = config_;
    std::string busid;
    if (deviceId == 0) {
      ServerConfig* s = FindServer(next, serverId);
      if (s == nullptr) return Outcome::Refused(kModuleState, kLineFlagsUnknownServer, kCodeNotFound);
      s->flags = flags & kServerFlagsSettable;
    } else {
      if (serverId != kLocalMachine && FindServer(next, serverId) == nullptr) {
        return Outcome::Refused(kModuleState, kLineFlagsUnknownServer, kCodeNotFound);
      }
      DeviceConfig* d = FindDevice(next, serverId, deviceId);
      if (d == nullptr) return Outcome::Refused(kModuleState, kLineFlagsUnknownDevice, kCodeNotFound);
      d->flags = (d->flags & ~kDeviceFlagsSettable) | (flags & kDeviceFlagsSettable);
      busid = d->busid;
    }
    if (!CommitLocked(lock, std::move(next))) {
      return Outcome::Refused(kModuleState, kLineFlagsSave, kCodeWriteFault);
    }
    // Auto-connect on, even if it was on already, is the user asking for
    // what it covers now: devices waiting for a retry or held after a
    // disconnect by hand are tried at once (the change hook wakes the
    // auto-connect thread).
    if (deviceId == 0 && (flags & kServerAutoConnect) != 0) schedule_.SwitchedOnServer(serverId);
    if (deviceId != 0 && (flags & kDeviceAutoConnect) != 0) schedule_.SwitchedOn({serverId, busid});
  }
  Log("flags of " + (deviceId == 0 ? "server " + std::to_string(serverId)
                                   : "device " + std::to_string(deviceId) + " of server " +
                                         std::to_string(serverId)) +
      " set to " + std::to_string(flags));
  Changed();
  return Outcome::Done();
}

Outcome ServiceState::SetPolicy(uint8_t side, uint8_t mode, std::vector<PolicyRule> rules) {
  if (side != kPolicyServerSide && side != kPolicyClientSide) {
    return Outcome::Refused(kModuleState, kLinePolicyBadSide, kCodeInvalidParameter);
  }
  if (mode != kPolicyDisable && mode != kPolicyAllow && mode != kPolicyDeny) {
    return Outcome::Refused(kModuleState, kLinePolicyBadMode, kCodeInvalidParameter);
  }
  const size_t count = rules.size();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Config next = config_;
    next.policy[side].mode = mode;
    next.policy[side].rules = std::move(rules);
    if (!CommitLocked(lock, std::move(next))) {
      return Outcome::Refused(kModuleState, kLinePolicySave, kCodeWriteFault);
    }
  }
  Log(std::string(side == kPolicyClientSide ? "client" : "server") + "-side policy set: mode " +
      std::to_string(mode) + ", " + std::to_string(count) + " rules");
  Changed();
  return Outcome::Done();
}

PolicyConfig ServiceState::GetPolicy(uint8_t side) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return durable_.policy[side];
}

Config ServiceState::CurrentConfig() const {
  std::unique_lock<std::mutex> lock(mutex_);
  return durable_;
}

uint32_t ServiceState::RemoteState(const DeviceConfig& d) const {
  const DeviceKey key{d.serverId, d.busid};
  auto link = live_.links.find(key);
  if (link != live_.links.end() && link->second == Link::kConnected) return kDeviceConnected;
  if (link != live_.links.end() && link->second == Link::kDisconnecting) return kDeviceDisconnecting;
  const RemoteDevice* listed = Listed(d.serverId, d.busid);
  if (listed == nullptr || listed->vid != d.vid || listed->pid != d.pid || listed->serial != d.serial) {
    return kDeviceNotPlugged;
  }
  if (live_.busy.count(key) != 0) return kDeviceNotAvailable;
  return kDeviceAvailable;
}

void ServiceState::Snapshot(std::vector<snapshot::ServerToSend>* servers,
                            std::vector<snapshot::DeviceToSend>* devices) const {
  std::unique_lock<std::mutex> lock(mutex_);
  servers->clear();
  devices->clear();
  servers->reserve(durable_.servers.size() + 1);
  devices->reserve(durable_.devices.size());
  snapshot::ServerToSend local;
  local.serverId = kLocalMachine;
  local.state = kServerConnected;
  local.address = "localhost";
  local.ipAddress = kLoopback;
  servers->push_back(local);
  for (const ServerConfig& s : durable_.servers) {
    snapshot::ServerToSend c;
    c.serverId = s.id;
    auto view = live_.views.find(s.id);
    const bool reachable = view != live_.views.end() && view->second.reachable;
    c.state = reachable ? kServerConnected : kServerDisconnected;
    c.address = s.address;
    c.ipAddress = view != live_.views.end() ? view->second.ipAddress : 0;
    c.tcpPort = s.port;
    c.flags = s.flags;
    servers->push_back(c);
  }
  for (const DeviceConfig& d : durable_.devices) {
    snapshot::DeviceToSend c;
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
      const LocalDevice* plugged = Plugged(d.busid);
      const bool same = plugged != nullptr && plugged->vid == d.vid && plugged->pid == d.pid &&
                        plugged->serial == d.serial;
      if (!same && !remembered) continue;
      c.state = same ? kLocalPlugged : kDeviceNotPlugged;
      if (same) {
        c.usbClass = plugged->usbClass;
        c.usbSubclass = plugged->usbSubclass;
        c.usbProtocol = plugged->usbProtocol;
        c.name = LocalName(*plugged, name_);
      } else {
        c.name = name_(d.vid, d.pid);
      }
    } else {
      c.state = RemoteState(d);
      // A device gone from its server is shown only while the user has
      // something set on it; the others keep their identifiers unseen.
      if (c.state == kDeviceNotPlugged && !remembered) continue;
      if (const RemoteDevice* listed = Listed(d.serverId, d.busid)) {
        c.usbClass = listed->usbClass;
        c.usbSubclass = listed->usbSubclass;
        c.usbProtocol = listed->usbProtocol;
      }
      c.name = name_(d.vid, d.pid);
    }
    // A client refuses a longer list whole; the devices beyond it are left
    // out so that everything else can still be listed.
    if (devices->size() == kSnapshotMaxDevices) {
      Log("snapshot cut at " + std::to_string(kSnapshotMaxDevices) + " devices");
      break;
    }
    devices->push_back(c);
  }
}

void ServiceState::SetLocalDevices(const std::vector<LocalDevice>& devices) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    live_.local = devices;
    Config next = config_;
    bool added = false;
    for (const LocalDevice& d : devices) {
      added |= RememberLocked(next, kLocalMachine, d.busid, d.vid, d.pid, d.serial);
    }
    // Without a durable identifier the device is shown without one being
    // promised: it would get a new one after a restart. So a failed save
    // leaves it out until the next change saves.
    if (added && !CommitLocked(lock, std::move(next))) Log("new local devices not remembered yet");
  }
  Log("local devices: " + std::to_string(devices.size()));
  Changed();
}

void ServiceState::OnServerPolled(uint32_t serverId, const ServerView& view) {
  bool changed = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (FindServer(config_, serverId) == nullptr) return;  // removed meanwhile
    auto last = live_.views.find(serverId);
    // Most polls find what the last one found: nothing to remember, show
    // or tell anyone, however many servers are polled.
    if (last == live_.views.end() || !SameView(last->second, view) ||
        live_.unsaved.count(serverId) != 0) {
      changed = true;
      Config next = config_;
      bool added = false;
      for (const RemoteDevice& d : view.devices) {
        added |= RememberLocked(next, serverId, d.busid, d.vid, d.pid, d.serial);
      }
      // New devices are saved before the view changes, so that no snapshot
      // shows the server connected without the devices it has just listed.
      if (added && !CommitLocked(lock, std::move(next))) {
        Log("new remote devices not remembered yet");
        live_.unsaved.insert(serverId);  // the next poll tries again
      } else {
        live_.unsaved.erase(serverId);
      }
      if (FindServer(config_, serverId) == nullptr) return;  // removed while saving
      live_.views[serverId] = view;
    }
    // Devices that the server lists again are no longer known as busy: a
    // server lists what it can export now, and the refusal was only true
    // when it was made (another client may have let the device go since).
    for (auto it = live_.busy.begin(); it != live_.busy.end();) {
      if (it->first == serverId && Listed(serverId, it->second) != nullptr) {
        it = live_.busy.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  // The change hook also wakes the auto-connect thread: a changed list is
  // when an auto-connect device can become available again.
  if (changed) Changed();
}

void ServiceState::OnDeviceDropped(uint32_t serverId, const std::string& busid) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (live_.links.erase({serverId, busid}) != 0) schedule_.Dropped({serverId, busid}, clock_());
  }
  Log("device " + busid + " of server " + std::to_string(serverId) + " dropped");
  Changed();
}

void ServiceState::MarkAttached(const std::vector<AttachedDevice>& attached) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const AttachedDevice& a : attached) live_.links[{a.serverId, a.busid}] = Link::kConnected;
}

void ServiceState::SetAutoConnectTiming(AutoConnectSchedule::Delays delays, Clock clock) {
  std::unique_lock<std::mutex> lock(mutex_);
  schedule_ = AutoConnectSchedule(delays);
  clock_ = std::move(clock);
}

std::vector<AutoConnectSchedule::Device> ServiceState::AutoConnectViewLocked(const DeviceKey* only) const {
  // Usually none: most servers leave auto-connect to single devices.
  std::vector<uint32_t> autoServers;
  for (const ServerConfig& s : durable_.servers) {
    if ((s.flags & kServerAutoConnect) != 0) autoServers.push_back(s.id);
  }
  std::sort(autoServers.begin(), autoServers.end());
  const PolicyConfig& policy = durable_.policy[kPolicyClientSide];
  std::vector<AutoConnectSchedule::Device> view;
  std::map<DeviceKey, size_t> at;
  for (const DeviceConfig& d : durable_.devices) {
    if (only != nullptr && (d.serverId != only->first || d.busid != only->second)) continue;
    if (d.serverId == kLocalMachine || (d.flags & kDeviceExcluded) != 0) continue;
    if ((d.flags & kDeviceAutoConnect) == 0 &&
        !std::binary_search(autoServers.begin(), autoServers.end(), d.serverId)) {
      continue;
    }
    AutoConnectSchedule::Device c;
    c.key = {d.serverId, d.busid};
    auto v = live_.views.find(d.serverId);
    c.reachable = v != live_.views.end() && v->second.reachable;
    const RemoteDevice* listed = Listed(d.serverId, d.busid);
    c.listed = listed != nullptr && listed->vid == d.vid && listed->pid == d.pid &&
               listed->serial == d.serial;
    c.linked = live_.links.count(c.key) != 0;
    c.allowed = PolicyAllows(policy, d);
    // A port that held another device before keeps that one's entry too:
    // the device the server lists now is the one that counts.
    auto known = at.emplace(c.key, view.size());
    if (known.second) {
      view.push_back(c);
    } else if (c.listed) {
      view[known.first->second] = c;
    }
  }
  return view;
}

AutoConnectSchedule::TimePoint ServiceState::RunAutoConnect(const std::function<bool()>& stopping) {
  for (;;) {
    if (stopping && stopping()) return AutoConnectSchedule::TimePoint::max();
    AutoConnectSchedule::Plan plan;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      plan = schedule_.Decide(AutoConnectViewLocked(), clock_());
    }
    for (const DeviceKey& k : plan.refusedByPolicy) {
      Log("device " + k.second + " of server " + std::to_string(k.first) +
          " not auto-connected: the client-side policy refuses it");
    }
    if (plan.due.empty()) return plan.next;
    // One at a time. Each attach takes long enough for anything else to
    // have changed, so each device is looked at again just before its turn
    // (that device alone: a whole plan per device would grow with the
    // square of the devices covered), and a new plan follows the last.
    for (const DeviceKey& key : plan.due) {
      if (!ClaimIfStillDue(key)) continue;
      AutoConnectSchedule::Duration waits{0};
      const uint32_t code = AttachClaimed(key, &waits);
      const std::string what = "device " + key.second + " of server " + std::to_string(key.first);
      if (code == Backend::kOk) {
        Log(what + " auto-connected");
      } else {
        Log(what + " not auto-connected, code " + std::to_string(code) + "; next try in " +
            std::to_string(waits.count()) + " ms");
      }
      Changed();
      if (stopping && stopping()) return AutoConnectSchedule::TimePoint::max();
    }
  }
}

bool ServiceState::ClaimIfStillDue(const DeviceKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::vector<AutoConnectSchedule::Device> now = AutoConnectViewLocked(&key);
  if (now.size() != 1 || !schedule_.StillDue(now.front(), clock_())) return false;
  // Claimed like a connect by hand: neither side attaches or detaches the
  // device while the other's attach runs.
  live_.links[key] = Link::kConnecting;
  return true;
}

}  // namespace varentad
