// What one poll of a server does to the remembered devices, apart from the
// lock and the save: new devices get identifiers, and devices with nothing
// to remember are let go again, so that no server can make the service
// keep more than a bounded number of them.
//
// A device has something to remember when the user set something on it
// (auto-connect, the exclusion list, a time-out) or when it is attached
// here or being attached or detached. Any other device is remembered only
// so that it keeps the identifier a user has seen in a listing: while its
// server lists it, and for a while after (limits.unlisted). Each server may
// have at most limits.perServer of them; past that the ones its server no
// longer lists go first (longest unlisted first), and listed ones beyond the
// bound are left out (not shown, no identifier) until there is room.
#ifndef VARENTA_SERVICE_STATE_POLL_MERGE_H
#define VARENTA_SERVICE_STATE_POLL_MERGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "service/state/config.h"
#include "service/usbip/backend.h"

namespace varentad {

struct PollMergeLimits {
  // Far above any real server (vhci_hcd attaches 128 devices at most on a
  // client), far below what a list may carry (4096) every poll.
  size_t perServer = 1024;
  std::chrono::steady_clock::duration unlisted = std::chrono::hours(24);
};

// When each device without settings was last listed by its server, by
// device identifier. Not saved: after a restart the time starts again.
using LastListed = std::map<uint32_t, std::chrono::steady_clock::time_point>;

struct PollMergeResult {
  size_t added = 0;
  size_t forgotten = 0;
  size_t leftOut = 0;  // listed but not remembered: the bound, or no identifier left
  bool Changed() const { return added != 0 || forgotten != 0; }
};

// Whether the device is attached here, or an attach or detach of it runs.
using InUseFn = std::function<bool(const DeviceConfig& d)>;

// Merges the devices a reachable server listed into c (its devices and
// nextDeviceId), updating lastListed. places, when given, are the places
// in c.devices of every device of the server, in order (see
// device_index.h); otherwise they are looked for in the whole list.
PollMergeResult MergePoll(Config& c, uint32_t serverId, const std::vector<RemoteDevice>& listed,
                          const InUseFn& inUse, LastListed& lastListed,
                          std::chrono::steady_clock::time_point now,
                          const PollMergeLimits& limits = PollMergeLimits(),
                          const std::vector<size_t>* places = nullptr);

// A new device identifier: nextDeviceId while it lasts; once it has reached
// the top of the range, the lowest identifier no device holds (those of
// devices let go long since). 0 when every one is taken.
class DeviceIds {
 public:
  explicit DeviceIds(Config& c) : c_(c) {}
  uint32_t Take();

 private:
  Config& c_;
  bool scanned_ = false;
  std::vector<uint32_t> used_;  // sorted, once the range is used up
  uint32_t candidate_ = 1;
  size_t at_ = 0;
};

// Whether the user set anything on the device that must be kept.
bool HasSettings(const DeviceConfig& d);

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_POLL_MERGE_H
