// The client API: the flat entry points through which the front end reaches
// the Varenta Client service, and the records they fill.
//
// Every function but ApiGetLastError returns non-zero for success and 0 for
// failure; after a failure ApiGetLastError tells the error code and the
// location code ((module << 16) | line) of the site that failed.
#ifndef VARENTA_LINK_VARENTA_API_H
#define VARENTA_LINK_VARENTA_API_H

#include <cstdint>

#include "protocol/pipe/api_records.h"
// The pipe's codes and flag bits that the records carry, named once.
#include "protocol/pipe/codes.h"

int32_t ApiInitialize(int32_t notifications);
int32_t ApiRelease();
uint32_t ApiGetLastError(uint32_t* location);

int32_t ApiAddServer(const char* address, uint32_t port, uint32_t flags, uint32_t* serverId);
int32_t ApiRemoveServer(uint32_t serverId);
int32_t ApiConnectDevice(uint32_t serverId, uint32_t deviceId);
int32_t ApiDisconnectDevice(uint32_t serverId, uint32_t deviceId);
int32_t ApiAddExclusion(uint32_t serverId, uint32_t deviceId);
int32_t ApiRemoveExclusion(uint32_t serverId, uint32_t deviceId);
int32_t ApiSetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on);

int32_t ApiEnumServers(ServerEntry* records, uint32_t* size);
int32_t ApiEnumDevices(DeviceEntry* records, uint32_t* size);
int32_t ApiEnumServerDevices(uint32_t serverId, DeviceEntry* records, uint32_t* size);

int32_t ApiGetClientPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size);
int32_t ApiSetClientPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size);
int32_t ApiGetServerPolicy(uint8_t* mode, PolicyRule* rules, uint32_t* size);
int32_t ApiSetServerPolicy(uint8_t mode, const PolicyRule* rules, uint32_t size);

#endif  // VARENTA_LINK_VARENTA_API_H
