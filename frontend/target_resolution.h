// Turning what the user named on the command line (a server by
// "address:port", a device by its attributes) into the identifiers that the
// service assigned, by searching the lists the service reports.
#ifndef VARENTA_FRONTEND_TARGET_RESOLUTION_H
#define VARENTA_FRONTEND_TARGET_RESOLUTION_H

#include <cstdint>
#include <string>
#include <vector>

// Its device states: FindDeviceId prefers kDeviceStateAvailable when
// connecting, kDeviceStateConnected when disconnecting.
#include "link/varenta_api.h"

// A TCP port, taken as unsigned, from 1 to 65535.
bool IsValidPort(int32_t port);

// A non-empty address with a valid port.
bool IsValidServer(const std::string& address, int32_t port);

// Enough to pick out a device: vendor and product id together, or a USB
// port, a serial number or a device name. -1 and the empty text are "not
// given".
bool HasDeviceCriteria(int32_t vid, int32_t pid, const std::string& usbPort,
                       const std::string& serial, const std::string& devName);

// The first server whose address text equals `address` exactly, or whose
// IPv4 address in dotted form does, and whose TCP port is the low 16 bits of
// `port`. -1 when none does or the list cannot be read.
int32_t FindServerId(const std::string& address, int32_t port);

// The device on `serverId` (0: the local machine) that fits every criterion
// given. Among fitting devices the first one in a state of `wantedStates`
// wins; without one, the first that fits. An empty `wantedStates` takes the
// first that fits at once. -1 when none fits or the list cannot be read.
int32_t FindDeviceId(int32_t serverId, const std::vector<uint32_t>& wantedStates, int32_t vid,
                     int32_t pid, const std::string& serial, const std::string& usbPort,
                     const std::string& devName);

#endif  // VARENTA_FRONTEND_TARGET_RESOLUTION_H
