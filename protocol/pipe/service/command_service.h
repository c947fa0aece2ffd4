// The service's end of the server and device commands (0x2001 to 0x2004,
// 0x3002 to 0x3004): the readers of their argument fields, after the
// command code, and the one reply that is more than a status word.
#ifndef VARENTA_PROTOCOL_PIPE_SERVICE_COMMAND_SERVICE_H
#define VARENTA_PROTOCOL_PIPE_SERVICE_COMMAND_SERVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/byte_stream.h"

namespace command {

struct AddServerRequest {
  std::string address;  // at most 255 bytes
  uint16_t port = 0;
  uint32_t flags = 0;
};
AddServerRequest ReadAddServerRequest(ByteSource& in);

// 0x2002: the server alone.
uint32_t ReadRemoveServerRequest(ByteSource& in);

// 0x2003, 0x2004, 0x3002, 0x3003: a server and a device.
struct DeviceRequest {
  uint32_t serverId = 0;
  uint32_t deviceId = 0;
};
DeviceRequest ReadDeviceRequest(ByteSource& in);

// 0x3004: device 0 names the server itself.
struct SetFlagsRequest {
  uint32_t serverId = 0;
  uint32_t deviceId = 0;
  uint32_t flags = 0;
};
SetFlagsRequest ReadSetFlagsRequest(ByteSource& in);

// 0x2003's whole reply once accepted: the status, then a count of 0 when
// connected; otherwise the count, the code of the failure and that many
// words.
void WriteConnectReply(ByteSink& out, uint32_t code, const std::vector<uint32_t>& words);

}  // namespace command

#endif  // VARENTA_PROTOCOL_PIPE_SERVICE_COMMAND_SERVICE_H
