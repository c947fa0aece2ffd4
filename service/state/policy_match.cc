/*
 * Decides whether a policy lets a device through. A rule matches when every criterion it switches
 * on agrees, and the mode then says what a match means.
 */
#include "service/state/policy_match.h"

#include <algorithm>

namespace varentad {
namespace {

bool TextMatches(uint32_t criteria, uint32_t bit, const char* rule, const std::string& value) {
  return (criteria & bit) == 0 || value == rule;
}

}  // namespace

bool RuleMatches(const PolicyRule& r, const DeviceFacts& d) {
  const uint32_t c = r.criteria;
  // All three are tested on the same triple: a rule for class 3, subclass 1 does not match a
  // device whose only triples are 3/0 and 8/1.
  const auto classMatches = [&](const ClassTriple& t) {
    return ((c & kCriterionClass) == 0 || r.usbClass == t.usbClass) &&
           ((c & kCriterionSubclass) == 0 || r.usbSubclass == t.usbSubclass) &&
           ((c & kCriterionProtocol) == 0 || r.usbProtocol == t.usbProtocol);
  };
  return ((c & kCriterionVid) == 0 || r.vid == d.vid) &&
         ((c & kCriterionPid) == 0 || r.pid == d.pid) &&
         (classMatches(d.device) ||
          std::any_of(d.interfaces.begin(), d.interfaces.end(), classMatches)) &&
         TextMatches(c, kCriterionUsbPort, r.usbPort, d.busid) &&
         TextMatches(c, kCriterionSerial, r.serial, d.serial);
}

bool PolicyAllows(const PolicyConfig& policy, const DeviceFacts& device) {
  if (policy.mode != kPolicyAllow && policy.mode != kPolicyDeny) return true;
  const bool matched = std::any_of(policy.rules.begin(), policy.rules.end(),
                                   [&](const PolicyRule& r) { return RuleMatches(r, device); });
  // With no rules nothing matches, so kPolicyAllow refuses every device and kPolicyDeny lets every
  // device through.
  return policy.mode == kPolicyAllow ? matched : !matched;
}

}  // namespace varentad
