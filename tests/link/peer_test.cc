// The test peer itself: its scenario language, the replies it builds, how
// it serves one connection (faults included), and the running peer on a
// real pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/user_iface.h"
#include "platform/platform.h"
#include "protocol/byte_stream.h"
#include "tests/link/link_test_support.h"
#include "tests/peer/connection.h"
#include "tests/peer/replies.h"
#include "tests/peer/request_log.h"
#include "tests/peer/scenario.h"

namespace {

using peer::Bytes;

// Gives back a value, so it can only use the non-fatal EXPECT: after a parse error the test goes
// on with whatever the parser left in the scenario.
peer::Scenario Parse(const std::string& text) {
  peer::Scenario s;
  std::string error;
  EXPECT_TRUE(peer::ParseScenario(text, &s, &error)) << error;
  return s;
}

// ---- Scenario language ------------------------------------------------------

TEST(PeerScenario, TextsTakeEscapesAndRepeats) {
  peer::Scenario s = Parse(
      "version 0x68000 \"a\\tb\\n\\\\\\\"\\x41\\x00z\"  # comment \"not a text\"\n"
      "server 7 1 2 \"ab\"*3 192.168.0.10 32032 3 4 5\n");
  // The length 9 is given because the text holds a zero byte, which would end a plain C string
  // early: a, tab, b, newline, backslash, quote, A, zero, z. The quoted words after the # must not
  // be taken for another text.
  EXPECT_EQ(s.versionText, std::string("a\tb\n\\\"A\0z", 9));
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0].address, "ababab");
  EXPECT_EQ(s.servers[0].ip, (peer::Ipv4{192, 168, 0, 10}));
  EXPECT_EQ(s.servers[0].port, 32032);
  EXPECT_EQ(s.servers[0].aux3, 5u);
}

TEST(PeerScenario, DefaultsWhenAbsent) {
  peer::Scenario s = Parse("# nothing but a comment\n\n");
  EXPECT_EQ(s.handshake, 0u);
  EXPECT_EQ(s.version, 0x68000u);
  EXPECT_EQ(s.versionText, "6.8");
  // Other tests lean on these defaults: one with no readiness line expects the reply words 1 and
  // 100.
  EXPECT_EQ(s.readiness, 100u);
  EXPECT_EQ(s.newServerId, 1u);
  EXPECT_TRUE(s.connectReply.words.empty());
}

TEST(PeerScenario, NthOverridesOnlyItsRequest) {
  peer::Scenario s = Parse(
      "fault 0x1002 trickle\n"
      "nth 2 refuse 0x1002 3 200 1167\n"
      "nth 3 handshake 0x80000000\n");
  // A fault line without nth holds for each request of its command, and an nth line adds to it for
  // that one count. So request 1 trickles, and request 2 both trickles and is refused.
  peer::Override first = s.OverrideFor(0x1002, 1);
  EXPECT_TRUE(first.trickle);
  EXPECT_FALSE(first.refuse);
  peer::Override second = s.OverrideFor(0x1002, 2);
  EXPECT_TRUE(second.trickle);
  ASSERT_TRUE(second.refuse);
  EXPECT_EQ(second.refuse->code, 1167u);
  // The offer has a count of its own under kOffer, so the handshake word changes on the third
  // connection and not on the second.
  EXPECT_FALSE(s.OverrideFor(peer::kOffer, 2).handshake);
  EXPECT_EQ(s.OverrideFor(peer::kOffer, 3).handshake, 0x80000000u);
}

TEST(PeerScenario, MalformedLinesNameTheirLine) {
  // Several entries sit one step past a limit: 0x100000000 for a 32-bit word, 256 for an octet,
  // 65536 for a port, and 0 for nth, whose counts begin at 1. The raw line has an odd number of
  // hex digits.
  const char* bad[] = {
      "bogus 1",
      "readiness",
      "readiness 1 2",
      "readiness 0x100000000",
      "readiness twelve",
      "server 1 0 0 abc 10.0.0.1 1 0 0 0",        // address not quoted
      "server 1 0 0 \"a\" 10.0.0.256 1 0 0 0",    // octet too large
      "server 1 0 0 \"a\" 10.0.0.1 65536 0 0 0",  // port too large
      "version 1 \"unterminated",
      "version 1 \"\\q\"",
      "raw 0x1002 0a0",
      "fault 0x1002 explode",
      "fault offer trickle",
      "nth 0 fault 0x1002 trickle",
      "nth 2 readiness 5",
      "policy both 1",
      "refuse 1002 0 0 5",
  };
  for (const char* line : bad) {
    peer::Scenario s;
    std::string error;
    EXPECT_FALSE(peer::ParseScenario(std::string("handshake 3\n") + line + "\n", &s, &error))
        << line;
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << line << " -> " << error;
  }
}

// ---- Replies ----------------------------------------------------------------------

TEST(PeerReplies, SnapshotEntriesHaveTheirWireSizes) {
  peer::Scenario s = Parse(
      "server 1 0 0 \"abc\" 10.0.0.1 80 0 0 0\n"
      "device 2 1 3 0 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 \"kb\" \"\" \"1-1\" \"S\" \"1-2\"\n"
      "extra 1 2 3 \"x\"\n");
  // With 12 bytes of counts in front, the server's entry fills bytes 12 to 48 and the device's
  // bytes 49 to 114. The offsets 23 and 73 used below are therefore 11 and 24 bytes into their
  // entries.
  Bytes reply = peer::SnapshotReply(s);
  // Three counts, then 34 + 3, 57 + 9 and 16 + 1 bytes of entries.
  ASSERT_EQ(reply.size(), 12u + 37u + 66u + 17u);
  // The address's bytes go as they are dotted, the port little-endian.
  EXPECT_EQ(Bytes(reply.begin() + 23, reply.begin() + 29), (Bytes{10, 0, 0, 1, 80, 0}));
  // The device's vendor and product ids open its 6-byte block.
  EXPECT_EQ(Bytes(reply.begin() + 73, reply.begin() + 77), (Bytes{0x41, 0x04, 0x12, 0x00}));
}

TEST(PeerReplies, ConnectReplyCarriesCodeAndWordsOnlyWhenCounted) {
  peer::ConnectReply none;
  EXPECT_EQ(peer::ConnectDeviceReply(none), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  peer::ConnectReply two{1167, {5, 6}};
  Bytes b = peer::ConnectDeviceReply(two);
  // The count of 2 covers the words 5 and 6 but not the code that stands before them. The code
  // 1167 is 0x048f, sent as 8f 04 00 00. With a count of 0, as above, the code is left out too.
  EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0x8f, 4, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}));
}

TEST(PeerReplies, RefusalIsStatusZeroAndTheErrorReply) {
  // After the 32-bit zero status come 3 and 200 as 16-bit values, then 1167 as a 32-bit one,
  // twelve bytes in all.
  EXPECT_EQ(peer::RefusalReply({3, 200, 1167}), (Bytes{0, 0, 0, 0, 3, 0, 200, 0, 0x8f, 4, 0, 0}));
}

// ---- One connection on memory --------------------------------------------------

// A channel that counts its write calls, to see trickling.
class CountingChannel : public MemoryChannel {
 public:
  using MemoryChannel::MemoryChannel;
  bool Write(const void* data, uint32_t count) override {
    ++writes;
    return MemoryChannel::Write(data, count);
  }
  int writes = 0;
};

class PeerConnection : public ::testing::Test {
 protected:
  // Serves one connection whose client sends `request` after the offer
  // and the handshake words the scenario asks for. Returns what the peer
  // wrote after its request word.
  Bytes Serve(const std::string& scenarioText, const Bytes& request, const Bytes& handshake = {}) {
    scenario = Parse(scenarioText);
    // Only the first call in a test builds the state. Later calls keep it, so request counts,
    // written policies and the log carry over from one connection to the next, which the nth and
    // policy tests need.
    if (!state) state.reset(new peer::PeerState(scenario, log, nullptr));
    Bytes in;
    // All the client will ever send is laid out before serving begins: the offer word 3, the
    // handshake words, then the request. The handshake words must match what the scenario asks
    // for, or the peer takes the request's bytes for them.
    peer::PutU32(in, 3);
    in.insert(in.end(), handshake.begin(), handshake.end());
    in.insert(in.end(), request.begin(), request.end());
    channel.reset(new CountingChannel(in));
    peer::ServeConnection(*channel, *state);
    const Bytes& out = channel->output;
    // The result is empty both when nothing was written and when only the request word was. Tests
    // that must tell these apart look at channel->output.
    return out.size() < 4 ? Bytes() : Bytes(out.begin() + 4, out.end());
  }

  static Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) peer::PutU32(b, w);
    return b;
  }

  peer::Scenario scenario;
  peer::RequestLog log;
  // Built from the scenario and the log, and declared after them so that it is destroyed before
  // them.
  std::unique_ptr<peer::PeerState> state;
  std::unique_ptr<CountingChannel> channel;
};

TEST_F(PeerConnection, HandshakeWordsAreRecordedInOrder) {
  Bytes reply = Serve("handshake 3\nreadiness 250", Words({0x1007}), Words({1, 4242}));
  EXPECT_EQ(reply, Words({1, 250}));
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].handshake, (std::vector<uint32_t>{1, 4242}));
  // The handshake words are kept in the record only; the log line shows just the request.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0x1007"}));
}

TEST_F(PeerConnection, OnlyTheProcessIdUnderWordTwo) {
  // Word 2 asks for one id, so 77 is taken as the process id and the next word as the command. A
  // peer that read two ids here would swallow the request.
  Serve("handshake 2", Words({0x1007}), Words({77}));
  EXPECT_EQ(log.Records().at(0).handshake, (std::vector<uint32_t>{77}));
}

TEST_F(PeerConnection, RefusedHandshakeReadsNoRequest) {
  Bytes reply = Serve("handshake 0x80000001", Words({0x1007}));
  EXPECT_TRUE(reply.empty());
  // The refusing word is all that goes out, although a complete request is waiting in the input.
  EXPECT_EQ(channel->output, Words({0x80000001}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PeerConnection, ClosedOfferAnswersNothing) {
  Serve("nth 1 fault offer close", Words({0x1007}));
  EXPECT_TRUE(channel->output.empty());
  // The second connection is served.
  EXPECT_EQ(Serve("nth 1 fault offer close", Words({0x1007})), Words({1, 100}));
}

TEST_F(PeerConnection, RequestFieldsAreDecodedAndLogged) {
  Bytes addServer = Words({0x2001, 3});
  // The text follows its length word 3 with no terminator, and the bytes 80 and 0 are the 16-bit
  // port 80, low byte first. The quote and the newline are there to be escaped in the log.
  addServer.insert(addServer.end(), {'a', '"', '\n', 80, 0});
  Bytes flags = Words({1});
  addServer.insert(addServer.end(), flags.begin(), flags.end());
  EXPECT_EQ(Serve("new-server-id 9", addServer), Words({1, 9}));
  Serve("", Words({0x3004, 1, 0, 3}));
  Serve("", Words({0x9999}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"0x2001 \"a\\\"\\n\" 80 1", "0x3004 1 0 3", "0x9999 ?"}));
}

TEST_F(PeerConnection, ARequestCutShortIsNotLogged) {
  Serve("", Words({0x2003, 1}));
  // A request is logged once its fields have been read. Here the input ends after the first word
  // that follows the command, so neither a log line nor a reply results.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(channel->output.size(), 4u);  // the handshake word alone
}

TEST_F(PeerConnection, CloseAfterCutsTheReply) {
  Bytes reply = Serve("version 0x68000 \"6.8\"\nfault 0x3007 close-after 6", Words({0x3007}));
  // The limit counts from the start of the reply, without the handshake word. Six bytes are the
  // whole version word 0x68000 and the first two bytes of the text's length, 3.
  EXPECT_EQ(reply, (Bytes{0x00, 0x80, 0x06, 0x00, 3, 0}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0x3007"}));
}

TEST_F(PeerConnection, TrickleWritesOneBytePerCall) {
  Bytes reply = Serve("readiness 100\nfault 0x1007 trickle", Words({0x1007}));
  EXPECT_EQ(reply, Words({1, 100}));
  EXPECT_EQ(channel->writes, 1 + 8);  // the handshake word, then byte by byte
}

TEST_F(PeerConnection, RawWinsOverRefusalAndNthCounts) {
  // The refusal holds for each 0x2002 and the raw bytes for the second one only, where they win.
  // The third is refused again. The groups 01, 02 and 0304 join into four bytes.
  const char* text = "refuse 0x2002 3 200 1167\nnth 2 raw 0x2002 01 02 0304\n";
  EXPECT_EQ(Serve(text, Words({0x2002, 5})), peer::RefusalReply({3, 200, 1167}));
  EXPECT_EQ(Serve(text, Words({0x2002, 6})), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Serve(text, Words({0x2002, 7})), peer::RefusalReply({3, 200, 1167}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0x2002 5", "0x2002 6", "0x2002 7"}));
}

// Builds a policy write as a client sends it: command, side, mode, rule count, then for each rule
// 11 fixed bytes and three texts. The order of the Put calls is the wire order, so it must stay in
// step with what the peer decodes.
Bytes PolicyWrite(uint8_t side, uint8_t mode, const std::vector<peer::RuleSpec>& rules) {
  Bytes b;
  peer::PutU32(b, 0x300C);
  peer::PutU8(b, side);
  peer::PutU8(b, mode);
  peer::PutU32(b, static_cast<uint32_t>(rules.size()));
  for (const peer::RuleSpec& r : rules) {
    peer::PutU32(b, r.criteria);
    peer::PutU16(b, r.vid);
    peer::PutU16(b, r.pid);
    peer::PutU8(b, r.usbClass);
    peer::PutU8(b, r.usbSubclass);
    peer::PutU8(b, r.usbProtocol);
    peer::PutText(b, r.usbPort);
    peer::PutText(b, r.serial);
    peer::PutText(b, r.name);
  }
  return b;
}

// Builds a policy read with the ask already in the input. The peer takes the ask only after it has
// sent the head, so a cut inside the head leaves it unread.
Bytes PolicyRead(uint8_t side, uint32_t ask) {
  Bytes b;
  peer::PutU32(b, 0x300B);
  peer::PutU8(b, side);
  peer::PutU32(b, ask);
  return b;
}

TEST_F(PeerConnection, PolicyWriteIsSeenByTheNextRead) {
  const char* text = "policy client 1\nrule client 0x03 0x0441 0x0012 0 0 0 \"\" \"\" \"old\"\n";
  peer::RuleSpec rule{0xC3, 0xABCD, 0x12, 8, 6, 0x50, "3-1", "SN", "new"};
  EXPECT_EQ(Serve(text, PolicyWrite(peer::kClientSide, 2, {rule})), Words({1}));
  Bytes expected = peer::PolicyHeadReply({2, {rule}});
  Bytes rules = peer::PolicyRulesReply({2, {rule}});
  expected.insert(expected.end(), rules.begin(), rules.end());
  // The scenario text still names the old rule, but the policy in the kept state has been
  // replaced. The reply is the head, with mode 2 and a count of 1, followed by the new rule.
  EXPECT_EQ(Serve(text, PolicyRead(peer::kClientSide, 1)), expected);
  // The other side keeps its own, empty policy; an ask of 0 gets the head only.
  EXPECT_EQ(Serve(text, PolicyRead(peer::kServerSide, 0)), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"0x300C 1 2 1",
                                      "  rule 0xc3 0xabcd 0x12 0x8 0x6 0x50 \"3-1\" \"SN\" \"new\"",
                                      "0x300B 1 1", "0x300B 0 0"}));
}

TEST_F(PeerConnection, RefusedPolicyWriteChangesNothing) {
  const char* text = "policy server 1\nrefuse 0x300C 3 200 5\n";
  Serve(text, PolicyWrite(peer::kServerSide, 2, {}));
  // The head is the mode byte and a 32-bit rule count. Mode 1 is the scenario's own; a write that
  // had taken effect would show 2.
  EXPECT_EQ(Serve(text, PolicyRead(peer::kServerSide, 0)), (Bytes{1, 0, 0, 0, 0}));
}

TEST_F(PeerConnection, PolicyReadCutBeforeTheAskLogsItMissing) {
  Bytes reply = Serve("policy client 1\nfault 0x300B close-after 1", PolicyRead(1, 1));
  // The one byte let through is the mode. Unlike a request cut short by its client, this one is
  // still logged, with a dash for the ask that was not read.
  EXPECT_EQ(reply, (Bytes{1}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0x300B 1 -"}));
}

TEST(PeerLog, QuotesUnprintableBytes) {
  EXPECT_EQ(peer::QuoteText(std::string("a\x01\x7f\xff\t", 5)), "\"a\\x01\\x7f\\xff\\t\"");
}

// A record that arrives after a later connection's goes in its place, in
// memory and in the file, with the lines after it moved on whole.
TEST(PeerLog, ALateRecordTakesItsPlaceInTheFile) {
  linktest::TempDir dir;
  const std::string path = dir.str() + "/requests.log";
  peer::RequestLog log;
  ASSERT_TRUE(log.OpenFile(path));
  auto record = [](uint32_t connection, uint32_t command, uint32_t number) {
    peer::RequestRecord r;
    r.connection = connection;
    r.command = command;
    peer::Field f;
    f.number = number;
    r.fields.push_back(f);
    return r;
  };
  peer::RequestRecord policy = record(2, 0x300C, 1);
  policy.rules.resize(2);
  // The records arrive for connections 1, 4, 2, 3 and 5. Those of 2 and 3 must go in before that
  // of 4, whose line is longer than the one put in by 3 and moves twice. The last one checks that
  // plain appending still works after the moves.
  log.Append(record(1, 0x2002, 5));
  log.Append(record(4, 0x2002, 123456));
  log.Append(policy);
  log.Append(record(3, 0x2002, 7));
  log.Append(record(5, 0x2002, 8));
  const std::vector<std::string> expected{"0x2002 5",
                                          "0x300C 1",
                                          "  rule 0x0 0x0 0x0 0x0 0x0 0x0 \"\" \"\" \"\"",
                                          "  rule 0x0 0x0 0x0 0x0 0x0 0x0 \"\" \"\" \"\"",
                                          "0x2002 7",
                                          "0x2002 123456",
                                          "0x2002 8"};
  EXPECT_EQ(log.Lines(), expected);
  // The log is still open here, so its writes must have reached the file already. Binary mode
  // keeps the bytes as they are for the exact comparison.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char chunk[256];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) != 0;) text.append(chunk, n);
  std::fclose(f);
  std::string joined;
  for (const std::string& line : expected) joined += line + "\n";
  EXPECT_EQ(text, joined);
}

// ---- The running peer on a real pipe --------------------------------------------

class RunningPeer : public linktest::ServiceTest {
 protected:
  // One request on a fresh connection: the code and words, then read
  // `replyBytes` bytes back (fewer when the peer closes).
  Bytes Request(const Bytes& request, uint32_t replyBytes) {
    CUserIface conn;
    EXPECT_EQ(conn.Connect(peer::kServicePipeName), kConnectOk);
    EXPECT_TRUE(conn.Write(request.data(), static_cast<uint32_t>(request.size())));
    Bytes reply(replyBytes);
    // A read that fails gives back an empty reply, whatever part of it had arrived. The connection
    // closes when conn goes out of scope.
    if (replyBytes != 0 && !conn.Read(reply.data(), replyBytes)) reply.clear();
    return reply;
  }
};

TEST_F(RunningPeer, RecordsTheClientsSessionAndProcessIds) {
  Serve("handshake 3\nreadiness 123");
  Bytes request;
  peer::PutU32(request, 0x1007);
  Bytes expected;
  peer::PutU32(expected, 1);
  peer::PutU32(expected, 123);
  EXPECT_EQ(Request(request, 8), expected);
  service.Stop();
  std::vector<peer::RequestRecord> records = service.Requests();
  ASSERT_EQ(records.size(), 1u);
  uint32_t session = 0;
  ASSERT_TRUE(plat::ProcessIdToSessionId(plat::GetCurrentProcessId(), &session));
  // The session id comes before the process id, as the client sends them when the request word is
  // 3.
  EXPECT_EQ(records[0].handshake, (std::vector<uint32_t>{session, plat::GetCurrentProcessId()}));
}

TEST_F(RunningPeer, WritesEachLineToTheLogFileAtOnce) {
  linktest::TempDir dir;
  std::string logPath = dir.str() + "/requests.log";
  peer::Scenario scenario = Parse("");
  ASSERT_TRUE(service.Start(scenario, logPath));
  Bytes request;
  peer::PutU32(request, 0x2002);
  peer::PutU32(request, 0xFFFFFFFF);
  // Waiting for the reply is the only synchronisation with the peer, so the line has to be in the
  // file before the reply goes out.
  Request(request, 4);
  // Read while the peer still runs: the line is there already.
  std::FILE* f = std::fopen(logPath.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char line[64] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(line, "0x2002 4294967295\n");
}

TEST_F(RunningPeer, StopReleasesAStalledConnection) {
  Serve("fault 0x1007 stall");
  // Opened by hand rather than through Request, because the connection has to stay open across the
  // stop.
  CUserIface conn;
  ASSERT_EQ(conn.Connect(peer::kServicePipeName), kConnectOk);
  Bytes request;
  peer::PutU32(request, 0x1007);
  ASSERT_TRUE(conn.Write(request.data(), 4));
  // The request is logged although no reply comes; stopping ends the stall
  // and the client sees the pipe close.
  for (int i = 0; i < 200 && service.LogLines().empty(); ++i) plat::Sleep(10);
  EXPECT_EQ(service.LogLines(), (std::vector<std::string>{"0x1007"}));
  service.Stop();
  uint8_t byte;
  EXPECT_FALSE(conn.Read(&byte, 1));
}

TEST_F(RunningPeer, SignalsRegisteredChangeEvents) {
  Serve("signal-after 0x2004");
  const std::string name = "Global\\PEERTESTSIGNALSREGISTEREDEVENTSA";
  // Created as auto-reset and not signalled. Only its name goes to the peer, so the event must
  // exist under that name and stay open until the signal has been seen.
  plat::Handle event = plat::CreateEvent(false, false, name.c_str());
  ASSERT_NE(event, nullptr);
  Bytes registerRequest;
  peer::PutU32(registerRequest, 0x3008);
  peer::PutText(registerRequest, name);
  Bytes expected;
  peer::PutU32(expected, 1);
  peer::PutU32(expected, 1);  // the first registration
  EXPECT_EQ(Request(registerRequest, 8), expected);
  // Registering alone must not signal the event; only the 0x2004 request named in the scenario
  // does.
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::kWaitTimeout);
  Bytes disconnect;
  peer::PutU32(disconnect, 0x2004);
  peer::PutU32(disconnect, 1);
  peer::PutU32(disconnect, 2);
  Request(disconnect, 4);
  // The signal may come after the reply has been read, so this wait is given time instead of
  // checking once.
  EXPECT_EQ(plat::WaitForSingleObject(event, 5000), plat::kWaitObject0);
  plat::CloseHandle(event);
  EXPECT_EQ(service.LogLines(),
            (std::vector<std::string>{
                "0x3008 \"" + std::string("Global\\\\PEERTESTSIGNALSREGISTEREDEVENTSA") + "\"",
                "0x2004 1 2"}));
}

}  // namespace
