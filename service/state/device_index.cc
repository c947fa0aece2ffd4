/*
 * Groups the places of the devices by server in one pass and answers lookups from that until a
 * check fails.
 */
#include "service/state/device_index.h"

namespace varentad {

void DeviceIndex::Build(const Config& c, uint64_t stamp) {
  places_.clear();
  for (size_t i = 0; i < c.devices.size(); ++i) places_[c.devices[i].serverId].push_back(i);
  size_ = c.devices.size();
  stamp_ = stamp;
  built_ = true;
}

// The reference points into the index and is good only until the next rebuild.
const std::vector<size_t>& DeviceIndex::Of(const Config& c, uint32_t serverId, uint64_t stamp) {
  if (!built_ || stamp != stamp_ || size_ != c.devices.size()) Build(c, stamp);
  auto found = places_.find(serverId);
  if (found == places_.end()) return none_;
  for (size_t i : found->second) {
    if (i >= c.devices.size() || c.devices[i].serverId != serverId) {
      Build(c, stamp);
      found = places_.find(serverId);
      return found == places_.end() ? none_ : found->second;
    }
  }
  return found->second;
}

void DeviceIndex::Appended(const Config& c, uint32_t serverId, size_t before) {
  // An index made for another length would lack earlier devices, so it is dropped and the next Of
  // makes it again.
  if (!built_ || size_ != before) {
    built_ = false;
    return;
  }
  std::vector<size_t>& places = places_[serverId];
  for (size_t i = before; i < c.devices.size(); ++i) places.push_back(i);
  size_ = c.devices.size();
}

}  // namespace varentad
