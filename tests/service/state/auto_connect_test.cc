// Auto-connect's schedule on its own, with time given by hand: which
// devices are tried now, how the delay grows and starts over, the policy's
// refusals said once, and the hold after a disconnect by hand.
#include "service/state/auto_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varentad {
namespace {

using Schedule = AutoConnectSchedule;
using Key = Schedule::Key;
using std::chrono::milliseconds;
using std::chrono::seconds;

// kA and kB share server 1, while kA and kC share the text "1-1" on different servers. A schedule
// that went by just one half of the key would mix two of them up.
const Key kA{1, "1-1"};
const Key kB{1, "1-2"};
const Key kC{2, "1-1"};

// A device its server lists and that nothing holds: one to try.
Schedule::Device Ready(const Key& key) {
  Schedule::Device d;
  d.key = key;
  d.reachable = true;
  d.listed = true;
  return d;
}

// The server still answers here, it just leaves the device out of its list. That differs from
// Unreachable, which ends a hold even if the device was never seen listed.
Schedule::Device Unlisted(const Key& key) {
  Schedule::Device d = Ready(key);
  d.listed = false;
  return d;
}

Schedule::Device Linked(const Key& key) {
  Schedule::Device d = Ready(key);
  d.linked = true;
  return d;
}

// Built on Unlisted, so both flags are false: a server that can't be reached lists nothing.
Schedule::Device Unreachable(const Key& key) {
  Schedule::Device d = Unlisted(key);
  d.reachable = false;
  return d;
}

// Listed and not linked, so the policy alone stands between this device and an attempt.
Schedule::Device Refused(const Key& key) {
  Schedule::Device d = Ready(key);
  d.allowed = false;
  return d;
}

// Time is now_, which stands still until a test moves it, so waits can be checked to the
// millisecond. Decide is more than a query: a device left out of its list loses its wait, its hold
// and the note that its refusal was said. Tests therefore pass every device whose state must last.
class ScheduleTest : public ::testing::Test {
 protected:
  Schedule::Plan Decide(const std::vector<Schedule::Device>& devices) {
    return schedule_.Decide(devices, now_);
  }
  std::vector<Key> Due(const std::vector<Schedule::Device>& devices) { return Decide(devices).due; }

  // With the default delays the first wait is 1 s and the longest 60 s, which the expected values
  // below rely on.
  Schedule schedule_{Schedule::Delays()};
  Schedule::TimePoint now_ = Schedule::TimePoint() + seconds(1000);
};

TEST_F(ScheduleTest, OnlyListedDevicesNotAttachedAreTriedAndAtOnce) {
  const Schedule::Plan plan = Decide({Ready(kA), Unlisted(kB), Linked(kC)});
  EXPECT_EQ(plan.due, std::vector<Key>{kA});
  // The latest time point means there is nothing to wake for: kA is due already, and neither an
  // unlisted nor a linked device sets a time.
  EXPECT_EQ(plan.next, Schedule::TimePoint::max());
  EXPECT_TRUE(plan.refusedByPolicy.empty());
  EXPECT_TRUE(Due({}).empty());
}

TEST_F(ScheduleTest, DueDevicesComeInTheOrderGiven) {
  EXPECT_EQ(Due({Ready(kC), Ready(kA), Ready(kB)}), (std::vector<Key>{kC, kA, kB}));
}

// Just before its turn, a device of the plan is looked at alone: what
// changed for it since the plan counts, and nothing else is touched.
TEST_F(ScheduleTest, StillDueSeesWhatChangedForThatDeviceAlone) {
  ASSERT_EQ(Due({Ready(kA), Ready(kB)}), (std::vector<Key>{kA, kB}));
  EXPECT_TRUE(schedule_.StillDue(Ready(kA), now_));
  EXPECT_FALSE(schedule_.StillDue(Linked(kA), now_)) << "connected by hand meanwhile";
  EXPECT_FALSE(schedule_.StillDue(Unlisted(kA), now_)) << "gone from its server's list";
  EXPECT_FALSE(schedule_.StillDue(Refused(kA), now_)) << "refused by a policy changed meanwhile";
  schedule_.Failed(kB, now_);
  EXPECT_FALSE(schedule_.StillDue(Ready(kB), now_)) << "waits since it failed";
  // The end of a wait belongs to the due time: failed at now_ with a 1 s wait, kB is due at
  // exactly now_ + 1 s.
  EXPECT_TRUE(schedule_.StillDue(Ready(kB), now_ + seconds(1)));
  schedule_.DisconnectedByHand(kA);
  EXPECT_FALSE(schedule_.StillDue(Ready(kA), now_)) << "held since a disconnect by hand";
  // Looking at kA alone forgot nothing of kB's wait.
  const Schedule::Plan plan = Decide({Ready(kA), Ready(kB)});
  EXPECT_TRUE(plan.due.empty());
  // The time comes from kB's wait. The hold on kA has no end in time, so it adds none.
  EXPECT_EQ(plan.next, now_ + seconds(1));
}

TEST_F(ScheduleTest, EachFailureDoublesTheWaitUpToAMinute) {
  // After 32 s doubling would give 64 s, which is cut to 60 s and stays there.
  const std::vector<long> waits = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (long want : waits) {
    ASSERT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
    EXPECT_EQ(schedule_.Failed(kA, now_), seconds(want));
    const Schedule::Plan plan = Decide({Ready(kA)});
    EXPECT_TRUE(plan.due.empty()) << "tried again before its wait of " << want << " s";
    EXPECT_EQ(plan.next, now_ + seconds(want));
    // Steps to 1 ms before the end and then onto it, so the next round's first check falls exactly
    // when the wait is over. For a wait of 4 s that is 3.999 s and then 4 s.
    now_ += seconds(want) - milliseconds(1);
    EXPECT_TRUE(Due({Ready(kA)}).empty()) << "a millisecond before the end of " << want << " s";
    now_ += milliseconds(1);
  }
}

TEST_F(ScheduleTest, AnAttachStartsTheDelayOver) {
  // Four failures give waits of 1, 2, 4 and 8 s. Without the attach the next one would be 16 s,
  // not the 1 s expected below.
  for (int i = 0; i < 4; ++i) schedule_.Failed(kA, now_);
  schedule_.Attached(kA);
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA}) << "an attach leaves nothing to wait for";
  EXPECT_EQ(schedule_.Failed(kA, now_), seconds(1));
  EXPECT_EQ(schedule_.Failed(kA, now_), seconds(2));
}

TEST_F(ScheduleTest, ADropWaitsTheFirstDelayThenDoublesLikeAFailure) {
  schedule_.Attached(kA);
  EXPECT_EQ(schedule_.Dropped(kA, now_), seconds(1));
  // The server lists it again at once: still it waits.
  EXPECT_TRUE(Due({Ready(kA)}).empty());
  now_ += seconds(1);
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
  // The drop took the first step of 1 s, so this failure is the second step.
  EXPECT_EQ(schedule_.Failed(kA, now_), seconds(2));
}

TEST_F(ScheduleTest, AWaitPastWhileUnlistedIsTriedWhenTheServerListsItAgain) {
  schedule_.Dropped(kA, now_);
  now_ += seconds(30);
  const Schedule::Plan gone = Decide({Unreachable(kA)});
  EXPECT_TRUE(gone.due.empty());
  // The 1 s wait ended 29 s ago. If that past time were returned, a caller that sleeps until it
  // would run again at once, over and over.
  EXPECT_EQ(gone.next, Schedule::TimePoint::max()) << "nothing to wake for until a poll";
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
}

TEST_F(ScheduleTest, WaitsAreKeptApartPerDevice) {
  schedule_.Failed(kA, now_);
  schedule_.Failed(kA, now_);
  const Schedule::Plan plan = Decide({Ready(kA), Ready(kB)});
  EXPECT_EQ(plan.due, std::vector<Key>{kB});
  EXPECT_EQ(plan.next, now_ + seconds(2)) << "the second wait of A";
  EXPECT_EQ(schedule_.Failed(kB, now_), seconds(1));
  EXPECT_EQ(schedule_.Failed(kA, now_), seconds(4));
}

TEST_F(ScheduleTest, LoweredFirstDelayStillDoublesToTheLongest) {
  Schedule fast(Schedule::Delays{milliseconds(50), milliseconds(300)});
  std::vector<long> got;
  // The time stays the same throughout: the delay grows with the number of failures, not with the
  // time between them. The fourth would be 400 ms and is cut to 300.
  for (int i = 0; i < 6; ++i) got.push_back(static_cast<long>(fast.Failed(kA, now_).count()));
  EXPECT_EQ(got, (std::vector<long>{50, 100, 200, 300, 300, 300}));
  // A zero delay would retry in a busy loop: it is taken as a millisecond.
  Schedule zero(Schedule::Delays{milliseconds(0), milliseconds(0)});
  EXPECT_EQ(zero.Failed(kA, now_), milliseconds(1));
  // The longest delay was zero too and is raised as well, so doubling stays at 1 ms.
  EXPECT_EQ(zero.Failed(kA, now_), milliseconds(1));
}

TEST_F(ScheduleTest, ADeviceNoLongerGivenForgetsItsWait) {
  for (int i = 0; i < 5; ++i) schedule_.Failed(kA, now_);
  EXPECT_TRUE(Due({Ready(kA)}).empty());
  // Switched off or excluded: the state no longer gives it.
  EXPECT_EQ(Due({Ready(kB)}), std::vector<Key>{kB});
  // No time has passed since the failures, so kA being due shows that its 16 s wait is gone. The
  // next failure giving 1 s instead of 32 shows that the count went with it.
  EXPECT_EQ(Due({Ready(kA), Ready(kB)}), (std::vector<Key>{kA, kB}));
  EXPECT_EQ(schedule_.Failed(kA, now_), seconds(1));
}

TEST_F(ScheduleTest, SwitchingOnTriesAtOnceWhatWaited) {
  for (int i = 0; i < 6; ++i) schedule_.Failed(kA, now_);
  schedule_.Failed(kB, now_);
  schedule_.Failed(kC, now_);
  schedule_.SwitchedOn(kA);
  EXPECT_EQ(Due({Ready(kA), Ready(kB), Ready(kC)}), std::vector<Key>{kA});
  // Covers kB, which was still waiting on server 1. kC has the same bus text as kA but belongs to
  // server 2.
  schedule_.SwitchedOnServer(1);
  EXPECT_EQ(Due({Ready(kA), Ready(kB), Ready(kC)}), (std::vector<Key>{kA, kB}))
      << "server 2's device still waits";
}

TEST_F(ScheduleTest, AForgottenServerLeavesOthersWaiting) {
  schedule_.Failed(kA, now_);
  schedule_.Failed(kC, now_);
  schedule_.ForgetServer(1);
  EXPECT_EQ(Due({Ready(kA), Ready(kC)}), std::vector<Key>{kA});
}

TEST_F(ScheduleTest, APolicyRefusalIsNeverTriedAndSaidOnce) {
  Schedule::Plan first = Decide({Refused(kA), Ready(kB)});
  EXPECT_EQ(first.due, std::vector<Key>{kB});
  EXPECT_EQ(first.refusedByPolicy, std::vector<Key>{kA});
  for (int poll = 0; poll < 3; ++poll) {
    const Schedule::Plan again = Decide({Refused(kA)});
    EXPECT_TRUE(again.due.empty());
    EXPECT_TRUE(again.refusedByPolicy.empty()) << "said again at poll " << poll;
  }
  // Allowed for a while, then refused again: said again.
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
  EXPECT_EQ(Decide({Refused(kA)}).refusedByPolicy, std::vector<Key>{kA});
  // No longer wanted, then wanted again: said again.
  Decide({});
  EXPECT_EQ(Decide({Refused(kA)}).refusedByPolicy, std::vector<Key>{kA});
}

TEST_F(ScheduleTest, APolicyRefusalIsSaidOnlyWhenItWouldBeTried) {
  Schedule::Device unlisted = Refused(kA);
  unlisted.listed = false;
  Schedule::Device attached = Refused(kB);
  attached.linked = true;
  EXPECT_TRUE(Decide({unlisted, attached}).refusedByPolicy.empty());
  // Being passed over while unlisted didn't count as said, so the refusal is reported once kA is
  // listed.
  EXPECT_EQ(Decide({Refused(kA), attached}).refusedByPolicy, std::vector<Key>{kA});
}

// The hold after a disconnect by hand, and each way it ends.
TEST_F(ScheduleTest, ADisconnectByHandHoldsTheDeviceWhileItStaysListed) {
  // The hold ends when the device goes missing after it was seen listed. The first unlisted poll
  // comes before any sighting and so doesn't end it, while the later one does.
  schedule_.DisconnectedByHand(kA);
  // The list polled while it was attached left it out; then it shows again.
  EXPECT_TRUE(Due({Unlisted(kA)}).empty());
  for (int poll = 0; poll < 3; ++poll) EXPECT_TRUE(Due({Ready(kA)}).empty()) << poll;
  EXPECT_EQ(Decide({Ready(kA)}).next, Schedule::TimePoint::max());
  // Unplugged at the server, plugged in again: a new appearance.
  EXPECT_TRUE(Due({Unlisted(kA)}).empty());
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
}

TEST_F(ScheduleTest, AHoldEndsWhenTheServerGoesAway) {
  schedule_.DisconnectedByHand(kA);
  EXPECT_TRUE(Due({Ready(kA)}).empty());
  EXPECT_TRUE(Due({Unreachable(kA)}).empty());
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
}

// Without a sighting, an unlisted poll can't be told from a list taken while the device was still
// attached, so any number of them keeps the hold. An unreachable server ends it regardless.
TEST_F(ScheduleTest, AHoldThatNeverSawTheDeviceListedEndsWithTheServerOnly) {
  schedule_.DisconnectedByHand(kA);
  for (int poll = 0; poll < 3; ++poll) EXPECT_TRUE(Due({Unlisted(kA)}).empty()) << poll;
  EXPECT_TRUE(Due({Unreachable(kA)}).empty());
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
}

TEST_F(ScheduleTest, AHoldEndsWhenSwitchedOnOrConnectedByHand) {
  const std::vector<std::pair<const char*, void (*)(Schedule&)>> ends = {
      {"device switched on", [](Schedule& s) { s.SwitchedOn(kA); }},
      {"server switched on", [](Schedule& s) { s.SwitchedOnServer(kA.first); }},
      {"connected by hand", [](Schedule& s) { s.Attached(kA); }},
  };
  for (const auto& end : ends) {
    // A fresh schedule for each case, so that one way of ending the hold can't help the next.
    Schedule schedule{Schedule::Delays()};
    schedule.DisconnectedByHand(kA);
    // Makes sure the hold is in force first; otherwise the check after the action would prove
    // nothing.
    ASSERT_TRUE(schedule.Decide({Ready(kA)}, now_).due.empty()) << end.first;
    end.second(schedule);
    EXPECT_EQ(schedule.Decide({Ready(kA)}, now_).due, std::vector<Key>{kA}) << end.first;
  }
}

TEST_F(ScheduleTest, AHoldIsForgottenWithTheWish) {
  schedule_.DisconnectedByHand(kA);
  EXPECT_TRUE(Due({Ready(kA)}).empty());
  Decide({});  // excluded, or auto-connect switched off
  EXPECT_EQ(Due({Ready(kA)}), std::vector<Key>{kA});
}

TEST_F(ScheduleTest, AHeldDeviceIsNotReportedAsRefused) {
  schedule_.DisconnectedByHand(kA);
  // kA hasn't been seen listed since the disconnect, so the hold outlasts this poll and is still
  // in force when the refused device shows up. A hold comes before the policy's refusal.
  Decide({Unlisted(kA)});
  EXPECT_TRUE(Decide({Refused(kA)}).refusedByPolicy.empty());
}

}  // namespace
}  // namespace varentad
