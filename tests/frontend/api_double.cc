#include "tests/frontend/api_double.h"

#include <cstring>

ApiDouble& ApiDouble::Get() {
  static ApiDouble instance;
  return instance;
}

namespace {

void Log(const std::string& call) { ApiDouble::Get().calls.push_back(call); }

// The two-call size protocol over a vector of records.
template <typename Record>
int32_t Enumerate(const std::vector<Record>& list, void* records, uint32_t* size) {
  if (ApiDouble::Get().enumFails || size == nullptr) return 0;
  uint32_t need = static_cast<uint32_t>(list.size() * sizeof(Record));
  if (records == nullptr) {
    *size = need;
    return 1;
  }
  if (*size < need) return 0;
  if (need != 0) std::memcpy(records, list.data(), need);
  *size = need;
  return 1;
}

}  // namespace

int32_t ApiInitialize(int32_t notifications) {
  Log("ApiInitialize " + std::to_string(notifications));
  return ApiDouble::Get().result;
}

int32_t ApiRelease() {
  Log("ApiRelease");
  return 1;
}

uint32_t ApiGetLastError(uint32_t* location) {
  ++ApiDouble::Get().lastErrorReads;
  if (location != nullptr) *location = ApiDouble::Get().lastLocation;
  return ApiDouble::Get().lastCode;
}

int32_t ApiAddServer(const char* address, uint32_t port, uint32_t flags, uint32_t*) {
  Log("ApiAddServer " + std::string(address) + " " + std::to_string(port) + " " +
      std::to_string(flags));
  return ApiDouble::Get().result;
}

int32_t ApiRemoveServer(uint32_t serverId) {
  Log("ApiRemoveServer " + std::to_string(serverId));
  return ApiDouble::Get().result;
}

#define VARENTA_PAIR_CALL(Name)                                                 \
  int32_t Name(uint32_t serverId, uint32_t deviceId) {                          \
    Log(#Name " " + std::to_string(serverId) + " " + std::to_string(deviceId)); \
    return ApiDouble::Get().result;                                             \
  }
VARENTA_PAIR_CALL(ApiConnectDevice)
VARENTA_PAIR_CALL(ApiDisconnectDevice)
VARENTA_PAIR_CALL(ApiAddExclusion)
VARENTA_PAIR_CALL(ApiRemoveExclusion)
#undef VARENTA_PAIR_CALL

int32_t ApiSetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on) {
  Log("ApiSetAutoConnect " + std::to_string(serverId) + " " + std::to_string(deviceId) + " " +
      std::to_string(on));
  return ApiDouble::Get().result;
}

int32_t ApiEnumServers(ServerEntry* records, uint32_t* size) {
  return Enumerate(ApiDouble::Get().servers, records, size);
}

int32_t ApiEnumDevices(DeviceEntry* records, uint32_t* size) {
  return Enumerate(ApiDouble::Get().localDevices, records, size);
}

int32_t ApiEnumServerDevices(uint32_t serverId, DeviceEntry* records, uint32_t* size) {
  std::vector<DeviceEntry> list;
  for (const DeviceEntry& d : ApiDouble::Get().remoteDevices)
    if (d.serverId == serverId) list.push_back(d);
  return Enumerate(list, records, size);
}

int32_t ApiGetClientPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size) {
  ApiDouble& api = ApiDouble::Get();
  if (mode != nullptr) *mode = api.policyMode;
  return Enumerate(api.clientRules, rules, size);
}

int32_t ApiSetClientPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size) {
  ApiDouble& api = ApiDouble::Get();
  Log("ApiSetClientPolicy " + std::to_string(mode) + " " + std::to_string(size));
  if (api.result == 0) return 0;
  api.policyMode = mode;
  api.clientRules.assign(rules, rules + size / sizeof(PolicyRule));
  return 1;
}

int32_t ApiGetServerPolicy(uint8_t*, PolicyRule*, uint32_t*) { return 0; }
int32_t ApiSetServerPolicy(uint8_t, const PolicyRule*, uint32_t) { return 0; }
