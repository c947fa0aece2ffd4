#include "service/state/auto_connect.h"

#include <algorithm>
#include <iterator>

namespace varentad {

AutoConnectSchedule::AutoConnectSchedule(Delays delays) : delays_(delays) {
  // A zero delay would retry a failing device in a busy loop.
  delays_.first = std::max(delays_.first, Duration(1));
  delays_.longest = std::max(delays_.longest, delays_.first);
}

AutoConnectSchedule::Plan AutoConnectSchedule::Decide(const std::vector<Device>& devices,
                                                      TimePoint now) {
  Plan plan;
  std::set<Key> given;
  for (const Device& d : devices) {
    given.insert(d.key);
    auto it = entries_.find(d.key);
    if (it != entries_.end() && !HoldEnds(it->second, d)) continue;
    if (!d.allowed) {
      // Said once: a refused device is looked at again after every poll.
      if (d.listed && !d.linked && refusedReported_.insert(d.key).second) {
        plan.refusedByPolicy.push_back(d.key);
      }
      continue;
    }
    refusedReported_.erase(d.key);
    if (!d.listed || d.linked) continue;
    if (it == entries_.end() || it->second.notBefore <= now) {
      plan.due.push_back(d.key);
    } else {
      plan.next = std::min(plan.next, it->second.notBefore);
    }
  }
  // No longer wanted: switched off, excluded, or its server removed.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = given.count(it->first) == 0 ? entries_.erase(it) : std::next(it);
  }
  for (auto it = refusedReported_.begin(); it != refusedReported_.end();) {
    it = given.count(*it) == 0 ? refusedReported_.erase(it) : std::next(it);
  }
  return plan;
}

bool AutoConnectSchedule::StillDue(const Device& d, TimePoint now) const {
  if (!d.allowed || !d.listed || d.linked) return false;
  auto it = entries_.find(d.key);
  if (it == entries_.end()) return true;
  // A hold that began since the plan is for the next plan to settle.
  return it->second.hold == Hold::kNone && it->second.notBefore <= now;
}

bool AutoConnectSchedule::HoldEnds(Entry& e, const Device& d) {
  if (e.hold == Hold::kNone) return true;
  // The server went away: when it is back, what it lists is attached as it
  // would be after any other loss of the server.
  if (!d.reachable) {
    e.hold = Hold::kNone;
    return true;
  }
  if (e.hold == Hold::kUnseen) {
    // The list polled while the device was attached here left it out; only
    // a later list that shows it says that it is still there.
    if (d.listed && !d.linked) e.hold = Hold::kListed;
    return false;
  }
  if (d.listed) return false;
  e.hold = Hold::kNone;  // gone from the list since: whatever shows next is new
  return true;
}

AutoConnectSchedule::Duration AutoConnectSchedule::Wait(const Key& key, TimePoint now) {
  Entry& e = entries_[key];
  const Duration wait = e.delay.count() == 0 ? delays_.first : e.delay;
  e.notBefore = now + wait;
  e.delay = std::min(wait * 2, delays_.longest);
  return wait;
}

void AutoConnectSchedule::Attached(const Key& key) { entries_.erase(key); }

AutoConnectSchedule::Duration AutoConnectSchedule::Failed(const Key& key, TimePoint now) {
  return Wait(key, now);
}

// A drop right after an attach would otherwise be attached again at once,
// over and over, for a device that keeps failing at its server.
AutoConnectSchedule::Duration AutoConnectSchedule::Dropped(const Key& key, TimePoint now) {
  return Wait(key, now);
}

void AutoConnectSchedule::DisconnectedByHand(const Key& key) {
  Entry& e = entries_[key];
  e = Entry();
  e.hold = Hold::kUnseen;
}

void AutoConnectSchedule::SwitchedOn(const Key& key) {
  entries_.erase(key);
  refusedReported_.erase(key);
}

void AutoConnectSchedule::SwitchedOnServer(uint32_t serverId) { ForgetServer(serverId); }

void AutoConnectSchedule::ForgetServer(uint32_t serverId) {
  auto first = entries_.lower_bound(Key{serverId, std::string()});
  auto last = first;
  while (last != entries_.end() && last->first.first == serverId) ++last;
  entries_.erase(first, last);
  for (auto it = refusedReported_.begin(); it != refusedReported_.end();) {
    it = it->first == serverId ? refusedReported_.erase(it) : std::next(it);
  }
}

}  // namespace varentad
