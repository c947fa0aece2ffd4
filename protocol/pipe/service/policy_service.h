// The service's end of the device policy requests: 0x300B (the mode and
// rule count, then, when the client asks for them, the rules) and 0x300C
// (a whole new policy). Rules travel here with their texts as the wire
// carries them; a text that a rule field cannot hold is the caller's to
// refuse.
#ifndef VARENTA_PROTOCOL_PIPE_SERVICE_POLICY_SERVICE_H
#define VARENTA_PROTOCOL_PIPE_SERVICE_POLICY_SERVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/pipe/api_records.h"

namespace policy {

struct WireRule {
  uint32_t criteria = 0;
  uint16_t vid = 0, pid = 0;
  uint8_t usbClass = 0, usbSubclass = 0, usbProtocol = 0;
  std::string usbPort, serial, name;
};

// The rule as the client's API holds it; false when a text is longer than
// a field holds (255 bytes).
bool ToPolicyRule(const WireRule& from, PolicyRule& to);
WireRule FromPolicyRule(const PolicyRule& rule);

// 0x300B, after the command code: the side selector.
uint8_t ReadGetPolicyRequest(ByteSource& in);
// The head of the reply (no status word), then the client's word: true
// when it asks for the rules (1), false when it declines them (0). Any
// other word is outside the exchange.
void WritePolicyHead(ByteSink& out, uint8_t mode, uint32_t count);
bool ReadRulesAsked(ByteSource& in);
void WriteRule(ByteSink& out, const WireRule& rule);

// 0x300C, after the command code. At most 65535 rules, texts of at most
// 1024 bytes; the reply is a status word.
struct SetPolicyRequest {
  uint8_t side = 0;
  uint8_t mode = 0;
  std::vector<WireRule> rules;
};
SetPolicyRequest ReadSetPolicyRequest(ByteSource& in);

// One rule of a 0x300C request.
WireRule ReadRule(ByteSource& in);

}  // namespace policy

#endif  // VARENTA_PROTOCOL_PIPE_SERVICE_POLICY_SERVICE_H
