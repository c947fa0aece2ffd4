#include "protocol/pipe/client/command_exchange.h"

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/framing.h"
#include "protocol/pipe/wire.h"

namespace command {
namespace {

constexpr uint32_t kNotGiven = 0xFFFFFFFFu;
constexpr uint32_t kLongestAddress = 255;
// A connect reply's extra words carry nothing this client uses; no real
// service sends more than a handful, and a count beyond this is not a reply.
constexpr uint32_t kMaxConnectWords = 1024;

enum : uint16_t {
  kLineAddServerNull = 425,
  kLineAddServerLong = 431,
  kLineAddServerCommand = 448,
  kLineAddServerLength = 451,
  kLineAddServerBytes = 456,
  kLineAddServerPort = 460,
  kLineAddServerFlags = 463,
  kLineAddServerStatus = 466,
  kLineAddServerNewId = 472,
  kLineRemoveServerId = 499,
  kLineAddExclusionIds = 1225,
  kLineRemoveExclusionIds = 1305,
  kLineConnectDeviceId = 1388,
  kLineConnectDeviceCount = 1407,
  kLineConnectDeviceCode = 1412,
  kLineConnectDeviceWord = 1417,
  kLineConnectDeviceFailed = 1421,
  kLineDisconnectDeviceId = 1572,
  kLineSetDeviceFlagsIds = 2335,
};

[[noreturn]] void Reject(uint16_t line) { RaiseLink(line, plat::kErrorInvalidParameter); }

bool IsNoDevice(uint32_t deviceId) { return deviceId == kNotGiven || deviceId == 0; }

// Counts no further than one past the longest address sent, so that an
// unterminated buffer is not walked beyond what the check needs.
uint32_t BoundedLength(const char* text, uint32_t limit) {
  uint32_t length = 0;
  while (length <= limit && text[length] != '\0') ++length;
  return length;
}

}  // namespace

void CheckAddServer(const char* address) {
  if (address == nullptr) Reject(kLineAddServerNull);
  if (BoundedLength(address, kLongestAddress) > kLongestAddress) Reject(kLineAddServerLong);
}

void CheckRemoveServer(uint32_t serverId) {
  if (serverId == 0) Reject(kLineRemoveServerId);
}

void CheckAddExclusion(uint32_t serverId, uint32_t deviceId) {
  if (serverId == kNotGiven || IsNoDevice(deviceId)) Reject(kLineAddExclusionIds);
}

void CheckRemoveExclusion(uint32_t serverId, uint32_t deviceId) {
  if (serverId == kNotGiven || IsNoDevice(deviceId)) Reject(kLineRemoveExclusionIds);
}

void CheckConnectDevice(uint32_t deviceId) {
  if (IsNoDevice(deviceId)) Reject(kLineConnectDeviceId);
}

void CheckDisconnectDevice(uint32_t deviceId) {
  if (IsNoDevice(deviceId)) Reject(kLineDisconnectDeviceId);
}

void CheckSetDeviceFlags(uint32_t serverId, uint32_t deviceId) {
  if (IsNoDevice(deviceId) || serverId == kNotGiven || serverId > kHighestServerId) {
    Reject(kLineSetDeviceFlagsIds);
  }
}

void AddServer(ByteChannel& conn, const char* address, uint32_t port, uint32_t flags,
               uint32_t* serverId) {
  const uint32_t length = BoundedLength(address, kLongestAddress);
  wire::WriteU32(conn, kCommandAddServer, kLineAddServerCommand);
  wire::WriteText(conn, address, length, kLineAddServerLength, kLineAddServerBytes);
  wire::WriteU16(conn, static_cast<uint16_t>(port), kLineAddServerPort);
  wire::WriteU32(conn, flags & 1u, kLineAddServerFlags);
  if (wire::ReadU32(conn, kLineAddServerStatus) == 0) RaiseErrorReply(conn);
  const uint32_t newId = wire::ReadU32(conn, kLineAddServerNewId);
  if (serverId != nullptr) *serverId = newId;
}

void ConnectDevice(ByteChannel& conn, uint32_t serverId, uint32_t deviceId) {
  SendRequest(conn, serverId, deviceId, kCommandConnectDevice);
  const uint32_t count = wire::ReadU32(conn, kLineConnectDeviceCount);
  if (count == 0) return;
  if (count > kMaxConnectWords) RaiseLink(kLineConnectDeviceCount, plat::kErrorInvalidData);
  const uint32_t code = wire::ReadU32(conn, kLineConnectDeviceCode);
  // The words say nothing this client uses; they are read so that the
  // reply is taken whole before the failure is reported.
  for (uint32_t i = 0; i < count; ++i) wire::ReadU32(conn, kLineConnectDeviceWord);
  RaiseLink(kLineConnectDeviceFailed, code);
}

}  // namespace command
