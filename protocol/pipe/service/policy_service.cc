/*
 * Moves device policies between the wire, WireRule and the fixed-size PolicyRule. For a policy
 * read the caller writes the head, reads the client's answer, and writes the rules only if they
 * were asked for. For a policy write the whole request is decoded before the caller gets any of
 * it. WriteRule and ReadRule use the same field order and widths, so a change to one needs the
 * other changed too.
 */
#include "protocol/pipe/service/policy_service.h"

#include <cstring>

#include "protocol/pipe/service/service_wire.h"

namespace policy {
namespace {

constexpr uint32_t kFieldSize = 256;
constexpr uint32_t kAskForRules = 1;
constexpr uint32_t kDeclineRules = 0;

// Up to 255 bytes fit, which leaves at least one zero as terminator; 256 are refused. A text with
// a zero byte inside is refused as well, since FieldText would cut it there. After a refusal the
// field is all zero.
bool CopyText(const std::string& from, char (&to)[kFieldSize]) {
  std::memset(to, 0, kFieldSize);
  if (from.size() >= kFieldSize || from.find('\0') != std::string::npos) return false;
  std::memcpy(to, from.data(), from.size());
  return true;
}

std::string FieldText(const char (&field)[kFieldSize]) {
  // Stops at 255 bytes, so the read stays inside the field even when it holds no terminator.
  return std::string(field, strnlen(field, kFieldSize - 1));
}

}  // namespace

bool ToPolicyRule(const WireRule& from, PolicyRule& to) {
  // Clears the texts up front: the copies below stop at the first text that does not fit, and the
  // later fields are then empty rather than stale. On false, to is only partly filled and must not
  // be used.
  std::memset(&to, 0, sizeof to);
  to.criteria = from.criteria;
  to.vid = from.vid;
  to.pid = from.pid;
  to.usbClass = from.usbClass;
  to.usbSubclass = from.usbSubclass;
  to.usbProtocol = from.usbProtocol;
  return CopyText(from.usbPort, to.usbPort) && CopyText(from.serial, to.serial) &&
         CopyText(from.name, to.name);
}

WireRule FromPolicyRule(const PolicyRule& rule) {
  WireRule r;
  r.criteria = rule.criteria;
  r.vid = rule.vid;
  r.pid = rule.pid;
  r.usbClass = rule.usbClass;
  r.usbSubclass = rule.usbSubclass;
  r.usbProtocol = rule.usbProtocol;
  r.usbPort = FieldText(rule.usbPort);
  r.serial = FieldText(rule.serial);
  r.name = FieldText(rule.name);
  return r;
}

uint8_t ReadGetPolicyRequest(ByteSource& in) { return request::ReadU8(in); }

void WritePolicyHead(ByteSink& out, uint8_t mode, uint32_t count) {
  reply::WriteU8(out, mode);
  reply::WriteU32(out, count);
}

bool ReadRulesAsked(ByteSource& in) {
  // Reads the client's answer to the head, so WritePolicyHead has to come first or both ends wait
  // for each other.
  const uint32_t word = request::ReadU32(in);
  if (word != kAskForRules && word != kDeclineRules) {
    throw MalformedRequest("policy read answered with " + std::to_string(word) +
                           " instead of 0 or 1");
  }
  return word == kAskForRules;
}

void WriteRule(ByteSink& out, const WireRule& rule) {
  reply::WriteU32(out, rule.criteria);
  reply::WriteU16(out, rule.vid);
  reply::WriteU16(out, rule.pid);
  reply::WriteU8(out, rule.usbClass);
  reply::WriteU8(out, rule.usbSubclass);
  reply::WriteU8(out, rule.usbProtocol);
  reply::WriteText(out, rule.usbPort);
  reply::WriteText(out, rule.serial);
  reply::WriteText(out, rule.name);
}

WireRule ReadRule(ByteSource& in) {
  WireRule r;
  r.criteria = request::ReadU32(in);
  r.vid = request::ReadU16(in);
  r.pid = request::ReadU16(in);
  r.usbClass = request::ReadU8(in);
  r.usbSubclass = request::ReadU8(in);
  r.usbProtocol = request::ReadU8(in);
  r.usbPort = request::ReadText(in, request::kMaxText, "rule port text");
  r.serial = request::ReadText(in, request::kMaxText, "rule serial");
  r.name = request::ReadText(in, request::kMaxText, "rule name");
  return r;
}

SetPolicyRequest ReadSetPolicyRequest(ByteSource& in) {
  SetPolicyRequest r;
  r.side = request::ReadU8(in);
  r.mode = request::ReadU8(in);
  const uint32_t count = request::ReadU32(in);
  // Checked before the first rule is read: 65535 passes, 65536 is refused.
  if (count > request::kMaxRules) {
    throw MalformedRequest("policy of " + std::to_string(count) + " rules, above " +
                           std::to_string(request::kMaxRules));
  }
  // Grown as rules arrive: a count alone reserves nothing.
  for (uint32_t i = 0; i < count; ++i) r.rules.push_back(ReadRule(in));
  return r;
}

}  // namespace policy
