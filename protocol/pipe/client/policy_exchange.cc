#include "protocol/pipe/client/policy_exchange.h"

#include <cstring>

#include "platform/platform.h"
#include "protocol/pipe/exception_ex.h"
#include "protocol/pipe/framing.h"
#include "protocol/pipe/wire.h"

namespace policy {
namespace {

constexpr uint32_t kRuleSize = sizeof(PolicyRule);
// The most rules a policy holds: a write never sends more, and a read that
// announces more is not a policy this client could write back.
constexpr uint32_t kMaxRules = 65535;
constexpr uint32_t kTextField = 256;
constexpr uint32_t kLongestText = kTextField - 1;
constexpr uint32_t kAskForRules = 1;
constexpr uint32_t kDeclineRules = 0;

// Sites of the read. A text length that no field holds is reported three
// lines after the site that received it.
enum : uint16_t {
  kLineReadArguments = 3021,
  kLineReadCommand = 3037,
  kLineReadSide = 3040,
  kLineReadMode = 3043,
  kLineReadCount = 3046,
  kLineReadCountTooLarge = 3049,
  kLineReadAsk = 3053,
  kLineReadCriteria = 3062,
  kLineReadVid = 3065,
  kLineReadPid = 3068,
  kLineReadClass = 3071,
  kLineReadSubclass = 3074,
  kLineReadProtocol = 3077,
  kLineReadUsbPortLength = 3080,
  kLineReadUsbPortBytes = 3087,
  kLineReadSerialLength = 3093,
  kLineReadSerialBytes = 3100,
  kLineReadNameLength = 3106,
  kLineReadNameBytes = 3113,
  kLineTextTooLong = 3,
  kLineReadBufferFull = 3124,
  kLineReadDecline = 3133,
};

// Sites of the write.
enum : uint16_t {
  kLineWriteNoRules = 3168,
  kLineWriteTooMany = 3171,
  kLineWriteCommand = 3187,
  kLineWriteSide = 3190,
  kLineWriteMode = 3193,
  kLineWriteCount = 3196,
  kLineWriteCriteria = 3201,
  kLineWriteVid = 3204,
  kLineWritePid = 3207,
  kLineWriteClass = 3210,
  kLineWriteSubclass = 3213,
  kLineWriteProtocol = 3216,
  kLineWriteUsbPortLength = 3228,
  kLineWriteUsbPortBytes = 3233,
  kLineWriteSerialLength = 3246,
  kLineWriteSerialBytes = 3251,
  kLineWriteNameLength = 3257,
  kLineWriteNameBytes = 3262,
  kLineWriteStatus = 3269,
};

// The field stays NUL-terminated whatever the service sends: a longer text
// cannot be skipped safely without trusting its length, so the read stops.
void ReadText(ByteSource& in, char (&field)[kTextField], uint16_t lengthLine, uint16_t bytesLine) {
  const uint32_t length = wire::ReadU32(in, lengthLine);
  std::memset(field, 0, kTextField);
  if (length > kLongestText) {
    RaiseLink(static_cast<uint16_t>(lengthLine + kLineTextTooLong), plat::kErrorInvalidData);
  }
  if (length != 0) wire::ReadBytes(in, field, length, bytesLine);
}

void ReadRule(ByteSource& in, PolicyRule& rule) {
  std::memset(&rule, 0, sizeof rule);
  rule.criteria = wire::ReadU32(in, kLineReadCriteria);
  rule.vid = wire::ReadU16(in, kLineReadVid);
  rule.pid = wire::ReadU16(in, kLineReadPid);
  rule.usbClass = wire::ReadU8(in, kLineReadClass);
  rule.usbSubclass = wire::ReadU8(in, kLineReadSubclass);
  rule.usbProtocol = wire::ReadU8(in, kLineReadProtocol);
  ReadText(in, rule.usbPort, kLineReadUsbPortLength, kLineReadUsbPortBytes);
  ReadText(in, rule.serial, kLineReadSerialLength, kLineReadSerialBytes);
  ReadText(in, rule.name, kLineReadNameLength, kLineReadNameBytes);
}

void ReadRules(ByteChannel& conn, uint32_t count, PolicyRule* rules, uint32_t* size) {
  wire::WriteU32(conn, kAskForRules, kLineReadAsk);
  uint32_t available = *size;
  for (uint32_t i = 0; i < count; ++i) {
    if (available < kRuleSize) {
      *size = i * kRuleSize;
      RaiseLink(kLineReadBufferFull, plat::kErrorPartialCopy);
    }
    ReadRule(conn, rules[i]);
    available -= kRuleSize;
  }
}

// A rule text's length: up to its NUL, and never more than a field can
// give back on a later read.
uint32_t TextLength(const char (&field)[kTextField]) {
  uint32_t length = 0;
  while (length < kLongestText && field[length] != '\0') ++length;
  return length;
}

void WriteText(ByteSink& out, const char (&field)[kTextField], bool sent, uint16_t lengthLine,
               uint16_t bytesLine) {
  wire::WriteText(out, field, sent ? TextLength(field) : 0, lengthLine, bytesLine);
}

void WriteRule(ByteSink& out, const PolicyRule& rule) {
  const uint32_t criteria = rule.criteria;
  wire::WriteU32(out, criteria, kLineWriteCriteria);
  wire::WriteU16(out, rule.vid, kLineWriteVid);
  wire::WriteU16(out, rule.pid, kLineWritePid);
  wire::WriteU8(out, rule.usbClass, kLineWriteClass);
  wire::WriteU8(out, rule.usbSubclass, kLineWriteSubclass);
  wire::WriteU8(out, rule.usbProtocol, kLineWriteProtocol);
  WriteText(out, rule.usbPort, (criteria & kCriterionUsbPort) != 0, kLineWriteUsbPortLength,
            kLineWriteUsbPortBytes);
  WriteText(out, rule.serial, (criteria & kCriterionSerial) != 0, kLineWriteSerialLength,
            kLineWriteSerialBytes);
  WriteText(out, rule.name, true, kLineWriteNameLength, kLineWriteNameBytes);
}

}  // namespace

void CheckReadArguments(const uint8_t* modeOut, const PolicyRule* rules, const uint32_t* size) {
  const bool sizeQuery = modeOut == nullptr && rules == nullptr && size != nullptr;
  const bool modeRead = modeOut != nullptr && rules == nullptr;
  const bool fullRead = modeOut != nullptr && rules != nullptr && size != nullptr;
  if (!sizeQuery && !modeRead && !fullRead)
    RaiseLink(kLineReadArguments, plat::kErrorInvalidParameter);
}

void ReadPolicy(ByteChannel& conn, uint8_t side, uint8_t* modeOut, PolicyRule* rules,
                uint32_t* size) {
  wire::WriteU32(conn, kCommandGetPolicy, kLineReadCommand);
  wire::WriteU8(conn, side, kLineReadSide);
  const uint8_t mode = wire::ReadU8(conn, kLineReadMode);
  const uint32_t count = wire::ReadU32(conn, kLineReadCount);
  // Refused before the rules are asked for or declined: a caller sizes its
  // buffer by this count, so a wild one must never reach it.
  if (count > kMaxRules) RaiseLink(kLineReadCountTooLarge, plat::kErrorInvalidData);
  if (rules != nullptr) {
    ReadRules(conn, count, rules, size);
  } else {
    wire::WriteU32(conn, kDeclineRules, kLineReadDecline);
  }
  if (size != nullptr) *size = count * kRuleSize;
  if (modeOut != nullptr) *modeOut = mode;
}

uint32_t CheckWriteArguments(const PolicyRule* rules, uint32_t size) {
  const uint32_t count = size / kRuleSize;
  if (rules == nullptr && size != 0) RaiseLink(kLineWriteNoRules, plat::kErrorInvalidParameter);
  if (count > kMaxRules) RaiseLink(kLineWriteTooMany, plat::kErrorInvalidParameter);
  return count;
}

void WritePolicy(ByteChannel& conn, uint8_t side, uint8_t mode, const PolicyRule* rules,
                 uint32_t count) {
  wire::WriteU32(conn, kCommandSetPolicy, kLineWriteCommand);
  wire::WriteU8(conn, side, kLineWriteSide);
  wire::WriteU8(conn, mode, kLineWriteMode);
  wire::WriteU32(conn, count, kLineWriteCount);
  for (uint32_t i = 0; i < count; ++i) WriteRule(conn, rules[i]);
  if (wire::ReadU32(conn, kLineWriteStatus) == 0) RaiseErrorReply(conn);
}

}  // namespace policy
