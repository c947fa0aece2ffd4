// The requests that building and tearing down the client's connection
// object make (version 0x3007, readiness 0x1007, change-event registration
// 0x3008 and 0x3009), both ends of each exchange.
#ifndef VARENTA_PROTOCOL_PIPE_SERVICE_REQUESTS_H
#define VARENTA_PROTOCOL_PIPE_SERVICE_REQUESTS_H

#include <cstdint>
#include <string>

#include "protocol/byte_stream.h"
#include "protocol/pipe/codes.h"

namespace session {

// The most of the version text the client keeps.
constexpr uint32_t kMaxVersionText = 255;

// ---- The client's end: each sends its request and reads the reply.

// The version word and at most the first 255 bytes of the text; the rest
// stays unread.
struct VersionInfo {
  uint32_t word = 0;
  std::string text;
};
VersionInfo QueryVersion(ByteChannel& conn);
uint32_t QueryReadiness(ByteChannel& conn);
uint32_t RegisterChangeEvent(ByteChannel& conn, const char* name, uint32_t length);
void UnregisterChangeEvent(ByteChannel& conn, uint32_t registration);

// ---- The service's end, after the command code has been read.

// The event's name, at most 1024 bytes.
std::string ReadRegisterRequest(ByteSource& in);
uint32_t ReadUnregisterRequest(ByteSource& in);
// No status word precedes the version reply.
void WriteVersionReply(ByteSink& out, uint32_t word, const std::string& text);

}  // namespace session

#endif  // VARENTA_PROTOCOL_PIPE_SERVICE_REQUESTS_H
