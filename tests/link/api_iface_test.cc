/*
 * Runs the API interface against a scripted peer and checks which requests reach it, which error
 * record comes back and what the cache holds afterwards. A test hands a scenario to the fixture's
 * peer, or starts a peer of its own for each case, then constructs the interface, which sends its
 * first requests at once. Errors are thrown as records and turned into plain values for
 * comparison, with module and line packed into one location word. Tests with notifications also
 * run a worker thread that shares the cache with the test, so they wait on events or on the
 * cache's mutex before they read it.
 */
#include "link/api_iface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/link/link_test_support.h"

namespace {

using linktest::Catch;
using linktest::Raised;
using linktest::RunOnThread;

// Server 1 with devices 7 and 8. The last line ends in a newline, so a test can append further
// scenario lines directly.
const char kOneServer[] =
    "server 1 2 0 \"usb.example\" 192.168.0.10 32032 0 1 0\n"
    "device 7 1 3 0 0.0.0.0 0 0 0 0 0 0x441 0x12 0 8 6 0x50 \"Stick\" \"\" \"port 1\" \"SN1\" "
    "\"1-2\"\n"
    "device 8 1 6 0 0.0.0.0 0 0 0 0 0 0x441 0x13 0 8 6 0x50 \"Disk\" \"\" \"port 2\" \"SN2\" "
    "\"1-3\"\n";

// A snapshot of one server, 9, with address "x", and nothing else.
const char kServerNineSnapshot[] =
    "01000000 09000000 00000000 00000000 01000000 78 00000000 0000 00000000 00000000 00000000 "
    "00000000 00000000";

class ApiIfaceTest : public linktest::ServiceTest {
 protected:
  // The object lives only inside the call: when construction succeeds, its destructor has run too
  // before this returns, and the result has raised set to false.
  Raised Construct(int32_t notifications) {
    return Catch([&] { CApiIface api(notifications); });
  }

  // Waits (without a deadline that a slow machine could miss) until the
  // service has seen `count` snapshot requests.
  void AwaitSnapshots(size_t count) {
    // 3000 rounds of 10 ms give the service at least 30 seconds. The check after the loop asks for
    // equality, so one snapshot too many fails as well.
    for (int i = 0; i < 3000 && CountOf(0x1002) < count; ++i) plat::Sleep(10);
    ASSERT_EQ(CountOf(0x1002), count);
  }

  // Reads the cache without taking its mutex. With a worker running, call it only when no refresh
  // can be under way.
  static std::vector<uint32_t> ServerIds(const CApiIface& api) {
    std::vector<uint32_t> ids;
    for (const auto& s : api.cache.servers) ids.push_back(s.first);
    return ids;
  }

  // The lookup with at() throws when the server is not cached, so a lost server cannot pass for
  // one with an empty device list. The ids keep the order of the cached list.
  static std::vector<uint32_t> DeviceIds(const CApiIface& api, uint32_t serverId) {
    std::vector<uint32_t> ids;
    for (const CachedDevice& d : api.cache.devices.at(serverId)) ids.push_back(d.deviceId);
    return ids;
  }
};

TEST(ErrorRecord, TwoFieldFormTakesTheSystemErrorOfThatMoment) {
  // The error is set before the record is made and cleared right after, so 109 can only come from
  // the moment of construction.
  plat::SetLastError(109);
  CExceptionEx broken(14, 3979);
  plat::SetLastError(0);
  EXPECT_EQ(broken.code, 109u);
  EXPECT_EQ(broken.Location(), 0x000E0F8Bu);
  CExceptionEx given(7, 300, 1167);
  EXPECT_EQ(given.code, 1167u);
  EXPECT_EQ(given.Location(), 0x0007012Cu);
  // The largest module and line fill their halves without spilling into each other.
  EXPECT_EQ(CExceptionEx(0xFFFF, 0xFFFF, 0).Location(), 0xFFFFFFFFu);
}

TEST(ErrorRecord, LocationTurnsBackIntoModuleAndLine) {
  const struct {
    uint32_t location;
    uint16_t module;
    uint16_t line;
  } cases[] = {{0x000E0123, 14, 0x0123},
               {0x00000063, 0, 99},
               {0xFFFF0001, 0xFFFF, 1},
               {0x00020010, 2, 0x10}};
  for (const auto& c : cases) {
    CExceptionEx* e = CExceptionEx::FromLocation(c.location, 162);
    EXPECT_EQ(e->module, c.module);
    EXPECT_EQ(e->line, c.line);
    EXPECT_EQ(e->code, 162u);
    EXPECT_EQ(e->Location(), c.location);
    delete e;
  }
}

TEST_F(ApiIfaceTest, ConstructionChecksTheServiceAndLoadsTheFirstSnapshot) {
  Serve(kOneServer);
  {
    CApiIface api(0);
    // The order is fixed: version, readiness, then the snapshot. The first two are checks that
    // must pass before the next request goes out.
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x3007, 0x1007, 0x1002}));
    EXPECT_EQ(ServerIds(api), std::vector<uint32_t>{1});
    EXPECT_EQ(DeviceIds(api, 1), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(api.cache.servers.at(1).address, "usb.example");
    EXPECT_FALSE(api.worker);
    EXPECT_EQ(api.registration, 0u);
    // Starts at 1 so that the 0 expected below proves that GetError wrote it.
    uint32_t location = 1;
    EXPECT_EQ(api.GetError(&location), 0u);
    EXPECT_EQ(location, 0u);
  }
  // Without notifications nothing is registered, so nothing is dropped.
  EXPECT_EQ(Commands().size(), 3u);
}

TEST_F(ApiIfaceTest, VersionWordMustBeExactly0x68000) {
  // One above, one below, zero, and the right number with the top bit set: the whole word is
  // compared, with no minimum and no mask.
  const uint32_t refused[] = {0x68001, 0x67FFF, 0, 0x68000 | 0x80000000u};
  for (uint32_t version : refused) {
    linktest::TempDir dir;
    // The variable has to name the new directory before the peer starts and the client connects. A
    // peer for each case also lets the request count start from zero.
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    scenario.version = version;
    ASSERT_TRUE(own.Start(scenario));
    Raised r = Construct(0);
    EXPECT_EQ(r.code, 1613u) << std::hex << version;
    EXPECT_EQ(r.location, 0x000E0060u);
    EXPECT_EQ(own.Requests().size(), 1u) << "nothing is asked after the version";
  }
}

TEST_F(ApiIfaceTest, ReadinessBelow100IsReportedWithTheValueAsLocation) {
  struct Case {
    uint32_t readiness;
    bool accepted;
  };
  // 99 and 100 sit on either side of the limit. 0xFFFFFFFF is accepted, so the comparison is
  // unsigned; as a signed number it would be -1 and refused.
  const Case cases[] = {{99, false}, {0, false}, {1, false}, {100, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    linktest::TempDir dir;
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    scenario.readiness = c.readiness;
    ASSERT_TRUE(own.Start(scenario));
    Raised r = Construct(0);
    EXPECT_EQ(r.raised, !c.accepted) << c.readiness;
    if (!c.accepted) {
      EXPECT_EQ(r.code, 162u);
      EXPECT_EQ(r.module, 0);
      // The value stands in the location unsplit: 99 gives 0x00000063, which is why the module
      // reads as 0.
      EXPECT_EQ(r.location, c.readiness);
    }
  }
}

TEST_F(ApiIfaceTest, RefusedReadinessRaisesTheServiceRecord) {
  Serve("refuse 0x1007 3 200 1167\n");
  Raised r = Construct(0);
  EXPECT_EQ(r.code, 1167u);
  EXPECT_EQ(r.location, 0x000300C8u);
  EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x3007, 0x1007}));
}

// Each request maps a failed connect with its own pair of lines.
TEST_F(ApiIfaceTest, FailedConnectIsMappedWithTheLinesOfTheRequest) {
  struct Case {
    const char* scenario;
    int32_t notifications;
    uint16_t line;
    uint32_t code;
  };
  // "nth" picks the connection, and each request opens its own: first version, second readiness,
  // third the snapshot, or the registration when notifications are on. A handshake answer with the
  // top bit set gives code 9 at the first line of the pair; the other failures give 1061 three
  // lines further on.
  const Case cases[] = {
      {"handshake 0x80000000", 0, 4576, 9},
      {"handshake 0x80000001", 0, 4576, 9},
      {"handshake 4", 0, 4579, 1061},
      {"fault offer close", 0, 4579, 1061},
      {"nth 2 handshake 0x80000000", 0, 4539, 9},
      {"nth 2 handshake 8", 0, 4542, 1061},
      {"nth 3 handshake 0x80000000", 0, 3929, 9},
      {"nth 3 handshake 0x10", 0, 3932, 1061},
      {"nth 3 handshake 0x80000000", 1, 4342, 9},
      {"nth 3 fault offer close", 1, 4345, 1061},
  };
  for (const Case& c : cases) {
    linktest::TempDir dir;
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    std::string error;
    ASSERT_TRUE(peer::ParseScenario(c.scenario, &scenario, &error)) << error;
    ASSERT_TRUE(own.Start(scenario));
    Raised r = Construct(c.notifications);
    EXPECT_EQ(r.module, 14) << c.scenario;
    EXPECT_EQ(r.line, c.line) << c.scenario;
    EXPECT_EQ(r.code, c.code) << c.scenario;
  }
}

// A transfer that fails in one of the construction requests names its site.
TEST_F(ApiIfaceTest, BrokenRepliesOfTheConstructionRequestsNameTheirSites) {
  struct Case {
    const char* scenario;
    int32_t notifications;
    uint32_t location;
    uint32_t code;
  };
  // Closing after 0 bytes breaks the first read of a reply; closing after 4 lets one 32-bit value
  // through, so the location moves to the next read. The raw reply carries version 0x68000 in
  // little-endian order and a text length of 5, but only two bytes of text, so it fails in the
  // text itself.
  const Case cases[] = {
      {"fault 0x3007 close-after 0", 0, 0x000E0000u | 4585, plat::kErrorBrokenPipe},
      {"fault 0x3007 close-after 4", 0, 0x000E0000u | 4588, plat::kErrorBrokenPipe},
      {"raw 0x3007 00800600 05000000 6162", 0, 0x000E0000u | 4596, plat::kErrorBrokenPipe},
      {"fault 0x1007 close-after 0", 0, 0x000E0000u | 4548, plat::kErrorBrokenPipe},
      {"fault 0x1007 close-after 4", 0, 0x000E0000u | 4554, plat::kErrorBrokenPipe},
      {"fault 0x3008 close-after 0", 1, 0x000E0000u | 4357, plat::kErrorBrokenPipe},
      {"fault 0x3008 close-after 4", 1, 0x000E0000u | 4363, plat::kErrorBrokenPipe},
      {"refuse 0x3008 1 2 3", 1, 0x00010002u, 3},
      {"fault 0x1002 close-after 0", 0, 0x000E0000u | 3973, plat::kErrorBrokenPipe},
      {"fault 0x1002 close-after 4", 0, 0x000E0000u | 3979, plat::kErrorBrokenPipe},
  };
  for (const Case& c : cases) {
    linktest::TempDir dir;
    linktest::ScopedEnv env("VARENTA_PIPE_DIR", dir.str());
    peer::Peer own;
    peer::Scenario scenario;
    std::string error;
    ASSERT_TRUE(peer::ParseScenario(std::string(kOneServer) + c.scenario, &scenario, &error))
        << error;
    ASSERT_TRUE(own.Start(scenario));
    Raised r = Construct(c.notifications);
    EXPECT_EQ(r.location, c.location) << c.scenario;
    EXPECT_EQ(r.code, c.code) << c.scenario;
  }
}

TEST_F(ApiIfaceTest, VersionTextIsCopiedOnlyIntoRoomEnoughForItAndItsZero) {
  Serve("version 0x68000 \"0123456789\"\n");
  CApiIface api(0);
  char text[32];
  std::memset(text, '#', sizeof text);
  uint32_t version = 0;
  uint32_t size = 4;
  // Ten characters and the zero need 11 bytes, and 4 are offered. The call raises, yet still
  // reports the needed size and the version, and leaves the buffer alone.
  Raised small = Catch([&] { api.QueryVersion(&version, text, &size); });
  EXPECT_EQ(small.location, 0x000E0000u | 4606);
  EXPECT_EQ(small.code, 122u);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(version, 0x68000u);
  EXPECT_EQ(text[0], '#');

  size = 11;
  api.QueryVersion(nullptr, text, &size);
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(text, "0123456789");
  // The byte after the terminating zero keeps its filler, so nothing was written beyond the 11
  // bytes.
  EXPECT_EQ(text[11], '#');

  // Without a size the text is never copied.
  std::memset(text, '#', sizeof text);
  api.QueryVersion(&version, text, nullptr);
  EXPECT_EQ(text[0], '#');
}

TEST_F(ApiIfaceTest, VersionTextIsCutTo255Bytes) {
  Serve("version 0x68000 \"v\"*300\n");
  CApiIface api(0);
  std::vector<char> text(400, '#');
  uint32_t size = static_cast<uint32_t>(text.size());
  api.QueryVersion(nullptr, text.data(), &size);
  // 255 characters are kept from the 300 and the zero makes 256; the reported size counts what was
  // copied, not the 400 offered.
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(std::string(text.data()), std::string(255, 'v'));
}

TEST_F(ApiIfaceTest, LastErrorStateBelongsToEachThread) {
  Serve(kOneServer);
  CApiIface api(0);
  api.SetError(1167, 0x0007012C);
  RunOnThread([&] {
    uint32_t location = 1;
    EXPECT_EQ(api.GetError(&location), 0u) << "a thread that stored nothing reads 0";
    EXPECT_EQ(location, 0u);
    api.SetError(5, 0x000E1000);
    EXPECT_EQ(api.GetError(&location), 5u);
    EXPECT_EQ(location, 0x000E1000u);
  });
  uint32_t location = 0;
  // The other thread stored 5 in the meantime; this thread still reads its own pair.
  EXPECT_EQ(api.GetError(&location), 1167u);
  EXPECT_EQ(location, 0x0007012Cu);
  EXPECT_EQ(api.GetError(nullptr), 1167u);

  // The ending of an operation: success clears, a record is stored.
  EXPECT_EQ(api.Finish([] {}), 1);
  EXPECT_EQ(api.GetError(&location), 0u);
  EXPECT_EQ(location, 0u);
  EXPECT_EQ(api.Finish([] { throw new CExceptionEx(7, 300, 4319); }), 0);
  EXPECT_EQ(api.GetError(&location), 4319u);
  EXPECT_EQ(location, 0x0007012Cu);
}

TEST_F(ApiIfaceTest, EventNamesAreGlobalWith36CapitalsAndDiffer) {
  const std::string first = CApiIface::MakeEventName();
  const std::string second = CApiIface::MakeEventName();
  for (const std::string& name : {first, second}) {
    // Seven characters of prefix, the backslash included, and 36 letters.
    ASSERT_EQ(name.size(), 43u);
    EXPECT_EQ(name.substr(0, 7), "Global\\");
    for (size_t i = 7; i < name.size(); ++i) EXPECT_TRUE(name[i] >= 'A' && name[i] <= 'Z') << name;
  }
  EXPECT_NE(first, second);
}

TEST_F(ApiIfaceTest, NotificationsRegisterTheEventAndDropItOnDestruction) {
  Serve(kOneServer);
  // Copied out of the object, which is gone by the time the recorded request is compared with it.
  std::string eventName;
  {
    CApiIface api(1);
    eventName = api.eventName;
    EXPECT_TRUE(api.worker);
    EXPECT_NE(api.registration, 0u);
    EXPECT_EQ(Commands(), (std::vector<uint32_t>{0x3007, 0x1007, 0x3008, 0x1002}));
  }
  const std::vector<peer::RequestRecord> requests = service.Requests();
  // Four requests from construction and one from destruction, which drops the registration by a
  // number that is not 0.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].Text(0), eventName);
  EXPECT_EQ(requests[4].command, 0x3009u);
  EXPECT_NE(requests[4].Number(0), 0u);
}

TEST_F(ApiIfaceTest, WorkerRefreshesWhenTheServiceSignalsAChange) {
  // With a command named, "nth" counts the requests of that command: construction takes the first
  // snapshot, and the worker's refresh gets server 9.
  Serve(std::string(kOneServer) + "nth 2 raw 0x1002 " + kServerNineSnapshot + "\n");
  CApiIface api(1);
  ASSERT_EQ(ServerIds(api), std::vector<uint32_t>{1});
  plat::Handle refreshed = plat::CreateEvent(false, false, nullptr);
  // Must be in place before the change is signalled, or the worker could finish its refresh with
  // no event to set.
  api.userEvent = refreshed;

  // The service's side of the named event.
  plat::Handle change = plat::OpenEvent(api.eventName.c_str());
  ASSERT_NE(change, nullptr);
  ASSERT_TRUE(plat::SetEvent(change));
  // This wait also makes the cache reads below sound: the refresh is done before the test looks at
  // its result.
  ASSERT_EQ(plat::WaitForSingleObject(refreshed, 20000), plat::kWaitObject0);
  EXPECT_EQ(CountOf(0x1002), 2u);
  EXPECT_EQ(ServerIds(api), std::vector<uint32_t>{9});
  EXPECT_EQ(api.cache.servers.at(9).address, "x");
  plat::CloseHandle(change);
  // Taken away before the handle is closed, because the worker runs on until the object is
  // destroyed and must not signal a closed handle.
  api.userEvent = nullptr;
  plat::CloseHandle(refreshed);
}

TEST_F(ApiIfaceTest, FailedBackgroundRefreshLeavesThePreviousCacheWhole) {
  // The second snapshot breaks off inside the first device.
  Serve(std::string(kOneServer) + "nth 2 fault 0x1002 close-after 60\n");
  CApiIface api(1);
  plat::Handle refreshed = plat::CreateEvent(false, false, nullptr);
  api.userEvent = refreshed;
  ASSERT_TRUE(plat::SetEvent(api.changeEvent.Get()));
  // Without this wait the test could get the mutex before the worker does, and would look at a
  // cache that no refresh had touched yet.
  AwaitSnapshots(2);
  // The refresh took the lock before it asked; once the lock is free again
  // the refresh is over.
  ASSERT_EQ(plat::WaitForSingleObject(api.mutex.Get(), 20000), plat::kWaitObject0);
  EXPECT_EQ(ServerIds(api), std::vector<uint32_t>{1});
  // Kept as a flag so that the second device is indexed only when both are there.
  const bool whole = DeviceIds(api, 1) == std::vector<uint32_t>{7, 8};
  EXPECT_TRUE(whole) << "the devices of the previous snapshot are gone";
  if (whole) {
    EXPECT_EQ(api.cache.devices.at(1)[1].name, "Disk");
  }
  plat::ReleaseMutex(api.mutex.Get());
  EXPECT_EQ(plat::WaitForSingleObject(refreshed, 0), plat::kWaitTimeout) << "no success to tell";
  api.userEvent = nullptr;
  plat::CloseHandle(refreshed);
}

TEST_F(ApiIfaceTest, FailedRefreshRaisesAtTheFieldThatBrokeAndKeepsTheCache) {
  // Snapshot 1 belongs to construction, so the first Refresh meets the break after 4 bytes, the
  // second the one after 70, and the third gets a full reply.
  Serve(std::string(kOneServer) + "nth 2 fault 0x1002 close-after 4\n" +
        "nth 3 fault 0x1002 close-after 70\n");
  CApiIface api(0);
  Raised r = Catch([&] { api.Refresh(); });
  EXPECT_EQ(r.location, 0x000E0000u | 3979);
  EXPECT_EQ(r.code, plat::kErrorBrokenPipe);
  EXPECT_EQ(DeviceIds(api, 1), (std::vector<uint32_t>{7, 8}));
  Raised later = Catch([&] { api.Refresh(); });
  EXPECT_TRUE(later.raised);
  EXPECT_EQ(DeviceIds(api, 1), (std::vector<uint32_t>{7, 8}));
  api.Refresh();  // the fourth is whole again
  EXPECT_EQ(DeviceIds(api, 1), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(CountOf(0x1002), 4u);
}

TEST_F(ApiIfaceTest, StopEventWinsOverAPendingChange) {
  Serve(kOneServer);
  CApiIface api(1);
  // Stop is set first, so whenever the worker sees the change, stop is already pending. In the
  // other order it could rightly start a refresh in between.
  ASSERT_TRUE(plat::SetEvent(api.stopEvent.Get()));
  ASSERT_TRUE(plat::SetEvent(api.changeEvent.Get()));
  ASSERT_EQ(plat::WaitForSingleObject(api.worker.Get(), 20000), plat::kWaitObject0);
  EXPECT_EQ(CountOf(0x1002), 1u);
}

TEST_F(ApiIfaceTest, FailedFirstSnapshotUndoesTheRegistration) {
  Serve("fault 0x1002 close-after 0\n");
  Raised r = Construct(1);
  EXPECT_EQ(r.location, 0x000E0000u | 3973);
  EXPECT_EQ(r.code, plat::kErrorBrokenPipe);
  const std::vector<peer::RequestRecord> requests = service.Requests();
  // Version, readiness, registration, the failed snapshot and the drop. C++ runs no destructor for
  // an object whose constructor throws, so the drop has to come from construction itself, and the
  // error raised is still the snapshot's.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].command, 0x3008u);
  EXPECT_EQ(requests[4].command, 0x3009u);
  EXPECT_NE(requests[4].Number(0), 0u);
}

// A worker stuck in a refresh that the service never answers must not
// hold the destruction up for ever.
TEST_F(ApiIfaceTest, DestructionEndsAWorkerThatIsStuck) {
  Serve(std::string(kOneServer) + "nth 2 fault 0x1002 stall\n");
  {
    CApiIface api(1);
    ASSERT_TRUE(plat::SetEvent(api.changeEvent.Get()));
    // Makes sure the worker is inside the stalled refresh before the scope ends and destruction
    // begins.
    AwaitSnapshots(2);
  }
  EXPECT_EQ(Commands().back(), 0x3009u);
}

TEST_F(ApiIfaceTest, RefreshGivesUpOnACacheLockedTooLong) {
  Serve(kOneServer);
  CApiIface api(0);
  plat::Handle held = plat::CreateEvent(true, false, nullptr);
  plat::Handle release = plat::CreateEvent(true, false, nullptr);
  // Passed by pointer because the thread function captures nothing. It lives on this stack, so the
  // thread must have ended before the test returns.
  struct Holder {
    CApiIface* api;
    plat::Handle held, release;
  } holder{&api, held, release};
  plat::Handle thread = plat::CreateThread(
      [](void* arg) -> uint32_t {
        Holder* h = static_cast<Holder*>(arg);
        // The lock has to sit with another thread: a mutex of the Win32 kind lets its owner in
        // again, so holding it here would not block Refresh.
        plat::WaitForSingleObject(h->api->mutex.Get(), plat::kInfinite);
        plat::SetEvent(h->held);
        plat::WaitForSingleObject(h->release, plat::kInfinite);
        plat::ReleaseMutex(h->api->mutex.Get());
        return 0;
      },
      &holder, false);
  ASSERT_NE(thread, nullptr);
  // Refresh may start only once the other thread really owns the mutex.
  ASSERT_EQ(plat::WaitForSingleObject(held, 20000), plat::kWaitObject0);
  Raised r = Catch([&] { api.Refresh(); });
  // Set only after Refresh has returned, so the lock was held for the whole attempt and Refresh
  // ended by its own limit.
  plat::SetEvent(release);
  plat::WaitForSingleObject(thread, plat::kInfinite);
  EXPECT_EQ(r.location, 0x000E0F4Du);
  EXPECT_EQ(CountOf(0x1002), 1u) << "nothing is asked without the lock";
  EXPECT_EQ(DeviceIds(api, 1), (std::vector<uint32_t>{7, 8}));
  for (plat::Handle h : {thread, held, release}) plat::CloseHandle(h);
}

}  // namespace
