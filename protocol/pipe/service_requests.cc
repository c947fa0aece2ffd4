/*
 * Holds both ends of the version, readiness and change event requests. The client's functions
 * write the command, then any arguments, and read the reply; the service's functions start after
 * the command code has been consumed. All but the version request answer with a status word first.
 */
#include "protocol/pipe/service_requests.h"

#include "protocol/pipe/framing.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/wire.h"

namespace session {
namespace {

// Status 0 is followed by the service's error reply instead of a result.
void ExpectStatus(ByteChannel& conn, uint16_t line) {
  if (wire::ReadU32(conn, line) == 0) RaiseErrorReply(conn);
}

}  // namespace

VersionInfo QueryVersion(ByteChannel& conn) {
  wire::WriteU32(conn, kCommandVersion, 4582);
  VersionInfo info;
  // No status word comes first here: the reply opens with the version word itself, as
  // WriteVersionReply sends it, so a 0 is not taken as a refusal.
  info.word = wire::ReadU32(conn, 4585);
  uint32_t length = wire::ReadU32(conn, 4588);
  // Whatever lies beyond the first 255 bytes stays unread: the connection
  // closes after this request anyway.
  if (length > kMaxVersionText) length = kMaxVersionText;
  char received[kMaxVersionText] = {};
  if (length != 0) wire::ReadBytes(conn, received, length, 4596);
  // The buffer has no room for a terminator at full length, so the text is taken by length.
  info.text.assign(received, length);
  return info;
}

uint32_t QueryReadiness(ByteChannel& conn) {
  wire::WriteU32(conn, kCommandReadiness, 4545);
  ExpectStatus(conn, 4548);
  return wire::ReadU32(conn, 4554);
}

uint32_t RegisterChangeEvent(ByteChannel& conn, const char* name, uint32_t length) {
  wire::WriteU32(conn, kCommandRegister, 4348);
  // The two numbers are the sites of the length and of the bytes. ReadRegisterRequest refuses a
  // name above 1024 bytes, and then no status comes back.
  wire::WriteText(conn, name, length, 4351, 4354);
  ExpectStatus(conn, 4357);
  return wire::ReadU32(conn, 4363);
}

void UnregisterChangeEvent(ByteChannel& conn, uint32_t registration) {
  wire::WriteU32(conn, kCommandUnregister, 4388);
  wire::WriteU32(conn, registration, 4391);
  // The status is the whole reply; no result word follows it.
  ExpectStatus(conn, 4394);
}

std::string ReadRegisterRequest(ByteSource& in) {
  return request::ReadText(in, request::kMaxText, "event name");
}

uint32_t ReadUnregisterRequest(ByteSource& in) { return request::ReadU32(in); }

void WriteVersionReply(ByteSink& out, uint32_t word, const std::string& text) {
  reply::WriteU32(out, word);
  reply::WriteText(out, text);
}

}  // namespace session
