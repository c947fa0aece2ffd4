// The entries of the configuration that come from the administrator's
// files: what makes the stored configuration hold exactly the files'
// servers and client-side rules beside the hand-made ones, changing
// nothing else.
#ifndef VARENTA_SERVICE_STATE_MANAGED_ENTRIES_H
#define VARENTA_SERVICE_STATE_MANAGED_ENTRIES_H

#include <cstdint>
#include <string>
#include <vector>

#include "service/host/admin_config.h"
#include "service/state/config.h"

namespace varentad {

struct ManagedPlan {
  Config next;
  bool changed = false;              // false: nothing to save
  std::vector<uint32_t> removed;     // managed servers that left the files
  std::vector<uint32_t> added;       // new servers, in next
  std::vector<uint32_t> switchedOn;  // servers whose auto-connect the files turned on
  std::vector<std::string> changes;  // one line each, for the log
};

// What the files make of current. A server of the files that was added
// by hand becomes managed and keeps its identifier; a managed one keeps
// it as long as it stays in the files. Its flags are the files' (the
// shell's changes to them are undone). Without a [policy] in the files the
// managed rules go and the mode stays; with one, the files' rules come
// first, then the hand-made ones in their order.
ManagedPlan PlanManaged(const Config& current, const AdminConfig& files);

// The marks of a client-side rule list the shell wrote whole: each rule
// equal to a managed rule of the old list (each of those used once) stays
// managed, so that a rule added by hand does not make the files' rules
// hand-made.
std::vector<bool> CarryRuleMarks(const PolicyConfig& old, const std::vector<PolicyRule>& rules);

// Same address (host names ignore case, as the shell's add does) and port.
bool SameServer(const std::string& addressA, uint16_t portA, const std::string& addressB,
                uint16_t portB);

}  // namespace varentad

#endif  // VARENTA_SERVICE_STATE_MANAGED_ENTRIES_H
