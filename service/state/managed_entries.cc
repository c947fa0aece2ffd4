/*
 * Works out the configuration that the administrator's files ask for, with the log lines that
 * explain it; nothing is stored here. PlanManaged works on a copy of the current one: it drops
 * managed servers that left the files, then adds or takes over the files' servers, and PlanPolicy
 * rebuilds the client-side rules. CarryRuleMarks stands apart and finds the marks again for a list
 * that comes without them.
 */
#include "service/state/managed_entries.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "protocol/pipe/codes.h"

namespace varentad {
namespace {

// A text that fills all 256 bytes has no terminating zero, so the length is bounded by the field.
std::string Text(const char (&field)[256]) {
  return std::string(field, strnlen(field, sizeof field));
}

// Equal as the policy reads them: criteria, numbers and texts up to their
// ends (what follows a text's end in its field means nothing).
bool SameRule(const PolicyRule& a, const PolicyRule& b) {
  return a.criteria == b.criteria && a.vid == b.vid && a.pid == b.pid && a.usbClass == b.usbClass &&
         a.usbSubclass == b.usbSubclass && a.usbProtocol == b.usbProtocol &&
         Text(a.usbPort) == Text(b.usbPort) && Text(a.serial) == Text(b.serial) &&
         Text(a.name) == Text(b.name);
}

// The same for two rules exactly when SameRule says so.
std::string RuleKey(const PolicyRule& r) {
  std::string key;
  for (uint32_t n : {uint32_t{r.criteria}, uint32_t{r.vid}, uint32_t{r.pid}, uint32_t{r.usbClass},
                     uint32_t{r.usbSubclass}, uint32_t{r.usbProtocol}}) {
    key += std::to_string(n);
    key += ',';
  }
  for (const std::string& t : {Text(r.usbPort), Text(r.serial), Text(r.name)}) {
    // The length before each text keeps neighbours apart: "ab", "c" gives 2:ab1:c, while "a", "bc"
    // gives 1:a2:bc.
    key += std::to_string(t.size());
    key += ':';
    key += t;
  }
  return key;
}

bool SamePolicy(const PolicyConfig& a, const PolicyConfig& b) {
  if (a.mode != b.mode || a.rules.size() != b.rules.size()) return false;
  for (size_t i = 0; i < a.rules.size(); ++i) {
    if (!SameRule(a.rules[i], b.rules[i]) || a.RuleManaged(i) != b.RuleManaged(i)) return false;
  }
  return true;
}

bool InFiles(const AdminConfig& files, const ServerConfig& s) {
  return std::any_of(files.servers.begin(), files.servers.end(), [&s](const ManagedServer& m) {
    return SameServer(m.address, m.port, s.address, s.port);
  });
}

std::string Named(const ServerConfig& s) {
  return "server " + std::to_string(s.id) + " (" + s.address + ":" + std::to_string(s.port) + ")";
}

// Builds the whole rule list anew and compares it with the current one. With two rules in the
// files and a current list of three managed rules and one by hand, the result is three rules
// marked true, true, false.
void PlanPolicy(const PolicyConfig& current, const AdminConfig& files, ManagedPlan* plan) {
  PolicyConfig next;
  next.mode = files.policyManaged ? files.policyMode : current.mode;
  if (files.policyManaged) {
    next.rules = files.rules;
    next.managed.assign(files.rules.size(), true);
  }
  for (size_t i = 0; i < current.rules.size(); ++i) {
    if (current.RuleManaged(i)) continue;
    next.rules.push_back(current.rules[i]);
    next.managed.push_back(false);
  }
  // A list without managed rules has no marks at all rather than all false, as in CarryRuleMarks;
  // SameEntry compares the marks as they are and would see the two forms as different.
  if (std::find(next.managed.begin(), next.managed.end(), true) == next.managed.end())
    next.managed.clear();
  if (SamePolicy(next, current)) return;
  plan->changed = true;
  plan->changes.push_back(
      "client-side policy: mode " + std::to_string(next.mode) + ", " +
      std::to_string(files.policyManaged ? files.rules.size() : 0) + " rules from the files, " +
      std::to_string(next.rules.size() - (files.policyManaged ? files.rules.size() : 0)) +
      " by hand");
  // Moved last, since the log line above still reads next. On the early return the plan keeps the
  // current policy it was copied with.
  plan->next.policy[kPolicyClientSide] = std::move(next);
}

}  // namespace

bool SameServer(const std::string& addressA, uint16_t portA, const std::string& addressB,
                uint16_t portB) {
  return portA == portB && addressA.size() == addressB.size() &&
         ::strncasecmp(addressA.c_str(), addressB.c_str(), addressA.size()) == 0;
}

ManagedPlan PlanManaged(const Config& current, const AdminConfig& files) {
  ManagedPlan plan;
  plan.next = current;
  Config& next = plan.next;

  for (const ServerConfig& s : current.servers) {
    // Servers added by hand are never removed here, whatever the files say.
    if (!s.managed || InFiles(files, s)) continue;
    plan.removed.push_back(s.id);
    plan.changes.push_back(Named(s) + " removed: it left the configuration files");
  }
  auto leaving = [&plan](uint32_t id) {
    return std::find(plan.removed.begin(), plan.removed.end(), id) != plan.removed.end();
  };
  next.servers.erase(std::remove_if(next.servers.begin(), next.servers.end(),
                                    [&](const ServerConfig& s) { return leaving(s.id); }),
                     next.servers.end());
  // Devices go with their server, or they would name a server that is no longer in the list.
  next.devices.erase(std::remove_if(next.devices.begin(), next.devices.end(),
                                    [&](const DeviceConfig& d) { return leaving(d.serverId); }),
                     next.devices.end());

  for (const ManagedServer& m : files.servers) {
    const uint32_t flags = m.autoConnect ? uint32_t{kServerFlagAutoConnect} : 0u;
    // The search covers servers added earlier in this loop, so an address and port listed twice in
    // the files makes one entry, and the later flags stand.
    auto it = std::find_if(next.servers.begin(), next.servers.end(), [&m](const ServerConfig& s) {
      return SameServer(m.address, m.port, s.address, s.port);
    });
    if (it == next.servers.end()) {
      ServerConfig s;
      // The counter only goes up, so a server that leaves and comes back gets a new identifier.
      s.id = next.nextServerId++;
      s.address = m.address;
      s.port = m.port;
      s.flags = flags;
      s.managed = true;
      next.servers.push_back(s);
      plan.added.push_back(s.id);
      plan.changes.push_back(Named(s) + " added from the configuration files");
      continue;
    }
    if (it->managed && it->flags == flags) continue;
    plan.changes.push_back(Named(*it) + (it->managed
                                             ? " restored to the configuration files' flags"
                                             : " is now managed by the configuration files"));
    // Looked at before the flags are overwritten below. Only servers that were already there are
    // listed; a new one with auto-connect on is in added alone.
    if ((flags & kServerFlagAutoConnect) != 0 && (it->flags & kServerFlagAutoConnect) == 0) {
      plan.switchedOn.push_back(it->id);
    }
    it->managed = true;
    it->flags = flags;
  }
  plan.changed = !plan.changes.empty();
  PlanPolicy(current.policy[kPolicyClientSide], files, &plan);
  return plan;
}

std::vector<bool> CarryRuleMarks(const PolicyConfig& old, const std::vector<PolicyRule>& rules) {
  if (old.managed.empty()) return {};
  // By key, so that a policy of many thousand rules costs one pass each.
  std::unordered_map<std::string, size_t> unused;
  for (size_t i = 0; i < old.rules.size(); ++i) {
    // Counted, because equal rules can occur more than once: if the old list has a managed rule
    // twice and the new list has it three times, the first two are marked and the third counts as
    // made by hand.
    if (old.RuleManaged(i)) ++unused[RuleKey(old.rules[i])];
  }
  std::vector<bool> marks(rules.size(), false);
  bool any = false;
  for (size_t r = 0; r < rules.size(); ++r) {
    auto it = unused.find(RuleKey(rules[r]));
    if (it == unused.end() || it->second == 0) continue;
    --it->second;
    marks[r] = true;
    any = true;
  }
  if (!any) marks.clear();
  return marks;
}

}  // namespace varentad
