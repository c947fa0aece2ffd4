// The server and device commands: their argument checks and the two
// exchanges that are more than a SendRequest (adding a server, connecting a
// device). The checks raise {14, line, 87} before any connection is opened;
// the exchanges run on a connection that has completed its handshake.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_COMMAND_EXCHANGE_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_COMMAND_EXCHANGE_H

#include <cstdint>

#include "protocol/byte_stream.h"
#include "protocol/pipe/codes.h"

namespace command {

// Connect lines L of the requests (L + 3 for a failed handshake).
enum : uint16_t {
  kLineAddServerConnect = 442,
  kLineRemoveServerConnect = 510,
  kLineAddExclusionConnect = 1236,
  kLineRemoveExclusionConnect = 1316,
  kLineConnectDeviceConnect = 1399,
  kLineDisconnectDeviceConnect = 1583,
  kLineSetServerFlagsConnect = 2298,
  kLineSetDeviceFlagsConnect = 2346,
};

// The address must be given and hold at most 255 characters.
void CheckAddServer(const char* address);
// Server 0 is the local machine, which cannot be removed.
void CheckRemoveServer(uint32_t serverId);
void CheckAddExclusion(uint32_t serverId, uint32_t deviceId);
void CheckRemoveExclusion(uint32_t serverId, uint32_t deviceId);
void CheckConnectDevice(uint32_t deviceId);
void CheckDisconnectDevice(uint32_t deviceId);
void CheckSetDeviceFlags(uint32_t serverId, uint32_t deviceId);

// Sends 0x2001 with the address, the low 16 bits of port and bit 0 of
// flags, and reads the new server's identifier, stored when serverId is
// not null.
void AddServer(ByteChannel& conn, const char* address, uint32_t port, uint32_t flags,
               uint32_t* serverId);

// Sends 0x2003 and reads the whole extra reply; a reply that reports words
// of a failure raises {14, 1421, the code it carried}.
void ConnectDevice(ByteChannel& conn, uint32_t serverId, uint32_t deviceId);

}  // namespace command

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_COMMAND_EXCHANGE_H
