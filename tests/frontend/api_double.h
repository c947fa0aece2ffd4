// A stand-in for the client API, for front-end tests that need no service:
// the entry points answer from the state below and log what they were
// asked.
#ifndef VARENTA_TESTS_FRONTEND_API_DOUBLE_H
#define VARENTA_TESTS_FRONTEND_API_DOUBLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "link/varenta_api.h"

struct ApiDouble {
  // ApiGetLastError answers this pair.
  uint32_t lastCode = 0;
  uint32_t lastLocation = 0;
  // How often ApiGetLastError was asked (a read with no connection object
  // empties the pair, so reading it is not free).
  int lastErrorReads = 0;
  // ApiInitialize and the commands answer `result`.
  int32_t result = 1;
  std::vector<ServerEntry> servers;
  std::vector<DeviceEntry> localDevices;
  // Devices of remote servers, matched by DeviceEntry::serverId.
  std::vector<DeviceEntry> remoteDevices;
  bool enumFails = false;
  uint8_t policyMode = 0;
  std::vector<PolicyRule> clientRules;
  // Each call as "Name arg arg ...".
  std::vector<std::string> calls;

  static ApiDouble& Get();
  void Reset() { *this = ApiDouble(); }
};

#endif  // VARENTA_TESTS_FRONTEND_API_DOUBLE_H
