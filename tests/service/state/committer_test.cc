// The state's saves: changes from many clients share a save, each is
// acknowledged only once a save holds it, and a failed save refuses every
// change it carried, the configuration then back to what the file holds.
#include "service/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gated_saver.h"
#include "tests/support/null_backend.h"

namespace varentad {
namespace {

class StateTest : public ::testing::Test {
 protected:
  StateTest()
      : state_(
            Config{}, [this](const Config& c) { saver_(c); },
            [](uint16_t, uint16_t) { return std::string("n"); }, backend_) {}

  NullBackend backend_;
  GatedSaver saver_;
  ServiceState state_;
};

TEST_F(StateTest, ChangesWaitingTogetherShareASave) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, i, &done] {
      if (state_.AddServer("host" + std::to_string(i), 32032, 0).done) ++done;
    });
  }
  // Until the first save is let go nothing is acknowledged or shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);
  EXPECT_TRUE(state_.CurrentConfig().servers.empty());
  saver_.Open();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(done.load(), kClients);
  EXPECT_EQ(state_.CurrentConfig().servers.size(), static_cast<size_t>(kClients));
  EXPECT_LT(saver_.Saves(), kClients);
}

TEST_F(StateTest, FailedSaveRefusesEveryChangeItCarried) {
  saver_.FailSave(2);
  std::thread first([this] { EXPECT_TRUE(state_.AddServer("kept", 1, 0).done); });
  // The first save is held; the next two changes wait for the second.
  while (saver_.Saves() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<Outcome> outcomes(2);
  std::thread second([this, &outcomes] { outcomes[0] = state_.AddServer("lost1", 1, 0); });
  std::thread third([this, &outcomes] { outcomes[1] = state_.AddServer("lost2", 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  saver_.Open();
  first.join();
  second.join();
  third.join();
  for (const Outcome& o : outcomes) {
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.refusal.module, kModuleState);
    EXPECT_EQ(o.refusal.code, kCodeWriteFault);
  }
  const Config now = state_.CurrentConfig();
  ASSERT_EQ(now.servers.size(), 1u);
  EXPECT_EQ(now.servers[0].address, "kept");
  // Nothing of the refused changes was acknowledged, so the next server
  // takes the next identifier the file knows.
  const Outcome next = state_.AddServer("next", 1, 0);
  ASSERT_TRUE(next.done);
  EXPECT_EQ(next.value, 2u);
}

// Clients that change one thing after another, each as soon as its last
// change was acknowledged: those answered by one save come back while the
// next one would begin, and wait for it rather than split off into a half
// that takes turns with the others.
TEST(StateSaves, ClientsAnsweredByASaveShareTheNextOne) {
  constexpr int kClients = 8;
  constexpr int kRounds = 6;
  std::atomic<int> saves{0};
  NullBackend backend;
  ServiceState state(
      Config{},
      [&saves](const Config&) {
        ++saves;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&state, i] {
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(
            state.AddServer("host" + std::to_string(i) + "-" + std::to_string(round), 32032, 0)
                .done);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(state.CurrentConfig().servers.size(), static_cast<size_t>(kClients * kRounds));
  // A save for the first arrival, then one a round; taking turns in two
  // halves would need two a round.
  EXPECT_LE(saves.load(), kRounds + 2);
}

}  // namespace
}  // namespace varentad

namespace varentad {
namespace {

// A client's next change comes as soon as the reply to its last: by then
// the save that answered it is over, so the next change finds nothing
// under way and is saved at once by its own thread, not handed over to
// the committer's and back.
TEST(StateSaves, AChangeMadeOnItsAnswerIsSavedByItsOwnThread) {
  NullBackend backend;
  Config initial;
  initial.servers = {{1, "a", 1, 0, false}, {2, "b", 1, 0, false}};
  initial.nextServerId = 3;
  int saves = 0;
  ServiceState state(
      initial, [&saves](const Config&) { ++saves; },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  std::promise<std::thread::id> second;
  std::thread::id first;
  state.SetFlags(1, 0, 1, [&](const Outcome& o) {
    EXPECT_TRUE(o.done);
    first = std::this_thread::get_id();
    state.SetFlags(2, 0, 1, [&second](const Outcome& next) {
      EXPECT_TRUE(next.done);
      second.set_value(std::this_thread::get_id());
    });
  });
  EXPECT_EQ(second.get_future().get(), first);
  EXPECT_EQ(first, std::this_thread::get_id());
  state.FinishSaves();
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(state.CurrentConfig().servers[1].flags, 1u);
}

}  // namespace
}  // namespace varentad

namespace varentad {
namespace {

// What a save leaves for after its replies (freeing the file it replaced)
// runs once its changes have been answered, and is done once the saves
// are finished.
TEST(StateSaves, WhatASaveLeavesForLaterRunsAfterItsAnswers) {
  NullBackend backend;
  Config initial;
  initial.servers = {{1, "a", 1, 0, false}};
  initial.nextServerId = 2;
  std::mutex mutex;
  std::vector<std::string> events;
  const auto note = [&mutex, &events](const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(what);
  };
  ServiceState state(
      initial,
      ServiceState::SaveSteps{[&note](const Config&) { note("prepare"); },
                              [&note] { note("write"); }, [&note] { note("after"); }},
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  for (uint32_t flags : {1u, 0u}) {
    state.SetFlags(1, 0, flags, [&note](const Outcome& o) {
      EXPECT_TRUE(o.done);
      note("answered");
    });
    state.FinishSaves();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "write", "answered", "after"}));
    events.clear();
  }
}

}  // namespace
}  // namespace varentad
