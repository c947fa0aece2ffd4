#include "service/ipc/handlers.h"

#include <algorithm>

#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/service/command_service.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service_requests.h"
#include "protocol/pipe/service/service_wire.h"
#include "service/host/log.h"

namespace varentad {
namespace {

// Refusing sites of this file: a changing request from a caller outside
// the service's group, one line per command; and policy rules whose texts
// no rule field holds.
enum : uint16_t {
  kLineAddServerDenied = 10,
  kLineRemoveServerDenied = 11,
  kLineConnectDenied = 12,
  kLineDisconnectDenied = 13,
  kLineAddExclusionDenied = 14,
  kLineRemoveExclusionDenied = 15,
  kLineSetFlagsDenied = 16,
  kLineSetPolicyDenied = 17,
  kLineSetPolicyLongText = 20,
  kLineSetPolicyControl = 21,
};


void Reply(RequestChannel& conn, const Outcome& o) {
  if (o.done) {
    reply::WriteSuccess(conn);
  } else {
    reply::WriteRefusal(conn, o.refusal.module, o.refusal.line, o.refusal.code);
  }
}

void ReplyWithValue(RequestChannel& conn, const Outcome& o) {
  if (o.done) {
    reply::WriteSuccess(conn, o.value);
  } else {
    reply::WriteRefusal(conn, o.refusal.module, o.refusal.line, o.refusal.code);
  }
}

// Allowed, or the refusal of the site.
// The group named, so that the administrator knows whom to add to it.
std::string DeniedLine(const Caller& caller, const std::string& group, const char* what) {
  return std::string(what) + " refused: uid " + std::to_string(caller.uid) + " (pid " +
         std::to_string(caller.pid) + ") is not in the group '" + group +
         "' and may not change the configuration";
}

bool Permitted(RequestChannel& conn, const Caller& caller, const std::string& group, uint16_t line,
               const char* what) {
  if (caller.mayChange) return true;
  Log(LogLevel::kWarning, DeniedLine(caller, group, what));
  reply::WriteRefusal(conn, kModuleHandlers, line, kCodeAccessDenied);
  return false;
}

struct ChangingCommand {
  uint32_t command;
  uint16_t line;
  const char* what;
};

const ChangingCommand kChanging[] = {
    {command::kCommandAddServer, kLineAddServerDenied, "adding a server"},
    {command::kCommandRemoveServer, kLineRemoveServerDenied, "removing a server"},
    {command::kCommandConnectDevice, kLineConnectDenied, "connecting a device"},
    {command::kCommandDisconnectDevice, kLineDisconnectDenied, "disconnecting a device"},
    {command::kCommandAddExclusion, kLineAddExclusionDenied, "excluding a device"},
    {command::kCommandRemoveExclusion, kLineRemoveExclusionDenied, "including a device"},
    {command::kCommandSetFlags, kLineSetFlagsDenied, "setting flags"},
    {policy::kCommandSetPolicy, kLineSetPolicyDenied, "setting a policy"},
};

// Rule texts are printed to every user who lists the policy: an escape
// sequence or carriage return in one would rewrite their terminal.
bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string Hex(uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

}  // namespace

const char Handlers::kVersionText[] = "6.8.0";

Handlers::Handlers(ServiceState& state, EventBroadcaster& events,
                   const std::atomic<uint32_t>& readiness)
    : state_(state), events_(events), readiness_(readiness) {}

bool Handlers::RefusesEarly(uint32_t command, const Caller& caller, Refusal* refusal,
                            std::string* logLine) const {
  if (caller.mayChange) return false;
  for (const ChangingCommand& c : kChanging) {
    if (c.command != command) continue;
    *refusal = {kModuleHandlers, c.line, kCodeAccessDenied};
    *logLine = DeniedLine(caller, group_, c.what);
    return true;
  }
  return false;
}

bool Handlers::ServesAtOnce(uint32_t command) const {
  return command == session::kCommandVersion || command == session::kCommandReadiness;
}

void Handlers::Serve(RequestChannel& conn, const Caller& caller) {
  const uint32_t command = request::ReadU32(conn);
  switch (command) {
    case session::kCommandVersion: Version(conn); break;
    case session::kCommandReadiness: Readiness(conn); break;
    case snapshot::kCommandSnapshot: Snapshot(conn); break;
    case command::kCommandAddServer: AddServer(conn, caller); break;
    case command::kCommandRemoveServer: RemoveServer(conn, caller); break;
    case command::kCommandConnectDevice: ConnectDevice(conn, caller); break;
    case command::kCommandDisconnectDevice: DisconnectDevice(conn, caller); break;
    case command::kCommandAddExclusion: AddExclusion(conn, caller); break;
    case command::kCommandRemoveExclusion: RemoveExclusion(conn, caller); break;
    case command::kCommandSetFlags: SetFlags(conn, caller); break;
    case session::kCommandRegister: Register(conn, caller); break;
    case session::kCommandUnregister: Unregister(conn, caller); break;
    case policy::kCommandGetPolicy: GetPolicy(conn); break;
    case policy::kCommandSetPolicy: SetPolicy(conn, caller); break;
    default: throw MalformedRequest("unknown command code " + Hex(command));
  }
  if (!conn.Flush()) throw MalformedRequest("the client left before its reply was sent");
}

void Handlers::Version(RequestChannel& conn) {
  session::WriteVersionReply(conn, kVersionWord, kVersionText);
}

void Handlers::Readiness(RequestChannel& conn) { reply::WriteSuccess(conn, readiness_.load()); }

void Handlers::Snapshot(RequestChannel& conn) {
  // The stored bytes themselves: one copy however many clients read them.
  conn.WriteShared(state_.SnapshotBytes());
}

void Handlers::AddServer(RequestChannel& conn, const Caller& caller) {
  const command::AddServerRequest r = command::ReadAddServerRequest(conn);
  if (!Permitted(conn, caller, group_, kLineAddServerDenied, "adding a server")) return;
  ReplyWithValue(conn, state_.AddServer(r.address, r.port, r.flags));
}

void Handlers::RemoveServer(RequestChannel& conn, const Caller& caller) {
  const uint32_t serverId = command::ReadRemoveServerRequest(conn);
  if (!Permitted(conn, caller, group_, kLineRemoveServerDenied, "removing a server")) return;
  Reply(conn, state_.RemoveServer(serverId));
}

void Handlers::ConnectDevice(RequestChannel& conn, const Caller& caller) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  if (!Permitted(conn, caller, group_, kLineConnectDenied, "connecting a device")) return;
  const Outcome o = state_.ConnectDevice(r.serverId, r.deviceId);
  if (!o.done) return Reply(conn, o);
  // Accepted: a count of 0 is connected; otherwise one word, the device,
  // beside the code of the failure.
  if (o.value == 0) return command::WriteConnectReply(conn, 0, {});
  command::WriteConnectReply(conn, o.value, {r.deviceId});
}

void Handlers::DisconnectDevice(RequestChannel& conn, const Caller& caller) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  if (!Permitted(conn, caller, group_, kLineDisconnectDenied, "disconnecting a device")) return;
  Reply(conn, state_.DisconnectDevice(r.serverId, r.deviceId));
}

void Handlers::AddExclusion(RequestChannel& conn, const Caller& caller) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  if (!Permitted(conn, caller, group_, kLineAddExclusionDenied, "excluding a device")) return;
  Reply(conn, state_.AddExclusion(r.serverId, r.deviceId));
}

void Handlers::RemoveExclusion(RequestChannel& conn, const Caller& caller) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  if (!Permitted(conn, caller, group_, kLineRemoveExclusionDenied, "including a device")) return;
  Reply(conn, state_.RemoveExclusion(r.serverId, r.deviceId));
}

void Handlers::SetFlags(RequestChannel& conn, const Caller& caller) {
  const command::SetFlagsRequest r = command::ReadSetFlagsRequest(conn);
  if (!Permitted(conn, caller, group_, kLineSetFlagsDenied, "setting flags")) return;
  Reply(conn, state_.SetFlags(r.serverId, r.deviceId, r.flags));
}

void Handlers::Register(RequestChannel& conn, const Caller& caller) {
  const std::string name = session::ReadRegisterRequest(conn);
  ReplyWithValue(conn, events_.Register(name, caller.pid, caller.uid));
}

void Handlers::Unregister(RequestChannel& conn, const Caller& caller) {
  Reply(conn, events_.Unregister(session::ReadUnregisterRequest(conn), caller.uid));
}

void Handlers::GetPolicy(RequestChannel& conn) {
  const uint8_t side = policy::ReadGetPolicyRequest(conn);
  if (side != kPolicyServerSide && side != kPolicyClientSide) {
    throw MalformedRequest("policy side " + std::to_string(side));
  }
  uint8_t mode = 0;
  uint32_t count = 0;
  SharedBytes rules;
  {
    // One reader at a time takes its copy of the policy and encodes it:
    // concurrent readers of a large policy would each hold both for a
    // moment otherwise.
    std::lock_guard<std::mutex> lock(rulesMutex_);
    const PolicyConfig p = state_.GetPolicy(side);
    mode = p.mode;
    count = static_cast<uint32_t>(p.rules.size());
    rules = EncodedRulesLocked(side, p);
  }
  policy::WritePolicyHead(conn, mode, count);
  // The client answers the head before the rules follow.
  conn.Continue(4, [rules](RequestChannel& c) {
    if (policy::ReadRulesAsked(c)) c.WriteShared(rules);
  });
}

SharedBytes Handlers::EncodedRulesLocked(uint8_t side, const PolicyConfig& policy) {
  MemoryChannel encoded;
  for (const PolicyRule& rule : policy.rules) policy::WriteRule(encoded, policy::FromPolicyRule(rule));
  std::weak_ptr<const std::vector<uint8_t>>& cached = rules_[side == kPolicyServerSide ? 0 : 1];
  SharedBytes live = cached.lock();
  if (live && *live == encoded.output) return live;
  live = std::make_shared<const std::vector<uint8_t>>(std::move(encoded.output));
  cached = live;
  return live;
}

void Handlers::SetPolicy(RequestChannel& conn, const Caller& caller) {
  const policy::SetPolicyRequest r = policy::ReadSetPolicyRequest(conn);
  if (!Permitted(conn, caller, group_, kLineSetPolicyDenied, "setting a policy")) return;
  std::vector<PolicyRule> rules(r.rules.size());
  for (size_t i = 0; i < r.rules.size(); ++i) {
    // A rule that could not be read back whole is not taken at all.
    if (!policy::ToPolicyRule(r.rules[i], rules[i])) {
      return reply::WriteRefusal(conn, kModuleHandlers, kLineSetPolicyLongText,
                                 kCodeInvalidParameter);
    }
    const policy::WireRule& w = r.rules[i];
    if (HasControl(w.usbPort) || HasControl(w.serial) || HasControl(w.name)) {
      return reply::WriteRefusal(conn, kModuleHandlers, kLineSetPolicyControl,
                                 kCodeInvalidParameter);
    }
  }
  Reply(conn, state_.SetPolicy(r.side, r.mode, std::move(rules)));
}

}  // namespace varentad
