// Auto-connect's decisions, apart from the locks, threads and backend that
// carry them out: which devices the service should try to attach now, and
// when each device that waits may be tried next.
//
// The state describes every wanted remote device as it stands (the
// policy's verdict, whether its server lists it, whether it is attached or
// an attach or detach is under way) and reports what happened to the
// attempts. Time comes from the caller, so a test drives it by hand.
//
// The rules (which devices are wanted at all, auto-connect switched on for
// them or their server and not excluded, is the state's to say):
// - A wanted device refused by the client-side policy is not tried, and is
//   reported once (until it is allowed or no longer wanted).
// - A wanted device that its server lists and that is not attached is tried
//   at once, unless it waits: after a failed attempt, or after its port was
//   dropped, it waits the current delay, which starts at the first delay
//   and doubles after each wait up to the longest; an attach sets it back
//   to the first.
// - A device disconnected by hand is held: it is not attached again while
//   it stays listed. The hold ends when the device leaves its server's list
//   after having been listed again (unplugged at the server, taken by
//   another client), when its server goes unreachable, when auto-connect
//   is switched on again for it or its server, or with a connect by hand.
//   Holds are not saved: a restarted service attaches what it covers.
// - A device no longer wanted (switched off, excluded, its server removed)
//   forgets its waits and its hold.
#ifndef VARENTA_SERVICE_STATE_AUTO_CONNECT_H
#define VARENTA_SERVICE_STATE_AUTO_CONNECT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varentad {

class AutoConnectSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = std::chrono::milliseconds;
  using Key = std::pair<uint32_t, std::string>;  // server, busid

  struct Delays {
    Duration first{1000};
    Duration longest{60000};
  };

  // One wanted remote device as the state sees it.
  struct Device {
    Key key;
    bool allowed = true;     // the client-side policy lets it connect
    bool reachable = false;  // its server's last poll succeeded
    bool listed = false;     // ... and listed this device
    bool linked = false;     // attached here, or an attach or detach under way
  };

  struct Plan {
    std::vector<Key> due;               // to try now, in the order given
    TimePoint next = TimePoint::max();  // the earliest later try, if any
    std::vector<Key> refusedByPolicy;   // refused, not reported before
  };

  explicit AutoConnectSchedule(Delays delays);

  // Looks at every wanted device, each key once; ends the holds that no
  // longer apply and forgets what it knew of any device not given.
  Plan Decide(const std::vector<Device>& devices, TimePoint now);

  // For a device of a plan, just before its try: whether it is still due,
  // looking at no other device and changing nothing.
  bool StillDue(const Device& d, TimePoint now) const;

  // Attached by either side: the delay starts over.
  void Attached(const Key& key);
  // An attempt that did not attach, and a port that went free by itself:
  // the device waits; returns how long.
  Duration Failed(const Key& key, TimePoint now);
  Duration Dropped(const Key& key, TimePoint now);
  void DisconnectedByHand(const Key& key);
  // Auto-connect switched on (again) for the device or its whole server:
  // whatever it waited for or was held by is gone.
  void SwitchedOn(const Key& key);
  void SwitchedOnServer(uint32_t serverId);
  void ForgetServer(uint32_t serverId);

 private:
  enum class Hold { kNone, kUnseen, kListed };
  struct Entry {
    Duration delay{0};      // 0: not waited yet, the first delay next
    TimePoint notBefore{};  // no try before this
    Hold hold = Hold::kNone;
  };
  Duration Wait(const Key& key, TimePoint now);
  // False when the device is held (after updating its hold).
  bool HoldEnds(Entry& e, const Device& d);

  Delays delays_;
  std::map<Key, Entry> entries_;
  std::set<Key> refusedReported_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_AUTO_CONNECT_H
