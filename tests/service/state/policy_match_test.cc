// Policy rules against what is known of a device: each criterion alone,
// several together, and the verdict of each policy mode.
#include "service/state/policy_match.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace varentad {
namespace {

// Checks RuleMatches and PolicyAllows against tables of cases. Each Rule() has the same field
// values and only its criteria bits differ, so the bits alone decide which fields count. Stick()
// gives a device that fits them all, and a row of the first table changes it and states whether
// the rule still matches. The second table gives lists of rules under each mode, with a device
// that fits a vendor rule but not a product rule.
PolicyRule Rule(uint32_t criteria) {
  PolicyRule r;
  std::memset(&r, 0, sizeof r);
  r.criteria = criteria;
  r.vid = 0x0781;
  r.pid = 0x5581;
  r.usbClass = 8;
  r.usbSubclass = 6;
  r.usbProtocol = 0x50;
  std::strcpy(r.usbPort, "1-1.2");
  std::strcpy(r.serial, "4C530001");
  return r;
}

// A device that every field of Rule() matches.
DeviceFacts Stick() {
  DeviceFacts d;
  d.vid = 0x0781;
  d.pid = 0x5581;
  // No interfaces are set here, so a class criterion is held against this triple alone unless a
  // row adds some.
  d.device = {8, 6, 0x50};
  d.busid = "1-1.2";
  d.serial = "4C530001";
  return d;
}

struct MatchCase {
  const char* name;
  uint32_t criteria;
  // A plain function pointer, so the changes in the table must be lambdas that capture nothing.
  void (*change)(DeviceFacts&);  // what differs from the rule; null: nothing
  bool matches;
};

const MatchCase kMatches[] = {
    {"no criteria match any device", 0, [](DeviceFacts& d) { d = DeviceFacts(); }, true},
    {"vendor", kCriterionVid, nullptr, true},
    {"other vendor", kCriterionVid, [](DeviceFacts& d) { d.vid = 0x0782; }, false},
    {"other vendor, not a criterion", kCriterionPid, [](DeviceFacts& d) { d.vid = 0x0782; }, true},
    {"other product", kCriterionPid, [](DeviceFacts& d) { d.pid = 0x5580; }, false},
    {"other class", kCriterionClass, [](DeviceFacts& d) { d.device.usbClass = 3; }, false},
    {"other subclass", kCriterionSubclass, [](DeviceFacts& d) { d.device.usbSubclass = 1; }, false},
    {"other protocol", kCriterionProtocol, [](DeviceFacts& d) { d.device.usbProtocol = 1; }, false},
    {"class unknown while not listed", kCriterionClass, [](DeviceFacts& d) { d.device = {}; },
     false},
    {"port", kCriterionUsbPort, nullptr, true},
    {"port is compared whole", kCriterionUsbPort, [](DeviceFacts& d) { d.busid = "1-1"; }, false},
    {"serial is compared by case", kCriterionSerial, [](DeviceFacts& d) { d.serial = "4c530001"; },
     false},
    {"no serial", kCriterionSerial, [](DeviceFacts& d) { d.serial.clear(); }, false},
    // A stick or a composite device has class 0: what it is, its
    // interfaces say.
    {"class of an interface", kCriterionClass,
     [](DeviceFacts& d) {
       // Clearing the device's own triple leaves only the interfaces to match. The first one, of
       // class 3, does not fit and the second does: one is enough, wherever it stands.
       d.device = {};
       d.interfaces = {{3, 1, 1}, {8, 6, 0x50}};
     },
     true},
    {"class triple of an interface", kCriterionClass | kCriterionSubclass | kCriterionProtocol,
     [](DeviceFacts& d) {
       d.device = {};
       d.interfaces = {{8, 6, 0x50}};
     },
     true},
    {"class and subclass from two interfaces do not make a match",
     kCriterionClass | kCriterionSubclass,
     [](DeviceFacts& d) {
       // The first interface has class 8 but subclass 1, the second subclass 6 but class 3.
       // Looking for each criterion in any interface on its own would find both 8 and 6 and match
       // wrongly.
       d.device = {};
       d.interfaces = {{8, 1, 0x50}, {3, 6, 0x50}};
     },
     false},
    {"no interface of the class", kCriterionClass,
     [](DeviceFacts& d) {
       d.device = {};
       d.interfaces = {{3, 1, 1}, {7, 1, 2}};
     },
     false},
    {"interfaces do not stand in for the vendor", kCriterionVid,
     [](DeviceFacts& d) {
       // The interface fits the rule's class triple, yet the vendor 0x0782 against 0x0781 still
       // decides.
       d.vid = 0x0782;
       d.interfaces = {{8, 6, 0x50}};
     },
     false},
    {"every criterion", 0xFB, nullptr, true},
    {"every criterion but one holds", 0xFB, [](DeviceFacts& d) { d.device.usbProtocol = 0; },
     false},
};

class RuleMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RuleMatchTest, MatchesWhenEveryCriterionHolds) {
  const MatchCase& c = GetParam();
  // Made anew for each case, so a change never reaches the next one.
  DeviceFacts device = Stick();
  if (c.change != nullptr) c.change(device);
  EXPECT_EQ(RuleMatches(Rule(c.criteria), device), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Criteria, RuleMatchTest, ::testing::ValuesIn(kMatches),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "no serial" becomes "no_serial". Names must also be
                             // unique, so two rows must not differ in punctuation alone. The cast
                             // is needed because isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

struct VerdictCase {
  uint8_t mode;
  std::vector<uint32_t> rules;  // the criteria of each rule; 0x01 matches, 0x02 does not
  bool allowed;
};

class PolicyVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(PolicyVerdictTest, AllowsWhatItsModeSays) {
  const VerdictCase& c = GetParam();
  PolicyConfig policy;
  policy.mode = c.mode;
  for (uint32_t criteria : c.rules) policy.rules.push_back(Rule(criteria));
  DeviceFacts device = Stick();
  // The vendor stays 0x0781, so a rule with criteria 0x01 still matches.
  device.pid = 0;  // so that a product rule does not match
  EXPECT_EQ(PolicyAllows(policy, device), c.allowed);
}

// Allow needs at least one matching rule, so an empty list refuses the device, and {0x02, 0x01}
// lets it in though its first rule fails. Deny gives the opposite answer for the same lists.
// Disable allows with the very list that allow refuses, and mode 3 allows despite a matching rule,
// where deny would refuse.
INSTANTIATE_TEST_SUITE_P(Modes, PolicyVerdictTest,
                         ::testing::Values(VerdictCase{kPolicyDisable, {0x02}, true},
                                           VerdictCase{kPolicyAllow, {}, false},
                                           VerdictCase{kPolicyAllow, {0x02}, false},
                                           VerdictCase{kPolicyAllow, {0x02, 0x01}, true},
                                           VerdictCase{kPolicyDeny, {}, true},
                                           VerdictCase{kPolicyDeny, {0x02}, true},
                                           VerdictCase{kPolicyDeny, {0x02, 0x01}, false},
                                           VerdictCase{3, {0x01}, true}));

}  // namespace
}  // namespace varentad
