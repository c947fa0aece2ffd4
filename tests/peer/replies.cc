#include "tests/peer/replies.h"

namespace peer {

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU8(Bytes& out, uint8_t value) { out.push_back(value); }

void PutText(Bytes& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

namespace {

void PutIpv4(Bytes& out, const Ipv4& ip) { out.insert(out.end(), ip.begin(), ip.end()); }

void PutServer(Bytes& out, const ServerSpec& s) {
  PutU32(out, s.id);
  PutU32(out, s.state);
  PutU32(out, s.aux1);
  PutText(out, s.address);
  PutIpv4(out, s.ip);
  PutU16(out, s.port);
  PutU32(out, s.aux2);
  PutU32(out, s.flags);
  PutU32(out, s.aux3);
}

void PutDevice(Bytes& out, const DeviceSpec& d) {
  PutU32(out, d.id);
  PutU32(out, d.serverId);
  PutU32(out, d.state);
  PutU32(out, d.flags);
  PutIpv4(out, d.userIp);
  PutU32(out, d.timeout);
  for (uint8_t b : d.aux8) PutU8(out, b);
  PutU16(out, d.vid);
  PutU16(out, d.pid);
  PutU16(out, d.aux16);
  PutU8(out, d.usbClass);
  PutU8(out, d.usbSubclass);
  PutU8(out, d.usbProtocol);
  PutText(out, d.name);
  PutText(out, d.nickname);
  PutText(out, d.portText);
  PutText(out, d.serial);
  PutText(out, d.usbPort);
}

void PutExtra(Bytes& out, const ExtraSpec& e) {
  PutU32(out, e.key1);
  PutU32(out, e.key2);
  PutU32(out, e.value);
  PutText(out, e.text);
}

void PutRule(Bytes& out, const RuleSpec& r) {
  PutU32(out, r.criteria);
  PutU16(out, r.vid);
  PutU16(out, r.pid);
  PutU8(out, r.usbClass);
  PutU8(out, r.usbSubclass);
  PutU8(out, r.usbProtocol);
  PutText(out, r.usbPort);
  PutText(out, r.serial);
  PutText(out, r.name);
}

}  // namespace

Bytes VersionReply(const Scenario& s) {
  Bytes out;
  PutU32(out, s.version);
  PutText(out, s.versionText);
  return out;
}

Bytes ReadinessReply(const Scenario& s) { return SuccessReply(s.readiness); }

Bytes SnapshotReply(const Scenario& s) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(s.servers.size()));
  for (const ServerSpec& server : s.servers) PutServer(out, server);
  PutU32(out, static_cast<uint32_t>(s.devices.size()));
  for (const DeviceSpec& device : s.devices) PutDevice(out, device);
  PutU32(out, static_cast<uint32_t>(s.extras.size()));
  for (const ExtraSpec& extra : s.extras) PutExtra(out, extra);
  return out;
}

Bytes SuccessReply() {
  Bytes out;
  PutU32(out, 1);
  return out;
}

Bytes SuccessReply(uint32_t result) {
  Bytes out = SuccessReply();
  PutU32(out, result);
  return out;
}

Bytes ConnectDeviceReply(const ConnectReply& reply) {
  Bytes out = SuccessReply(static_cast<uint32_t>(reply.words.size()));
  if (reply.words.empty()) return out;
  PutU32(out, reply.code);
  for (uint32_t word : reply.words) PutU32(out, word);
  return out;
}

Bytes PolicyHeadReply(const PolicySpec& policy) {
  Bytes out;
  PutU8(out, policy.mode);
  PutU32(out, static_cast<uint32_t>(policy.rules.size()));
  return out;
}

Bytes PolicyRulesReply(const PolicySpec& policy) {
  Bytes out;
  for (const RuleSpec& rule : policy.rules) PutRule(out, rule);
  return out;
}

Bytes RefusalReply(const Refusal& refusal) {
  Bytes out;
  PutU32(out, 0);
  PutU16(out, refusal.module);
  PutU16(out, refusal.line);
  PutU32(out, refusal.code);
  return out;
}

}  // namespace peer
