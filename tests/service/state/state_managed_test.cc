// The configuration files applied to the running state: one save for a
// change, none for the same files again, devices of a dropped server
// detached before it goes, the backend told what to watch and forget.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/pipe/codes.h"
#include "tests/support/null_backend.h"

namespace varentad {
namespace {

// Applies AdminConfig values to a ServiceState with fakes on both sides: a save lands as a whole
// Config in saved_, and a watch, forget or detach as a line of text, in call order, in
// RecordingBackend. The tests read the outcome from those two lists and from the state itself.
// Neither list is cleared within a test, so the expected counts are totals since its start. The
// backend's list is guarded by a mutex and copied out, so it can be read whichever thread made the
// calls.
class RecordingBackend : public NullBackend {
 public:
  void WatchServer(uint32_t id, const std::string& host, uint16_t port) override {
    Note("watch " + std::to_string(id) + " " + host + ":" + std::to_string(port));
  }
  void ForgetServer(uint32_t id) override { Note("forget " + std::to_string(id)); }
  uint32_t Detach(uint32_t id, const std::string& busid) override {
    Note("detach " + std::to_string(id) + " " + busid);
    return kOk;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

AdminConfig Files(std::vector<ManagedServer> servers) {
  AdminConfig files;
  files.servers = std::move(servers);
  return files;
}

PolicyRule Rule(uint16_t vid) {
  PolicyRule r;
  std::memset(&r, 0, sizeof r);
  r.criteria = kCriterionVid;
  r.vid = vid;
  return r;
}

class StateManagedTest : public ::testing::Test {
 protected:
  ServiceState& Make(Config initial = Config()) {
    state_.reset(new ServiceState(
        std::move(initial), [this](const Config& c) { saved_.push_back(c); },
        [](uint16_t, uint16_t) { return std::string(); }, backend_));
    return *state_;
  }
  // Declared before state_ and so destroyed after it: the state is given a reference to backend_
  // and a callback that appends to saved_.
  RecordingBackend backend_;
  std::vector<Config> saved_;
  std::unique_ptr<ServiceState> state_;
};

TEST_F(StateManagedTest, TheSameFilesTwiceSaveOnce) {
  ServiceState& state = Make();
  const AdminConfig files = Files({{"a.example", 3240, true}, {"192.0.2.1", 3240, false}});
  ASSERT_TRUE(state.ApplyManaged(files));
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(backend_.Calls(),
            (std::vector<std::string>{"watch 1 a.example:3240", "watch 2 192.0.2.1:3240"}));
  // Still one save and two calls afterwards: the second apply adds nothing to either total.
  ASSERT_TRUE(state.ApplyManaged(files));
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_EQ(backend_.Calls().size(), 2u);
  const Config c = state.CurrentConfig();
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_TRUE(c.servers[0].managed && c.servers[1].managed);
  EXPECT_EQ(c.servers[0].flags, uint32_t{kServerFlagAutoConnect});
}

TEST_F(StateManagedTest, ADroppedServersDevicesAreDetachedFirst) {
  Config initial;
  ServerConfig s;
  s.id = 4;
  s.address = "gone.example";
  s.port = 3240;
  // The server counts as one that came from the files, and the AdminConfig applied below lists
  // none, so it is dropped.
  s.managed = true;
  initial.servers = {s};
  initial.nextServerId = 5;
  ServiceState& state = Make(initial);
  state.MarkAttached({{4, "1-1", 0}, {4, "1-2", 1}});
  ASSERT_TRUE(state.ApplyManaged(AdminConfig()));
  EXPECT_EQ(backend_.Calls(),
            (std::vector<std::string>{"detach 4 1-1", "detach 4 1-2", "forget 4"}));
  EXPECT_TRUE(state.CurrentConfig().servers.empty());
  // Two detaches and a dropped server still make one save.
  ASSERT_EQ(saved_.size(), 1u);
}

TEST_F(StateManagedTest, RulesAddedByHandBesideTheFilesStayHandMade) {
  ServiceState& state = Make();
  AdminConfig files;
  files.policyManaged = true;
  files.policyMode = kPolicyAllow;
  files.rules = {Rule(1)};
  ASSERT_TRUE(state.ApplyManaged(files));
  ASSERT_EQ(saved_.size(), 1u);
  // What the shell does for -addrule: the whole list back, one more rule.
  PolicyConfig read = state.GetPolicy(kPolicyClientSide);
  read.rules.push_back(Rule(2));
  ASSERT_TRUE(state.SetPolicy(kPolicyClientSide, read.mode, read.rules).done);
  ASSERT_EQ(saved_.size(), 2u);
  // managed runs parallel to rules. SetPolicy is given only the mode and the rules, so the state
  // itself has to recognise Rule(1) as the files' own and Rule(2) as added by hand.
  EXPECT_EQ(saved_.back().policy[kPolicyClientSide].managed, (std::vector<bool>{true, false}));
  ASSERT_TRUE(state.ApplyManaged(files));
  EXPECT_EQ(saved_.size(), 2u) << "the same files wrote again";
  // The files' rule taken out by hand comes back at the next apply.
  ASSERT_TRUE(state.SetPolicy(kPolicyClientSide, kPolicyDeny, {Rule(2)}).done);
  ASSERT_TRUE(state.ApplyManaged(files));
  const PolicyConfig now = state.GetPolicy(kPolicyClientSide);
  // The files win back the mode too, and their rule stands ahead of the one added by hand.
  EXPECT_EQ(now.mode, kPolicyAllow);
  ASSERT_EQ(now.rules.size(), 2u);
  EXPECT_EQ(int{now.rules[0].vid}, 1);  // packed: copy out
  EXPECT_EQ(int{now.rules[1].vid}, 2);
}

TEST_F(StateManagedTest, AFailedSaveChangesNothing) {
  // Built directly because Make() fixes a save callback that records and does not throw.
  state_.reset(new ServiceState(
      Config(), [](const Config&) { throw std::runtime_error("disk full"); },
      [](uint16_t, uint16_t) { return std::string(); }, backend_));
  EXPECT_FALSE(state_->ApplyManaged(Files({{"a.example", 3240, false}})));
  EXPECT_TRUE(state_->CurrentConfig().servers.empty());
  // No watch was sent, so the backend hears of a new server only once the save has succeeded.
  EXPECT_TRUE(backend_.Calls().empty());
}

}  // namespace
}  // namespace varentad
