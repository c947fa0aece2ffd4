#include "service/state/poll_merge.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "protocol/pipe/codes.h"
#include "service/state/live_state.h"

namespace varentad {
namespace {

constexpr uint32_t kTopId = std::numeric_limits<uint32_t>::max();

// The same device at the same port: a device found in its remembered form.
bool Same(const RemoteDevice& r, const DeviceConfig& d) { return IsTheRemembered(&r, d); }

}  // namespace

bool HasSettings(const DeviceConfig& d) {
  return (d.flags & (kDeviceFlagAutoConnect | kDeviceFlagExcluded | kDeviceFlagTimeout)) != 0 ||
         d.timeout != 0;
}

uint32_t DeviceIds::Take() {
  // nextDeviceId stays above every identifier (the file says so), so it
  // can only go up to the top and stop there.
  if (c_.nextDeviceId < kTopId) return c_.nextDeviceId++;
  if (!scanned_) {
    for (const DeviceConfig& d : c_.devices) used_.push_back(d.id);
    std::sort(used_.begin(), used_.end());
    scanned_ = true;
  }
  while (candidate_ < kTopId) {
    while (at_ < used_.size() && used_[at_] < candidate_) ++at_;
    const uint32_t id = candidate_++;
    if (at_ == used_.size() || used_[at_] != id) return id;
  }
  return 0;
}

PollMergeResult MergePoll(Config& c, uint32_t serverId, const std::vector<RemoteDevice>& listed,
                          const InUseFn& inUse, LastListed& lastListed,
                          std::chrono::steady_clock::time_point now, const PollMergeLimits& limits,
                          const std::vector<size_t>* places) {
  PollMergeResult result;
  // This server's devices by bus id, then each listed device is looked up,
  // not searched for.
  std::unordered_map<std::string, std::vector<size_t>> byBusid;
  if (places != nullptr) {
    for (size_t i : *places) byBusid[c.devices[i].busid].push_back(i);
  } else {
    for (size_t i = 0; i < c.devices.size(); ++i) {
      if (c.devices[i].serverId == serverId) byBusid[c.devices[i].busid].push_back(i);
    }
  }
  std::vector<bool> seen(c.devices.size(), false);
  std::vector<const RemoteDevice*> fresh;
  std::set<std::pair<std::string, std::tuple<uint16_t, uint16_t, std::string>>> freshKeys;
  for (const RemoteDevice& r : listed) {
    bool known = false;
    auto at = byBusid.find(r.busid);
    if (at != byBusid.end()) {
      for (size_t i : at->second) {
        if (!Same(r, c.devices[i])) continue;
        known = true;
        seen[i] = true;
        if (!HasSettings(c.devices[i])) lastListed[c.devices[i].id] = now;
      }
    }
    // A list that names one device twice gives it one identifier.
    if (!known && freshKeys.insert({r.busid, std::make_tuple(r.vid, r.pid, r.serial)}).second) {
      fresh.push_back(&r);
    }
  }

  // The devices the bound counts, and those of them that may be let go.
  size_t kept = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> unlisted;
  for (auto& entry : byBusid) {
    for (size_t i : entry.second) {
      const DeviceConfig& d = c.devices[i];
      if (HasSettings(d)) continue;
      ++kept;
      if (seen[i] || (inUse && inUse(d))) continue;
      // One remembered before this start: its time starts now.
      auto last = lastListed.emplace(d.id, now).first;
      unlisted.emplace_back(last->second, i);
    }
  }
  std::sort(unlisted.begin(), unlisted.end());
  std::vector<bool> forget(c.devices.size(), false);
  size_t next = 0;
  // Unlisted for too long, and then as many more as the new ones need.
  while (next < unlisted.size() && now - unlisted[next].first > limits.unlisted) {
    forget[unlisted[next++].second] = true;
    --kept;
  }
  while (next < unlisted.size() && kept + fresh.size() > limits.perServer) {
    forget[unlisted[next++].second] = true;
    --kept;
  }
  result.forgotten = next;
  if (result.forgotten != 0) {
    size_t out = 0;
    for (size_t i = 0; i < c.devices.size(); ++i) {
      if (forget[i]) {
        lastListed.erase(c.devices[i].id);
        continue;
      }
      if (out != i) c.devices[out] = std::move(c.devices[i]);
      ++out;
    }
    c.devices.resize(out);
  }

  DeviceIds ids(c);
  for (const RemoteDevice* r : fresh) {
    if (kept >= limits.perServer) {
      ++result.leftOut;
      continue;
    }
    const uint32_t id = ids.Take();
    if (id == 0) {
      ++result.leftOut;
      continue;
    }
    DeviceConfig d;
    d.id = id;
    d.serverId = serverId;
    d.busid = r->busid;
    d.vid = r->vid;
    d.pid = r->pid;
    d.serial = r->serial;
    c.devices.push_back(std::move(d));
    lastListed[id] = now;
    ++kept;
    ++result.added;
  }
  return result;
}

}  // namespace varentad
