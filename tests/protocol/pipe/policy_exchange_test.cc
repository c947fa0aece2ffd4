/*
 * Exercises the client's half of the policy exchange by running it against in-memory channels and
 * comparing the bytes sent, the bytes consumed and the values stored. In a read, the client sends
 * command and side, receives mode and rule count, then sends an ask word that requests or declines
 * the rules. A write sends everything at once and then waits for a status word. The helpers build
 * the expected byte streams independently of the code under test, from the same WireRule samples
 * that fill the PolicyRule records. Failure cases cut the input or limit the output at chosen
 * offsets and expect the source line of the step that broke, so moving lines in the exchange code
 * means updating the numbers here.
 */
#include "protocol/pipe/client/policy_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "tests/support/test_support.h"

using testsupport::Bytes;
using testsupport::Catch;
using testsupport::Raised;

namespace {

// Sizes passed to the read and to CheckWriteArguments are in bytes, while WritePolicy takes a
// count of rules; this converts between the two.
constexpr uint32_t kRule = sizeof(PolicyRule);

// A rule as it travels. The texts are strings rather than fixed arrays, so a test can also build a
// rule whose text is too long for the record.
struct WireRule {
  uint32_t criteria;
  uint16_t vid, pid;
  uint8_t usbClass, usbSubclass, usbProtocol;
  std::string usbPort, serial, name;
};

// Replies and write requests share this field order. Each text goes as a 4-byte length followed by
// its characters without a terminator, so an empty text still takes four bytes.
void AppendRule(Bytes& b, const WireRule& r) {
  b.U32(r.criteria).U16(r.vid).U16(r.pid).U8(r.usbClass).U8(r.usbSubclass).U8(r.usbProtocol);
  b.Text(r.usbPort).Text(r.serial).Text(r.name);
}

// Criteria 0xC3 has bits 6 and 7 set, so a write sends both port and serial. The encoded rule
// takes 11 + 7 + 6 + 8 = 32 bytes; the two field tables below are laid out for exactly these texts
// and must change with them.
const WireRule kDisk = {0xC3, 0x0441, 0x0012, 8, 6, 0x50, "1-2", "SN", "Disk"};
// Criteria 0x108 has neither bit 6 nor bit 7, and the texts are empty, so this rule looks the same
// on the wire whether read or written.
const WireRule kHub = {0x108, 0, 0, 9, 0, 0, "", "", "Hubs"};

// The mode byte and the 4-byte count form a 5-byte head, and the rules follow from offset 5.
std::vector<uint8_t> ReadReply(uint8_t mode, const std::vector<WireRule>& rules) {
  Bytes b;
  b.U8(mode).U32(static_cast<uint32_t>(rules.size()));
  for (const WireRule& r : rules) AppendRule(b, r);
  return b.data;
}

// The ask word is 1 to have the rules sent and 0 to decline them.
std::vector<uint8_t> ReadRequest(uint8_t side, uint32_t ask) {
  return Bytes().U32(0x300B).U8(side).U32(ask).data;
}

// Zeroing first matters because SameRule compares whole records, including the bytes behind each
// text. The copies are not bounded, so a text must fit its field, and it needs one character less
// to stay terminated.
PolicyRule MakeRule(const WireRule& w) {
  PolicyRule r;
  std::memset(&r, 0, sizeof r);
  r.criteria = w.criteria;
  r.vid = w.vid;
  r.pid = w.pid;
  r.usbClass = w.usbClass;
  r.usbSubclass = w.usbSubclass;
  r.usbProtocol = w.usbProtocol;
  std::memcpy(r.usbPort, w.usbPort.data(), w.usbPort.size());
  std::memcpy(r.serial, w.serial.data(), w.serial.size());
  std::memcpy(r.name, w.name.data(), w.name.size());
  return r;
}

// Also compares what lies behind the terminators, so a read that left old buffer contents there
// would not match.
bool SameRule(const PolicyRule& a, const PolicyRule& b) { return std::memcmp(&a, &b, kRule) == 0; }

// ---- Argument combinations of the read -----------------------------------

struct Combination {
  // The first three tell which pointers are passed, the last whether that combination is accepted.
  bool mode, rules, size, allowed;
};

class ReadArgumentsTest : public ::testing::TestWithParam<Combination> {};

// The table comes down to two rules: a rules buffer needs both mode and size beside it, and
// without a buffer at least one of mode and size must be given.
TEST_P(ReadArgumentsTest, OnlyTheThreeReadShapesAreAllowed) {
  uint8_t mode = 0;
  PolicyRule rule;
  uint32_t size = 0;
  const Combination c = GetParam();
  const Raised r = Catch([&] {
    policy::CheckReadArguments(c.mode ? &mode : nullptr, c.rules ? &rule : nullptr,
                               c.size ? &size : nullptr);
  });
  if (c.allowed) {
    EXPECT_FALSE(r.raised);
  } else {
    EXPECT_RAISED(r, 14, 3021, 87);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllEight, ReadArgumentsTest,
    ::testing::Values(Combination{false, false, false, false},
                      Combination{false, false, true, true}, Combination{false, true, false, false},
                      Combination{false, true, true, false}, Combination{true, false, false, true},
                      Combination{true, false, true, true}, Combination{true, true, false, false},
                      Combination{true, true, true, true}));

// ---- The read ---------------------------------------------------------------

TEST(ReadPolicyTest, SizeQueryOnAnEmptyListDeclinesTheRules) {
  MemoryChannel conn(ReadReply(kPolicyAllow, {}));
  // With no rules buffer the size is output only: the starting value is no capacity and gets
  // replaced by count times kRule, here 0.
  uint32_t size = 12345;
  policy::ReadPolicy(conn, kPolicyClientSide, nullptr, nullptr, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(conn.output, ReadRequest(kPolicyClientSide, 0));
}

// The size comes from the count in the head alone, so two announced rules give 2 * kRule without
// any of them being transferred.
TEST(ReadPolicyTest, ModeReadStoresTheModeAndTheSizeWhenAsked) {
  MemoryChannel conn(ReadReply(kPolicyDeny, {kDisk, kHub}));
  uint8_t mode = 0xFF;
  uint32_t size = 0;
  policy::ReadPolicy(conn, kPolicyServerSide, &mode, nullptr, &size);
  EXPECT_EQ(mode, kPolicyDeny);
  EXPECT_EQ(size, 2 * kRule);
  EXPECT_EQ(conn.output, ReadRequest(kPolicyServerSide, 0));
  // Declined: the rules that follow in this reply were never read.
  EXPECT_EQ(conn.readPos, 5u);

  MemoryChannel modeOnly(ReadReply(7, {kDisk}));
  policy::ReadPolicy(modeOnly, kPolicyServerSide, &mode, nullptr, nullptr);
  EXPECT_EQ(mode, 7);  // passed through unchecked
}

TEST(ReadPolicyTest, FullReadIntoAnExactBuffer) {
  MemoryChannel conn(ReadReply(kPolicyAllow, {kDisk, kHub}));
  std::vector<PolicyRule> rules(2);
  // The filler makes the comparisons below prove that the read itself zeroes the tail of each
  // text.
  std::memset(rules.data(), 0xEE, 2 * kRule);
  uint8_t mode = 0;
  uint32_t size = 2 * kRule;
  policy::ReadPolicy(conn, kPolicyClientSide, &mode, rules.data(), &size);
  EXPECT_EQ(conn.output, ReadRequest(kPolicyClientSide, 1));
  EXPECT_EQ(conn.readPos, conn.input.size());
  EXPECT_EQ(mode, kPolicyAllow);
  EXPECT_EQ(size, 2 * kRule);
  EXPECT_TRUE(SameRule(rules[0], MakeRule(kDisk)));
  EXPECT_TRUE(SameRule(rules[1], MakeRule(kHub)));  // unknown criteria bits as they came
}

// A count of 0 does not shorten the exchange: the ask word still goes out as 1, and the size drops
// from the capacity passed in to the 0 bytes stored.
TEST(ReadPolicyTest, FullReadOfAnEmptyListStillAsksAndSucceeds) {
  MemoryChannel conn(ReadReply(kPolicyDisable, {}));
  PolicyRule rule;
  uint8_t mode = 0xFF;
  uint32_t size = kRule;
  policy::ReadPolicy(conn, kPolicyClientSide, &mode, &rule, &size);
  EXPECT_EQ(conn.output, ReadRequest(kPolicyClientSide, 1));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(mode, kPolicyDisable);
}

TEST(ReadPolicyTest, BufferOneRuleShortFailsWith299AndTellsTheRulesRead) {
  MemoryChannel conn(ReadReply(kPolicyAllow, {kDisk, kHub, kDisk}));
  std::vector<PolicyRule> rules(3);
  uint8_t mode = 0xFF;
  // One byte short of three rules leaves room for two whole ones. Both are stored, and the third
  // raises the failure.
  uint32_t size = 3 * kRule - 1;
  EXPECT_RAISED(Catch([&] { policy::ReadPolicy(conn, 1, &mode, rules.data(), &size); }), 14, 3124,
                299);
  EXPECT_EQ(size, 2 * kRule);
  // The mode is not stored when the read fails, so a caller can't mistake a partial list for a
  // complete policy by its mode.
  EXPECT_EQ(mode, 0xFF);
  EXPECT_TRUE(SameRule(rules[1], MakeRule(kHub)));
  EXPECT_LT(conn.readPos, conn.input.size());  // the rest stays unread
}

struct TextLengthCase {
  size_t length;
  bool fits;
};

class RuleTextLengthTest : public ::testing::TestWithParam<TextLengthCase> {};

// A text that no field holds would leave the stream's framing to the
// service's word; the read stops with "invalid data" three lines after the
// site of the length.
TEST_P(RuleTextLengthTest, TextsUpTo255FitAndLongerOnesFailWithInvalidData) {
  const std::string text(GetParam().length, 'x');
  // Puts the long text into one field at a time. The expected lines are those of the length reads
  // in kReadFields plus three, for example 3080 + 3 = 3083 for the port.
  struct Slot {
    WireRule rule;
    uint16_t line;
    const char* (*field)(const PolicyRule&);
  };
  const Slot slots[] = {
      {{0, 0, 0, 0, 0, 0, text, "", ""}, 3083, [](const PolicyRule& r) { return r.usbPort; }},
      {{0, 0, 0, 0, 0, 0, "", text, ""}, 3096, [](const PolicyRule& r) { return r.serial; }},
      {{0, 0, 0, 0, 0, 0, "", "", text}, 3109, [](const PolicyRule& r) { return r.name; }},
  };
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.line);
    MemoryChannel conn(ReadReply(kPolicyAllow, {slot.rule}));
    PolicyRule rule;
    std::memset(&rule, 0xEE, sizeof rule);
    uint8_t mode = 0;
    uint32_t size = kRule;
    const Raised r = Catch([&] { policy::ReadPolicy(conn, 1, &mode, &rule, &size); });
    if (GetParam().fits) {
      EXPECT_FALSE(r.raised);
      const char* field = slot.field(rule);
      EXPECT_EQ(std::string(field), text);
      // At 255 characters this checks just the terminator at index 255; for an empty text it
      // covers the whole field.
      for (size_t i = text.size(); i < 256; ++i) EXPECT_EQ(field[i], '\0');
    } else {
      EXPECT_RAISED(r, 14, slot.line, plat::kErrorInvalidData);
      EXPECT_EQ(size, kRule);
    }
  }
}

// Fields hold 256 bytes with the terminator, so the border lies between 255 and 256. The reply
// does contain all 100000 characters of the last case, so it is the length that fails and not a
// missing byte.
INSTANTIATE_TEST_SUITE_P(Lengths, RuleTextLengthTest,
                         ::testing::Values(TextLengthCase{0, true}, TextLengthCase{1, true},
                                           TextLengthCase{255, true}, TextLengthCase{256, false},
                                           TextLengthCase{100000, false}));

// A policy holds at most 65535 rules. A larger count is refused by every
// form of the read before the rules are asked for or declined, so no caller
// ever sizes a buffer by it (0x005420DC rules would be a byte size that
// wraps to a single rule).
TEST(ReadPolicyTest, CountAbove65535FailsEveryReadBeforeTheAsk) {
  Bytes most;
  // The head alone is enough input, since a size query takes no rules.
  most.U8(1).U32(65535);
  MemoryChannel ok(most.data);
  uint32_t size = 0;
  policy::ReadPolicy(ok, 1, nullptr, nullptr, &size);
  EXPECT_EQ(size, 65535u * kRule);
  EXPECT_EQ(ok.output, ReadRequest(1, 0));

  // The third value is the smallest count whose size in bytes no longer fits 32 bits; 65536 is the
  // first one past the limit.
  for (const uint32_t count : {65536u, 0x005420DCu, UINT32_MAX / kRule + 1, UINT32_MAX}) {
    SCOPED_TRACE(count);
    Bytes wild;
    wild.U8(2).U32(count);
    // One real rule follows the head, so a read that went on past the count would show in readPos.
    AppendRule(wild, kDisk);
    // Command and side without an ask word: the refusal has to come between the count and the ask.
    const std::vector<uint8_t> sent = Bytes().U32(0x300B).U8(1).data;

    MemoryChannel sizeQuery(wild.data);
    size = 77;
    EXPECT_RAISED(Catch([&] { policy::ReadPolicy(sizeQuery, 1, nullptr, nullptr, &size); }), 14,
                  3049, plat::kErrorInvalidData);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(sizeQuery.output, sent);

    MemoryChannel modeOnly(wild.data);
    uint8_t mode = 9;
    EXPECT_RAISED(Catch([&] { policy::ReadPolicy(modeOnly, 1, &mode, nullptr, nullptr); }), 14,
                  3049, plat::kErrorInvalidData);
    EXPECT_EQ(mode, 9);

    MemoryChannel full(wild.data);
    PolicyRule buffer[1];
    std::memset(buffer, 0, sizeof buffer);
    size = UINT32_MAX;  // a capacity that would let every rule in
    EXPECT_RAISED(Catch([&] { policy::ReadPolicy(full, 1, &mode, buffer, &size); }), 14, 3049,
                  plat::kErrorInvalidData);
    EXPECT_EQ(full.output, sent);
    EXPECT_EQ(full.readPos, 5u);  // no rule was taken
  }
}

// One field's place in the byte stream and the source line expected when the stream breaks inside
// it.
struct Field {
  size_t offset;
  size_t length;
  uint16_t line;
};

// The reply to a full read of kDisk, field by field.
const Field kReadFields[] = {
    {0, 1, 3043},  {1, 4, 3046},  {5, 4, 3062},  {9, 2, 3065},  {11, 2, 3068},
    {13, 1, 3071}, {14, 1, 3074}, {15, 1, 3077}, {16, 4, 3080}, {20, 3, 3087},
    {23, 4, 3093}, {27, 2, 3100}, {29, 4, 3106}, {33, 4, 3113},
};

TEST(ReadPolicyTest, ReplyBrokenInsideEachFieldFailsAtThatFieldsLine) {
  const std::vector<uint8_t> reply = ReadReply(kPolicyAllow, {kDisk});
  ASSERT_EQ(reply.size(), 37u);
  for (const Field& f : kReadFields) {
    // Cuts once before the field's first byte and once before its last. The count at {1, 4} is
    // tried with 1 and with 4 bytes of input; for one-byte fields both cuts are the same.
    for (size_t cut : {f.offset, f.offset + f.length - 1}) {
      SCOPED_TRACE(cut);
      MemoryChannel conn(std::vector<uint8_t>(reply.begin(), reply.begin() + cut));
      PolicyRule rule;
      uint8_t mode = 0;
      uint32_t size = kRule;
      EXPECT_RAISED(Catch([&] { policy::ReadPolicy(conn, 1, &mode, &rule, &size); }), 14, f.line,
                    plat::kErrorBrokenPipe);
      EXPECT_EQ(size, kRule);
    }
  }
}

TEST(ReadPolicyTest, RequestBrokenAtEachWriteFailsAtThatWritesLine) {
  struct Case {
    size_t limit;
    bool withRules;
    uint16_t line;
  };
  // The command fills bytes 0 to 3 and the side byte 4, so a limit of 5 stops the ask word. Asking
  // and declining are separate writes with lines of their own.
  const Case cases[] = {{0, true, 3037}, {4, true, 3040}, {5, true, 3053}, {5, false, 3133}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MemoryChannel conn(ReadReply(kPolicyAllow, {kDisk}));
    conn.writeLimit = c.limit;
    PolicyRule rule;
    uint8_t mode = 0;
    uint32_t size = kRule;
    EXPECT_RAISED(Catch([&] {
                    policy::ReadPolicy(conn, 1, &mode, c.withRules ? &rule : nullptr, &size);
                  }),
                  14, c.line, plat::kErrorNoData);
  }
}

// ---- The write --------------------------------------------------------------

TEST(WriteArgumentsTest, CountIsWholeRulesAndLimitsAreChecked) {
  PolicyRule rule;
  EXPECT_EQ(policy::CheckWriteArguments(nullptr, 0), 0u);
  EXPECT_EQ(policy::CheckWriteArguments(&rule, 1000), 1u);
  EXPECT_EQ(policy::CheckWriteArguments(&rule, kRule - 1), 0u);
  EXPECT_EQ(policy::CheckWriteArguments(&rule, 65535 * kRule + kRule - 1), 65535u);
  EXPECT_RAISED(Catch([] { policy::CheckWriteArguments(nullptr, 1); }), 14, 3168, 87);
  EXPECT_RAISED(Catch([] { policy::CheckWriteArguments(nullptr, 1000); }), 14, 3168, 87);
  EXPECT_RAISED(Catch([&] { policy::CheckWriteArguments(&rule, 65536 * kRule); }), 14, 3171, 87);
}

// A status word of 1 accepts the write; 0 announces an error record, as in the refusal test below.
std::vector<uint8_t> StatusOk() { return Bytes().U32(1).data; }

TEST(WritePolicyTest, SendsEveryFieldInOrderAndReadsTheStatus) {
  const PolicyRule rules[] = {MakeRule(kDisk), MakeRule(kHub)};
  MemoryChannel conn(StatusOk());
  policy::WritePolicy(conn, kPolicyClientSide, kPolicyDeny, rules, 2);
  Bytes expected;
  expected.U32(0x300C).U8(kPolicyClientSide).U8(kPolicyDeny).U32(2);
  AppendRule(expected, kDisk);
  AppendRule(expected, kHub);
  EXPECT_EQ(conn.output, expected.data);
  EXPECT_EQ(conn.readPos, 4u);
}

TEST(WritePolicyTest, EmptyListSendsCountZero) {
  MemoryChannel conn(StatusOk());
  policy::WritePolicy(conn, kPolicyServerSide, kPolicyAllow, nullptr, 0);
  // Literal numbers also pin the wire values of the constants: server side is 0 and allow is 1.
  EXPECT_EQ(conn.output, Bytes().U32(0x300C).U8(0).U8(1).U32(0).data);
}

TEST(WritePolicyTest, PortAndSerialGoOnlyWhenTheCriteriaNameThem) {
  WireRule w = kDisk;
  w.criteria = 0x03;  // neither bit 6 nor bit 7
  const PolicyRule rule = MakeRule(w);
  MemoryChannel conn(StatusOk());
  policy::WritePolicy(conn, 1, 1, &rule, 1);
  // The cleared texts still go as zero lengths, which keeps the field order intact for the
  // service.
  WireRule sent = w;
  sent.usbPort.clear();
  sent.serial.clear();
  Bytes expected;
  expected.U32(0x300C).U8(1).U8(1).U32(1);
  AppendRule(expected, sent);
  EXPECT_EQ(conn.output, expected.data);
}

// An unterminated field goes as its first 255 characters: what the read
// accepts back, so a policy written here can always be read again.
TEST(WritePolicyTest, UnterminatedTextIsSentAsItsFirst255Characters) {
  PolicyRule rule = MakeRule(kDisk);
  // Overwrites the terminator as well, so the writer can't rely on finding one within the 256
  // bytes.
  std::memset(rule.serial, 's', sizeof rule.serial);
  MemoryChannel conn(StatusOk());
  policy::WritePolicy(conn, 1, 1, &rule, 1);
  WireRule sent = kDisk;
  sent.serial = std::string(255, 's');
  Bytes expected;
  expected.U32(0x300C).U8(1).U8(1).U32(1);
  AppendRule(expected, sent);
  EXPECT_EQ(conn.output, expected.data);
}

TEST(WritePolicyTest, RefusedWriteRaisesTheServicesRecord) {
  const PolicyRule rule = MakeRule(kDisk);
  // After the 0 status come two 16-bit numbers and a 32-bit code, and the raised error carries
  // these three unchanged instead of a line of the client.
  MemoryChannel conn(Bytes().U32(0).U16(3).U16(200).U32(1167).data);
  EXPECT_RAISED(Catch([&] { policy::WritePolicy(conn, 1, 1, &rule, 1); }), 3, 200, 1167);
}

TEST(WritePolicyTest, MissingStatusFailsAtItsLine) {
  const PolicyRule rule = MakeRule(kDisk);
  MemoryChannel conn;
  EXPECT_RAISED(Catch([&] { policy::WritePolicy(conn, 1, 1, &rule, 1); }), 14, 3269,
                plat::kErrorBrokenPipe);
}

// The request for one kDisk rule, field by field.
const Field kWriteFields[] = {
    {0, 4, 3187},  {4, 1, 3190},  {5, 1, 3193},  {6, 4, 3196},  {10, 4, 3201}, {14, 2, 3204},
    {16, 2, 3207}, {18, 1, 3210}, {19, 1, 3213}, {20, 1, 3216}, {21, 4, 3228}, {25, 3, 3233},
    {28, 4, 3246}, {32, 2, 3251}, {34, 4, 3257}, {38, 4, 3262},
};

TEST(WritePolicyTest, RequestBrokenAtEachFieldFailsAtThatFieldsLine) {
  const PolicyRule rule = MakeRule(kDisk);
  for (const Field& f : kWriteFields) {
    // A limit inside a field must leave nothing of it in the output: for the count at {6, 4},
    // limits 6 and 9 both end with 6 bytes sent. Each field is therefore one write, with a text's
    // length and its characters counting as two.
    for (size_t limit : {f.offset, f.offset + f.length - 1}) {
      SCOPED_TRACE(limit);
      MemoryChannel conn(StatusOk());
      conn.writeLimit = limit;
      EXPECT_RAISED(Catch([&] { policy::WritePolicy(conn, 1, 1, &rule, 1); }), 14, f.line,
                    plat::kErrorNoData);
      EXPECT_EQ(conn.output.size(), f.offset);
    }
  }
}

}  // namespace
