// Auto-connect through the state: the schedule's view of the devices it
// covers, and the attempts it decides, each claimed like a connect by hand.
#include "service/state/state.h"

#include <algorithm>
#include <map>

#include "service/host/log.h"
#include "protocol/pipe/codes.h"

namespace varentad {

void ServiceState::SetAutoConnectTiming(AutoConnectSchedule::Delays delays, Clock clock) {
  std::unique_lock<std::mutex> lock(mutex_);
  schedule_ = AutoConnectSchedule(delays);
  clock_ = std::move(clock);
}

std::vector<AutoConnectSchedule::Device> ServiceState::AutoConnectViewLocked(const DeviceKey* only) const {
  // Usually none: most servers leave auto-connect to single devices.
  std::vector<uint32_t> autoServers;
  for (const ServerConfig& s : durable_.servers) {
    if ((s.flags & kServerFlagAutoConnect) != 0) autoServers.push_back(s.id);
  }
  std::sort(autoServers.begin(), autoServers.end());
  const PolicyConfig& policy = durable_.policy[kPolicyClientSide];
  std::vector<AutoConnectSchedule::Device> view;
  std::map<DeviceKey, size_t> at;
  for (const DeviceConfig& d : durable_.devices) {
    if (only != nullptr && (d.serverId != only->first || d.busid != only->second)) continue;
    if (d.serverId == kLocalServerId || (d.flags & kDeviceFlagExcluded) != 0) continue;
    if ((d.flags & kDeviceFlagAutoConnect) == 0 &&
        !std::binary_search(autoServers.begin(), autoServers.end(), d.serverId)) {
      continue;
    }
    AutoConnectSchedule::Device c;
    c.key = {d.serverId, d.busid};
    auto v = live_.views.find(d.serverId);
    c.reachable = v != live_.views.end() && v->second.reachable;
    c.listed = IsTheRemembered(live_.Listed(d.serverId, d.busid), d);
    c.linked = live_.links.count(c.key) != 0;
    c.allowed = PolicyAllowsLocked(policy, d);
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
      Log(DeviceText(k.second, k.first) +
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
      const std::string what = DeviceText(key.second, key.first);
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
