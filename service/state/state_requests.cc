// The requests that change the state, each refusing at sites of its own:
// checked against the applied configuration under the lock, saved, and
// only then acknowledged and shown.
#include "service/state/state.h"

#include <strings.h>
#include <algorithm>
#include <limits>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/snapshot_fields.h"
#include "service/host/log.h"
#include "service/state/managed_entries.h"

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
  kLineAddNoIdentifier = 16,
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

// What a flags request may set on a device: the exclusion list has its own
// requests, and the serial bit says what the service knows, so neither is
// taken from a client's (possibly stale) copy of the flags.
constexpr uint32_t kDeviceFlagsSettable = ~(kDeviceFlagExcluded | kDeviceFlagSerialValid);
constexpr uint32_t kServerFlagsSettable = kServerFlagAutoConnect | kServerFlagCallback;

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

}  // namespace

Outcome ServiceState::AddServer(const std::string& address, uint16_t port, uint32_t flags) {
  uint32_t id = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (address.empty())
      return Outcome::Refused(kModuleState, kLineAddEmptyAddress, kCodeInvalidParameter);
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
    // Server identifiers are never given twice (devices, scripts and the
    // log name servers by them), and nextServerId stays above them all: at
    // the top of the range no server can be added any more.
    if (config_.nextServerId == std::numeric_limits<uint32_t>::max()) {
      return Outcome::Refused(kModuleState, kLineAddNoIdentifier, kCodeNotEnoughMemory);
    }
    ServerConfig s;
    s.id = config_.nextServerId++;
    s.address = address;
    s.port = port;
    s.flags = flags & kServerFlagAutoConnect;
    config_.servers.push_back(s);
    if (!committer_.CommitLocked(lock)) {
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
    if (serverId == kLocalServerId) {
      return Outcome::Refused(kModuleState, kLineRemoveLocal, kCodeNotFound);
    }
    if (FindServer(config_, serverId) == nullptr) {
      return Outcome::Refused(kModuleState, kLineRemoveUnknown, kCodeNotFound);
    }
    live_.removing.insert(serverId);
    // A device still connecting is its attach's to detach: the backend
    // cannot detach what it has not attached yet.
    for (const auto& link : live_.links) {
      if (link.first.first == serverId && link.second != Link::kConnecting) {
        attached.push_back(link.first.second);
      }
    }
  }
  // Its devices go first, so that nothing stays attached to a server that
  // is no longer configured.
  for (const std::string& busid : attached) backend_.Detach(serverId, busid);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // From here an attach that ends finds the server gone from the applied
    // configuration, or back after a failed save.
    live_.removing.erase(live_.removing.find(serverId));
    if (FindServer(config_, serverId) == nullptr) {
      // Removed by another request while the devices were detached.
      return Outcome::Refused(kModuleState, kLineRemoveUnknown, kCodeNotFound);
    }
    std::vector<uint32_t> gone;
    for (const DeviceConfig& d : config_.devices) {
      if (d.serverId == serverId) gone.push_back(d.id);
    }
    config_.servers.erase(std::remove_if(config_.servers.begin(), config_.servers.end(),
                                         [&](const ServerConfig& s) { return s.id == serverId; }),
                          config_.servers.end());
    config_.devices.erase(std::remove_if(config_.devices.begin(), config_.devices.end(),
                                         [&](const DeviceConfig& d) {
                                           return d.serverId == serverId;
                                         }),
                          config_.devices.end());
    places_.Forget();
    if (!committer_.CommitLocked(lock)) {
      return Outcome::Refused(kModuleState, kLineRemoveSave, kCodeWriteFault);
    }
    for (uint32_t id : gone) live_.lastListed.erase(id);
    live_.views.erase(serverId);
    live_.unsaved.erase(serverId);
    live_.leftOutLogged.erase(serverId);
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

Outcome ServiceState::ConnectDevice(uint32_t serverId, uint32_t deviceId) {
  DeviceKey key;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ServerKnownLocked(serverId)) {
      return Outcome::Refused(kModuleState, kLineConnectUnknownServer, kCodeNotFound);
    }
    DeviceConfig* d = FindDeviceLocked(serverId, deviceId);
    if (d == nullptr)
      return Outcome::Refused(kModuleState, kLineConnectUnknownDevice, kCodeNotFound);
    // The machine's own devices are here already: there is nothing to attach.
    if (serverId == kLocalServerId) {
      return Outcome::Refused(kModuleState, kLineConnectLocal, kCodeNotAvailable);
    }
    key = {serverId, d->busid};
    if (live_.links.count(key) != 0) {
      return Outcome::Refused(kModuleState, kLineConnectAlready, kCodeAlreadyConnected);
    }
    if (!PolicyAllowsLocked(config_.policy[kPolicyClientSide], *d)) {
      return Outcome::Refused(kModuleState, kLineConnectPolicy, kCodeDeniedByPolicy);
    }
    if (RemoteDeviceState(live_, *d) != kDeviceStateAvailable) {
      return Outcome::Refused(kModuleState, kLineConnectNotAvailable, kCodeNotAvailable);
    }
    live_.links[key] = Link::kConnecting;
  }
  const uint32_t code = AttachClaimed(key, nullptr);
  Log(DeviceText(deviceId, serverId) +
      (code == Backend::kOk ? " connected" : " not connected, code " + std::to_string(code)));
  Changed();
  return Outcome::Done(code);
}

Outcome ServiceState::DisconnectDevice(uint32_t serverId, uint32_t deviceId) {
  DeviceKey key;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ServerKnownLocked(serverId)) {
      return Outcome::Refused(kModuleState, kLineDisconnectUnknownServer, kCodeNotFound);
    }
    DeviceConfig* d = FindDeviceLocked(serverId, deviceId);
    if (d == nullptr)
      return Outcome::Refused(kModuleState, kLineDisconnectUnknownDevice, kCodeNotFound);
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
  Log(DeviceText(deviceId, serverId) + " disconnected");
  return Outcome::Done();
}

void ServiceState::AddExclusion(uint32_t serverId, uint32_t deviceId, Answer answer) {
  ChangeExclusion(serverId, deviceId, true, std::move(answer));
}

void ServiceState::RemoveExclusion(uint32_t serverId, uint32_t deviceId, Answer answer) {
  ChangeExclusion(serverId, deviceId, false, std::move(answer));
}

void ServiceState::ChangeExclusion(uint32_t serverId, uint32_t deviceId, bool exclude,
                                   Answer answer) {
  // Each direction refuses at sites of its own.
  const uint16_t unknownServer = exclude ? kLineExcludeUnknownServer : kLineIncludeUnknownServer;
  const uint16_t unknownDevice = exclude ? kLineExcludeUnknownDevice : kLineIncludeUnknownDevice;
  const uint16_t saveFailed = exclude ? kLineExcludeSave : kLineIncludeSave;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto refuse = [&lock, &answer](uint16_t line, uint32_t code) {
    lock.unlock();
    answer(Outcome::Refused(kModuleState, line, code));
  };
  if (!ServerKnownLocked(serverId)) return refuse(unknownServer, kCodeNotFound);
  DeviceConfig* d = FindDeviceLocked(serverId, deviceId);
  if (d == nullptr) return refuse(unknownDevice, kCodeNotFound);
  const bool excluded = (d->flags & kDeviceFlagExcluded) != 0;
  if (exclude && excluded) return refuse(kLineExcludeAlready, kCodeAlreadyExists);
  if (!exclude && !excluded) return refuse(kLineIncludeNotExcluded, kCodeNotExcluded);
  d->flags ^= kDeviceFlagExcluded;
  committer_.CommitLocked(lock, [this, serverId, deviceId, exclude, saveFailed,
                                 answer = std::move(answer)](bool saved) {
    if (!saved) return answer(Outcome::Refused(kModuleState, saveFailed, kCodeWriteFault));
    Outdated();
    answer(Outcome::Done());
    Log(DeviceText(deviceId, serverId) + (exclude ? " excluded" : " taken off the exclusion list"));
    Tell();
  });
}

void ServiceState::SetFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags, Answer answer) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto refuse = [&lock, &answer](uint16_t line) {
    lock.unlock();
    answer(Outcome::Refused(kModuleState, line, kCodeNotFound));
  };
  std::string busid;
  // Auto-connect reads no other flag: a change of the others alone makes
  // no attempt due, and its run is not woken for it.
  bool autoConnectCares = false;
  // One entry's flags, in place: its save compares that entry alone.
  Committer::InPlace changed;
  if (deviceId == 0) {
    ServerConfig* s = FindServer(config_, serverId);
    if (s == nullptr) return refuse(kLineFlagsUnknownServer);
    autoConnectCares = ((s->flags | flags) & kServerFlagAutoConnect) != 0;
    s->flags = flags & kServerFlagsSettable;
    changed.place = static_cast<size_t>(s - config_.servers.data());
  } else {
    if (!ServerKnownLocked(serverId)) return refuse(kLineFlagsUnknownServer);
    DeviceConfig* d = FindDeviceLocked(serverId, deviceId);
    if (d == nullptr) return refuse(kLineFlagsUnknownDevice);
    autoConnectCares = ((d->flags | flags) & kDeviceFlagAutoConnect) != 0;
    d->flags = (d->flags & ~kDeviceFlagsSettable) | (flags & kDeviceFlagsSettable);
    busid = d->busid;
    changed.device = true;
    changed.place = static_cast<size_t>(d - config_.devices.data());
  }
  committer_.CommitLocked(lock, changed,
                          [this, serverId, deviceId, flags, autoConnectCares,
                           busid = std::move(busid), answer = std::move(answer)](bool saved) {
                            if (!saved)
                              return answer(
                                  Outcome::Refused(kModuleState, kLineFlagsSave, kCodeWriteFault));
                            // Auto-connect on, even if it was on already, is the user asking for
                            // what it covers now: devices waiting for a retry or held after a
                            // disconnect by hand are tried at once (the auto-connect hook wakes the
                            // auto-connect thread).
                            if (deviceId == 0 && (flags & kServerFlagAutoConnect) != 0) {
                              std::unique_lock<std::mutex> relock(mutex_);
                              schedule_.SwitchedOnServer(serverId);
                            }
                            if (deviceId != 0 && (flags & kDeviceFlagAutoConnect) != 0) {
                              std::unique_lock<std::mutex> relock(mutex_);
                              schedule_.SwitchedOn({serverId, busid});
                            }
                            Outdated();
                            answer(Outcome::Done());
                            Log("flags of " +
                                (deviceId == 0 ? "server " + std::to_string(serverId)
                                               : DeviceText(deviceId, serverId)) +
                                " set to " + std::to_string(flags));
                            Tell(autoConnectCares);
                          });
}

void ServiceState::SetPolicy(uint8_t side, uint8_t mode, std::vector<PolicyRule> rules,
                             Answer answer) {
  if (side != kPolicyServerSide && side != kPolicyClientSide) {
    return answer(Outcome::Refused(kModuleState, kLinePolicyBadSide, kCodeInvalidParameter));
  }
  if (mode != kPolicyDisable && mode != kPolicyAllow && mode != kPolicyDeny) {
    return answer(Outcome::Refused(kModuleState, kLinePolicyBadMode, kCodeInvalidParameter));
  }
  const size_t count = rules.size();
  std::unique_lock<std::mutex> lock(mutex_);
  config_.policy[side].mode = mode;
  config_.policy[side].managed = CarryRuleMarks(config_.policy[side], rules);
  config_.policy[side].rules = std::move(rules);
  committer_.CommitLocked(lock, [this, side, mode, count, answer = std::move(answer)](bool saved) {
    if (!saved) return answer(Outcome::Refused(kModuleState, kLinePolicySave, kCodeWriteFault));
    Outdated();
    answer(Outcome::Done());
    Log(std::string(side == kPolicyClientSide ? "client" : "server") + "-side policy set: mode " +
        std::to_string(mode) + ", " + std::to_string(count) + " rules");
    Tell();
  });
}

Outcome ServiceState::AddExclusion(uint32_t serverId, uint32_t deviceId) {
  return Await([&](Answer answer) { AddExclusion(serverId, deviceId, std::move(answer)); });
}

Outcome ServiceState::RemoveExclusion(uint32_t serverId, uint32_t deviceId) {
  return Await([&](Answer answer) { RemoveExclusion(serverId, deviceId, std::move(answer)); });
}

Outcome ServiceState::SetFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags) {
  return Await([&](Answer answer) { SetFlags(serverId, deviceId, flags, std::move(answer)); });
}

Outcome ServiceState::SetPolicy(uint8_t side, uint8_t mode, std::vector<PolicyRule> rules) {
  return Await([&](Answer answer) { SetPolicy(side, mode, std::move(rules), std::move(answer)); });
}

}  // namespace varentad
