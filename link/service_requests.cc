// The requests that building and tearing down the connection object make:
// version, readiness, and the change-event registration.
#include <cstring>

#include "link/api_iface.h"
#include "link/pipe_channel.h"
#include "link/user_iface.h"
#include "platform/platform.h"
#include "protocol/framing.h"
#include "protocol/wire.h"

namespace {

constexpr uint32_t kVersionCommand = 0x3007;
constexpr uint32_t kReadinessCommand = 0x1007;
constexpr uint32_t kRegisterCommand = 0x3008;
constexpr uint32_t kUnregisterCommand = 0x3009;

constexpr uint32_t kMaxVersionText = 255;

// Status 0 is followed by the service's error reply instead of a result.
void ExpectStatus(ByteChannel& conn, uint16_t line) {
  if (wire::ReadU32(conn, line) == 0) RaiseErrorReply(conn);
}

}  // namespace

void CApiIface::QueryVersion(uint32_t* version, char* text, uint32_t* textSize) {
  CUserIface conn;
  OpenConnection(conn, 4576);
  PipeChannel channel(conn);
  wire::WriteU32(channel, kVersionCommand, 4582);
  const uint32_t word = wire::ReadU32(channel, 4585);
  uint32_t length = wire::ReadU32(channel, 4588);
  // Whatever lies beyond the first 255 bytes stays unread: the connection
  // closes after this request anyway.
  if (length > kMaxVersionText) length = kMaxVersionText;
  char received[kMaxVersionText + 1] = {};
  if (length != 0) wire::ReadBytes(channel, received, length, 4596);

  if (version != nullptr) *version = word;
  if (textSize == nullptr) return;
  const uint32_t need = length + 1;
  const uint32_t room = *textSize;
  *textSize = need;
  if (room < need) RaiseLink(4606, plat::kErrorInsufficientBuffer);
  if (text != nullptr) std::memcpy(text, received, need);
}

void CApiIface::QueryReadiness(uint32_t* value) {
  CUserIface conn;
  OpenConnection(conn, 4539);
  PipeChannel channel(conn);
  wire::WriteU32(channel, kReadinessCommand, 4545);
  ExpectStatus(channel, 4548);
  const uint32_t readiness = wire::ReadU32(channel, 4554);
  if (value != nullptr) *value = readiness;
}

uint32_t CApiIface::RegisterChangeEvent(const char* name, uint32_t length) {
  CUserIface conn;
  OpenConnection(conn, 4342);
  PipeChannel channel(conn);
  wire::WriteU32(channel, kRegisterCommand, 4348);
  wire::WriteText(channel, name, length, 4351, 4354);
  ExpectStatus(channel, 4357);
  return wire::ReadU32(channel, 4363);
}

void CApiIface::UnregisterChangeEvent(uint32_t registration) {
  CUserIface conn;
  OpenConnection(conn, 4382);
  PipeChannel channel(conn);
  wire::WriteU32(channel, kUnregisterCommand, 4388);
  wire::WriteU32(channel, registration, 4391);
  ExpectStatus(channel, 4394);
}
