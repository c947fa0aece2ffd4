// The two device policy requests: reading a whole policy (0x300B) and
// replacing a whole policy (0x300C), over a connection that has completed
// its handshake. Every failure raises a CExceptionEx record of module 14,
// except a refused write, which carries the service's own record.
#ifndef VARENTA_PROTOCOL_PIPE_CLIENT_POLICY_EXCHANGE_H
#define VARENTA_PROTOCOL_PIPE_CLIENT_POLICY_EXCHANGE_H

#include <cstdint>

#include "protocol/byte_stream.h"
#include "protocol/pipe/api_records.h"
#include "protocol/pipe/codes.h"

namespace policy {

// Connect lines L of the two requests (L + 3 for a failed handshake).
enum : uint16_t {
  kLineReadConnect = 3031,
  kLineWriteConnect = 3181,
};

// The read's allowed argument combinations: the size alone (size query),
// the mode with or without the size, or mode, rules and size together
// (full read). Any other fails with code 87 before anything is sent.
void CheckReadArguments(const uint8_t* modeOut, const PolicyRule* rules, const uint32_t* size);

// Sends 0x300B and the side, receives the mode and the rule count, then
// asks for the rules when there is a buffer and declines them otherwise.
// A buffer too small for the next rule fails with code 299, *size then
// holding the bytes of the rules read so far. A text longer than a rule
// field holds fails with code 13 rather than lose the reply's framing; so
// does a count above 65535 rules, before the rules are asked for or
// declined.
void ReadPolicy(ByteChannel& conn, uint8_t side, uint8_t* modeOut, PolicyRule* rules,
                uint32_t* size);

// The number of whole rules in size bytes. Fails with code 87 for a
// non-zero size without rules and for more than 65535 rules.
uint32_t CheckWriteArguments(const PolicyRule* rules, uint32_t size);

// Sends 0x300C with the side, the mode and count rules, then reads the
// status; a refusal raises the service's error reply. A rule text goes as
// its characters up to the NUL, at most 255 of them, and usbPort and serial
// only when the rule's criteria name them.
void WritePolicy(ByteChannel& conn, uint8_t side, uint8_t mode, const PolicyRule* rules,
                 uint32_t count);

}  // namespace policy

#endif  // VARENTA_PROTOCOL_PIPE_CLIENT_POLICY_EXCHANGE_H
