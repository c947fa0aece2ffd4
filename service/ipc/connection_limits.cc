/*
 * Counts open connections per uid and in total, with total_ equal to the sum of held_.
 */
#include "service/ipc/connection_limits.h"

namespace varentad {

bool ConnectionLimits::Admit(uid_t uid, bool privileged) {
  if (total_ >= shares_.total) return false;
  unsigned& held = held_[uid];
  if (held >= (privileged ? shares_.perPrivilegedUid : shares_.perUid)) {
    // The lookup inserted a zero entry; a share of 0 would otherwise leave it behind.
    if (held == 0) held_.erase(uid);
    return false;
  }
  ++held;
  ++total_;
  return true;
}

void ConnectionLimits::Release(uid_t uid) {
  const auto found = held_.find(uid);
  // An unknown uid changes nothing, so total_ cannot drop below zero.
  if (found == held_.end()) return;
  --total_;
  if (--found->second == 0) held_.erase(found);
}

unsigned ConnectionLimits::Held(uid_t uid) const {
  const auto found = held_.find(uid);
  return found == held_.end() ? 0 : found->second;
}

}  // namespace varentad
