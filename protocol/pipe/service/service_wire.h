// The service's end of the wire primitives: bounded readers of requests and
// the writers of replies. A service has no raising sites of its own on the
// wire; a broken transfer raises the wire's record (module 14, line 0) and a
// request outside the format raises MalformedRequest. Either way the
// connection is dropped and nothing the request asked for is done.
#ifndef VARENTA_PROTOCOL_PIPE_SERVICE_SERVICE_WIRE_H
#define VARENTA_PROTOCOL_PIPE_SERVICE_SERVICE_WIRE_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/byte_stream.h"

// A request that breaks the format or a bound; what() says which, for the
// service's log.
class MalformedRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace request {

// Bounds of what a client may send.
constexpr uint32_t kMaxText = 1024;
constexpr uint32_t kMaxAddress = 255;
constexpr uint32_t kMaxRules = 65535;

uint32_t ReadU32(ByteSource& in);
uint16_t ReadU16(ByteSource& in);
uint8_t ReadU8(ByteSource& in);
// A text of at most limit bytes; a longer length is refused before any of
// its bytes are read. what names the field in the refusal.
std::string ReadText(ByteSource& in, uint32_t limit, const char* what);

}  // namespace request

namespace reply {

void WriteU32(ByteSink& out, uint32_t value);
void WriteU16(ByteSink& out, uint16_t value);
void WriteU8(ByteSink& out, uint8_t value);
void WriteText(ByteSink& out, const std::string& text);

// The status word of a request that was done, alone or with one result word.
void WriteSuccess(ByteSink& out);
void WriteSuccess(ByteSink& out, uint32_t result);
// Status 0 and the error reply: module, line, code.
void WriteRefusal(ByteSink& out, uint16_t module, uint16_t line, uint32_t code);

}  // namespace reply

#endif  // VARENTA_PROTOCOL_PIPE_SERVICE_SERVICE_WIRE_H
