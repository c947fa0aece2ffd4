/*
 * Runs both ends of the opening exchange, which goes offer, request word, then the identity words
 * asked for. The client's end turns each failure into a result code, while the service's end
 * raises instead. Both ends test the same request bits in the same order, so an identity word
 * needs no tag.
 */
#include "protocol/pipe/handshake.h"

#include "platform/platform.h"
#include "protocol/pipe/wire.h"

namespace handshake {
namespace {

// The service's end has no raising sites of its own: its records only say
// that the connection broke.
constexpr uint16_t kServiceSite = 0;

bool WriteWord(ByteSink& out, uint32_t value) {
  uint8_t bytes[4];
  wire::StoreU32(bytes, value);
  return out.Write(bytes, 4);
}

}  // namespace

int32_t RunClient(ByteChannel& conn) {
  if (!WriteWord(conn, kOfferWord)) return kConnectWriteFailed;
  uint8_t reply[4];
  if (!conn.Read(reply, 4)) return kConnectReadFailed;
  const uint32_t request = wire::LoadU32(reply);
  // An unknown bit ends the exchange before anything is told: 0x80000001 gives kConnectRefused, 4
  // gives kConnectMismatch.
  if ((request & ~kKnownRequestBits) != 0) {
    return (request & kRefusalBit) != 0 ? kConnectRefused : kConnectMismatch;
  }
  const uint32_t processId = plat::GetCurrentProcessId();
  if ((request & kWantSession) != 0) {
    uint32_t sessionId = 0;
    if (!plat::ProcessIdToSessionId(processId, &sessionId)) return kConnectNoSession;
    if (!WriteWord(conn, sessionId)) return kConnectWriteFailed;
  }
  if ((request & kWantProcess) != 0) {
    if (!WriteWord(conn, processId)) return kConnectWriteFailed;
  }
  return kConnectOk;
}

uint32_t ReadOffer(ByteSource& in) { return wire::ReadU32(in, kServiceSite); }

void WriteRequestWord(ByteSink& out, uint32_t request) {
  wire::WriteU32(out, request, kServiceSite);
}

ClientIdentity ReadIdentity(ByteSource& in, uint32_t request) {
  ClientIdentity who;
  // Session before process, as RunClient sends them; swapping the two would exchange the values
  // unnoticed. A word not asked for stays 0.
  if ((request & kWantSession) != 0) who.sessionId = wire::ReadU32(in, kServiceSite);
  if ((request & kWantProcess) != 0) who.processId = wire::ReadU32(in, kServiceSite);
  return who;
}

}  // namespace handshake
