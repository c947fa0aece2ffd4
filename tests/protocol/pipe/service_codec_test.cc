// The service's writers against the client's readers, and the client's
// writers against the service's readers: one codec, both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/byte_stream.h"
#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/client/snapshot.h"
#include "protocol/pipe/framing.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/service/command_service.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service/snapshot_writer.h"
#include "protocol/pipe/service_requests.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Catch;

// What the service wrote, as the client's input.
template <typename Write>
MemoryChannel ServiceSaid(Write write) {
  // The whole reply is recorded before the client runs, so it can't react to the client's request.
  // Tests look at that request afterwards, in the output of the returned channel.
  MemoryChannel service;
  write(service);
  return MemoryChannel(service.output);
}

// What the client wrote, as the service's input, past the command code.
MemoryChannel ClientSaid(const MemoryChannel& client, uint32_t expectedCommand) {
  // Reading the command leaves readPos at 4, where the service's request readers expect to start.
  MemoryChannel in(client.output);
  EXPECT_EQ(request::ReadU32(in), expectedCommand);
  return in;
}

TEST(ServiceCodecTest, SnapshotWrittenByTheServiceIsReadWholeByTheClient) {
  snapshot::ServerToSend local;
  local.serverId = 0;
  local.address = "localhost";
  local.ipAddress = 0x0100007F;
  snapshot::ServerToSend remote;
  remote.serverId = 7;
  remote.state = 1;
  remote.aux1 = 0xA1;
  // The snapshot carries an address of 1024 characters in full; shortening to 255 happens only
  // when a ServerEntry is filled from the cache.
  remote.address = std::string(1024, 'h');
  remote.ipAddress = 0x0A00A8C0;
  remote.tcpPort = 32032;
  remote.aux2 = 0xA2;
  remote.flags = 3;
  remote.aux3 = 0xA3;
  snapshot::DeviceToSend device;
  device.deviceId = 12;
  device.serverId = 7;
  device.state = 3;
  device.flags = 0x13;
  device.userAddress = 0x01020304;
  device.timeout = 300;
  // Four different values, so that the bytes can be told apart after the transfer.
  device.aux8a = 1, device.aux8b = 2, device.aux8c = 3, device.aux8d = 4;
  device.vid = 0x0441;
  device.pid = 0x0012;
  device.aux16 = 0xBEEF;
  device.usbClass = 0xE0, device.usbSubclass = 1, device.usbProtocol = 2;
  device.name = "Bluetooth Dongle";
  device.nickname = "";
  device.portText = "3-1";
  device.serial = "SN1";
  device.usbPort = "3-1";
  snapshot::ExtraToSend extra;
  extra.key1 = 5, extra.key2 = 6, extra.value = 7, extra.text = "x";

  MemoryChannel conn = ServiceSaid([&](ByteSink& out) {
    snapshot::WriteSnapshot(out, {local, remote}, {device}, {extra});
  });
  ClientCache cache;
  ReadSnapshot(conn, cache);

  // Nothing may be left over: unread bytes would be taken for the start of the next reply on the
  // same channel.
  EXPECT_EQ(conn.readPos, conn.input.size());
  ASSERT_EQ(cache.servers.size(), 2u);
  // Servers are looked up by their id and not by the order in which they were sent.
  const CachedServer& s = cache.servers.at(7);
  EXPECT_EQ(s.state, 1u);
  EXPECT_EQ(s.aux1, 0xA1u);
  EXPECT_EQ(s.address, remote.address);
  EXPECT_EQ(s.ipAddress, 0x0A00A8C0u);
  EXPECT_EQ(s.tcpPort, 32032);
  EXPECT_EQ(s.aux2, 0xA2u);
  EXPECT_EQ(s.flags, 3u);
  EXPECT_EQ(s.aux3, 0xA3u);
  EXPECT_EQ(cache.servers.at(0).address, "localhost");
  // Devices are grouped under the id of their server, so the device sent with serverId 7 is the
  // first in list 7.
  ASSERT_EQ(cache.devices.at(7).size(), 1u);
  const CachedDevice& d = cache.devices.at(7)[0];
  EXPECT_EQ(d.deviceId, 12u);
  EXPECT_EQ(d.state, 3u);
  EXPECT_EQ(d.flags, 0x13u);
  EXPECT_EQ(d.userAddress, 0x01020304u);
  EXPECT_EQ(d.timeout, 300u);
  // The sum 1 + 2 + 3 + 4 = 10 notices a lost byte but not a changed order, so the last one is
  // also checked by itself.
  EXPECT_EQ(d.aux8a + d.aux8b + d.aux8c + d.aux8d, 10);
  EXPECT_EQ(d.aux8d, 4);
  EXPECT_EQ(d.vid, 0x0441);
  EXPECT_EQ(d.pid, 0x0012);
  EXPECT_EQ(d.aux16, 0xBEEF);
  EXPECT_EQ(d.usbClass, 0xE0);
  EXPECT_EQ(d.usbProtocol, 2);
  EXPECT_EQ(d.name, "Bluetooth Dongle");
  EXPECT_EQ(d.portText, "3-1");
  EXPECT_EQ(d.serial, "SN1");
  EXPECT_EQ(d.usbPort, "3-1");
  // Extras are found by key1 first and key2 second.
  EXPECT_EQ(cache.extras.at(5).at(6).text, "x");
  // The client's request was the snapshot code alone.
  MemoryChannel asked(conn.output);
  EXPECT_EQ(request::ReadU32(asked), kCommandSnapshot);
  EXPECT_EQ(asked.readPos, asked.input.size());
}

TEST(ServiceCodecTest, HandshakeCarriesTheSessionThenTheProcess) {
  MemoryChannel client =
      ServiceSaid([](ByteSink& out) { handshake::WriteRequestWord(out, handshake::kOfferWord); });
  // The client needs the service's offer before it answers, and its output then becomes the
  // service's input. Without a successful run there would be no identity to read below.
  ASSERT_EQ(handshake::RunClient(client), kConnectOk);

  MemoryChannel service(client.output);
  EXPECT_EQ(handshake::ReadOffer(service), handshake::kOfferWord);
  // Must follow ReadOffer, which consumes the first word; the identity behind it is read with that
  // word as an argument.
  const handshake::ClientIdentity who = handshake::ReadIdentity(service, handshake::kOfferWord);
  uint32_t session = 0;
  // The client ran inside this test process, so the expected ids are the process's own.
  ASSERT_TRUE(plat::ProcessIdToSessionId(plat::GetCurrentProcessId(), &session));
  EXPECT_EQ(who.sessionId, session);
  EXPECT_EQ(who.processId, plat::GetCurrentProcessId());
  EXPECT_EQ(service.readPos, service.input.size());
}

TEST(ServiceCodecTest, RefusalWordEndsTheClientsHandshake) {
  MemoryChannel client =
      ServiceSaid([](ByteSink& out) { handshake::WriteRequestWord(out, handshake::kRefusalBit); });
  // A refused handshake comes back as a result value, not as a raised error.
  EXPECT_EQ(handshake::RunClient(client), kConnectRefused);
}

TEST(ServiceCodecTest, VersionReadinessAndRegistration) {
  MemoryChannel version =
      ServiceSaid([](ByteSink& out) { session::WriteVersionReply(out, 0x00068000, "6.8.0"); });
  const session::VersionInfo info = session::QueryVersion(version);
  EXPECT_EQ(info.word, 0x00068000u);
  EXPECT_EQ(info.text, "6.8.0");

  MemoryChannel readiness = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out, 100); });
  EXPECT_EQ(session::QueryReadiness(readiness), 100u);
  EXPECT_EQ(ClientSaid(readiness, kCommandReadiness).readPos, 4u);

  const std::string name = "Global\\ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ";
  MemoryChannel reg = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out, 9); });
  // The name is passed with its length, and the service must get back exactly these characters.
  // The 9 returned is the id that the service answered with, the same one used to unregister
  // below.
  EXPECT_EQ(session::RegisterChangeEvent(reg, name.data(), static_cast<uint32_t>(name.size())), 9u);
  MemoryChannel regIn = ClientSaid(reg, kCommandRegister);
  EXPECT_EQ(session::ReadRegisterRequest(regIn), name);

  // This reply carries no value behind the success status, unlike the one for registering.
  MemoryChannel unreg = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out); });
  session::UnregisterChangeEvent(unreg, 9);
  MemoryChannel unregIn = ClientSaid(unreg, kCommandUnregister);
  EXPECT_EQ(session::ReadUnregisterRequest(unregIn), 9u);
}

TEST(ServiceCodecTest, RefusalBecomesTheClientsRecord) {
  MemoryChannel conn = ServiceSaid([](ByteSink& out) { reply::WriteRefusal(out, 41, 12, 183); });
  // The three numbers the service wrote are raised unchanged, so the caller sees the service's own
  // error.
  EXPECT_RAISED(Catch([&] { session::QueryReadiness(conn); }), 41, 12, 183);
}

TEST(ServiceCodecTest, AddServerRequestReadsAsSent) {
  MemoryChannel conn = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out, 4); });
  uint32_t id = 0;
  // Both numbers are wider than what arrives: the port travels as 16 bits, so 65616 becomes 65616
  // - 65536 = 80, and flags of 0xFFFFFFFF arrive as 1.
  command::AddServer(conn, "usbhub.lab", 65616, 0xFFFFFFFF, &id);
  EXPECT_EQ(id, 4u);
  MemoryChannel in = ClientSaid(conn, kCommandAddServer);
  const command::AddServerRequest r = command::ReadAddServerRequest(in);
  EXPECT_EQ(r.address, "usbhub.lab");
  EXPECT_EQ(r.port, 80);
  EXPECT_EQ(r.flags, 1u);
}

TEST(ServiceCodecTest, DeviceAndFlagsRequestsReadAsSent) {
  // Code 0 with an empty list is the success form of the connect reply, which has its own layout
  // apart from the plain success status.
  MemoryChannel connect =
      ServiceSaid([](ByteSink& out) { command::WriteConnectReply(out, 0, {}); });
  // Server id first, device id second; the different values 3 and 12 would reveal a swap.
  command::ConnectDevice(connect, 3, 12);
  MemoryChannel in = ClientSaid(connect, kCommandConnectDevice);
  const command::DeviceRequest r = command::ReadDeviceRequest(in);
  EXPECT_EQ(r.serverId, 3u);
  EXPECT_EQ(r.deviceId, 12u);

  MemoryChannel flags = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out); });
  // A device id of 0 is sent like any other value, and the service reads it back as 0.
  SendRequest(flags, 3, 0, 0x13, kCommandSetFlags);
  MemoryChannel flagsIn = ClientSaid(flags, kCommandSetFlags);
  const command::SetFlagsRequest f = command::ReadSetFlagsRequest(flagsIn);
  EXPECT_EQ(f.serverId, 3u);
  EXPECT_EQ(f.deviceId, 0u);
  EXPECT_EQ(f.flags, 0x13u);
}

TEST(ServiceCodecTest, FailedConnectReplyReachesTheClientWithItsCode) {
  MemoryChannel conn =
      ServiceSaid([](ByteSink& out) { command::WriteConnectReply(out, 4319, {12}); });
  EXPECT_RAISED(Catch([&] { command::ConnectDevice(conn, 3, 12); }), 14, 1421, 4319);
  // The client consumes the list behind the code too before it raises, so the channel is not left
  // in the middle of a reply.
  EXPECT_EQ(conn.readPos, conn.input.size());
}

// Zeroed first because the tests compare whole records. The copies are unbounded, so each text may
// have at most 255 characters.
PolicyRule Rule(uint32_t criteria, const char* port, const char* serial, const char* name) {
  PolicyRule r;
  std::memset(&r, 0, sizeof r);
  r.criteria = criteria;
  r.vid = 0x0441;
  r.pid = 0x0012;
  r.usbClass = 8, r.usbSubclass = 6, r.usbProtocol = 0x50;
  std::strcpy(r.usbPort, port);
  std::strcpy(r.serial, serial);
  std::strcpy(r.name, name);
  return r;
}

TEST(ServiceCodecTest, PolicyWrittenByTheClientReadsAsSent) {
  // The first rule names the port but not the serial; the second names the serial only and uses
  // the longest texts a field can hold. The temporary strings live until the initialisation ends,
  // by which time Rule has copied them.
  const std::vector<PolicyRule> rules = {
      Rule(kCriterionVid | kCriterionUsbPort, "3-1", "ignored", "first"),
      Rule(kCriterionSerial, "", std::string(255, 's').c_str(), std::string(255, 'n').c_str())};
  MemoryChannel conn = ServiceSaid([](ByteSink& out) { reply::WriteSuccess(out); });
  policy::WritePolicy(conn, kPolicyClientSide, kPolicyDeny, rules.data(), 2);
  MemoryChannel in = ClientSaid(conn, kCommandSetPolicy);
  const policy::SetPolicyRequest r = policy::ReadSetPolicyRequest(in);
  EXPECT_EQ(r.side, kPolicyClientSide);
  EXPECT_EQ(r.mode, kPolicyDeny);
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].usbPort, "3-1");
  EXPECT_EQ(r.rules[0].serial, "");  // not among its criteria, so not sent
  EXPECT_EQ(r.rules[1].serial, std::string(255, 's'));
  PolicyRule back;
  ASSERT_TRUE(policy::ToPolicyRule(r.rules[1], back));
  // The second rule's criteria name only the serial, yet vid, pid, the class bytes and the name
  // must match too: only port and serial depend on the criteria. `back` starts uninitialised, so
  // the conversion has to set every byte.
  EXPECT_EQ(std::memcmp(&back, &rules[1], sizeof back), 0);
}

TEST(ServiceCodecTest, PolicyWrittenByTheServiceIsReadWholeByTheClient) {
  const PolicyRule stored = Rule(kCriterionVid | kCriterionPid, "", "", "VendorID: 0441");
  MemoryChannel conn = ServiceSaid([&](ByteSink& out) {
    policy::WritePolicyHead(out, kPolicyAllow, 1);
    policy::WriteRule(out, policy::FromPolicyRule(stored));
  });
  uint8_t mode = 0;
  PolicyRule read[1];
  // On entry the capacity, exactly one rule; on return the bytes stored.
  uint32_t size = sizeof read;
  policy::ReadPolicy(conn, kPolicyServerSide, &mode, read, &size);
  EXPECT_EQ(mode, kPolicyAllow);
  EXPECT_EQ(size, sizeof(PolicyRule));
  EXPECT_EQ(std::memcmp(&read[0], &stored, sizeof stored), 0);
  MemoryChannel in = ClientSaid(conn, kCommandGetPolicy);
  // The readers follow the order of the wire: side first, then the ask word. Calling them the
  // other way round would read the ask from the wrong offset.
  EXPECT_EQ(policy::ReadGetPolicyRequest(in), kPolicyServerSide);
  EXPECT_TRUE(policy::ReadRulesAsked(in));
}

TEST(ServiceCodecTest, SizeQueryDeclinesTheRules) {
  // Only the head is supplied, so a client that tried to read one of the three announced rules
  // would run out of input.
  MemoryChannel conn = ServiceSaid([](ByteSink& out) { policy::WritePolicyHead(out, 2, 3); });
  uint32_t size = 0;
  policy::ReadPolicy(conn, kPolicyClientSide, nullptr, nullptr, &size);
  EXPECT_EQ(size, 3 * sizeof(PolicyRule));
  MemoryChannel in = ClientSaid(conn, kCommandGetPolicy);
  // Called for its effect on the position: it moves past the side byte to the ask word.
  policy::ReadGetPolicyRequest(in);
  EXPECT_FALSE(policy::ReadRulesAsked(in));
}

TEST(ServiceCodecTest, RuleTextsAFieldCannotHoldAreNotConverted) {
  policy::WireRule wide;
  // One more than the 255 characters that fit beside the terminator.
  wide.name = std::string(256, 'n');
  PolicyRule out;
  EXPECT_FALSE(policy::ToPolicyRule(wide, out));
  // The explicit length keeps the NUL inside the string. As a C string in the record, it would end
  // after "a" and the rest would be lost silently.
  wide.name = std::string("a\0b", 3);
  EXPECT_FALSE(policy::ToPolicyRule(wide, out));
}

// Requests outside the bounds, each refused before anything they announce
// is read or kept.
struct BadRequest {
  const char* what;
  // In the cases below the bytes stop right after the number that breaks a bound. A reader that
  // went on to fetch what it announces would reach the end of the input instead of reporting a
  // malformed request.
  testsupport::Bytes bytes;
  void (*read)(ByteSource&);
};

class BoundsTest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(BoundsTest, IsMalformed) {
  MemoryChannel in(GetParam().bytes.data);
  EXPECT_THROW(GetParam().read(in), MalformedRequest);
}

testsupport::Bytes Words(std::initializer_list<uint32_t> words) {
  testsupport::Bytes b;
  for (uint32_t w : words) b.U32(w);
  return b;
}

// In the rule name case the two zero lengths before 1025 are an empty port and serial, needed to
// reach the name. This bound is wider than the record's: a name of 256 is turned down by
// ToPolicyRule, as tested above. An ask word must be 0 or 1, so 2 is the first wrong value.
INSTANTIATE_TEST_SUITE_P(
    Service, BoundsTest,
    ::testing::Values(BadRequest{"address of 256 bytes", Words({256}),
                                 [](ByteSource& in) { command::ReadAddServerRequest(in); }},
                      BadRequest{"event name of 1025 bytes", Words({1025}),
                                 [](ByteSource& in) { session::ReadRegisterRequest(in); }},
                      BadRequest{"65536 rules", testsupport::Bytes().U8(1).U8(1).U32(65536),
                                 [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
                      BadRequest{"rule name of 1025 bytes",
                                 testsupport::Bytes()
                                     .U8(1)
                                     .U8(1)
                                     .U32(1)
                                     .U32(0)
                                     .U16(0)
                                     .U16(0)
                                     .U8(0)
                                     .U8(0)
                                     .U8(0)
                                     .U32(0)
                                     .U32(0)
                                     .U32(1025),
                                 [](ByteSource& in) { policy::ReadSetPolicyRequest(in); }},
                      BadRequest{"ask word 2", Words({2}),
                                 [](ByteSource& in) { policy::ReadRulesAsked(in); }}));

TEST(ServiceCodecTest, LongestTextsAreAccepted) {
  testsupport::Bytes b;
  b.U32(255);
  b.data.insert(b.data.end(), 255, 'a');
  // Port and flags complete the request, since the reader takes them after the address.
  b.U16(1).U32(0);
  MemoryChannel in(b.data);
  EXPECT_EQ(command::ReadAddServerRequest(in).address.size(), 255u);
}

TEST(ServiceCodecTest, ShortRequestRaisesTheWiresRecord) {
  // Holds the first of the two ids, so the second read meets the end of the input. That is
  // reported as a broken pipe with a raised record, not as a MalformedRequest, which is for
  // complete numbers out of bounds.
  MemoryChannel in(Words({1}).data);
  const testsupport::Raised r = Catch([&] { command::ReadDeviceRequest(in); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.code, plat::kErrorBrokenPipe);
}

}  // namespace
