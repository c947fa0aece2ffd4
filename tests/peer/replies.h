// The bytes of each reply the peer sends, built in memory so that faults
// can cut or trickle them and tests can look at them.
#ifndef VARENTA_TESTS_PEER_REPLIES_H
#define VARENTA_TESTS_PEER_REPLIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/peer/scenario.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

// Little-endian appenders (the service's own writers); a text is its u32
// length, then its bytes.
void PutU32(Bytes& out, uint32_t value);
void PutU16(Bytes& out, uint16_t value);
void PutU8(Bytes& out, uint8_t value);
void PutText(Bytes& out, const std::string& text);

// 0x3007: version word and text, no status word.
Bytes VersionReply(const Scenario& s);
// 0x1007: status 1 and the readiness value.
Bytes ReadinessReply(const Scenario& s);
// 0x1002: the three counted sections, no status word.
Bytes SnapshotReply(const Scenario& s);
// Status 1 alone (0x2002, 0x2004, 0x3002, 0x3003, 0x3004, 0x3009, 0x300C).
Bytes SuccessReply();
// Status 1 and one result word (0x2001's identifier, 0x3008's registration).
Bytes SuccessReply(uint32_t result);
// 0x2003: status 1, the count, and when it is not 0 the code and the words.
Bytes ConnectDeviceReply(const ConnectReply& reply);
// 0x300B before the client's ask: the mode byte and the rule count.
Bytes PolicyHeadReply(const PolicySpec& policy);
// 0x300B after an ask of 1: the rules.
Bytes PolicyRulesReply(const PolicySpec& policy);
// Status 0 and the error reply.
Bytes RefusalReply(const Refusal& refusal);

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_REPLIES_H
