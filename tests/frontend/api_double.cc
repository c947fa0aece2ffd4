/*
 * Plays the client API's entry points in-process, answering from one shared state object instead
 * of a service. A test fills the lists and failure switches there, runs the front-end code, then
 * checks the logged calls and the last-error pair. Commands log themselves and then turn a
 * configured result into success or failure, while the listings share one template that follows
 * the two-call size protocol. The state lives as long as the process, so a test that must not see
 * an earlier one's lists, counters or log has to call Reset first.
 */
#include "tests/frontend/api_double.h"

#include <cstring>

ApiDouble& ApiDouble::Get() {
  static ApiDouble instance;
  return instance;
}

uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

void SetText(char (&field)[256], const std::string& text) {
  // Clearing the whole field first supplies the closing NUL, since at most 255 of the 256 bytes
  // are copied. A text of 300 characters keeps its first 255.
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), text.size() < 255 ? text.size() : 255);
}

ServerEntry MakeServer(uint32_t serverId, const std::string& address, uint16_t tcpPort,
                       uint32_t ipAddress, uint32_t state, uint32_t flags) {
  ServerEntry server;
  // Clears whatever the arguments do not set, so that no stack garbage reaches a test that copies
  // or compares the record.
  std::memset(&server, 0, sizeof(server));
  server.serverId = serverId;
  server.state = state;
  server.flags = flags;
  server.ipAddress = ipAddress;
  server.tcpPort = tcpPort;
  SetText(server.address, address);
  return server;
}

DeviceEntry MakeDevice(uint32_t serverId, uint32_t deviceId, const std::string& name, uint16_t vid,
                       uint16_t pid, uint32_t state, uint32_t flags) {
  DeviceEntry device;
  std::memset(&device, 0, sizeof(device));
  device.serverId = serverId;
  device.deviceId = deviceId;
  device.state = state;
  device.flags = flags;
  device.vid = vid;
  device.pid = pid;
  SetText(device.name, name);
  return device;
}

PolicyRule MakeRule(uint32_t criteria, uint16_t vid, uint16_t pid, uint8_t usbClass,
                    uint8_t usbSubclass, uint8_t usbProtocol, const std::string& usbPort,
                    const std::string& serial, const std::string& name) {
  PolicyRule rule;
  std::memset(&rule, 0, sizeof(rule));
  rule.criteria = criteria;
  rule.vid = vid;
  rule.pid = pid;
  rule.usbClass = usbClass;
  rule.usbSubclass = usbSubclass;
  rule.usbProtocol = usbProtocol;
  SetText(rule.usbPort, usbPort);
  SetText(rule.serial, serial);
  SetText(rule.name, name);
  return rule;
}

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorPartialCopy = 299;

void Log(const std::string& call) { ApiDouble::Get().calls.push_back(call); }

// Resets the pair as well, so an earlier failure cannot be mistaken for the outcome of this call.
int32_t Succeed() {
  ApiDouble::Get().lastCode = 0;
  ApiDouble::Get().lastLocation = 0;
  return 1;
}

// The failure a test configured, as opposed to the overload below, which serves refusals that the
// double decides on itself.
int32_t Fail() {
  ApiDouble::Get().lastCode = ApiDouble::Get().failCode;
  ApiDouble::Get().lastLocation = ApiDouble::Get().failLocation;
  return 0;
}

int32_t Fail(uint32_t code) {
  ApiDouble::Get().lastCode = code;
  ApiDouble::Get().lastLocation = 0;
  return 0;
}

int32_t Answer(int32_t result) { return result != 0 ? Succeed() : Fail(); }

// The two-call size protocol over a vector of records, as the link keeps
// it: a buffer too small for the next record fails with 299.
template <typename Record>
int32_t Enumerate(const std::vector<Record>& list, void* records, uint32_t* size) {
  // Without a size pointer neither the size query nor the copy can answer, so this is refused even
  // when enumFails is set.
  if (size == nullptr) return Fail(kErrorInvalidParameter);
  if (ApiDouble::Get().enumFails) return Fail();
  const uint32_t need = static_cast<uint32_t>(list.size() * sizeof(Record));
  if (records == nullptr) {
    *size = need;
    return Succeed();
  }
  // Rounds down to whole records. With three records in the list and room for two and a half, two
  // are copied, the size comes back as two records and the call fails with 299.
  const size_t fits = *size / sizeof(Record);
  const size_t copied = fits < list.size() ? fits : list.size();
  // Skipped for zero records, because the data pointer of an empty vector may be null.
  if (copied != 0) std::memcpy(records, list.data(), copied * sizeof(Record));
  *size = static_cast<uint32_t>(copied * sizeof(Record));
  return copied == list.size() ? Succeed() : Fail(kErrorPartialCopy);
}

std::string Pointer(const void* p) { return p != nullptr ? "buffer" : "null"; }

}  // namespace

int32_t ApiInitialize(int32_t notifications) {
  Log("ApiInitialize " + std::to_string(notifications));
  return Answer(ApiDouble::Get().initResult);
}

int32_t ApiRelease() {
  Log("ApiRelease");
  return 1;
}

uint32_t ApiGetLastError(uint32_t* location) {
  // Only the read is counted; the pair stays, so a second read gives the same answer. The header
  // tells why tests count the reads.
  ++ApiDouble::Get().lastErrorReads;
  if (location != nullptr) *location = ApiDouble::Get().lastLocation;
  return ApiDouble::Get().lastCode;
}

int32_t ApiAddServer(const char* address, uint32_t port, uint32_t flags, uint32_t* serverId) {
  // The address must not be null, as a std::string is built from it. Of serverId only its presence
  // is logged, and nothing is written through it.
  Log("ApiAddServer " + std::string(address) + " " + std::to_string(port) + " " +
      std::to_string(flags) + " " + Pointer(serverId));
  return Answer(ApiDouble::Get().result);
}

int32_t ApiRemoveServer(uint32_t serverId) {
  Log("ApiRemoveServer " + std::to_string(serverId));
  return Answer(ApiDouble::Get().result);
}

// The stringized name starts the log entry, so ApiConnectDevice called with 1 and 2 logs
// "ApiConnectDevice 1 2".
#define VARENTA_PAIR_CALL(Name)                                                 \
  int32_t Name(uint32_t serverId, uint32_t deviceId) {                          \
    Log(#Name " " + std::to_string(serverId) + " " + std::to_string(deviceId)); \
    return Answer(ApiDouble::Get().result);                                     \
  }
VARENTA_PAIR_CALL(ApiConnectDevice)
VARENTA_PAIR_CALL(ApiDisconnectDevice)
VARENTA_PAIR_CALL(ApiAddExclusion)
VARENTA_PAIR_CALL(ApiRemoveExclusion)
#undef VARENTA_PAIR_CALL

// Like the link, an unresolved server or device (-1) is refused before
// anything is sent: no such server in the cache, or a rejected device.
int32_t ApiSetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on) {
  // Logged ahead of the checks, so a refused call still shows in the log.
  Log("ApiSetAutoConnect " + std::to_string(serverId) + " " + std::to_string(deviceId) + " " +
      std::to_string(on));
  if (serverId == 0xFFFFFFFF) return Fail(kErrorFileNotFound);
  if (deviceId == 0xFFFFFFFF) return Fail(kErrorInvalidParameter);
  return Answer(ApiDouble::Get().result);
}

int32_t ApiEnumServers(ServerEntry* records, uint32_t* size) {
  return Enumerate(ApiDouble::Get().servers, records, size);
}

int32_t ApiEnumDevices(DeviceEntry* records, uint32_t* size) {
  return Enumerate(ApiDouble::Get().localDevices, records, size);
}

int32_t ApiEnumServerDevices(uint32_t serverId, DeviceEntry* records, uint32_t* size) {
  ApiDouble& api = ApiDouble::Get();
  if (serverId == 0) return Fail(kErrorInvalidParameter);
  // The null buffer tells the size call from the filling call, which lets a test fail either one
  // alone for a given server.
  if (records == nullptr && api.serverDevicesSizeFails.count(serverId) != 0) return Fail();
  if (records != nullptr && api.serverDevicesFillFails.count(serverId) != 0) return Fail();
  // The matching devices are gathered first, so that the size reported and the records copied
  // cover this server only.
  std::vector<DeviceEntry> list;
  for (const DeviceEntry& d : api.remoteDevices)
    if (d.serverId == serverId) list.push_back(d);
  return Enumerate(list, records, size);
}

// The argument combinations that the link allows: the size query, the mode
// (with or without the size), and the full read.
int32_t ApiGetClientPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size) {
  ApiDouble& api = ApiDouble::Get();
  Log("ApiGetClientPolicy " + Pointer(mode) + " " + Pointer(rules));
  const bool sizeQuery = mode == nullptr && rules == nullptr && size != nullptr;
  const bool modeRead = mode != nullptr && rules == nullptr;
  const bool fullRead = mode != nullptr && rules != nullptr && size != nullptr;
  if (!sizeQuery && !modeRead && !fullRead) return Fail(kErrorInvalidParameter);
  if (api.policyReadFails) return Fail();
  // The list grows after the caller sized its buffer, so a buffer of exactly that size is one
  // record short and Enumerate below fails with 299. With policyGrowths at 2, a caller that asks
  // for the size anew each time fails twice and succeeds on the third full read.
  if (fullRead && api.policyGrowths > 0) {
    --api.policyGrowths;
    PolicyRule added;
    std::memset(&added, 0, sizeof(added));
    std::strcpy(added.name, "added meanwhile");
    api.clientRules.push_back(added);
  }
  // Written before the rules are copied, so the mode is filled in even when the full read then
  // ends with 299.
  if (mode != nullptr) *mode = api.policyMode;
  if (rules == nullptr) {
    if (size != nullptr) *size = static_cast<uint32_t>(api.clientRules.size() * sizeof(PolicyRule));
    return Succeed();
  }
  return Enumerate(api.clientRules, rules, size);
}

int32_t ApiSetClientPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size) {
  ApiDouble& api = ApiDouble::Get();
  Log("ApiSetClientPolicy " + std::to_string(mode) + " " + std::to_string(size));
  if (rules == nullptr && size != 0) return Fail(kErrorInvalidParameter);
  // A configured failure returns before anything is stored, leaving the old mode and rules in
  // place. On success the rules are replaced as a whole, and a trailing part of a record in the
  // size is ignored.
  if (api.result == 0) return Fail();
  api.policyMode = mode;
  if (size == 0) api.clientRules.clear();
  else api.clientRules.assign(rules, rules + size / sizeof(PolicyRule));
  return Succeed();
}

// The server's policy has no state here: both calls end with the configured failure and are not
// logged.
int32_t ApiGetServerPolicy(uint8_t*, PolicyRule*, uint32_t*) { return Fail(); }
int32_t ApiSetServerPolicy(uint8_t, const PolicyRule*, uint32_t) { return Fail(); }
