// The client-side device policy actions: list the rules, add one, remove
// the ones that match, change the mode.
//
// The service only reads and writes a policy whole, so every change reads
// the list, edits it here and writes all of it back with the mode it read
// (unless the mode is what changes). The operations print nothing of their
// own outcome; on failure the reason is in the last-error state of the entry
// point that failed.
#ifndef VARENTA_FRONTEND_POLICY_COMMANDS_H
#define VARENTA_FRONTEND_POLICY_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "link/varenta_api.h"

// The device a rule describes, as the command line gave it: numbers whole
// (not cut to their field widths), -1 and the empty text for not given.
struct RuleCriteria {
  int32_t vid = -1;
  int32_t pid = -1;
  int32_t usbClass = -1;
  int32_t usbSubclass = -1;
  int32_t usbProtocol = -1;
  std::string serial;
  std::string usbPort;
};

// Prints the client-side policy on standard output; an unreadable list
// prints as an empty one.
void PrintPolicyList();

// Prints `count` rules, numbered from 0.
void PrintPolicyRules(const PolicyRule* rules, size_t count);

// The number of whole or partial records in `size` bytes, counted so that
// no size the service can announce wraps around.
uint64_t RuleRecordsFor(uint32_t size);

// Reads the client-side rules, and the mode into `mode` when it is given.
// With `spare`, one zeroed record follows the rules read. Empty when the
// list is empty (and no spare was asked for) or cannot be read; a list that
// grew between the size query and the read is read again, up to five reads
// in all, after which the last read's failure stands.
std::vector<PolicyRule> LoadPolicyRules(uint8_t* mode, bool spare);

// The texts of a rule must fit their 256-byte fields with the NUL: the
// serial number, the USB port, and the rule's name, which is `name` or, when
// that is empty, the name made from the criteria.
bool PolicyRuleFits(const RuleCriteria& criteria, const std::string& name);

// Adds a rule at the end of the list. Gives 0 without writing anything when
// a product id comes without a vendor id, a subclass without a class, a
// protocol without a subclass, or when the rule does not fit
// (PolicyRuleFits).
int32_t AddPolicyRule(const RuleCriteria& criteria, const std::string& name);

// Removes every rule whose criteria are exactly those given, with equal
// numbers and with the given texts as prefixes of its own. Gives 0 without
// writing anything when no rule matched; the last-error code is then 0.
int32_t RemovePolicyRule(const RuleCriteria& criteria);

// Writes the current list back with `mode` (0 disable, 1 allow, 2 deny).
int32_t SetPolicyMode(int32_t mode);

#endif  // VARENTA_FRONTEND_POLICY_COMMANDS_H
