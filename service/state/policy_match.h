// Whether a device policy lets a device connect: a function of the policy
// and what is known of the device, nothing else.
#ifndef VARENTA_SERVICE_STATE_POLICY_MATCH_H
#define VARENTA_SERVICE_STATE_POLICY_MATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/pipe/api_records.h"
#include "service/state/config.h"

namespace varentad {

struct ClassTriple {
  uint8_t usbClass = 0;
  uint8_t usbSubclass = 0;
  uint8_t usbProtocol = 0;
};

// What a rule can be matched against. The class triples are the device's
// own and its interfaces', as its server lists them; zero and none while
// it is not listed.
struct DeviceFacts {
  uint16_t vid = 0;
  uint16_t pid = 0;
  ClassTriple device;
  std::vector<ClassTriple> interfaces;
  std::string busid;
  std::string serial;
};

// Every field that the rule's criteria name holds the device's value. The
// class criteria hold for the device's own triple or for one interface's:
// a device of class 0 (a stick, most composite devices) is what its
// interfaces are.
bool RuleMatches(const PolicyRule& rule, const DeviceFacts& device);

// An allow policy lets through what a rule matches, a deny policy what
// none matches; a disabled policy lets everything through.
bool PolicyAllows(const PolicyConfig& policy, const DeviceFacts& device);

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_POLICY_MATCH_H
