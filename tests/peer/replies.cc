/*
 * Builds replies in memory by running the service's wire writers into a byte vector, so the caller
 * can split, cut or trickle the result. Scenario specs are first converted to the structs those
 * writers take. The Put functions append to a buffer the caller owns, while the reply functions
 * return a new one. A policy reply comes in two parts, head and rules, because the client answers
 * between them.
 */
#include "tests/peer/replies.h"

#include "protocol/pipe/service/command_service.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service/snapshot_writer.h"
#include "protocol/pipe/service_requests.h"
#include "protocol/pipe/wire.h"

namespace peer {
namespace {

// The service's writers, appending to a reply being built in memory.
class BytesSink : public ByteSink {
 public:
  // Holds a reference, so the buffer must outlive the sink; several sinks may append to one buffer
  // in turn.
  explicit BytesSink(Bytes& out) : out_(out) {}
  bool Write(const void* data, uint32_t count) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + count);
    return true;
  }

 private:
  Bytes& out_;
};

// Packs the four address bytes into one word in the byte order that wire::LoadU32 applies.
uint32_t Ipv4Word(const Ipv4& ip) { return wire::LoadU32(ip.data()); }

snapshot::ServerToSend ToServer(const ServerSpec& s) {
  snapshot::ServerToSend c;
  c.serverId = s.id;
  c.state = s.state;
  c.aux1 = s.aux1;
  c.address = s.address;
  c.ipAddress = Ipv4Word(s.ip);
  c.tcpPort = s.port;
  c.aux2 = s.aux2;
  c.flags = s.flags;
  c.aux3 = s.aux3;
  return c;
}

snapshot::DeviceToSend ToDevice(const DeviceSpec& d) {
  snapshot::DeviceToSend c;
  c.deviceId = d.id;
  c.serverId = d.serverId;
  c.state = d.state;
  c.flags = d.flags;
  c.userAddress = Ipv4Word(d.userIp);
  c.timeout = d.timeout;
  c.aux8a = d.aux8[0];
  c.aux8b = d.aux8[1];
  c.aux8c = d.aux8[2];
  c.aux8d = d.aux8[3];
  c.vid = d.vid;
  c.pid = d.pid;
  c.aux16 = d.aux16;
  c.usbClass = d.usbClass;
  c.usbSubclass = d.usbSubclass;
  c.usbProtocol = d.usbProtocol;
  c.name = d.name;
  c.nickname = d.nickname;
  c.portText = d.portText;
  c.serial = d.serial;
  c.usbPort = d.usbPort;
  return c;
}

snapshot::ExtraToSend ToExtra(const ExtraSpec& e) {
  snapshot::ExtraToSend c;
  c.key1 = e.key1;
  c.key2 = e.key2;
  c.value = e.value;
  c.text = e.text;
  return c;
}

// These are the fields ReadRule fills in for 0x300C, so a rule that a client wrote can go out
// again in a later 0x300B; a new field has to be added in both places.
policy::WireRule ToRule(const RuleSpec& r) {
  policy::WireRule w;
  w.criteria = r.criteria;
  w.vid = r.vid;
  w.pid = r.pid;
  w.usbClass = r.usbClass;
  w.usbSubclass = r.usbSubclass;
  w.usbProtocol = r.usbProtocol;
  w.usbPort = r.usbPort;
  w.serial = r.serial;
  w.name = r.name;
  return w;
}

}  // namespace

// Adds after what is already in the buffer; ServeHandshake starts from an empty one to get its
// 4-byte word.
void PutU32(Bytes& out, uint32_t value) {
  BytesSink sink(out);
  reply::WriteU32(sink, value);
}

void PutU16(Bytes& out, uint16_t value) {
  BytesSink sink(out);
  reply::WriteU16(sink, value);
}

void PutU8(Bytes& out, uint8_t value) {
  BytesSink sink(out);
  reply::WriteU8(sink, value);
}

void PutText(Bytes& out, const std::string& text) {
  BytesSink sink(out);
  reply::WriteText(sink, text);
}

Bytes VersionReply(const Scenario& s) {
  Bytes out;
  BytesSink sink(out);
  session::WriteVersionReply(sink, s.version, s.versionText);
  return out;
}

Bytes ReadinessReply(const Scenario& s) { return SuccessReply(s.readiness); }

// Converts the lists in scenario order. Because it reads the scenario alone, an earlier 0x2001
// does not make a new server appear here.
Bytes SnapshotReply(const Scenario& s) {
  std::vector<snapshot::ServerToSend> servers;
  for (const ServerSpec& server : s.servers) servers.push_back(ToServer(server));
  std::vector<snapshot::DeviceToSend> devices;
  for (const DeviceSpec& device : s.devices) devices.push_back(ToDevice(device));
  std::vector<snapshot::ExtraToSend> extras;
  for (const ExtraSpec& extra : s.extras) extras.push_back(ToExtra(extra));
  Bytes out;
  BytesSink sink(out);
  snapshot::WriteSnapshot(sink, servers, devices, extras);
  return out;
}

Bytes SuccessReply() {
  Bytes out;
  BytesSink sink(out);
  reply::WriteSuccess(sink);
  return out;
}

Bytes SuccessReply(uint32_t result) {
  Bytes out;
  BytesSink sink(out);
  reply::WriteSuccess(sink, result);
  return out;
}

Bytes ConnectDeviceReply(const ConnectReply& reply) {
  Bytes out;
  BytesSink sink(out);
  command::WriteConnectReply(sink, reply.code, reply.words);
  return out;
}

Bytes PolicyHeadReply(const PolicySpec& policy) {
  Bytes out;
  BytesSink sink(out);
  // The count comes from the list that PolicyRulesReply writes, so both need the same policy: 3
  // rules give a count of 3 here and three rules there.
  policy::WritePolicyHead(sink, policy.mode, static_cast<uint32_t>(policy.rules.size()));
  return out;
}

// An empty rule list gives no bytes, and Sender then writes nothing.
Bytes PolicyRulesReply(const PolicySpec& policy) {
  Bytes out;
  BytesSink sink(out);
  for (const RuleSpec& rule : policy.rules) policy::WriteRule(sink, ToRule(rule));
  return out;
}

Bytes RefusalReply(const Refusal& refusal) {
  Bytes out;
  BytesSink sink(out);
  reply::WriteRefusal(sink, refusal.module, refusal.line, refusal.code);
  return out;
}

}  // namespace peer
