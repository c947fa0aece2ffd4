// What varentad keeps across restarts: the servers, the devices the user
// has set something on, both device policies and the next identifiers.
#ifndef VARENTA_SERVICE_STATE_CONFIG_H
#define VARENTA_SERVICE_STATE_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/pipe/api_records.h"

namespace varentad {

struct ServerConfig {
  uint32_t id = 0;      // 1 up, never reused
  std::string address;  // as the user gave it: a host name or a dotted address
  uint16_t port = 0;
  uint32_t flags = 0;  // bit 0 auto-connect
  // From the administrator's configuration files rather than the shell:
  // the files decide whether it stays and what its flags are.
  bool managed = false;
};

// A device is remembered once it has an identifier; it keeps it across
// polls and restarts. Key: serverId and busid, with vid, pid and serial.
struct DeviceConfig {
  uint32_t id = 0;        // 1 up, never reused
  uint32_t serverId = 0;  // 0: the local machine
  std::string busid;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;    // empty when unknown
  uint32_t flags = 0;    // bit 0 auto-connect, bit 1 excluded, bit 2 timeout in force
  uint32_t timeout = 0;  // inactivity timeout, seconds
};

struct PolicyConfig {
  uint8_t mode = kPolicyDisable;
  std::vector<PolicyRule> rules;
  // Which rules come from the configuration files, one entry per rule;
  // empty when none does.
  std::vector<bool> managed;

  bool RuleManaged(size_t i) const { return i < managed.size() && managed[i]; }
};

struct Config {
  uint32_t nextServerId = 1;
  uint32_t nextDeviceId = 1;
  std::vector<ServerConfig> servers;
  std::vector<DeviceConfig> devices;
  PolicyConfig policy[2];  // indexed by kPolicyServerSide / kPolicyClientSide
};

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_CONFIG_H
