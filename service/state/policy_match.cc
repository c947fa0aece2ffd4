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
  return ((c & kCriterionVid) == 0 || r.vid == d.vid) &&
         ((c & kCriterionPid) == 0 || r.pid == d.pid) &&
         ((c & kCriterionClass) == 0 || r.usbClass == d.device.usbClass) &&
         ((c & kCriterionSubclass) == 0 || r.usbSubclass == d.device.usbSubclass) &&
         ((c & kCriterionProtocol) == 0 || r.usbProtocol == d.device.usbProtocol) &&
         TextMatches(c, kCriterionUsbPort, r.usbPort, d.busid) &&
         TextMatches(c, kCriterionSerial, r.serial, d.serial);
}

bool PolicyAllows(const PolicyConfig& policy, const DeviceFacts& device) {
  if (policy.mode != kPolicyAllow && policy.mode != kPolicyDeny) return true;
  const bool matched = std::any_of(policy.rules.begin(), policy.rules.end(),
                                   [&](const PolicyRule& r) { return RuleMatches(r, device); });
  return policy.mode == kPolicyAllow ? matched : !matched;
}

}  // namespace varentad
