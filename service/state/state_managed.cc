// The administrator's configuration files applied to the running state:
// one save for all they change, after the devices of the servers they drop
// are detached.
#include "service/state/state.h"

#include <algorithm>

#include "protocol/pipe/snapshot_fields.h"
#include "service/host/log.h"
#include "service/state/managed_entries.h"

namespace varentad {

bool ServiceState::ApplyManaged(const AdminConfig& files) {
  // Nothing may stay attached to a server that is no longer configured.
  std::vector<DeviceKey> detach;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const ManagedPlan plan = PlanManaged(config_, files);
    for (const auto& link : live_.links) {
      if (std::find(plan.removed.begin(), plan.removed.end(), link.first.first) !=
          plan.removed.end()) {
        detach.push_back(link.first);
      }
    }
  }
  for (const DeviceKey& key : detach) backend_.Detach(key.first, key.second);

  ManagedPlan plan;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Planned again: a request may have changed the configuration while
    // the devices were detached.
    plan = PlanManaged(config_, files);
    if (!plan.changed) {
      Log(LogLevel::kDebug, "the configuration files change nothing");
      return true;
    }
    if (plan.next.servers.size() + 1 >= kSnapshotMaxServers) {
      Log(LogLevel::kErr,
          "the configuration files were not applied: more servers than a listing holds");
      return false;
    }
    config_ = plan.next;
    places_.Forget();
    if (!committer_.CommitLocked(lock)) {
      Log(LogLevel::kErr, "the configuration files were not applied: the save failed");
      return false;
    }
    for (uint32_t id : plan.removed) {
      live_.views.erase(id);
      live_.unsaved.erase(id);
      for (auto it = live_.links.begin(); it != live_.links.end();) {
        it = it->first.first == id ? live_.links.erase(it) : std::next(it);
      }
      schedule_.ForgetServer(id);
    }
    for (uint32_t id : plan.switchedOn) schedule_.SwitchedOnServer(id);
  }
  for (uint32_t id : plan.removed) backend_.ForgetServer(id);
  for (uint32_t id : plan.added) {
    for (const ServerConfig& s : plan.next.servers) {
      if (s.id != id) continue;
      backend_.WatchServer(s.id, s.address, s.port);
      bool removedMeanwhile = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        removedMeanwhile = FindServer(config_, id) == nullptr;
      }
      // A remove between the save and the watch told the backend to forget
      // the server before it knew it.
      if (removedMeanwhile) backend_.ForgetServer(id);
    }
  }
  for (const std::string& line : plan.changes) Log(line);
  Changed();
  return true;
}

}  // namespace varentad
