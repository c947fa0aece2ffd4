// The change events: a registered event gets one datagram per change, and a
// registration whose process has gone is dropped.
#include "service/ipc/event_broadcaster.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace varentad {
namespace {

// The client's end of an event: bound in the abstract namespace.
class BoundEvent {
 public:
  // An abstract name starts with a zero byte, left by the zeroed address, so the text is copied in
  // from the second byte. The length passed to bind covers exactly the name's bytes, because a
  // trailing zero would count as part of the name. The bare name must leave room in sun_path for
  // the prefix and that first byte.
  explicit BoundEvent(const std::string& bare) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "varenta-event/" + bare;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  ~BoundEvent() { ::close(fd_); }
  // Takes out what is waiting and returns how many datagrams there were. Each recv consumes a
  // whole datagram, even one longer than the byte asked for, and the non-blocking socket ends the
  // loop with an error once it is empty.
  int Drain() {
    int count = 0;
    char byte;
    while (::recv(fd_, &byte, 1, 0) == 1) ++count;
    return count;
  }

 private:
  int fd_ = -1;
};

// A global, because the liveness check below is handed over as a plain function with no state of
// its own. A test that uses the check sets this first.
pid_t gDeadPid = 0;
bool AliveUnlessDead(pid_t pid) { return pid != gDeadPid; }

// Adds the process id, because abstract socket names are shared by processes on the machine and
// two test runs at once would otherwise collide in bind.
std::string Unique(const char* stem) { return std::string(stem) + std::to_string(::getpid()); }

TEST(EventBroadcasterTest, SignalsEachRegisteredEventOncePerChange) {
  const std::string a = Unique("TESTA"), b = Unique("TESTB");
  BoundEvent eventA(a), eventB(b);
  EventBroadcaster events;
  // Registered with the "Global\" prefix while the socket is bound without it, so signals arrive
  // only if the broadcaster strips the prefix.
  const Outcome ra = events.Register("Global\\" + a, ::getpid(), ::getuid());
  const Outcome rb = events.Register("Global\\" + b, ::getpid(), ::getuid());
  ASSERT_TRUE(ra.done && rb.done);
  EXPECT_NE(ra.value, rb.value);
  events.SignalAll();
  events.SignalAll();
  EXPECT_EQ(eventA.Drain(), 2);
  EXPECT_EQ(eventB.Drain(), 2);
  // Both sockets were emptied above, so the next counts show the third signal alone: none for A,
  // one for B.
  ASSERT_TRUE(events.Unregister(ra.value, ::getuid()).done);
  events.SignalAll();
  EXPECT_EQ(eventA.Drain(), 0);
  EXPECT_EQ(eventB.Drain(), 1);
}

TEST(EventBroadcasterTest, RegistrationOfAGoneProcessIsDropped) {
  gDeadPid = 999999;
  EventBroadcaster events(&AliveUnlessDead);
  ASSERT_TRUE(events.Register("Global\\" + Unique("GONE"), gDeadPid, ::getuid()).done);
  ASSERT_TRUE(events.Register("Global\\" + Unique("HERE"), ::getpid(), ::getuid()).done);
  EXPECT_EQ(events.Count(), 2u);
  // Registering does not drop the gone process here, as the count of 2 shows; signalling does. The
  // living one stays although no socket is bound under its name.
  events.SignalAll();
  EXPECT_EQ(events.Count(), 1u);
}

TEST(EventBroadcasterTest, NamesThatCannotBeAnEventAreRefused) {
  EventBroadcaster events;
  // The third name is built with an explicit length because a plain literal would end at its zero
  // byte. The fourth, with the 14-byte prefix that BoundEvent uses, would be longer than sun_path.
  for (const std::string& name :
       {std::string("Global\\"), std::string(""), std::string("A\0B", 3), std::string(100, 'N')}) {
    const Outcome o = events.Register(name, ::getpid(), ::getuid());
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.refusal.module, kModuleEvents);
    EXPECT_EQ(o.refusal.code, kCodeInvalidParameter);
  }
  EXPECT_EQ(events.Count(), 0u);
}

TEST(EventBroadcasterTest, ARegistrationIsEndedByItsUidOrRootAlone) {
  EventBroadcaster events;
  // The uid is passed in rather than taken from the test process, so these numbers need no real
  // users. The last Unregister passes 0 and ends a registration that uid 1000 made.
  const uid_t owner = 1000, other = 1001;
  const Outcome mine = events.Register("Global\\" + Unique("MINE"), ::getpid(), owner);
  const Outcome also = events.Register("Global\\" + Unique("ALSO"), ::getpid(), owner);
  ASSERT_TRUE(mine.done && also.done);
  const Outcome refused = events.Unregister(mine.value, other);
  EXPECT_FALSE(refused.done);
  EXPECT_EQ(refused.refusal.module, kModuleEvents);
  EXPECT_EQ(refused.refusal.code, kCodeAccessDenied);
  EXPECT_EQ(events.Count(), 2u);
  EXPECT_TRUE(events.Unregister(mine.value, owner).done);
  EXPECT_TRUE(events.Unregister(also.value, 0).done);
  EXPECT_EQ(events.Count(), 0u);
}

TEST(EventBroadcasterTest, OneUidHoldsAtMostItsShareOfRegistrations) {
  EventBroadcaster events;
  // The same name is registered over and over, so the share counts registrations and not distinct
  // names.
  for (size_t i = 0; i < EventBroadcaster::kMostPerUid; ++i) {
    ASSERT_TRUE(events.Register("Global\\" + Unique("MANY"), ::getpid(), 1000).done) << i;
  }
  const Outcome over = events.Register("Global\\" + Unique("MANY"), ::getpid(), 1000);
  EXPECT_FALSE(over.done);
  EXPECT_EQ(over.refusal.code, kCodeNotEnoughMemory);
  EXPECT_TRUE(events.Register("Global\\" + Unique("ELSE"), ::getpid(), 1001).done)
      << "another uid still registers";
}

TEST(EventBroadcasterTest, AGoneProcessGivesItsUidsShareBack) {
  gDeadPid = 999998;
  EventBroadcaster events(&AliveUnlessDead);
  for (size_t i = 0; i < EventBroadcaster::kMostPerUid; ++i) {
    ASSERT_TRUE(events.Register("Global\\" + Unique("DEAD"), gDeadPid, 1000).done);
  }
  // The share is full of a dead process's registrations and nothing has been signalled, so
  // Register itself has to clear them out before it refuses. Only the new one is left.
  EXPECT_TRUE(events.Register("Global\\" + Unique("LIVE"), ::getpid(), 1000).done);
  EXPECT_EQ(events.Count(), 1u);
}

}  // namespace
}  // namespace varentad
