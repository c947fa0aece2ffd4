// Request framing shared by the simple requests.
#ifndef VARENTA_PROTOCOL_PIPE_FRAMING_H
#define VARENTA_PROTOCOL_PIPE_FRAMING_H

#include <cstdint>

#include "protocol/byte_stream.h"

// Writes the command code and the argument words, then reads the status; a
// status of 0 raises the service's error reply.
void SendRequest(ByteChannel& conn, uint32_t a, uint32_t command);
void SendRequest(ByteChannel& conn, uint32_t a, uint32_t b, uint32_t command);
void SendRequest(ByteChannel& conn, uint32_t a, uint32_t b, uint32_t c, uint32_t command);

// Reads module, line and code and raises them as received.
[[noreturn]] void RaiseErrorReply(ByteSource& conn);

#endif  // VARENTA_PROTOCOL_PIPE_FRAMING_H
