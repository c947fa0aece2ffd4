// The policy read's reply: the mode, the rule count and the rules, read in
// each of the argument forms the front end uses.
//
// Input: u8 form (0 size query, 1 mode alone, 2 mode and size, 3 the whole
// policy), u8 side, u32 room for rules (bytes, at most 64 KiB are used),
// then the service's reply.
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "protocol/byte_stream.h"
#include "protocol/pipe/api_records.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kRule = sizeof(PolicyRule);
constexpr uint32_t kMostRoom = 1u << 16;
constexpr uint32_t kErrorPartialCopy = 299;
constexpr uint8_t kUnset = 0xEE;

bool Terminated(const char (&field)[256]) { return std::memchr(field, 0, sizeof field) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint8_t form = input.U8() % 4;
  const uint8_t side = input.U8();
  const uint32_t room = input.U32() % (kMostRoom + 1);
  MemoryChannel conn(input.Rest());

  uint8_t mode = kUnset;
  uint32_t bytes = room;
  std::unique_ptr<PolicyRule[]> rules(form == 3 ? new PolicyRule[room / kRule + 1] : nullptr);
  uint8_t* modeOut = form == 0 ? nullptr : &mode;
  uint32_t* sizeOut = form == 1 ? nullptr : &bytes;
  FUZZ_CHECK(!fuzz::Run([&] { policy::CheckReadArguments(modeOut, rules.get(), sizeOut); }).raised);

  plat::SetLastError(0);
  const fuzz::Outcome outcome =
      fuzz::Run([&] { policy::ReadPolicy(conn, side, modeOut, rules.get(), sizeOut); });

  // The command and the side go out first.
  FUZZ_CHECK(conn.output.size() >= 5 && wire::LoadU32(conn.output.data()) == 0x300B);
  FUZZ_CHECK(conn.output[4] == side);
  if (outcome.raised) {
    FUZZ_CHECK(outcome.module == kModuleLink && outcome.code != 0);
    if (outcome.code == kErrorPartialCopy) {
      // The rules read so far, all whole and within the room given.
      FUZZ_CHECK(form == 3 && bytes % kRule == 0 && bytes <= room && room - bytes < kRule);
    }
  } else {
    // The mode is the reply's first byte.
    if (form != 0) FUZZ_CHECK(mode == conn.input[0]);
    if (form == 3) FUZZ_CHECK(bytes <= room && bytes % kRule == 0);
    if (form == 2 || form == 0) FUZZ_CHECK(bytes % kRule == 0);
  }
  if (form == 3 && (!outcome.raised || outcome.code == kErrorPartialCopy)) {
    for (uint32_t i = 0; i < bytes / kRule; ++i) {
      FUZZ_CHECK(Terminated(rules[i].usbPort) && Terminated(rules[i].serial) &&
                 Terminated(rules[i].name));
    }
  }
  return 0;
}
