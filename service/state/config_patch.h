// What turns one configuration into another: the entries that differ,
// copied, and nothing else. A save carries its changes over to what the
// file holds this way, rather than copying every entry for each change.
#ifndef VARENTA_SERVICE_STATE_CONFIG_PATCH_H
#define VARENTA_SERVICE_STATE_CONFIG_PATCH_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "service/state/config.h"

namespace varentad {

// Whether two entries are the same in every field. Inline: a save compares
// every device entry twice.
inline bool SameEntry(const ServerConfig& a, const ServerConfig& b) {
  return a.id == b.id && a.port == b.port && a.flags == b.flags && a.managed == b.managed &&
         a.address == b.address;
}
inline bool SameEntry(const DeviceConfig& a, const DeviceConfig& b) {
  return a.id == b.id && a.serverId == b.serverId && a.vid == b.vid && a.pid == b.pid &&
         a.flags == b.flags && a.timeout == b.timeout && a.busid == b.busid && a.serial == b.serial;
}
bool SameEntry(const PolicyConfig& a, const PolicyConfig& b);

class ConfigPatch {
 public:
  // What turns from into to; to may change afterwards.
  ConfigPatch(const Config& from, const Config& to);
  // The same for a to that differs from from only in the server and device
  // entries at the places given (any order, any twice), in its next
  // identifiers and in its policies: those alone are compared. Lists of
  // other lengths than from's are compared whole.
  ConfigPatch(const Config& from, const Config& to, std::vector<size_t> servers,
              std::vector<size_t> devices);
  // Makes config (which was from) what to was.
  void ApplyTo(Config& config) &&;
  // Whether the two make the same changes: a patch from the places given
  // is checked against the whole comparison with this in debug builds.
  bool SameChanges(const ConfigPatch& other) const;

  // What the comparison found, for what keeps its own account of from's
  // entries (the encoder's texts): a list's new length, and the places, in
  // increasing order, where to's entry is not from's (every place past
  // from's length among them). Read before ApplyTo.
  size_t servers() const { return servers_.size; }
  size_t devices() const { return devices_.size; }
  template <typename Visit>
  void ForEachChangedServer(Visit visit) const {
    for (const auto& change : servers_.changed) visit(change.first);
  }
  template <typename Visit>
  void ForEachChangedDevice(Visit visit) const {
    for (const auto& change : devices_.changed) visit(change.first);
  }

 private:
  // A list's new length and its entries that differ, by place.
  template <typename Entry>
  struct List {
    size_t size = 0;
    std::vector<std::pair<size_t, Entry>> changed;
  };
  template <typename Entry>
  static List<Entry> Compare(const std::vector<Entry>& from, const std::vector<Entry>& to);
  template <typename Entry>
  static List<Entry> Compare(const std::vector<Entry>& from, const std::vector<Entry>& to,
                             std::vector<size_t> places);
  void ComparePolicies(const Config& from, const Config& to);
  template <typename Entry>
  static void Apply(List<Entry>&& list, std::vector<Entry>& entries);
  template <typename Entry>
  static bool Same(const List<Entry>& a, const List<Entry>& b);

  uint32_t nextServerId_;
  uint32_t nextDeviceId_;
  List<ServerConfig> servers_;
  List<DeviceConfig> devices_;
  List<PolicyConfig> policies_;  // by side; its size unused
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_CONFIG_PATCH_H
