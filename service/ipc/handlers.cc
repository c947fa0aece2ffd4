/*
 * Turns one request into one reply. Serve reads the command code, finds its row in kCommands and
 * calls that row's reader, which decodes the fields and returns an action holding what is left to
 * do. The action runs only when the row's access check lets the caller through, so a request that
 * fails to decode changes nothing. Actions ask state_ or events_ and write the Outcome as a reply;
 * flags, exclusions and policies go through Answered, which may write it later from another
 * thread. GetPolicy alone replies in two parts, sending the rules after the client has answered
 * the head.
 */
#include "service/ipc/handlers.h"

#include <algorithm>
#include <future>
#include <utility>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/service/command_service.h"
#include "protocol/pipe/service/policy_service.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service_requests.h"
#include "service/host/log.h"

namespace varentad {
namespace {

// Refusing sites of this file: a changing request from a caller outside
// the service's group, one line per command (see the table below); and
// policy rules whose texts no rule field holds or that hold control
// characters.
enum : uint16_t {
  // Each value goes to the client as the line of a refusal, beside kModuleHandlers, so the numbers
  // have to stay distinct for a refusal to point at one site.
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

// Chooses by done alone. A refusal passes on the module, line and code found in the outcome
// unchanged; the value of a successful outcome is dropped, and ReplyWithValue is the one that
// sends it.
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

// Writes the reply once the state has answered: from whichever thread
// answers (the one that made the change's save) when the channel lets the
// reply wait, so that this thread is free meanwhile; here otherwise.
void Answered(RequestChannel& conn, void (*write)(RequestChannel&, const Outcome&),
              const std::function<void(ServiceState::Answer)>& ask) {
  RequestChannel::Finish finish = conn.Defer();
  if (finish) {
    // finish and write are captured by value because the answer may come after this function has
    // returned. The outcome is only borrowed, so finish has to run the writer before it returns.
    ask([finish = std::move(finish), write](const Outcome& o) {
      finish([&o, write](RequestChannel& c) { write(c, o); });
    });
    return;
  }
  std::promise<Outcome> outcome;
  std::future<Outcome> told = outcome.get_future();
  // The promise can be captured by reference because get() below keeps this frame in place until
  // the answer is set. An answer that never came would block this thread for good.
  ask([&outcome](const Outcome& o) { outcome.set_value(o); });
  write(conn, told.get());
}

// Rule texts are printed to every user who lists the policy: an escape
// sequence or carriage return in one would rewrite their terminal.
bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as below 0x20; as
    // unsigned it is 195 and passes. Tab and newline are below 0x20 and do count.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Writes eight digits whatever the value, highest four bits first: 31 gives "0x0000001f".
std::string Hex(uint32_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x";
  // shift is signed so that the loop can end: after 0 comes -4, which an unsigned type would wrap
  // to a large number.
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

}  // namespace

const Handlers::Command Handlers::kCommands[] = {
    {kCommandVersion, &Handlers::Version, false, 0, nullptr},
    {kCommandReadiness, &Handlers::Readiness, false, 0, nullptr},
    {kCommandSnapshot, &Handlers::Snapshot, false, 0, nullptr},
    {kCommandAddServer, &Handlers::AddServer, true, kLineAddServerDenied, "adding a server"},
    {kCommandRemoveServer, &Handlers::RemoveServer, true, kLineRemoveServerDenied,
     "removing a server"},
    {kCommandConnectDevice, &Handlers::ConnectDevice, true, kLineConnectDenied,
     "connecting a device"},
    {kCommandDisconnectDevice, &Handlers::DisconnectDevice, true, kLineDisconnectDenied,
     "disconnecting a device"},
    {kCommandAddExclusion, &Handlers::AddExclusion, true, kLineAddExclusionDenied,
     "excluding a device"},
    {kCommandRemoveExclusion, &Handlers::RemoveExclusion, true, kLineRemoveExclusionDenied,
     "including a device"},
    {kCommandSetFlags, &Handlers::SetFlags, true, kLineSetFlagsDenied, "setting flags"},
    {kCommandRegister, &Handlers::Register, false, 0, nullptr},
    {kCommandUnregister, &Handlers::Unregister, false, 0, nullptr},
    {kCommandGetPolicy, &Handlers::GetPolicy, false, 0, nullptr},
    {kCommandSetPolicy, &Handlers::SetPolicy, true, kLineSetPolicyDenied, "setting a policy"},
};

// Null for an unknown code. The result points into the static table, so it stays valid and is not
// the caller's to free.
const Handlers::Command* Handlers::Find(uint32_t code) {
  for (const Command& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

bool Handlers::Denied(const Command& command, const Caller& caller) {
  return command.changes && !caller.mayChange;
}

// The group named, so that the administrator knows whom to add to it.
std::string Handlers::DeniedLogLine(const Command& command, const Caller& caller) const {
  // With uid 1000, pid 42 and group "varenta", the first changing row gives: adding a server
  // refused: uid 1000 (pid 42) is not in the group 'varenta' and may not change the configuration.
  return std::string(command.what) + " refused: uid " + std::to_string(caller.uid) + " (pid " +
         std::to_string(caller.pid) + ") is not in the group '" + group_ +
         "' and may not change the configuration";
}

// Only references are kept, so the state, the broadcaster and the readiness word have to outlive
// this object.
Handlers::Handlers(ServiceState& state, EventBroadcaster& events,
                   const std::atomic<uint32_t>& readiness)
    : state_(state), events_(events), readiness_(readiness) {}

// Needs the command code alone, so it can answer before the request's fields have come. Module,
// line and code are those Serve would send, and the client sees the same refusal either way. The
// two outputs are written only when the result is true. An unknown code gives false here and is
// left for Serve to reject.
bool Handlers::RefusesEarly(uint32_t code, const Caller& caller, Refusal* refusal,
                            std::string* logLine) const {
  const Command* command = Find(code);
  if (command == nullptr || !Denied(*command, caller)) return false;
  *refusal = {kModuleHandlers, command->deniedLine, kCodeAccessDenied};
  *logLine = DeniedLogLine(*command, caller);
  return true;
}

bool Handlers::ServesAtOnce(uint32_t command) const {
  return command == kCommandVersion || command == kCommandReadiness;
}

SharedBytes Handlers::ReplyAtHand(uint32_t command) const {
  return command == kCommandSnapshot ? state_.StoredSnapshot() : nullptr;
}

// These four are the commands whose actions go through Answered. A command that starts or stops
// using Answered needs this list changed with it.
bool Handlers::SavesAlone(uint32_t command) const {
  return (command == kCommandSetFlags || command == kCommandAddExclusion ||
          command == kCommandRemoveExclusion || command == kCommandSetPolicy) &&
         state_.SavesAlone();
}

bool Handlers::WaitsOnDevices(uint32_t command) const {
  return command == kCommandConnectDevice || command == kCommandDisconnectDevice;
}

void Handlers::Serve(RequestChannel& conn, const Caller& caller) {
  const uint32_t code = request::ReadU32(conn);
  const Command* command = Find(code);
  if (command == nullptr) throw MalformedRequest("unknown command code " + Hex(code));
  // The request is read whole before anything is answered, refusals too.
  const Action act = (this->*command->read)(conn, caller);
  // Checked here too, so that Serve does not depend on RefusesEarly having been asked first.
  if (Denied(*command, caller)) {
    Log(LogLevel::kWarning, DeniedLogLine(*command, caller));
    reply::WriteRefusal(conn, kModuleHandlers, command->deniedLine, kCodeAccessDenied);
  } else {
    act();
  }
  // The action has already run by now, so unlike the exceptions above, this one does not mean that
  // the request was left undone.
  if (!conn.Flush()) throw MalformedRequest("the client left before its reply was sent");
}

Handlers::Action Handlers::Version(RequestChannel& conn, const Caller&) {
  return [&conn] { session::WriteVersionReply(conn, kServiceVersionWord, kServiceVersionText); };
}

Handlers::Action Handlers::Readiness(RequestChannel& conn, const Caller&) {
  // The word is loaded when the action runs, so the reply carries the value of that moment and not
  // the one at reading time.
  return [this, &conn] { reply::WriteSuccess(conn, readiness_.load()); };
}

Handlers::Action Handlers::Snapshot(RequestChannel& conn, const Caller&) {
  // The stored bytes themselves: one copy however many clients read them.
  return [this, &conn] { conn.WriteShared(state_.SnapshotBytes()); };
}

Handlers::Action Handlers::AddServer(RequestChannel& conn, const Caller&) {
  const command::AddServerRequest r = command::ReadAddServerRequest(conn);
  // The fields are copied into the action because this reader has returned before Serve calls it.
  // The channel belongs to Serve's caller and can be held by reference; the other readers follow
  // the same pattern.
  return [this, &conn, r] { ReplyWithValue(conn, state_.AddServer(r.address, r.port, r.flags)); };
}

Handlers::Action Handlers::RemoveServer(RequestChannel& conn, const Caller&) {
  const uint32_t serverId = command::ReadRemoveServerRequest(conn);
  return [this, &conn, serverId] { Reply(conn, state_.RemoveServer(serverId)); };
}

Handlers::Action Handlers::ConnectDevice(RequestChannel& conn, const Caller&) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  return [this, &conn, r] {
    // Two results look like failure: done being false is a refusal and goes out as one, while done
    // with a nonzero value is an accepted request whose device did not connect. For device 7 and
    // value 5, the reply carries 5 and the list {7}.
    const Outcome o = state_.ConnectDevice(r.serverId, r.deviceId);
    if (!o.done) return Reply(conn, o);
    // Accepted: a count of 0 is connected; otherwise one word, the device,
    // beside the code of the failure.
    if (o.value == 0) return command::WriteConnectReply(conn, 0, {});
    command::WriteConnectReply(conn, o.value, {r.deviceId});
  };
}

Handlers::Action Handlers::DisconnectDevice(RequestChannel& conn, const Caller&) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  return [this, &conn, r] { Reply(conn, state_.DisconnectDevice(r.serverId, r.deviceId)); };
}

Handlers::Action Handlers::AddExclusion(RequestChannel& conn, const Caller&) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  return [this, &conn, r] {
    // Borrowing r is enough, since Answered calls this lambda before it returns, while the action
    // still holds r. The answer is moved on because it may be called after that.
    Answered(conn, Reply, [this, &r](ServiceState::Answer answer) {
      state_.AddExclusion(r.serverId, r.deviceId, std::move(answer));
    });
  };
}

Handlers::Action Handlers::RemoveExclusion(RequestChannel& conn, const Caller&) {
  const command::DeviceRequest r = command::ReadDeviceRequest(conn);
  return [this, &conn, r] {
    Answered(conn, Reply, [this, &r](ServiceState::Answer answer) {
      state_.RemoveExclusion(r.serverId, r.deviceId, std::move(answer));
    });
  };
}

Handlers::Action Handlers::SetFlags(RequestChannel& conn, const Caller&) {
  const command::SetFlagsRequest r = command::ReadSetFlagsRequest(conn);
  return [this, &conn, r] {
    Answered(conn, Reply, [this, &r](ServiceState::Answer answer) {
      state_.SetFlags(r.serverId, r.deviceId, r.flags, std::move(answer));
    });
  };
}

Handlers::Action Handlers::Register(RequestChannel& conn, const Caller& caller) {
  const std::string name = session::ReadRegisterRequest(conn);
  // caller is held by reference, which works because Serve runs the action before its own argument
  // goes away. The pid and uid registered come from caller, not from what the client wrote in its
  // request.
  return [this, &conn, &caller, name] {
    ReplyWithValue(conn, events_.Register(name, caller.pid, caller.uid));
  };
}

Handlers::Action Handlers::Unregister(RequestChannel& conn, const Caller& caller) {
  const uint32_t registration = session::ReadUnregisterRequest(conn);
  return [this, &conn, &caller, registration] {
    Reply(conn, events_.Unregister(registration, caller.uid));
  };
}

Handlers::Action Handlers::GetPolicy(RequestChannel& conn, const Caller&) {
  const uint8_t side = policy::ReadGetPolicyRequest(conn);
  // Checked in the reader, before any reply byte is written. EncodedRulesLocked relies on it, as
  // it files whatever is not the server side under the client side's slot.
  if (side != kPolicyServerSide && side != kPolicyClientSide) {
    throw MalformedRequest("policy side " + std::to_string(side));
  }
  return [this, &conn, side] {
    uint8_t mode = 0;
    uint32_t count = 0;
    SharedBytes rules;
    {
      // One reader at a time takes its copy of the policy and encodes it:
      // concurrent readers of a large policy would each hold both for a
      // moment otherwise.
      std::lock_guard<std::mutex> lock(rulesMutex_);
      // Mode, count and bytes all come from this one copy, so the count in the head matches the
      // rules sent later, even if the policy changes while the client is answering.
      const PolicyConfig p = state_.GetPolicy(side);
      mode = p.mode;
      count = static_cast<uint32_t>(p.rules.size());
      rules = EncodedRulesLocked(side, p);
    }
    policy::WritePolicyHead(conn, mode, count);
    // The client answers the head before the rules follow.
    conn.Continue(4, [rules](RequestChannel& c) {
      // Runs after the action has returned, once the 4 bytes have come; capturing rules by value
      // keeps the buffer alive until then. If the client does not ask for the rules, nothing more
      // is written.
      if (policy::ReadRulesAsked(c)) c.WriteShared(rules);
    });
  };
}

// Encodes the rules on every call and uses the cache only to share memory: when the previous
// buffer is still in use and equal byte for byte, it is returned and the new one dropped. A policy
// change therefore needs no invalidation, as a different encoding replaces the entry. The caller
// must hold rulesMutex_, which guards rules_.
SharedBytes Handlers::EncodedRulesLocked(uint8_t side, const PolicyConfig& policy) {
  MemoryChannel encoded;
  for (const PolicyRule& rule : policy.rules)
    policy::WriteRule(encoded, policy::FromPolicyRule(rule));
  std::weak_ptr<const std::vector<uint8_t>>& cached = rules_[side == kPolicyServerSide ? 0 : 1];
  // Only a weak reference is cached, so the bytes go once the last reply using them has gone;
  // lock() then gives null and a fresh buffer is stored.
  SharedBytes live = cached.lock();
  if (live && *live == encoded.output) return live;
  live = std::make_shared<const std::vector<uint8_t>>(std::move(encoded.output));
  cached = live;
  return live;
}

Handlers::Action Handlers::SetPolicy(RequestChannel& conn, const Caller&) {
  policy::SetPolicyRequest request = policy::ReadSetPolicyRequest(conn);
  return [this, &conn, r = std::move(request)] {
    // All rules are converted and checked before the state is asked, so a single bad one refuses
    // the whole policy and the state never sees part of it.
    std::vector<PolicyRule> rules(r.rules.size());
    for (size_t i = 0; i < r.rules.size(); ++i) {
      // A rule that could not be read back whole is not taken at all.
      if (!policy::ToPolicyRule(r.rules[i], rules[i])) {
        return reply::WriteRefusal(conn, kModuleHandlers, kLineSetPolicyLongText,
                                   kCodeInvalidParameter);
      }
      const policy::WireRule& w = r.rules[i];
      // Comes after the conversion, so a text that is both too long and holds a control character
      // is refused under the long-text line.
      if (HasControl(w.usbPort) || HasControl(w.serial) || HasControl(w.name)) {
        return reply::WriteRefusal(conn, kModuleHandlers, kLineSetPolicyControl,
                                   kCodeInvalidParameter);
      }
    }
    // Answered calls this once, while the action's locals still exist, so rules can be borrowed
    // here and then moved into the state instead of copied.
    Answered(conn, Reply, [this, &r, &rules](ServiceState::Answer answer) {
      state_.SetPolicy(r.side, r.mode, std::move(rules), std::move(answer));
    });
  };
}

}  // namespace varentad
