// Where a request ends, found as its bytes arrive one by one, must be where
// the service's own decoder stops; a field past its bound is refused in the
// decoder's words, before the bytes it announces are waited for.
#include "service/ipc/request_framer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/service/command_service.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service/snapshot_writer.h"
#include "protocol/pipe/service_requests.h"

namespace varentad {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first whatever the host's byte order, since each cast keeps only the low eight bits
// of its shift: Word(256) is 00 01 00 00.
Bytes Word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The length goes in front and no terminator follows, so an empty text still takes four zero
// bytes.
Bytes Text(const std::string& s) {
  Bytes b = Word(static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// A braced part such as {0x00, 0x7d} goes in as raw bytes with no length before it, unlike Text.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// With three empty texts a rule is 11 + 3 * 4 = 23 bytes, the shortest one these bodies hold.
Bytes Rule(const std::string& port, const std::string& serial, const std::string& name) {
  return Cat({Bytes(11, 0x01), Text(port), Text(serial), Text(name)});
}

// The body leaves out the command code, which the framer is given in its constructor instead.
struct WholeCase {
  const char* name;
  uint32_t command;
  Bytes body;
  // The service's decoder of the body; null where the command has none.
  std::function<void(ByteSource&)> decode;
};

// The 255 byte address and the 1024 byte rule texts sit exactly on their bounds and must pass; the
// refusal cases below go one past them.
std::vector<WholeCase> WholeCases() {
  using namespace command;
  return {
      {"version", kCommandVersion, {}, nullptr},
      {"readiness", kCommandReadiness, {}, nullptr},
      {"snapshot", kCommandSnapshot, {}, nullptr},
      {"add server", kCommandAddServer, Cat({Text("10.0.0.1"), {0x00, 0x7d}, Word(3)}),
       [](ByteSource& in) { ReadAddServerRequest(in); }},
      {"add server, longest address", kCommandAddServer,
       Cat({Text(std::string(255, 'a')), {0, 0}, Word(0)}),
       [](ByteSource& in) { ReadAddServerRequest(in); }},
      {"remove server", kCommandRemoveServer, Word(7),
       [](ByteSource& in) { ReadRemoveServerRequest(in); }},
      {"connect", kCommandConnectDevice, Cat({Word(1), Word(2)}),
       [](ByteSource& in) { ReadDeviceRequest(in); }},
      {"set flags", kCommandSetFlags, Cat({Word(1), Word(0), Word(4)}),
       [](ByteSource& in) { ReadSetFlagsRequest(in); }},
      {"register", kCommandRegister, Text("Global\\E"),
       [](ByteSource& in) { session::ReadRegisterRequest(in); }},
      {"unregister", kCommandUnregister, Word(9),
       [](ByteSource& in) { session::ReadUnregisterRequest(in); }},
      {"get policy",
       kCommandGetPolicy,
       {1},
       [](ByteSource& in) { policy::ReadGetPolicyRequest(in); }},
      {"set policy, no rules", kCommandSetPolicy, Cat({{1, 2}, Word(0)}),
       [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
      {"set policy, three rules", kCommandSetPolicy,
       Cat({{1, 0},
            Word(3),
            Rule("", "", ""),
            Rule("1-2", std::string(1024, 's'), "n"),
            Rule("", "", std::string(1024, 'x'))}),
       [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
  };
}

TEST(RequestFramerTest, EndsWhereTheDecoderStopsWithBytesArrivingOneByOne) {
  for (const WholeCase& c : WholeCases()) {
    SCOPED_TRACE(c.name);
    RequestFramer framer(c.command);
    // Scan is handed the whole prefix from its first byte each time, not just the new byte, and
    // the same framer is kept throughout. Every strict prefix, the empty one included, must ask
    // for more. A command without a body skips this loop and must be complete at length 0 below.
    for (size_t have = 0; have < c.body.size(); ++have) {
      ASSERT_EQ(framer.Scan(c.body.data(), have), RequestFramer::State::kNeedMore) << have;
    }
    // Bytes behind the request are not part of it.
    Bytes more = c.body;
    more.push_back(0xEE);
    ASSERT_EQ(framer.Scan(more.data(), more.size()), RequestFramer::State::kComplete);
    EXPECT_EQ(framer.length(), c.body.size());
    if (!c.decode) continue;
    // The decoder gets the body without the extra byte, so a read position at its end means it
    // used every byte the framer counted.
    MemoryChannel in(c.body);
    c.decode(in);
    EXPECT_EQ(in.readPos, c.body.size());
  }
}

// Each body stops right after the length or count that is too large. The decoder is called without
// a null check here, so every case needs one.
struct BadCase {
  const char* name;
  uint32_t command;
  Bytes body;
  std::function<void(ByteSource&)> decode;
};

TEST(RequestFramerTest, RefusesAFieldPastItsBoundInTheDecodersWords) {
  using namespace command;
  // In the last case the bad length is at offset 48: 2 + 4 for the head, 23 for a valid empty
  // rule, then 11 + 4 + 4 into the second. The framer has to step over a whole rule to reach it.
  const BadCase cases[] = {
      {"address of 256 bytes", kCommandAddServer, Word(256),
       [](ByteSource& in) { ReadAddServerRequest(in); }},
      {"event name of 1025 bytes", kCommandRegister, Word(1025),
       [](ByteSource& in) { session::ReadRegisterRequest(in); }},
      {"65536 rules", kCommandSetPolicy, Cat({{1, 1}, Word(65536)}),
       [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
      {"a rule name of 1025 bytes", kCommandSetPolicy,
       Cat({{1, 1}, Word(2), Rule("", "", ""), Bytes(11, 0), Text(""), Text(""), Word(1025)}),
       [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFramer framer(c.command);
    // An answer of kNeedMore here would leave a connection waiting for bytes that the bound
    // already rules out.
    ASSERT_EQ(framer.Scan(c.body.data(), c.body.size()), RequestFramer::State::kMalformed);
    MemoryChannel in(c.body);
    try {
      c.decode(in);
      // Without this, a decoder that returned normally would let the case pass with no message
      // compared.
      ADD_FAILURE() << "the decoder took it";
    } catch (const MalformedRequest& e) {
      EXPECT_EQ(framer.error(), e.what());
    }
  }
}

TEST(RequestFramerTest, RefusesAnUnknownCommandAtOnce) {
  RequestFramer framer(0x4242);
  // With a null pointer and no bytes, the verdict can rest on the command code alone.
  EXPECT_EQ(framer.Scan(nullptr, 0), RequestFramer::State::kMalformed);
  EXPECT_EQ(framer.error(), "unknown command code 0x00004242");
}

// One longest rule is 11 + 3 * 1028 = 3095 bytes, so the total is 6 + 65535 * 3095 = 202830831,
// which fits the 32-bit unsigned arithmetic used here.
TEST(RequestFramerTest, NoBodyIsLargerThanAWholePolicyOfLongestTexts) {
  // Side and mode, the count, then 65535 rules of 11 fixed bytes and three
  // texts of 1024 bytes with their lengths.
  EXPECT_EQ(RequestFramer::MostBodyBytes(), 2u + 4u + 65535u * (11u + 3u * (4u + 1024u)));
}

}  // namespace
}  // namespace varentad
