/*
 * Finds devices by bus id with a linear search; the pointers returned point into the state's own
 * lists and hold only while those stay as they are.
 */
#include "service/state/live_state.h"

namespace varentad {

const RemoteDevice* LiveState::Listed(uint32_t serverId, const std::string& busid) const {
  auto view = views.find(serverId);
  if (view == views.end() || !view->second->reachable) return nullptr;
  for (const RemoteDevice& d : view->second->devices) {
    if (d.busid == busid) return &d;
  }
  return nullptr;
}

const LocalDevice* LiveState::Plugged(const std::string& busid) const {
  for (const LocalDevice& d : local) {
    if (d.busid == busid) return &d;
  }
  return nullptr;
}

}  // namespace varentad
