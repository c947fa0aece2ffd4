// The few words that open every pipe connection before its request: the
// client offers what it can tell about itself, the service says what it
// wants to know, and the client tells it. Both ends are here.
#ifndef VARENTA_PROTOCOL_PIPE_HANDSHAKE_H
#define VARENTA_PROTOCOL_PIPE_HANDSHAKE_H

#include <cstdint>

#include "protocol/byte_stream.h"

namespace handshake {

// Bit 0: the session id; bit 1: the process id. The client offers both.
enum : uint32_t {
  kWantSession = 1,
  kWantProcess = 2,
  kOfferWord = kWantSession | kWantProcess,
  kKnownRequestBits = kWantSession | kWantProcess,
  kRefusalBit = 0x80000000u,
};

}  // namespace handshake

// Connect results of the client's end.
enum : int32_t {
  kConnectOk = 0,
  kConnectNoSession = 1,
  kConnectNoPipe = 32,
  kConnectRefused = 48,
  kConnectWriteFailed = 4098,
  kConnectReadFailed = 4099,
  kConnectMismatch = 4100,
  // The pipe exists but kept refusing to open for a reason other than being
  // busy (access denied, say), or stayed busy for the whole stall limit
  // (kErrorTimeout); the platform's reason is left in the last error.
  kConnectOpenFailed = 4101,
};

namespace handshake {

// The client's end on a freshly opened connection: offer, read the request
// word, send what it asks for. Returns a connect result; it raises nothing.
int32_t RunClient(ByteChannel& conn);

// The service's end. Each raises the wire's record when its transfer fails.
uint32_t ReadOffer(ByteSource& in);
void WriteRequestWord(ByteSink& out, uint32_t request);

// What the client told about itself, as far as it was asked.
struct ClientIdentity {
  uint32_t sessionId = 0;
  uint32_t processId = 0;
};
ClientIdentity ReadIdentity(ByteSource& in, uint32_t request);

}  // namespace handshake

#endif  // VARENTA_PROTOCOL_PIPE_HANDSHAKE_H
