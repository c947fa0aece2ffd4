/*
 * Sends a request as a run of words and waits for the status word before returning. After a normal
 * return, any result words are the next bytes on conn, left for the caller to read. Each transfer
 * passes its own site number, which ends up in the record raised if that transfer fails.
 */
#include "protocol/pipe/framing.h"

#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/wire.h"

namespace {

constexpr uint32_t kStatusRefused = 0;

// Where the status word of a request says whether the result follows.
void ReadStatus(ByteChannel& conn, uint16_t line) {
  if (wire::ReadU32(conn, line) == kStatusRefused) RaiseErrorReply(conn);
}

}  // namespace

// The command is the last parameter but the first word sent.
void SendRequest(ByteChannel& conn, uint32_t a, uint32_t command) {
  wire::WriteU32(conn, command, 4260);
  wire::WriteU32(conn, a, 4263);
  ReadStatus(conn, 4266);
}

void SendRequest(ByteChannel& conn, uint32_t a, uint32_t b, uint32_t command) {
  wire::WriteU32(conn, command, 4282);
  wire::WriteU32(conn, a, 4285);
  wire::WriteU32(conn, b, 4288);
  ReadStatus(conn, 4291);
}

void SendRequest(ByteChannel& conn, uint32_t a, uint32_t b, uint32_t c, uint32_t command) {
  wire::WriteU32(conn, command, 4308);
  wire::WriteU32(conn, a, 4311);
  wire::WriteU32(conn, b, 4314);
  wire::WriteU32(conn, c, 4317);
  ReadStatus(conn, 4320);
}

void RaiseErrorReply(ByteSource& conn) {
  const uint16_t module = wire::ReadU16(conn, 4633);
  const uint16_t line = wire::ReadU16(conn, 4636);
  const uint32_t code = wire::ReadU32(conn, 4639);
  throw new CExceptionEx(module, line, code);
}
