// What the machine and the backend report: the local devices, each
// server's polls, drops, and the devices found attached at start. New
// devices are remembered (given identifiers) before they are shown.
#include "service/state/state.h"

#include <algorithm>

#include "protocol/pipe/codes.h"
#include "service/host/log.h"

namespace varentad {
namespace {

// Two polls of a server that found the same: reachable alike, the same
// address, the same devices in the same order.
bool SameDevice(const RemoteDevice& a, const RemoteDevice& b) {
  return a.busid == b.busid && a.busnum == b.busnum && a.devnum == b.devnum && a.speed == b.speed &&
         a.vid == b.vid && a.pid == b.pid && a.bcdDevice == b.bcdDevice &&
         a.usbClass == b.usbClass && a.usbSubclass == b.usbSubclass &&
         a.usbProtocol == b.usbProtocol && a.serial == b.serial;
}

bool SameView(const ServerView& a, const ServerView& b) {
  return a.reachable == b.reachable && a.ipAddress == b.ipAddress &&
         std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(),
                    SameDevice);
}

// Gives a local device that shows for the first time its identifier;
// false when it has one already (or no identifier is left).
bool RememberLocal(Config& c, DeviceIds& ids, const LocalDevice& found) {
  for (const DeviceConfig& d : c.devices) {
    if (d.serverId == kLocalServerId && d.busid == found.busid && IsTheRemembered(&found, d)) {
      return false;
    }
  }
  DeviceConfig d;
  d.id = ids.Take();
  if (d.id == 0) return false;
  d.serverId = kLocalServerId;
  d.busid = found.busid;
  d.vid = found.vid;
  d.pid = found.pid;
  d.serial = found.serial;
  c.devices.push_back(d);
  return true;
}

}  // namespace

void ServiceState::SetLocalDevices(const std::vector<LocalDevice>& devices) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    live_.local = devices;
    DeviceIds ids(config_);
    bool added = false;
    for (const LocalDevice& d : devices) {
      added |= RememberLocal(config_, ids, d);
    }
    if (added) places_.Forget();
    // Without a durable identifier the device is shown without one being
    // promised: it would get a new one after a restart. So a failed save
    // leaves it out until the next change saves.
    if (added && !committer_.CommitLocked(lock)) {
      Log("new local devices not remembered yet");
    }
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
    if (last == live_.views.end() || !SameView(*last->second, view) ||
        live_.unsaved.count(serverId) != 0) {
      changed = true;
      // Only a device that is really new, or one let go, changes the
      // configuration.
      PollMergeResult merged;
      // An unreachable server lists nothing: that says nothing of its devices.
      if (view.reachable) {
        const size_t before = config_.devices.size();
        const std::vector<size_t>& places = places_.Of(config_, serverId, committer_.rollbacks());
        merged = MergePoll(
            config_, serverId, view.devices,
            [this](const DeviceConfig& d) {
              return live_.links.count({d.serverId, d.busid}) != 0;
            },
            live_.lastListed, clock_(), PollMergeLimits(), &places);
        // New devices go at the end of the list; letting any go moves
        // those after them.
        if (merged.forgotten != 0) {
          places_.Forget();
        } else if (merged.added != 0) {
          places_.Appended(config_, serverId, before);
        }
      }
      if (merged.leftOut == 0) {
        live_.leftOutLogged.erase(serverId);
      } else if (live_.leftOutLogged.insert(serverId).second) {
        Log("server " + std::to_string(serverId) + " lists more devices than the " +
            std::to_string(PollMergeLimits().perServer) +
            " remembered for it: " + std::to_string(merged.leftOut) + " not shown");
      }
      // New devices are saved before the view changes, so that no snapshot
      // shows the server connected without the devices it has just listed.
      if (merged.Changed() && !committer_.CommitLocked(lock)) {
        Log("new remote devices not remembered yet");
        live_.unsaved.insert(serverId);  // the next poll tries again
      } else {
        live_.unsaved.erase(serverId);
      }
      if (FindServer(config_, serverId) == nullptr) return;  // removed while saving
      live_.views[serverId] = std::make_shared<const ServerView>(view);
    }
    // Devices that the server lists again are no longer known as busy: a
    // server lists what it can export now, and the refusal was only true
    // when it was made (another client may have let the device go since).
    for (auto it = live_.busy.begin(); it != live_.busy.end();) {
      if (it->first == serverId && live_.Listed(serverId, it->second) != nullptr) {
        it = live_.busy.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  // The auto-connect hook wakes the auto-connect thread: a changed list is
  // when an auto-connect device can become available again.
  if (changed) Changed();
}

void ServiceState::OnDeviceDropped(uint32_t serverId, const std::string& busid) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (live_.links.erase({serverId, busid}) != 0) schedule_.Dropped({serverId, busid}, clock_());
  }
  Log(DeviceText(busid, serverId) + " dropped");
  Changed();
}

void ServiceState::MarkAttached(const std::vector<AttachedDevice>& attached) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const AttachedDevice& a : attached) live_.links[{a.serverId, a.busid}] = Link::kConnected;
  changes_.fetch_add(1);  // shown connected, though nobody needs telling before serving
}

}  // namespace varentad
