/*
 * Matches user-supplied criteria against freshly fetched lists and gives back the id of the first
 * suitable entry. Each search fetches its list anew, so no state survives between calls. A failed
 * fetch yields an empty vector, which the search loops treat like a list without a match. The
 * predicates treat -1 and empty text as "not given", so the validity and criteria checks are
 * separate functions that a caller runs before searching.
 */
#include "frontend/target_resolution.h"

#include <algorithm>
#include <cstring>

#include "frontend/record_list.h"
#include "frontend/record_text.h"
#include "link/varenta_api.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kNotGiven = -1;

// The fetch result is dropped on purpose: FetchRecords clears the vector on each path that does
// not fill it, so callers need no error branch.
std::vector<ServerEntry> FetchServers() {
  std::vector<ServerEntry> servers;
  FetchRecords<ServerEntry>(
      [](ServerEntry* records, uint32_t* size) { return ApiEnumServers(records, size); }, &servers);
  return servers;
}

std::vector<DeviceEntry> FetchDevices(int32_t serverId) {
  std::vector<DeviceEntry> devices;
  // Server 0 is the local machine, whose devices have their own entry point without a server
  // argument. Other ids are bound into the lambda, because FetchRecords calls it with just a
  // buffer and a size.
  if (serverId == 0) {
    FetchRecords<DeviceEntry>([](DeviceEntry* records,
                                 uint32_t* size) { return ApiEnumDevices(records, size); },
                              &devices);
  } else {
    const uint32_t id = static_cast<uint32_t>(serverId);
    FetchRecords<DeviceEntry>(
        [id](DeviceEntry* records, uint32_t* size) {
          return ApiEnumServerDevices(id, records, size);
        },
        &devices);
  }
  return devices;
}

bool AddressMatches(const ServerEntry& server, const std::string& address) {
  if (address == RecordText(server.address)) return true;
  char dotted[16] = {};
  plat::FormatIpv4(server.ipAddress, dotted);
  return address == dotted;
}

// Folds A to Z only, byte by byte, so that names in any code page compare
// the same on every build.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // The size comparison must come first: std::equal gets no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

// A given text criterion must equal the field; an empty one is not given.
bool TextFits(const std::string& wanted, const std::string& field) {
  return wanted.empty() || EqualIgnoringCase(wanted, field);
}

// The whole 32-bit value against the zero-extended field, so that a value
// beyond 16 bits never fits.
bool NumberFits(int32_t wanted, uint16_t field) {
  return wanted == kNotGiven || static_cast<uint32_t>(wanted) == field;
}

bool DeviceFits(const DeviceEntry& device, int32_t vid, int32_t pid, const std::string& serial,
                const std::string& usbPort, const std::string& devName) {
  // Criteria that are given must all hold, but a device name may match either the name or the
  // nickname. With nothing given, any device fits; HasDeviceCriteria exists to catch that
  // beforehand.
  return TextFits(usbPort, RecordText(device.usbPort)) &&
         TextFits(serial, RecordText(device.serial)) && NumberFits(vid, device.vid) &&
         NumberFits(pid, device.pid) &&
         (devName.empty() || EqualIgnoringCase(devName, RecordText(device.name)) ||
          EqualIgnoringCase(devName, RecordText(device.nickname)));
}

bool InWantedState(const DeviceEntry& device, const std::vector<uint32_t>& wantedStates) {
  const uint32_t state = device.state;  // packed: no reference into the record
  return std::find(wantedStates.begin(), wantedStates.end(), state) != wantedStates.end();
}

}  // namespace

bool IsValidPort(int32_t port) {
  // Negative input wraps to a large value, so -1 becomes 4294967295 and the upper bound rejects
  // it.
  const uint32_t value = static_cast<uint32_t>(port);
  return value >= 1 && value < 65536;
}

bool IsValidServer(const std::string& address, int32_t port) {
  return !address.empty() && IsValidPort(port);
}

bool HasDeviceCriteria(int32_t vid, int32_t pid, const std::string& usbPort,
                       const std::string& serial, const std::string& devName) {
  return (vid != kNotGiven && pid != kNotGiven) || !usbPort.empty() || !serial.empty() ||
         !devName.empty();
}

int32_t FindServerId(const std::string& address, int32_t port) {
  const uint16_t tcpPort = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFF);
  for (const ServerEntry& server : FetchServers()) {
    if (AddressMatches(server, address) && server.tcpPort == tcpPort)
      return static_cast<int32_t>(server.serverId);
  }
  return kNotGiven;
}

int32_t FindDeviceId(int32_t serverId, const std::vector<uint32_t>& wantedStates, int32_t vid,
                     int32_t pid, const std::string& serial, const std::string& usbPort,
                     const std::string& devName) {
  int32_t fallback = kNotGiven;
  for (const DeviceEntry& device : FetchDevices(serverId)) {
    if (!DeviceFits(device, vid, pid, serial, usbPort, devName)) continue;
    const int32_t id = static_cast<int32_t>(device.deviceId);
    if (wantedStates.empty() || InWantedState(device, wantedStates)) return id;
    // Only the first fitting device is kept as fallback. If device 3 fits in another state and
    // device 5 fits in a wanted one, 3 is remembered but 5 is returned; without 5, the loop ends
    // and 3 is returned.
    if (fallback == kNotGiven) fallback = id;
  }
  return fallback;
}
