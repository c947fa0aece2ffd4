// Auto-connect through the state: the schedule's view of the devices it
// covers, and the attempts it decides, each claimed like a connect by hand.
#include "service/state/state.h"

#include <algorithm>
#include <map>

#include "protocol/pipe/codes.h"
#include "service/host/log.h"

namespace varentad {

void ServiceState::SetAutoConnectTiming(AutoConnectSchedule::Delays delays, Clock clock) {
  std::unique_lock<std::mutex> lock(mutex_);
  schedule_ = AutoConnectSchedule(delays);
  clock_ = std::move(clock);
}

std::vector<AutoConnectSchedule::Device> ServiceState::AutoConnectViewLocked(
    const DeviceKey* only) const {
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
    c.reachable = v != live_.views.end() && v->second->reachable;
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

void ServiceState::SetAutoConnectLanes(unsigned lanes) {
  lanes_ = lanes == 0 ? nullptr : std::make_unique<ConnectLanes>(lanes, [this] { Changed(); });
}

void ServiceState::StopAutoConnect() {
  if (lanes_) lanes_->Stop();
}

bool ServiceState::RestsLocked(uint32_t serverId, AutoConnectSchedule::TimePoint now,
                               AutoConnectSchedule::TimePoint* until) const {
  auto rest = rests_.find(serverId);
  if (rest == rests_.end() || rest->second.until <= now) return false;
  if (until != nullptr) *until = rest->second.until;
  return true;
}

bool ServiceState::AttemptAutoConnect(const DeviceKey& key) {
  if (!ClaimIfStillDue(key)) return false;
  AutoConnectSchedule::Duration waits{0};
  const uint32_t code = AttachClaimed(key, &waits);
  const std::string what = DeviceText(key.second, key.first);
  bool rests = false;
  if (code == Backend::kOk) {
    Log(what + " auto-connected");
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    AutoConnectSchedule::TimePoint until;
    rests = RestsLocked(key.first, clock_(), &until);
    lock.unlock();
    Log(what + " not auto-connected, code " + std::to_string(code) + "; next try in " +
        std::to_string(waits.count()) + " ms" +
        (rests ? "; the server's imports go unanswered, its devices wait " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_())
                             .count()) +
                     " ms"
               : std::string()));
  }
  Changed();
  return !rests;
}

AutoConnectSchedule::TimePoint ServiceState::RunAutoConnect(const std::function<bool()>& stopping) {
  for (;;) {
    if (stopping && stopping()) return AutoConnectSchedule::TimePoint::max();
    AutoConnectSchedule::Plan plan;
    AutoConnectSchedule::TimePoint next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const AutoConnectSchedule::TimePoint now = clock_();
      plan = schedule_.Decide(AutoConnectViewLocked(), now);
      next = plan.next;
      // Devices of a resting server wait for the end of its rest.
      auto resting = [&](const DeviceKey& k) {
        AutoConnectSchedule::TimePoint until;
        if (!RestsLocked(k.first, now, &until)) return false;
        next = std::min(next, until);
        return true;
      };
      plan.due.erase(std::remove_if(plan.due.begin(), plan.due.end(), resting), plan.due.end());
    }
    for (const DeviceKey& k : plan.refusedByPolicy) {
      Log(DeviceText(k.second, k.first) + " not auto-connected: the client-side policy refuses it");
    }
    if (plan.due.empty()) return next;
    if (lanes_) return RunInLanes(plan, next);
    // One at a time. Each attach takes long enough for anything else to
    // have changed, so each device is looked at again just before its turn
    // (that device alone: a whole plan per device would grow with the
    // square of the devices covered), and a new plan follows the last.
    for (const DeviceKey& key : plan.due) {
      AttemptAutoConnect(key);
      if (stopping && stopping()) return AutoConnectSchedule::TimePoint::max();
    }
  }
}

// Each server's due devices go to a lane of their own, tried one after
// another there. A server whose lane still runs, or that finds every lane
// taken, is planned again when a lane ends (a change).
AutoConnectSchedule::TimePoint ServiceState::RunInLanes(const AutoConnectSchedule::Plan& plan,
                                                        AutoConnectSchedule::TimePoint next) {
  std::map<uint32_t, std::vector<DeviceKey>> byServer;
  std::vector<uint32_t> servers;
  for (const DeviceKey& key : plan.due) {
    std::vector<DeviceKey>& keys = byServer[key.first];
    if (keys.empty()) servers.push_back(key.first);
    keys.push_back(key);
  }
  for (uint32_t serverId : lanes_->Fair(servers)) {
    std::vector<DeviceKey>& keys = byServer[serverId];
    lanes_->TryStart(serverId, [this, keys = std::move(keys)] {
      for (const DeviceKey& key : keys) {
        if (lanes_->Stopping()) return;
        // A server whose import went unanswered rests: its other devices
        // wait for the next plan after the rest.
        if (!AttemptAutoConnect(key)) {
          std::unique_lock<std::mutex> lock(mutex_);
          if (RestsLocked(key.first, clock_())) return;
        }
      }
    });
  }
  return next;
}

bool ServiceState::ClaimIfStillDue(const DeviceKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::vector<AutoConnectSchedule::Device> now = AutoConnectViewLocked(&key);
  if (now.size() != 1 || !schedule_.StillDue(now.front(), clock_())) return false;
  if (RestsLocked(key.first, clock_())) return false;
  // Claimed like a connect by hand: neither side attaches or detaches the
  // device while the other's attach runs.
  live_.links[key] = Link::kConnecting;
  return true;
}

}  // namespace varentad
