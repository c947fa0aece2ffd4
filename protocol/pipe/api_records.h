// The records that the wire carries and the client API hands out: packed
// exactly as laid out here, since the front end walks buffers of them at
// fixed strides and the policy exchange sends rules as they are.
#ifndef VARENTA_PROTOCOL_PIPE_API_RECORDS_H
#define VARENTA_PROTOCOL_PIPE_API_RECORDS_H

#include <cstdint>

// Records cross the client API packed, exactly as laid out here: the front
// end walks buffers of them at fixed strides of 286, 1325 and 779 bytes.
#pragma pack(push, 1)

struct ServerEntry {
  uint32_t serverId;
  uint32_t state;  // connection state, 0 to 5
  uint32_t flags;  // bit 0 auto-connect, bit 1 callback connection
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

#endif  // VARENTA_PROTOCOL_PIPE_API_RECORDS_H
