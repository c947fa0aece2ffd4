#include "frontend/policy_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "frontend/console.h"
#include "frontend/record_text.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kNotGiven = -1;
constexpr uint32_t kRuleSize = sizeof(PolicyRule);
// A text field holds this many characters and its NUL.
constexpr size_t kMaxText = sizeof(PolicyRule::name) - 1;

bool Given(int32_t value) { return value != kNotGiven; }

std::string Hex(const char* format, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned>(value));
  return text;
}

// The name a rule gets when none is given: each criterion given, in rule
// order, with the whole value as the user typed it, and no blank at the end.
std::string GeneratedName(const RuleCriteria& c) {
  std::string text;
  if (Given(c.vid)) text += "VendorID: " + Hex("%04X", c.vid) + " ";
  if (Given(c.pid)) text += "ProductID: " + Hex("%04X", c.pid) + " ";
  if (Given(c.usbClass)) text += "Class: " + Hex("%02X", c.usbClass) + " ";
  if (Given(c.usbSubclass)) text += "SubClass: " + Hex("%02X", c.usbSubclass) + " ";
  if (Given(c.usbProtocol)) text += "Protocol: " + Hex("%02X", c.usbProtocol) + " ";
  if (!c.usbPort.empty()) text += "USB Port: " + c.usbPort + " ";
  if (!c.serial.empty()) text += "Serial: " + c.serial + " ";
  if (!text.empty()) text.pop_back();
  return text;
}

std::string RuleName(const RuleCriteria& criteria, const std::string& name) {
  return name.empty() ? GeneratedName(criteria) : name;
}

// A product id means nothing without its vendor id, a subclass without its
// class, a protocol without its subclass.
bool CriteriaComplete(const RuleCriteria& c) {
  return !(Given(c.pid) && !Given(c.vid)) && !(Given(c.usbSubclass) && !Given(c.usbClass)) &&
         !(Given(c.usbProtocol) && !Given(c.usbSubclass));
}

uint32_t CriteriaBits(const RuleCriteria& c) {
  uint32_t bits = 0;
  if (Given(c.vid)) bits |= kCriterionVid;
  if (Given(c.pid)) bits |= kCriterionPid;
  if (Given(c.usbClass)) bits |= kCriterionClass;
  if (Given(c.usbSubclass)) bits |= kCriterionSubclass;
  if (Given(c.usbProtocol)) bits |= kCriterionProtocol;
  if (!c.usbPort.empty()) bits |= kCriterionUsbPort;
  if (!c.serial.empty()) bits |= kCriterionSerial;
  return bits;
}

template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// The rule for the criteria given; every field not given stays 0.
PolicyRule MakeRule(const RuleCriteria& c, const std::string& name) {
  PolicyRule rule;
  std::memset(&rule, 0, sizeof(rule));
  rule.criteria = CriteriaBits(c);
  if (Given(c.vid)) rule.vid = static_cast<uint16_t>(c.vid);
  if (Given(c.pid)) rule.pid = static_cast<uint16_t>(c.pid);
  if (Given(c.usbClass)) rule.usbClass = static_cast<uint8_t>(c.usbClass);
  if (Given(c.usbSubclass)) rule.usbSubclass = static_cast<uint8_t>(c.usbSubclass);
  if (Given(c.usbProtocol)) rule.usbProtocol = static_cast<uint8_t>(c.usbProtocol);
  CopyText(c.usbPort, rule.usbPort);
  CopyText(c.serial, rule.serial);
  CopyText(RuleName(c, name), rule.name);
  return rule;
}

// The rule's text begins with `prefix`, byte for byte. A prefix longer than
// the field can hold never matches, and the field is never read past its
// end.
template <size_t N>
bool BeginsWith(const char (&field)[N], const std::string& prefix) {
  return prefix.size() < N && RecordText(field).compare(0, prefix.size(), prefix) == 0;
}

bool RuleMatches(const PolicyRule& rule, const RuleCriteria& c) {
  if (rule.criteria != CriteriaBits(c)) return false;
  if (Given(c.vid) && rule.vid != static_cast<uint16_t>(c.vid)) return false;
  if (Given(c.pid) && rule.pid != static_cast<uint16_t>(c.pid)) return false;
  if (Given(c.usbClass) && rule.usbClass != static_cast<uint8_t>(c.usbClass)) return false;
  if (Given(c.usbSubclass) && rule.usbSubclass != static_cast<uint8_t>(c.usbSubclass)) return false;
  if (Given(c.usbProtocol) && rule.usbProtocol != static_cast<uint8_t>(c.usbProtocol)) return false;
  if (!c.usbPort.empty() && !BeginsWith(rule.usbPort, c.usbPort)) return false;
  if (!c.serial.empty() && !BeginsWith(rule.serial, c.serial)) return false;
  return true;
}

// A read that keeps finding a longer list than its size query announced is
// given up after this many tries, rather than chase a list that never
// settles; the last try's failure (code 299) is then the outcome.
constexpr int kPolicyReadTries = 5;

// Room for `count` records, or nothing when memory is short or the count is
// more than this machine can address.
bool Allocate(std::vector<PolicyRule>* rules, uint64_t count) {
  if (count > rules->max_size()) return false;
  try {
    rules->resize(static_cast<size_t>(count));
    return true;
  } catch (const std::bad_alloc&) {
    rules->clear();
    return false;
  }
}

uint32_t ByteSize(const std::vector<PolicyRule>& rules) {
  return static_cast<uint32_t>(rules.size() * kRuleSize);
}

void PrintRule(size_t index, const PolicyRule& rule) {
  ConsoleOutF("%4d: %s\n", static_cast<int>(index), RecordText(rule.name).c_str());
  const uint32_t bits = rule.criteria;
  if (bits & kCriterionVid) ConsoleOutF("      Vid: %.4x", rule.vid);
  if (bits & kCriterionPid) ConsoleOutF("      Pid: %.4x\t", rule.pid);
  if (bits & kCriterionClass) ConsoleOutF("      Class: %.2x\t", rule.usbClass);
  if (bits & kCriterionSubclass) ConsoleOutF("      SubClass: %.2x\t", rule.usbSubclass);
  if (bits & kCriterionProtocol) ConsoleOutF("      Protocol: %.2x\t", rule.usbProtocol);
  if (bits & (kCriterionUsbPort | kCriterionSerial)) ConsoleOut("\n");
  if (bits & kCriterionSerial) ConsoleOut("      Serial: " + RecordText(rule.serial));
  if (bits & kCriterionUsbPort) ConsoleOut("      Usb-port: " + RecordText(rule.usbPort));
  ConsoleOut("\n\n");
}

}  // namespace

uint64_t RuleRecordsFor(uint32_t size) {
  return (static_cast<uint64_t>(size) + kRuleSize - 1) / kRuleSize;
}

std::vector<PolicyRule> LoadPolicyRules(uint8_t* mode, bool spare) {
  const size_t extra = spare ? 1 : 0;
  for (int tries = 1;; ++tries) {
    uint32_t size = 0;
    if (ApiGetClientPolicy(nullptr, nullptr, &size) == 0) return {};
    std::vector<PolicyRule> rules;
    if (size / kRuleSize + extra == 0 || !Allocate(&rules, size / kRuleSize + extra)) return {};
    // The spare record is not offered to the read: it stays zero.
    uint32_t filled = size;
    if (ApiGetClientPolicy(mode, rules.data(), &filled) == 0) {
      const bool grew = ApiGetLastError(nullptr) == plat::kErrorPartialCopy;
      if (grew && tries < kPolicyReadTries) continue;
      return {};
    }
    rules.resize(std::min<size_t>(filled / kRuleSize, size / kRuleSize) + extra);
    return rules;
  }
}

void PrintPolicyRules(const PolicyRule* rules, size_t count) {
  for (size_t i = 0; i < count; ++i) PrintRule(i, rules[i]);
}

void PrintPolicyList() {
  ConsoleOut("\n================= VARENTA OPERATION SUCCESSFUL ===============\n\n");
  ConsoleOut("List of Device Policy\n");
  ConsoleOut("\n");
  // The heading is out before the rules are asked for, which may take a
  // slow service a while.
  ConsoleFlush();
  uint8_t mode = 0;
  const std::vector<PolicyRule> rules = LoadPolicyRules(&mode, false);
  if (!rules.empty()) {
    ConsoleOutF(
        "on USB Client %s connecting USB device that meet the rules of the list below only:\n\n",
        mode == kPolicyAllow ? "allow" : "deny");
    PrintPolicyRules(rules.data(), rules.size());
  }
  ConsoleOut("\n");
  ConsoleOut("===================== ======================= ===================\n");
}

bool PolicyRuleFits(const RuleCriteria& criteria, const std::string& name) {
  return criteria.serial.size() <= kMaxText && criteria.usbPort.size() <= kMaxText &&
         RuleName(criteria, name).size() <= kMaxText;
}

int32_t AddPolicyRule(const RuleCriteria& criteria, const std::string& name) {
  // Refused before anything goes to the service: the texts would not fit.
  if (!PolicyRuleFits(criteria, name)) return 0;
  uint8_t mode = 0;
  std::vector<PolicyRule> rules = LoadPolicyRules(&mode, true);
  if (rules.empty() || !CriteriaComplete(criteria)) return 0;
  rules.back() = MakeRule(criteria, name);
  return ApiSetClientPolicy(mode, rules.data(), ByteSize(rules));
}

int32_t RemovePolicyRule(const RuleCriteria& criteria) {
  uint8_t mode = 0;
  std::vector<PolicyRule> rules = LoadPolicyRules(&mode, false);
  if (rules.empty()) return 0;
  const auto kept = std::remove_if(rules.begin(), rules.end(), [&criteria](const PolicyRule& r) {
    return RuleMatches(r, criteria);
  });
  if (kept == rules.end()) return 0;
  rules.erase(kept, rules.end());
  return ApiSetClientPolicy(mode, rules.data(), ByteSize(rules));
}

int32_t SetPolicyMode(int32_t mode) {
  uint32_t size = 0;
  if (ApiGetClientPolicy(nullptr, nullptr, &size) == 0) return 0;
  // Even an empty list needs a real buffer: the read is the full read.
  std::vector<PolicyRule> rules;
  if (!Allocate(&rules, std::max<uint64_t>(1, RuleRecordsFor(size)))) return 0;
  uint8_t current = 0;
  uint32_t filled = size;
  if (ApiGetClientPolicy(&current, rules.data(), &filled) == 0) return 0;
  return ApiSetClientPolicy(static_cast<uint8_t>(mode), rules.data(), filled);
}
