// The server and device commands of CApiIface: one request each, on a pipe
// connection of its own, which its destructor closes on every path.
#include "link/api_iface.h"
#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/codes.h"
#include "protocol/pipe/framing.h"

namespace {

// Changes the one bit and keeps the rest; any nonzero `on` counts as on. With flags 0b1010 and bit
// 0b0010, off gives 0b1000 and on gives 0b1010 again.
uint32_t WithAutoConnect(uint32_t flags, uint32_t bit, int32_t on) {
  return on != 0 ? (flags | bit) : (flags & ~bit);
}

}  // namespace

int32_t CApiIface::AddServer(const char* address, uint32_t port, uint32_t flags,
                             uint32_t* serverId) {
  return Finish([&] {
    // Runs inside Finish but before the connection: an argument error raised here becomes a stored
    // last error and a return of 0, without a pipe being opened. The other commands that have a
    // check keep this order.
    command::CheckAddServer(address);
    // The line constant ends up in the error location when connecting fails: unchanged for a
    // refusal, plus 3 for the default case. Each operation passes its own constant, so the
    // location shows which one failed.
    OverConnection(command::kLineAddServerConnect, [&](ByteChannel& channel) {
      command::AddServer(channel, address, port, flags, serverId);
    });
  });
}

int32_t CApiIface::RemoveServer(uint32_t serverId) {
  return Finish([&] {
    command::CheckRemoveServer(serverId);
    OverConnection(command::kLineRemoveServerConnect, [&](ByteChannel& channel) {
      SendRequest(channel, serverId, kCommandRemoveServer);
    });
  });
}

int32_t CApiIface::ConnectDevice(uint32_t serverId, uint32_t deviceId) {
  return Finish([&] {
    // The check sees just the device id; `serverId` goes into the request as given.
    command::CheckConnectDevice(deviceId);
    OverConnection(command::kLineConnectDeviceConnect, [&](ByteChannel& channel) {
      command::ConnectDevice(channel, serverId, deviceId);
    });
  });
}

int32_t CApiIface::DisconnectDevice(uint32_t serverId, uint32_t deviceId) {
  return Finish([&] {
    command::CheckDisconnectDevice(deviceId);
    OverConnection(command::kLineDisconnectDeviceConnect, [&](ByteChannel& channel) {
      SendRequest(channel, serverId, deviceId, kCommandDisconnectDevice);
    });
  });
}

int32_t CApiIface::AddExclusion(uint32_t serverId, uint32_t deviceId) {
  return Finish([&] {
    // Both ids are needed here, unlike in the connect and disconnect checks.
    command::CheckAddExclusion(serverId, deviceId);
    OverConnection(command::kLineAddExclusionConnect, [&](ByteChannel& channel) {
      SendRequest(channel, serverId, deviceId, kCommandAddExclusion);
    });
  });
}

int32_t CApiIface::RemoveExclusion(uint32_t serverId, uint32_t deviceId) {
  return Finish([&] {
    command::CheckRemoveExclusion(serverId, deviceId);
    OverConnection(command::kLineRemoveExclusionConnect, [&](ByteChannel& channel) {
      SendRequest(channel, serverId, deviceId, kCommandRemoveExclusion);
    });
  });
}

int32_t CApiIface::SetServerFlags(uint32_t serverId, uint32_t flags) {
  return Finish([&] {
    OverConnection(command::kLineSetServerFlagsConnect, [&](ByteChannel& channel) {
      // Device 0 names the server itself.
      SendRequest(channel, serverId, 0, flags, kCommandSetFlags);
    });
  });
}

int32_t CApiIface::SetDeviceFlags(uint32_t serverId, uint32_t deviceId, uint32_t flags) {
  return Finish([&] {
    command::CheckSetDeviceFlags(serverId, deviceId);
    OverConnection(command::kLineSetDeviceFlagsConnect, [&](ByteChannel& channel) {
      // Same command code as SetServerFlags; the device id alone decides whether the flags apply
      // to a device or to the server.
      SendRequest(channel, serverId, deviceId, flags, kCommandSetFlags);
    });
  });
}

// The service stores a whole flags word, so the other bits go back exactly
// as the cache holds them.
int32_t CApiIface::SetServerAutoConnect(uint32_t serverId, int32_t on) {
  ServerEntry entry;
  // GetServer has its own Finish, so on failure the last error is already stored and 0 can be
  // returned directly. Sending flags from an unfilled entry would overwrite the server's other
  // settings.
  if (GetServer(serverId, &entry) == 0) return 0;
  return SetServerFlags(serverId, WithAutoConnect(entry.flags, kServerFlagAutoConnect, on));
}

int32_t CApiIface::SetAutoConnect(uint32_t serverId, uint32_t deviceId, int32_t on) {
  // Device 0 stands for the server, whose flags come from a different record and use their own
  // auto-connect bit, so this case must branch off before the device lookup.
  if (deviceId == 0) return SetServerAutoConnect(serverId, on);
  DeviceEntry entry;
  if (GetDevice(serverId, deviceId, &entry) == 0) return 0;
  // Like the server variant, this sends back the complete cached word with one bit changed. The
  // result and last error are those of SetDeviceFlags.
  return SetDeviceFlags(serverId, deviceId,
                        WithAutoConnect(entry.flags, kDeviceFlagAutoConnect, on));
}
