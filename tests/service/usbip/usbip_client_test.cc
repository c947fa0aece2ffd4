// The service's USB/IP client against the test server: the device list and
// the import, every fault the server can send, the URB phase, the flood.
#include "service/usbip/usbip_client.h"
#include "tests/support/urb_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/service/usbip/usbip_test_server.h"

namespace {

using testsupport::UsbipTestServer;
using Clock = std::chrono::steady_clock;

// Runs the service's list and import calls over real loopback sockets against a test server whose
// start arguments choose the devices and at most one fault. A test starts a server, calls
// ListDevices or Import at its port, then checks the result and usually the exact reason text, so
// rewording a message in the client breaks tests here. After a successful import, the returned
// socket and devid go on to ControlIn or Transfer, which exchange URBs on that same connection.
// Fixture tests keep a healthy server beside the faulty ones, to show that a failed exchange
// leaves the next request unharmed.
const std::string kDevices =
    std::string(VARENTA_SOURCE_DIR) + "/tests/service/fixtures/usbip_devices.txt";
// The expected texts that say "timed out after 1500 ms" spell this number out, so a change here
// must be made there too.
constexpr uint32_t kTimeoutMs = 1500;
// Whatever a server does, an operation ends within its time-out and this.
constexpr auto kSlack = std::chrono::milliseconds(1500);

// In network byte order, the form in which the client reports ipAddress; comparing with plain
// INADDR_LOOPBACK would fail on a little-endian host.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// gtest builds a new fixture object for each test, so imports and log lines of one test cannot
// show up in another's server.
class UsbipClientTest : public ::testing::Test {
 protected:
  // The fatal assertion makes gtest skip the test body when the server does not start, so no test
  // asks for the port of a server that is not there.
  void SetUp() override { ASSERT_TRUE(server_.Start({"--devices", kDevices})); }

  // A normal request still works after whatever went before.
  void ExpectNormalListWorks() {
    // Expects both fixture devices, so it may be called only while nothing is imported from
    // server_: a device in use is left out of the list, and the count would be 1.
    const varentad::ListResult r = varentad::ListDevices("127.0.0.1", server_.port(), kTimeoutMs);
    EXPECT_TRUE(r.view.reachable) << r.reason;
    EXPECT_EQ(r.view.devices.size(), 2u);
  }

  UsbipTestServer server_;
};

TEST_F(UsbipClientTest, ListsEveryFieldOfTheDevices) {
  const varentad::ListResult r = varentad::ListDevices("127.0.0.1", server_.port(), kTimeoutMs);
  ASSERT_TRUE(r.view.reachable) << r.reason;
  EXPECT_EQ(r.view.ipAddress, Loopback());
  // Fatal, because the code below indexes the vector and would read past its end on a shorter
  // list.
  ASSERT_EQ(r.view.devices.size(), 2u);
  const varentad::RemoteDevice& a = r.view.devices[0];
  EXPECT_EQ(a.busid, "1-1");
  EXPECT_EQ(a.busnum, 1u);
  EXPECT_EQ(a.devnum, 2u);
  EXPECT_EQ(a.speed, 3u);
  EXPECT_EQ(a.vid, 0x0781);
  EXPECT_EQ(a.pid, 0x5581);
  EXPECT_EQ(a.bcdDevice, 0x0126);
  EXPECT_EQ(a.usbClass, 0);
  EXPECT_TRUE(a.serial.empty());  // a device list carries no serial numbers
  const varentad::RemoteDevice& b = r.view.devices[1];
  // A bus id with a hub port in it, so the dot must survive parsing as well as the dash.
  EXPECT_EQ(b.busid, "3-2.1");
  EXPECT_EQ(b.devnum, 3u);
  EXPECT_EQ(b.speed, 2u);
  EXPECT_EQ(b.vid, 0x046d);
  EXPECT_EQ(b.pid, 0xc52b);
  EXPECT_EQ(b.usbClass, 0xef);
  EXPECT_EQ(b.usbSubclass, 0x02);
  EXPECT_EQ(b.usbProtocol, 0x01);
}

TEST_F(UsbipClientTest, ResolvesAHostName) {
  const varentad::ListResult r = varentad::ListDevices("localhost", server_.port(), kTimeoutMs);
  ASSERT_TRUE(r.view.reachable) << r.reason;
  EXPECT_EQ(r.view.ipAddress, Loopback());
}

TEST(UsbipClientIpv6, ListsOverIpv6WithoutAnIpv4Address) {
  UsbipTestServer server;
  if (!server.Start({"--listen", "::1"})) GTEST_SKIP() << "this host has no IPv6 loopback";
  // The bare and the bracketed form of the address must both reach the same server.
  for (const char* host : {"::1", "[::1]"}) {
    const varentad::ListResult r = varentad::ListDevices(host, server.port(), kTimeoutMs);
    EXPECT_TRUE(r.view.reachable) << host << ": " << r.reason;
    // The field holds an IPv4 address only, so 0 stands for "none" even though the server was
    // reached.
    EXPECT_EQ(r.view.ipAddress, 0u) << host;
    EXPECT_EQ(r.view.devices.size(), 1u) << host;
  }
}

TEST(UsbipClientUnreachable, SaysWhy) {
  // A port nobody listens on: bound, never listening.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, which getsockname reads back below. The socket
  // stays open to the end of the test, so no other process can take the port and start answering
  // on it.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = Loopback();
  socklen_t length = sizeof in;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  const uint16_t port = ntohs(in.sin_port);

  varentad::ListResult r = varentad::ListDevices("127.0.0.1", port, kTimeoutMs);
  EXPECT_FALSE(r.view.reachable);
  EXPECT_EQ(r.reason, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // The address is filled in although the connect failed: the lookup had succeeded. In the next
  // case the lookup itself fails and the address is 0.
  EXPECT_EQ(r.view.ipAddress, Loopback());

  // The .invalid domain is reserved and never resolves. Only the start of the reason is compared,
  // as the resolver's own wording follows it.
  r = varentad::ListDevices("no-such-host.invalid", port, kTimeoutMs);
  EXPECT_FALSE(r.view.reachable);
  EXPECT_EQ(r.reason.rfind("cannot resolve \"no-such-host.invalid\": ", 0), 0u) << r.reason;
  EXPECT_EQ(r.view.ipAddress, 0u);

  const varentad::ImportResult i = varentad::Import("127.0.0.1", port, "1-1", kTimeoutMs);
  EXPECT_EQ(i.code, varentad::ImportResult::kUnreachable);
  EXPECT_FALSE(i.fd.valid());
  close(fd);
}

// A server that accepts and never answers, and one that never even
// accepts (its backlog takes the connection): both end at the time-out.
TEST(UsbipClientSilentServer, EndsAtTheTimeOut) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = Loopback();
  socklen_t length = sizeof in;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // Nothing here calls accept, yet the kernel completes the handshake for a listening socket. The
  // connect therefore succeeds and the time-out falls on the wait for the reply header, as the
  // reason below says.
  ASSERT_EQ(listen(fd, 8), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  const auto start = Clock::now();
  const varentad::ListResult r = varentad::ListDevices("127.0.0.1", ntohs(in.sin_port), 500);
  EXPECT_FALSE(r.view.reachable);
  EXPECT_EQ(r.reason, "device list reply header ended early (timed out after 500 ms)");
  // The lower bound shows that the client really waited instead of failing at once, with 50 ms of
  // tolerance; with the slack, the accepted range is 450 ms to just under 2000 ms.
  EXPECT_GE(ElapsedMs(start), 450);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500) + kSlack);
  close(fd);
}

// However long the whole import may take, a server that takes the request
// and never answers has its reply waited for a few seconds only.
TEST(UsbipClientSilentServer, AnImportReplyIsWaitedForBrieflyWhateverTheBound) {
  UsbipTestServer stalling;
  ASSERT_TRUE(stalling.Start({"--devices", kDevices, "--fault", "stall"}));
  // The bound of 60000 ms covers the whole import, but the reason must name kImportReplyMs, which
  // shows that the reply has a shorter limit of its own.
  const varentad::ImportResult r = varentad::Import("127.0.0.1", stalling.port(), "1-1", 60000);
  EXPECT_EQ(r.code, varentad::ImportResult::kNoReply);
  EXPECT_EQ(r.reason, "import reply header ended early (timed out after " +
                          std::to_string(varentad::kImportReplyMs) + " ms)");
}

struct ListFault {
  const char* fault;
  const char* reason;  // the whole reason, or its start when it ends in "..."
};

// An expected text of "cannot resolve..." accepts any reason that starts with "cannot resolve";
// without the dots the two must be equal. A bare "..." is compared literally, since the size must
// be above 3.
void ExpectReason(const std::string& got, const std::string& expected) {
  if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
    EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

TEST_F(UsbipClientTest, EveryListFaultIsAClearFailure) {
  // The reasons show how far parsing got: first the reply header, then a device counted from 1,
  // then its bus id once that has been accepted. With ndev-overflow the server announces 3 devices
  // but sends the fixture's 2, so the third is the one that ends early. The devnum 65536 is the
  // first value that no longer fits 16 bits.
  const ListFault cases[] = {
      {"wrong-version", "device list reply: protocol version 0x0106, expected 0x0111"},
      {"wrong-code", "device list reply: reply code 0x0003, expected 0x0005"},
      {"bad-status", "device list reply: status 9 is out of range"},
      {"list-refused", "device list refused by the server: request failed"},
      {"ndev-overflow", "device 3 of 3 ended early (connection closed by the server)"},
      {"busid-no-nul", "device 1 of 2: busid has no terminating NUL"},
      {"bad-busid", "device 1 of 2: busid \"1/1\" is not made of digits, '-', '.' and ':'"},
      {"bad-speed", "device 1 of 2 (1-1): speed 7 is not a USB speed code"},
      {"wide-devnum", "device 1 of 2 (1-1): busnum 1 / devnum 65536 do not fit 16 bits"},
      {"many-interfaces", "device 1 of 2 (1-1): 255 interfaces, more than 32"},
      {"close-mid-record", "device 1 of 2 ended early (connection closed by the server)"},
      {"stall", "device list reply header ended early (timed out after 1500 ms)"},
  };
  for (const ListFault& c : cases) {
    UsbipTestServer faulty;
    ASSERT_TRUE(faulty.Start({"--devices", kDevices, "--fault", c.fault})) << c.fault;
    const auto start = Clock::now();
    const varentad::ListResult r = varentad::ListDevices("127.0.0.1", faulty.port(), kTimeoutMs);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + kSlack) << c.fault;
    EXPECT_FALSE(r.view.reachable) << c.fault;
    // A partly read list must not be handed out: ndev-overflow fails only after two good devices,
    // and still none may appear in the view.
    EXPECT_TRUE(r.view.devices.empty()) << c.fault;
    // ExpectReason does not know which fault it is checking, so the trace adds the name to its
    // failure message.
    SCOPED_TRACE(c.fault);
    ExpectReason(r.reason, c.reason);
    ExpectNormalListWorks();
  }
}

struct ImportFault {
  const char* fault;
  varentad::ImportResult::Code code;
  const char* reason;
};

TEST_F(UsbipClientTest, EveryImportFaultIsAClearFailure) {
  using R = varentad::ImportResult;
  // The code tells the caller what kind of failure it was: kBusy and kNotFound are the server's
  // own refusals, kBadReply is a reply that breaks the protocol or is cut off, and kNoReply is
  // silence until the time-out. With wrong-code the server sends the list's reply code 0x0005 for
  // an import, the reverse of the list case.
  const ImportFault cases[] = {
      {"import-busy", R::kBusy, "import of 1-1 refused: device busy"},
      {"import-not-found", R::kNotFound, "import of 1-1 refused: no such device"},
      {"wrong-version", R::kBadReply, "import reply: protocol version 0x0106, expected 0x0111"},
      {"wrong-code", R::kBadReply, "import reply: reply code 0x0005, expected 0x0003"},
      {"bad-status", R::kBadReply, "import reply: status 9 is out of range"},
      {"busid-no-nul", R::kBadReply, "imported device: busid has no terminating NUL"},
      {"bad-speed", R::kBadReply, "imported device (1-1): speed 7 is not a USB speed code"},
      {"import-wrong-busid", R::kBadReply, "import reply names busid \"9-9\", asked for \"1-1\""},
      {"close-mid-record", R::kBadReply,
       "imported device ended early (connection closed by the server)"},
      {"stall", R::kNoReply, "import reply header ended early (timed out after 1500 ms)"},
  };
  for (const ImportFault& c : cases) {
    UsbipTestServer faulty;
    ASSERT_TRUE(faulty.Start({"--devices", kDevices, "--fault", c.fault})) << c.fault;
    const auto start = Clock::now();
    const R r = varentad::Import("127.0.0.1", faulty.port(), "1-1", kTimeoutMs);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + kSlack) << c.fault;
    EXPECT_EQ(r.code, c.code) << c.fault;
    // No failure may leave the caller with a socket, not even one found after the device record
    // arrived, such as the wrong bus id.
    EXPECT_FALSE(r.fd.valid()) << c.fault;
    EXPECT_EQ(r.reason, c.reason) << c.fault;
    ExpectNormalListWorks();
  }
}

TEST_F(UsbipClientTest, ImportsAndHandsOverAPreparedSocket) {
  const varentad::ImportResult r =
      varentad::Import("127.0.0.1", server_.port(), "3-2.1", kTimeoutMs);
  ASSERT_EQ(r.code, varentad::ImportResult::kImported) << r.reason;
  ASSERT_TRUE(r.fd.valid());
  // The devid packs the bus number into the upper 16 bits and the device number into the lower:
  // bus 1, device 3 gives 0x00010003. The bus number comes from the record, not from the bus id,
  // which starts with 3.
  EXPECT_EQ(r.devid, 0x00010003u);
  EXPECT_EQ(r.device.busid, "3-2.1");
  EXPECT_EQ(r.device.speed, 2u);
  EXPECT_EQ(r.device.vid, 0x046d);
  EXPECT_EQ(r.ipAddress, Loopback());
  // The text stops at the colon because the client's port after it differs from run to run.
  EXPECT_TRUE(server_.WaitForLog("import 3-2.1 from 127.0.0.1:"));

  auto option = [&](int level, int name) {
    // Starts at -1 so that a failed getsockopt cannot pass for one of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(r.fd.get(), level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // By these keepalive numbers an idle connection to a dead peer is given up after about 10 + 3 ×
  // 3 = 19 s. TCP_USER_TIMEOUT, in milliseconds, sets 20 s for data that stays unacknowledged.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  // Filled with -1 so that the zeros checked below must come from the kernel. Zero means that
  // reads wait without limit: a time-out left over from the import would cut off a connection that
  // is merely idle.
  timeval receiveTimeout{-1, -1};
  socklen_t length = sizeof receiveTimeout;
  ASSERT_EQ(getsockopt(r.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, &length), 0);
  EXPECT_EQ(receiveTimeout.tv_sec, 0);
  EXPECT_EQ(receiveTimeout.tv_usec, 0);
  EXPECT_EQ(fcntl(r.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  // The descriptor must not leak into programs the service executes, where a copy would keep the
  // connection open after the service closed its own.
  EXPECT_NE(fcntl(r.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(UsbipClientTest, AnImportedDeviceIsBusyUntilItsConnectionEnds) {
  varentad::ImportResult first = varentad::Import("127.0.0.1", server_.port(), "1-1", kTimeoutMs);
  ASSERT_EQ(first.code, varentad::ImportResult::kImported) << first.reason;
  const varentad::ImportResult second =
      varentad::Import("127.0.0.1", server_.port(), "1-1", kTimeoutMs);
  EXPECT_EQ(second.code, varentad::ImportResult::kBusy);
  EXPECT_EQ(second.status, 2u);
  varentad::ListResult listed = varentad::ListDevices("127.0.0.1", server_.port(), kTimeoutMs);
  ASSERT_EQ(listed.view.devices.size(), 1u);
  EXPECT_EQ(listed.view.devices[0].busid, "3-2.1");

  // Closing the client's end is what frees the device. The server notices this in its own time, so
  // the log is awaited before listing; otherwise the list could still lack 1-1.
  first.fd.reset();
  ASSERT_TRUE(server_.WaitForLog("import 1-1 from 127.0.0.1:"));
  ASSERT_TRUE(server_.WaitForLog(": connection ended"));
  ExpectNormalListWorks();
}

// SIGUSR1 to the server ends its imports' connections, as a drop would.
TEST_F(UsbipClientTest, ADroppedImportEndsItsConnection) {
  const varentad::ImportResult r = varentad::Import("127.0.0.1", server_.port(), "1-1", kTimeoutMs);
  ASSERT_EQ(r.code, varentad::ImportResult::kImported) << r.reason;
  server_.Signal(SIGUSR1);
  // Waits until the server has handled the signal; a request sent earlier could still be answered
  // normally.
  ASSERT_TRUE(server_.WaitForLog("dropped 1 imports"));
  usbip::Urb reply;
  std::string why;
  EXPECT_FALSE(varentad::ControlIn(r.fd.get(), r.devid, 1, {0x80, 6, 0, 1, 0, 0, 18, 0}, kTimeoutMs,
                                   &reply, &why));
  // The server's end is shut: its close, or its reset if our submit got
  // there first.
  EXPECT_TRUE(why == "URB reply header ended early (connection closed by the server)" ||
              why == "URB reply header ended early (receive: Connection reset by peer)" ||
              why.rfind("sending 48 bytes failed", 0) == 0)
      << why;
  ASSERT_TRUE(server_.WaitForLog("import 1-1 from 127.0.0.1:"));
  ASSERT_TRUE(server_.WaitForLog(": connection ended"));
  ExpectNormalListWorks();
}

TEST_F(UsbipClientTest, UnknownBusidIsNotFound) {
  const varentad::ImportResult r = varentad::Import("127.0.0.1", server_.port(), "7-7", kTimeoutMs);
  EXPECT_EQ(r.code, varentad::ImportResult::kNotFound);
  // The server's raw status is kept beside the code: 4 here, 2 for a busy device.
  EXPECT_EQ(r.status, 4u);
  EXPECT_EQ(r.reason, "import of 7-7 refused: no such device");
}

TEST_F(UsbipClientTest, ABusidThatCannotBeSentIsRefusedBeforeConnecting) {
  // The protocol's bus id field has 32 bytes including the terminating NUL, so 31 characters are
  // the most it can carry and 32 are one too many. The other two are an empty id and one with a
  // character outside the permitted set.
  for (const std::string& busid : {std::string(), std::string(32, '1'), std::string("1-1/x")}) {
    const varentad::ImportResult r =
        varentad::Import("127.0.0.1", server_.port(), busid, kTimeoutMs);
    EXPECT_EQ(r.code, varentad::ImportResult::kRefused) << busid;
  }
  EXPECT_EQ(server_.log().find("import from"), std::string::npos);
}

// The URB phase: descriptors read over the imported connection.
TEST_F(UsbipClientTest, ControlTransfersReadTheDescriptors) {
  const varentad::ImportResult r = varentad::Import("127.0.0.1", server_.port(), "1-1", kTimeoutMs);
  ASSERT_EQ(r.code, varentad::ImportResult::kImported) << r.reason;
  usbip::Urb reply;
  std::string why;
  // The eight bytes are a USB setup packet with little-endian fields: 0x80, 6 is GET_DESCRIPTOR,
  // 0, 1 is value 0x0100 for the device descriptor, and 64, 0 is the length asked for. The
  // descriptor has just 18 bytes, so this also covers a reply shorter than its buffer.
  ASSERT_TRUE(varentad::ControlIn(r.fd.get(), r.devid, 1, {0x80, 6, 0, 1, 0, 0, 64, 0}, kTimeoutMs,
                                  &reply, &why))
      << why;
  EXPECT_EQ(reply.seqnum, 1u);
  EXPECT_EQ(reply.ret.status, 0);
  // Numbers are stored low byte first: vendor 0x0781 appears as 0x81, 0x07 and bcdDevice 0x0126 as
  // 0x26, 0x01. The 1, 2, 3 near the end are string indexes; the last one, 3, is the serial number
  // read below.
  const std::vector<uint8_t> device = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x81,
                                       0x07, 0x81, 0x55, 0x26, 0x01, 1, 2, 3,  1};
  EXPECT_EQ(reply.data, device);

  ASSERT_TRUE(varentad::ControlIn(r.fd.get(), r.devid, 2, {0x80, 6, 0, 2, 0, 0, 255, 0}, kTimeoutMs,
                                  &reply, &why))
      << why;
  const std::vector<uint8_t> configuration = {9, 2, 18, 0, 1, 1,    0,    0x80, 50,
                                              9, 4, 0,  0, 0, 0x08, 0x06, 0x50, 0};
  EXPECT_EQ(reply.data, configuration);

  ASSERT_TRUE(varentad::ControlIn(r.fd.get(), r.devid, 3, {0x80, 6, 3, 3, 0x09, 0x04, 255, 0},
                                  kTimeoutMs, &reply, &why))
      << why;
  std::string serial;
  // Skips the two-byte descriptor header and takes the low byte of each UTF-16 unit, which is
  // enough for an ASCII serial. The 20 characters here come from 2 + 40 bytes.
  for (size_t i = 2; i + 1 < reply.data.size(); i += 2) serial += static_cast<char>(reply.data[i]);
  EXPECT_EQ(serial, "4C530001240915113143");

  // Cut to the length asked for; an unknown request stalls.
  ASSERT_TRUE(varentad::ControlIn(r.fd.get(), r.devid, 4, {0x80, 6, 0, 1, 0, 0, 8, 0}, kTimeoutMs,
                                  &reply, &why))
      << why;
  EXPECT_EQ(reply.data.size(), 8u);
  ASSERT_TRUE(varentad::ControlIn(r.fd.get(), r.devid, 5, {0xC0, 0x33, 0, 0, 0, 0, 4, 0},
                                  kTimeoutMs, &reply, &why))
      << why;
  // ControlIn returned true although the device refused the request: its result says that a valid
  // reply arrived, and the device's verdict is in ret.status. -32 is -EPIPE, Linux's code for a
  // stall.
  EXPECT_EQ(reply.ret.status, -32);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_TRUE(server_.WaitForLog("urb 1-1: GET_DESCRIPTOR device 0 -> 18 bytes, status 0"));
}

// Builds a read of two 32-byte packets at offsets 0 and 32, which exactly fill the 64-byte buffer.
// The packet count must match the entries in iso. The sequence number 7 reappears in the expected
// text "URB 7: ...".
usbip::Urb IsoIn(uint32_t devid) {
  usbip::Urb u;
  u.seqnum = 7;
  u.devid = devid;
  u.direction = usbip::kDirIn;
  u.ep = 1;
  u.submit.transferBufferLength = 64;
  u.submit.numberOfPackets = 2;
  u.iso = {{0, 32, 0, 0}, {32, 32, 0, 0}};
  return u;
}

TEST_F(UsbipClientTest, IsochronousReplyWithinWhatWasSubmitted) {
  const varentad::ImportResult r = varentad::Import("127.0.0.1", server_.port(), "1-1", kTimeoutMs);
  ASSERT_EQ(r.code, varentad::ImportResult::kImported) << r.reason;
  usbip::Urb reply;
  std::string why;
  ASSERT_TRUE(varentad::Transfer(r.fd.get(), IsoIn(r.devid), true, kTimeoutMs, &reply, &why))
      << why;
  EXPECT_EQ(reply.ret.numberOfPackets, 2);
  EXPECT_EQ(reply.iso.size(), 2u);
}

TEST(UsbipClientUrbFaults, RepliesBeyondTheBuffersAreRefused) {
  struct Case {
    const char* fault;
    bool iso;
    const char* reason;
  } cases[] = {
      {"actual-length-over", false,
       "URB 1: actual_length 19 is outside the submitted buffer of 18 bytes"},
      {"iso-packets-over", true, "URB 7: 3 isochronous packets, 2 submitted"},
  };
  for (const Case& c : cases) {
    UsbipTestServer server;
    ASSERT_TRUE(server.Start({"--devices", kDevices, "--fault", c.fault}));
    const varentad::ImportResult r =
        varentad::Import("127.0.0.1", server.port(), "1-1", kTimeoutMs);
    ASSERT_EQ(r.code, varentad::ImportResult::kImported) << r.reason;
    usbip::Urb reply;
    std::string why;
    const bool ok =
        c.iso ? varentad::Transfer(r.fd.get(), IsoIn(r.devid), true, kTimeoutMs, &reply, &why)
              : varentad::ControlIn(r.fd.get(), r.devid, 1, {0x80, 6, 0, 1, 0, 0, 18, 0},
                                    kTimeoutMs, &reply, &why);
    EXPECT_FALSE(ok) << c.fault;
    EXPECT_EQ(why, c.reason) << c.fault;
    // The refused reply must leave no data behind that a caller could mistake for a result.
    EXPECT_TRUE(reply.data.empty()) << c.fault;
  }
}

TEST(UsbipClientFlood, ListsAThousandDevices) {
  UsbipTestServer server;
  ASSERT_TRUE(server.Start({"--flood", "1000"}));
  const varentad::ListResult r = varentad::ListDevices("127.0.0.1", server.port(), 5000);
  ASSERT_TRUE(r.view.reachable) << r.reason;
  ASSERT_EQ(r.view.devices.size(), 1000u);
  // The server numbers bus ids and product ids from 1, so entry 0 is 9-1 with pid 1. Checking both
  // at each index would reveal a lost, repeated or reordered record.
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(r.view.devices[i].busid, "9-" + std::to_string(i + 1));
    EXPECT_EQ(r.view.devices[i].pid, i + 1);
  }
}

TEST(UsbipClientFlood, AListAboveTheBoundIsRefused) {
  UsbipTestServer server;
  // One more than the limit of 4096. The list is refused as a whole, not cut down to the first
  // 4096 devices.
  ASSERT_TRUE(server.Start({"--flood", "4097"}));
  const varentad::ListResult r = varentad::ListDevices("127.0.0.1", server.port(), 5000);
  EXPECT_FALSE(r.view.reachable);
  EXPECT_EQ(r.reason, "device list of 4097 devices, more than 4096");
}

}  // namespace
