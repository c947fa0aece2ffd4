// A change's reply through a channel that lets it wait (the pipe server's):
// the thread serving the change is free as soon as the change is queued for
// its save, and the reply, success or the save's refusal, comes from the
// thread that made the save, only once that save is done.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/service/service_wire.h"
#include "service/ipc/buffered_channel.h"
#include "service/ipc/handlers.h"
#include "tests/support/gated_saver.h"
#include "tests/support/null_backend.h"
#include "tests/support/test_support.h"

namespace varentad {
namespace {

// The late replies as they come, with the thread each came from.
class LateReplies {
 public:
  struct Reply {
    std::thread::id from;
    std::vector<uint8_t> bytes;
  };

  BufferedChannel::Deferring Route() {
    return [this] {
      return BufferedChannel::Late([this](const std::deque<SharedBytes>& r) { Came(r); });
    };
  }
  std::vector<Reply> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    came_.wait(lock, [this, count] { return replies_.size() >= count; });
    return replies_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
  }

 private:
  void Came(const std::deque<SharedBytes>& reply) {
    std::vector<uint8_t> bytes;
    for (const SharedBytes& part : reply) bytes.insert(bytes.end(), part->begin(), part->end());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.push_back({std::this_thread::get_id(), std::move(bytes)});
    }
    came_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<Reply> replies_;
};

Config TwoServers() {
  Config c;
  c.servers = {{1, "hub-a", 32032, 0, false}, {2, "hub-b", 32032, 0, false}};
  c.nextServerId = 3;
  return c;
}

std::vector<uint8_t> SetFlagsRequest(uint32_t serverId) {
  return testsupport::Bytes().U32(kCommandSetFlags).U32(serverId).U32(0).U32(1).data;
}

TEST(HandlersDeferred, AChangeWaitingForASaveHoldsNoThread) {
  struct Case {
    bool secondSaveFails;
    std::vector<uint8_t> secondReply;
  };
  MemoryChannel refusal;
  // The flags request's refusal when its save fails (state, line 72).
  reply::WriteRefusal(refusal, kModuleState, 72, kCodeWriteFault);
  const Case cases[] = {
      {false, testsupport::Bytes().U32(1).data},
      {true, refusal.output},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondSaveFails ? "second save fails" : "both saved");
    NullBackend backend;
    GatedSaver saver;
    if (c.secondSaveFails) saver.FailSave(2);
    ServiceState state(
        TwoServers(), [&saver](const Config& config) { saver(config); },
        [](uint16_t, uint16_t) { return std::string("n"); }, backend);
    EventBroadcaster events;
    const std::atomic<uint32_t> readiness{100};
    Handlers handlers(state, events, readiness);
    Caller root;
    root.mayChange = true;
    LateReplies late;

    // Nothing else under way: the first change is saved by its own thread,
    // held in the save until the gate opens.
    std::thread first([&] {
      BufferedChannel channel(SetFlagsRequest(1), late.Route());
      handlers.Serve(channel, root);
      EXPECT_TRUE(channel.deferred());
    });
    while (saver.Saves() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The second waits for the next save, but its thread returns at once.
    std::thread::id secondThread;
    std::future<void> second = std::async(std::launch::async, [&] {
      secondThread = std::this_thread::get_id();
      BufferedChannel channel(SetFlagsRequest(2), late.Route());
      handlers.Serve(channel, root);
      EXPECT_TRUE(channel.deferred());
      EXPECT_TRUE(channel.TakeReply().empty());
    });
    const bool returned = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the second change's thread waited for the save";
    EXPECT_EQ(late.Count(), 0u) << "a reply came before its save was done";
    EXPECT_EQ(saver.Saves(), 1);

    saver.Open();
    first.join();
    second.get();
    const std::vector<LateReplies::Reply> replies = late.WaitFor(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes, testsupport::Bytes().U32(1).data);
    EXPECT_EQ(replies[1].bytes, c.secondReply);
    // Answered by the save's thread, not the one that served it.
    EXPECT_NE(replies[1].from, secondThread);
    EXPECT_EQ(saver.Saves(), 2);
    state.FinishSaves();
    EXPECT_EQ(state.CurrentConfig().servers[1].flags, c.secondSaveFails ? 0u : 1u);
  }
}

}  // namespace
}  // namespace varentad
