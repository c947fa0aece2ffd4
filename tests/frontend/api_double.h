// A stand-in for the client API, for front-end tests that need no service:
// the entry points answer from the state below and log what they were
// asked.
//
// Like the real link, every entry point that ends stores its outcome as the
// last error: 0 and 0 on success, failCode and failLocation on failure.
#ifndef VARENTA_TESTS_FRONTEND_API_DOUBLE_H
#define VARENTA_TESTS_FRONTEND_API_DOUBLE_H

#include <cstdint>
#include <set>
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
  // What a failing entry point leaves as the last error.
  uint32_t failCode = 0;
  uint32_t failLocation = 0;
  // ApiInitialize answers `initResult`; the commands and the policy write
  // answer `result`.
  int32_t initResult = 1;
  int32_t result = 1;
  std::vector<ServerEntry> servers;
  std::vector<DeviceEntry> localDevices;
  // Devices of remote servers, matched by DeviceEntry::serverId.
  std::vector<DeviceEntry> remoteDevices;
  // Every enumeration fails, size call included.
  bool enumFails = false;
  // Servers whose device enumeration fails on the size call, or only on
  // the call that fills the buffer.
  std::set<uint32_t> serverDevicesSizeFails;
  std::set<uint32_t> serverDevicesFillFails;
  uint8_t policyMode = 0;
  std::vector<PolicyRule> clientRules;
  // Every client policy read fails.
  bool policyReadFails = false;
  // The next this many full reads find one rule more than the size call
  // announced (another client added it) and fail with code 299.
  int policyGrowths = 0;
  // Each call as "Name arg arg ..."; the listings are not logged.
  std::vector<std::string> calls;

  static ApiDouble& Get();
  void Reset() { *this = ApiDouble(); }
};

// Record builders for the double's lists. Texts longer than a field are
// cut to fit with their NUL.
uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);  // network order
ServerEntry MakeServer(uint32_t serverId, const std::string& address, uint16_t tcpPort,
                       uint32_t ipAddress = 0, uint32_t state = 0, uint32_t flags = 0);
DeviceEntry MakeDevice(uint32_t serverId, uint32_t deviceId, const std::string& name,
                       uint16_t vid = 0, uint16_t pid = 0, uint32_t state = 0, uint32_t flags = 0);
void SetText(char (&field)[256], const std::string& text);
PolicyRule MakeRule(uint32_t criteria, uint16_t vid, uint16_t pid, uint8_t usbClass,
                    uint8_t usbSubclass, uint8_t usbProtocol, const std::string& usbPort,
                    const std::string& serial, const std::string& name);

#endif  // VARENTA_TESTS_FRONTEND_API_DOUBLE_H
