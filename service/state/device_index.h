// Where each server's devices stand in the configuration's list of
// devices, so that a poll looks at its own server's few devices rather
// than at every device of every server: at start each of a thousand
// servers' first polls otherwise went through all ten thousand.
//
// The index is made from the whole list and trusted only while the list
// keeps the shape it had: its owner says when it changed it (Forget), each
// lookup is given a stamp that moves whenever something else may have
// (a failed save puts the list back), and the length and each place's
// server are checked on every lookup; any doubt makes it again.
#ifndef VARENTA_SERVICE_STATE_DEVICE_INDEX_H
#define VARENTA_SERVICE_STATE_DEVICE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "service/state/config.h"

namespace varentad {

class DeviceIndex {
 public:
  // The places in c.devices of the server's devices, in the list's order.
  const std::vector<size_t>& Of(const Config& c, uint32_t serverId, uint64_t stamp);
  // The list grew by devices of this server at its end, and nothing else
  // changed; no-op when the index is not in use.
  void Appended(const Config& c, uint32_t serverId, size_t before);
  // The list changed in any other way.
  void Forget() { built_ = false; }

 private:
  void Build(const Config& c, uint64_t stamp);

  bool built_ = false;
  uint64_t stamp_ = 0;
  size_t size_ = 0;
  std::unordered_map<uint32_t, std::vector<size_t>> places_;
  std::vector<size_t> none_;
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_DEVICE_INDEX_H
