// The files' servers and rules made the managed entries: what is added,
// kept, restored and removed, and that hand-made entries stay.
#include "service/state/managed_entries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/pipe/codes.h"

namespace varentad {
namespace {

// Checks how PlanManaged turns a current configuration and the files' entries into the next one,
// and how CarryRuleMarks finds the managed rules among those written back. The tests build small
// configurations by hand and print the result through Servers() and Rules(), so that one string
// shows values, order and marks together. Two of them plan again from their own result with the
// same files and expect no change: one pass has to settle everything.
ServerConfig Server(uint32_t id, const std::string& address, uint16_t port, uint32_t flags,
                    bool managed) {
  ServerConfig s;
  s.id = id;
  s.address = address;
  s.port = port;
  s.flags = flags;
  s.managed = managed;
  return s;
}

PolicyRule Rule(uint16_t vid, const char* name) {
  PolicyRule r;
  // Clears the whole rule, including the bytes after each text's end, so that two rules made with
  // the same arguments do not differ in leftover bytes.
  std::memset(&r, 0, sizeof r);
  r.criteria = kCriterionVid;
  r.vid = vid;
  std::strcpy(r.name, name);
  return r;
}

AdminConfig Files(std::vector<ManagedServer> servers) {
  AdminConfig files;
  files.servers = std::move(servers);
  return files;
}

// "id:address:port:flags[:m]" for each server, in order.
std::string Servers(const Config& c) {
  std::string out;
  for (const ServerConfig& s : c.servers) {
    out += std::to_string(s.id) + ":" + s.address + ":" + std::to_string(s.port) + ":" +
           std::to_string(s.flags) + (s.managed ? ":m " : " ");
  }
  return out;
}

// Prints the mode as a number, then the names in order, with +m after a managed one: "2|a+m hand
// ". It asks RuleManaged(i) instead of indexing managed, because that list may be empty while
// there are rules.
std::string Rules(const PolicyConfig& p) {
  std::string out = std::to_string(p.mode) + "|";
  for (size_t i = 0; i < p.rules.size(); ++i)
    out += std::string(p.rules[i].name) + (p.RuleManaged(i) ? "+m " : " ");
  return out;
}

Config Current() {
  Config c;
  c.servers = {Server(1, "hand.example", 3240, 0, false), Server(2, "kept.example", 3240, 1, true),
               Server(3, "gone.example", 3240, 0, true)};
  // Leaves a gap above the highest identifier, 3, so that a new server given 7 shows the counter
  // was used and not the highest plus one.
  c.nextServerId = 7;
  DeviceConfig d;
  d.id = 4;
  d.serverId = 3;
  d.busid = "1-1";
  DeviceConfig other = d;
  other.id = 5;
  other.serverId = 1;
  // One device on the server that the files may drop and one on the hand-made server, to show that
  // only the first goes with its server.
  c.devices = {d, other};
  c.nextDeviceId = 6;
  return c;
}

TEST(ManagedEntriesTest, ServersAddedKeptRestoredAdoptedAndRemoved) {
  const Config current = Current();
  // KEPT.example finds kept.example whatever the case of its letters, and the stored spelling and
  // identifier 2 stay. The last value of each entry decides auto-connect: true gives the new
  // server flags 1, false leaves hand.example at 0.
  const ManagedPlan plan = PlanManaged(current, Files({{"KEPT.example", 3240, true},
                                                       {"new.example", 3240, true},
                                                       {"hand.example", 3240, false}}));
  EXPECT_TRUE(plan.changed);
  // Identifiers kept; the new one takes the next; gone.example and its
  // device go; hand.example becomes managed.
  EXPECT_EQ(Servers(plan.next),
            "1:hand.example:3240:0:m 2:kept.example:3240:1:m 7:new.example:3240:1:m ");
  EXPECT_EQ(plan.next.nextServerId, 8u);
  EXPECT_EQ(plan.removed, std::vector<uint32_t>{3});
  EXPECT_EQ(plan.added, std::vector<uint32_t>{7});
  ASSERT_EQ(plan.next.devices.size(), 1u);
  EXPECT_EQ(plan.next.devices[0].id, 5u);
  EXPECT_EQ(plan.changes.size(), 3u);

  // The same files again change nothing.
  const ManagedPlan again = PlanManaged(plan.next, Files({{"KEPT.example", 3240, true},
                                                          {"new.example", 3240, true},
                                                          {"hand.example", 3240, false}}));
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.changes.empty());
  EXPECT_EQ(Servers(again.next), Servers(plan.next));
}

TEST(ManagedEntriesTest, WhatTheShellChangedOnAManagedServerIsUndone) {
  Config current = Current();
  current.servers[1].flags = 0;  // auto-connect switched off by hand
  const ManagedPlan plan =
      PlanManaged(current, Files({{"kept.example", 3240, true}, {"gone.example", 3240, false}}));
  EXPECT_EQ(Servers(plan.next),
            "1:hand.example:3240:0 2:kept.example:3240:1:m 3:gone.example:3240:0:m ");
  // The server keeps identifier 2 and its flags go from 0 back to 1, so it is reported as switched
  // on.
  EXPECT_EQ(plan.switchedOn, std::vector<uint32_t>{2});
  EXPECT_TRUE(plan.removed.empty());
}

TEST(ManagedEntriesTest, NoFilesLeaveOnlyTheHandMadeEntries) {
  Config current = Current();
  current.policy[kPolicyClientSide].mode = kPolicyDeny;
  current.policy[kPolicyClientSide].rules = {Rule(1, "files"), Rule(2, "hand")};
  current.policy[kPolicyClientSide].managed = {true, false};
  const ManagedPlan plan = PlanManaged(current, AdminConfig());
  EXPECT_EQ(Servers(plan.next), "1:hand.example:3240:0 ");
  // Without a [policy] the mode is not managed: what the shell set stays.
  EXPECT_EQ(Rules(plan.next.policy[kPolicyClientSide]), "2|hand ");
  // With no managed rule left the marks are an empty list, not one false for each rule.
  EXPECT_TRUE(plan.next.policy[kPolicyClientSide].managed.empty());

  Config plain;
  plain.servers = {Server(1, "hand.example", 3240, 1, false)};
  plain.nextServerId = 2;
  EXPECT_FALSE(PlanManaged(plain, AdminConfig()).changed);
}

TEST(ManagedEntriesTest, TheFilesRulesComeFirstThenTheHandMadeOnes) {
  Config current;
  current.policy[kPolicyClientSide].mode = kPolicyAllow;
  // Hand-made rules stand on both sides of the managed one, so the result shows that they keep
  // their own order once the files' rules are put before them.
  current.policy[kPolicyClientSide].rules = {Rule(9, "hand 1"), Rule(1, "old files"),
                                             Rule(8, "hand 2")};
  current.policy[kPolicyClientSide].managed = {false, true, false};
  AdminConfig files;
  files.policyManaged = true;
  files.policyMode = kPolicyDeny;
  files.rules = {Rule(3, "a"), Rule(4, "b")};
  const ManagedPlan plan = PlanManaged(current, files);
  EXPECT_TRUE(plan.changed);
  EXPECT_EQ(Rules(plan.next.policy[kPolicyClientSide]), "2|a+m b+m hand 1 hand 2 ");
  EXPECT_FALSE(PlanManaged(plan.next, files).changed);
  // The server-side policy is never the files'.
  EXPECT_TRUE(plan.next.policy[kPolicyServerSide].rules.empty());

  // A managed rule the shell removed comes back; a mode it changed too.
  Config edited = plan.next;
  edited.policy[kPolicyClientSide].mode = kPolicyAllow;
  edited.policy[kPolicyClientSide].rules.erase(edited.policy[kPolicyClientSide].rules.begin());
  // The mark has to go with its rule. Otherwise the marks of a and b would fall on b and hand 1,
  // and hand 1 would pass for a managed rule.
  edited.policy[kPolicyClientSide].managed.erase(edited.policy[kPolicyClientSide].managed.begin());
  EXPECT_EQ(Rules(PlanManaged(edited, files).next.policy[kPolicyClientSide]),
            "2|a+m b+m hand 1 hand 2 ");
}

TEST(ManagedEntriesTest, RulesTheShellWritesBackKeepTheirMarks) {
  PolicyConfig old;
  old.rules = {Rule(3, "a"), Rule(3, "a"), Rule(9, "hand")};
  old.managed = {true, true, false};
  // Written back by the shell with one more rule equal to a managed one,
  // and with bytes after a text's end that mean nothing.
  PolicyRule dirty = Rule(3, "a");
  // The text "a" ends at byte 1, so byte 10 lies past its end: the name still reads the same, but
  // a comparison of whole rules byte by byte would find a difference.
  dirty.name[10] = 'x';
  const std::vector<PolicyRule> written = {Rule(9, "hand"), dirty, Rule(3, "a"), Rule(3, "a"),
                                           Rule(5, "new")};
  // Two old marks meet three equal rules, so the first two written take them and the third stays
  // unmarked: each mark is used once. The marks follow the rules and not their places, moving from
  // 0 and 1 to 1 and 2.
  EXPECT_EQ(CarryRuleMarks(old, written), (std::vector<bool>{false, true, true, false, false}));
  EXPECT_TRUE(CarryRuleMarks(PolicyConfig(), written).empty());
  // The managed rules were not written back, so no mark is left to carry and the list is empty.
  EXPECT_TRUE(CarryRuleMarks(old, {Rule(9, "hand")}).empty());
}

}  // namespace
}  // namespace varentad
