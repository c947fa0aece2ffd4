// The client API: the flat entry points through which the front end reaches
// the Varenta Client service, and the records they fill.
//
// Every function but ApiGetLastError returns non-zero for success and 0 for
// failure; after a failure ApiGetLastError tells the error code and the
// location code ((module << 16) | line) of the site that failed.
#ifndef VARENTA_LINK_VARENTA_API_H
#define VARENTA_LINK_VARENTA_API_H

#include <cstdint>

// Records cross this interface packed, exactly as laid out here: the front
// end walks buffers of them at fixed strides of 286, 1325 and 779 bytes.
#pragma pack(push, 1)

struct ServerEntry {
  uint32_t serverId;
  uint32_t state;      // connection state, 0 to 5
  uint32_t flags;      // bit 0 auto-connect, bit 1 callback connection
  uint32_t aux3;
  uint32_t aux1;
  uint32_t aux2;
  uint32_t ipAddress;  // IPv4, the four bytes in network order
  uint16_t tcpPort;
  char address[256];
};

struct DeviceEntry {
  uint32_t deviceId;
  uint32_t serverId;
  uint32_t state;        // device state, 0 to 9
  uint32_t flags;        // bit 0 auto-connect, 1 excluded, 2 timeout, 4 serial valid, 5 nickname
  uint32_t userAddress;  // IPv4 of the peer using the device, network order
  uint32_t timeout;      // inactivity timeout in seconds
  uint32_t reserved1;
  uint32_t reserved2;
  uint16_t vid;
  uint16_t pid;
  uint16_t aux16;
  uint8_t usbClass;
  uint8_t usbSubclass;
  uint8_t usbProtocol;
  uint8_t aux8a;
  uint8_t aux8b;
  uint8_t aux8c;
  uint8_t aux8d;
  char name[256];
  char nickname[256];
  char portText[256];
  char serial[256];
  char usbPort[256];
};

struct PolicyRule {
  uint32_t criteria;  // kCriterion* bits: which fields take part
  uint16_t vid;
  uint16_t pid;
  uint8_t usbClass;
  uint8_t usbSubclass;
  uint8_t usbProtocol;
  char usbPort[256];
  char serial[256];
  char name[256];
};

#pragma pack(pop)

static_assert(sizeof(ServerEntry) == 286, "ServerEntry is 286 bytes");
static_assert(sizeof(DeviceEntry) == 1325, "DeviceEntry is 1325 bytes");
static_assert(sizeof(PolicyRule) == 779, "PolicyRule is 779 bytes");

enum : uint32_t {
  kCriterionVid = 0x01,
  kCriterionPid = 0x02,
  kCriterionClass = 0x08,
  kCriterionSubclass = 0x10,
  kCriterionProtocol = 0x20,
  kCriterionUsbPort = 0x40,
  kCriterionSerial = 0x80,
};

enum : uint8_t { kPolicyServerSide = 0, kPolicyClientSide = 1 };
enum : uint8_t { kPolicyDisable = 0, kPolicyAllow = 1, kPolicyDeny = 2 };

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
