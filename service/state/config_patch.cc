/*
 * Compares two configurations place by place and keeps copies of the entries that differ, to be
 * moved later into a configuration equal to the first. Both constructors fill the same lists, from
 * a whole comparison or from the places a caller names. ApplyTo moves the entries out, so whatever
 * else reads the patch comes before it.
 */
#include "service/state/config_patch.h"

#include <algorithm>
#include <cstring>

namespace varentad {

// The sizes are compared before memcmp, which would otherwise read past the shorter list. Bytes
// after a text's end count here, so rules that mean the same can still differ.
bool SameEntry(const PolicyConfig& a, const PolicyConfig& b) {
  // The rules are packed records, every byte of them a field.
  return a.mode == b.mode && a.managed == b.managed && a.rules.size() == b.rules.size() &&
         (a.rules.empty() ||
          std::memcmp(a.rules.data(), b.rules.data(), a.rules.size() * sizeof a.rules[0]) == 0);
}

template <typename Entry>
ConfigPatch::List<Entry> ConfigPatch::Compare(const std::vector<Entry>& from,
                                              const std::vector<Entry>& to) {
  // Entries are matched by place, not by identifier: when the first of three distinct entries is
  // removed, places 0 and 1 both count as changed. Entries cut from the end show in size alone.
  List<Entry> list;
  list.size = to.size();
  for (size_t i = 0; i < to.size(); ++i) {
    if (i >= from.size() || !SameEntry(from[i], to[i])) list.changed.emplace_back(i, to[i]);
  }
  return list;
}

template <typename Entry>
ConfigPatch::List<Entry> ConfigPatch::Compare(const std::vector<Entry>& from,
                                              const std::vector<Entry>& to,
                                              std::vector<size_t> places) {
  // After a change of length the places given no longer tell everything that moved. Equal lengths
  // also keep from[i] in range below.
  if (from.size() != to.size()) return Compare(from, to);
  std::sort(places.begin(), places.end());
  // unique drops only neighbouring duplicates, hence the sort before it, which also gives the
  // increasing order that readers of the patch rely on.
  places.erase(std::unique(places.begin(), places.end()), places.end());
  List<Entry> list;
  list.size = to.size();
  for (size_t i : places) {
    if (i < to.size() && !SameEntry(from[i], to[i])) list.changed.emplace_back(i, to[i]);
  }
  return list;
}

template <typename Entry>
void ConfigPatch::Apply(List<Entry>&& list, std::vector<Entry>& entries) {
  // Resizing comes first, so that places past the old end exist when they are assigned. Compare
  // recorded each of those, so none keeps a default entry.
  entries.resize(list.size);
  for (std::pair<size_t, Entry>& change : list.changed) {
    entries[change.first] = std::move(change.second);
  }
}

ConfigPatch::ConfigPatch(const Config& from, const Config& to)
    : nextServerId_(to.nextServerId),
      nextDeviceId_(to.nextDeviceId),
      servers_(Compare(from.servers, to.servers)),
      devices_(Compare(from.devices, to.devices)) {
  ComparePolicies(from, to);
}

ConfigPatch::ConfigPatch(const Config& from, const Config& to, std::vector<size_t> servers,
                         std::vector<size_t> devices)
    : nextServerId_(to.nextServerId),
      nextDeviceId_(to.nextDeviceId),
      servers_(Compare(from.servers, to.servers, std::move(servers))),
      devices_(Compare(from.devices, to.devices, std::move(devices))) {
  ComparePolicies(from, to);
}

void ConfigPatch::ComparePolicies(const Config& from, const Config& to) {
  for (size_t side = 0; side < 2; ++side) {
    if (!SameEntry(from.policy[side], to.policy[side])) {
      // Only changed is filled and size stays 0, which is why ApplyTo assigns policies by side
      // instead of calling Apply, whose resize would go by that 0.
      policies_.changed.emplace_back(side, to.policy[side]);
    }
  }
}

void ConfigPatch::ApplyTo(Config& config) && {
  config.nextServerId = nextServerId_;
  config.nextDeviceId = nextDeviceId_;
  Apply(std::move(servers_), config.servers);
  Apply(std::move(devices_), config.devices);
  for (std::pair<size_t, PolicyConfig>& change : policies_.changed) {
    config.policy[change.first] = std::move(change.second);
  }
}

template <typename Entry>
bool ConfigPatch::Same(const List<Entry>& a, const List<Entry>& b) {
  if (a.size != b.size || a.changed.size() != b.changed.size()) return false;
  for (size_t i = 0; i < a.changed.size(); ++i) {
    if (a.changed[i].first != b.changed[i].first ||
        !SameEntry(a.changed[i].second, b.changed[i].second)) {
      return false;
    }
  }
  return true;
}

bool ConfigPatch::SameChanges(const ConfigPatch& other) const {
  return nextServerId_ == other.nextServerId_ && nextDeviceId_ == other.nextDeviceId_ &&
         Same(servers_, other.servers_) && Same(devices_, other.devices_) &&
         Same(policies_, other.policies_);
}

}  // namespace varentad
