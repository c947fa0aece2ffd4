/*
 * Plays the service's side of one client connection: it answers the handshake, reads one command
 * with its fields, logs the request and sends a reply that the scenario may replace, cut short,
 * stall or trickle. Control runs from ServeConnection through ServeHandshake to ServeRequest,
 * which hands the policy read to its own exchange. One RequestRecord travels along and collects
 * what the client sent. Connections share a PeerState, whose mutex guards the counters, policies
 * and registrations.
 */
#include "tests/peer/connection.h"

#include <algorithm>

#include "tests/peer/replies.h"

namespace peer {

PeerState::PeerState(const Scenario& scenario, RequestLog& log, plat::Handle stopEvent)
    : scenario_(scenario), log_(log), stopEvent_(stopEvent) {
  // The policies are copied so that a policy write changes this running state and leaves the
  // scenario, held by reference, as it was.
  policies_[kServerSide] = scenario.policies[kServerSide];
  policies_[kClientSide] = scenario.policies[kClientSide];
}

uint32_t PeerState::NextConnection() {
  Lock hold(mutex_);
  return ++connections_;
}

// Counts per command from 1: a new map entry begins at 0, so the first 0x1002 gets 1 and a first
// 0x2001 after it also gets 1.
uint32_t PeerState::NextOrdinal(uint32_t command) {
  Lock hold(mutex_);
  return ++ordinals_[command];
}

PolicySpec PeerState::Policy(uint8_t side) {
  Lock hold(mutex_);
  return policies_[side];
}

void PeerState::SetPolicy(uint8_t side, const PolicySpec& policy) {
  Lock hold(mutex_);
  policies_[side] = policy;
}

// Numbers count up from 1, so removing one does not free it for the next caller. An event name
// registered twice gets two numbers and is signalled twice.
uint32_t PeerState::Register(const std::string& eventName) {
  Lock hold(mutex_);
  registrations_[++lastRegistration_] = eventName;
  return lastRegistration_;
}

void PeerState::Unregister(uint32_t registration) {
  Lock hold(mutex_);
  registrations_.erase(registration);
}

std::vector<std::string> PeerState::RegisteredEvents() {
  Lock hold(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : registrations_) names.push_back(entry.second);
  return names;
}

void SignalChangeEvents(PeerState& state) {
  for (const std::string& name : state.RegisteredEvents()) {
    plat::Handle event = plat::OpenEvent(name.c_str());
    if (!event) continue;
    plat::SetEvent(event);
    plat::CloseHandle(event);
  }
}

namespace {

// Texts longer than this are not what a client sends; such a request is
// dropped rather than buffered.
constexpr uint32_t kMaxRequestText = 1u << 20;

// Little-endian: bytes 02 10 00 00 give 0x1002. A failed read leaves *value untouched.
bool GetU32(ByteChannel& conn, uint32_t* value) {
  uint8_t b[4];
  if (!conn.Read(b, 4)) return false;
  *value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool GetU16(ByteChannel& conn, uint16_t* value) {
  uint8_t b[2];
  if (!conn.Read(b, 2)) return false;
  *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool GetU8(ByteChannel& conn, uint8_t* value) { return conn.Read(value, 1); }

bool GetText(ByteChannel& conn, std::string* text) {
  uint32_t length;
  // The limit is checked before the string is sized, so a huge length does not allocate a buffer.
  if (!GetU32(conn, &length) || length > kMaxRequestText) return false;
  text->assign(length, '\0');
  return length == 0 || conn.Read(&(*text)[0], length);
}

// Field readers that append to the record.
struct FieldReader {
  ByteChannel& conn;
  RequestRecord& record;

  bool Word() {
    uint32_t v;
    if (!GetU32(conn, &v)) return false;
    return Add(v);
  }
  bool Half() {
    uint16_t v;
    if (!GetU16(conn, &v)) return false;
    return Add(v);
  }
  bool Byte() {
    uint8_t v;
    if (!GetU8(conn, &v)) return false;
    return Add(v);
  }
  bool Text() {
    Field f;
    f.isText = true;
    if (!GetText(conn, &f.text)) return false;
    record.fields.push_back(f);
    return true;
  }
  bool Add(uint32_t v) {
    Field f;
    f.number = v;
    record.fields.push_back(f);
    return true;
  }
};

bool ReadRule(ByteChannel& conn, RuleSpec* r) {
  return GetU32(conn, &r->criteria) && GetU16(conn, &r->vid) && GetU16(conn, &r->pid) &&
         GetU8(conn, &r->usbClass) && GetU8(conn, &r->usbSubclass) &&
         GetU8(conn, &r->usbProtocol) && GetText(conn, &r->usbPort) && GetText(conn, &r->serial) &&
         GetText(conn, &r->name);
}

bool ReadPolicyWrite(ByteChannel& conn, FieldReader& in) {
  if (!in.Byte() || !in.Byte() || !in.Word()) return false;
  // Fields 0, 1 and 2 are now side, mode and rule count. The rules go into record.rules, so a
  // count of 2 adds two rules but no further fields.
  for (uint32_t k = 0; k < in.record.Number(2); ++k) {
    RuleSpec rule;
    if (!ReadRule(conn, &rule)) return false;
    in.record.rules.push_back(rule);
  }
  return true;
}

enum class Layout {
  kNone,
  kAddServer,
  kOneWord,
  kTwoWords,
  kThreeWords,
  kText,
  kPolicyRead,
  kPolicyWrite,
  kUnknown
};

// No fields and unknown are kept apart: the first is answered, while ServeRequest logs the second
// and ends without a reply. A new command needs a layout here before its fields are read.
Layout LayoutOf(uint32_t command) {
  switch (command) {
    case 0x1002:
    case 0x1007:
    case 0x3007: return Layout::kNone;
    case 0x2001: return Layout::kAddServer;
    case 0x2002:
    case 0x3009: return Layout::kOneWord;
    case 0x2003:
    case 0x2004:
    case 0x3002:
    case 0x3003: return Layout::kTwoWords;
    case 0x3004: return Layout::kThreeWords;
    case 0x3008: return Layout::kText;
    case 0x300B: return Layout::kPolicyRead;
    case 0x300C: return Layout::kPolicyWrite;
    default: return Layout::kUnknown;
  }
}

// Reads the request's fields after the code (for 0x300B only the side).
bool ReadRequestFields(ByteChannel& conn, RequestRecord& record) {
  FieldReader in{conn, record};
  switch (LayoutOf(record.command)) {
    case Layout::kNone: return true;
    case Layout::kAddServer: return in.Text() && in.Half() && in.Word();
    case Layout::kOneWord: return in.Word();
    case Layout::kTwoWords: return in.Word() && in.Word();
    case Layout::kThreeWords: return in.Word() && in.Word() && in.Word();
    case Layout::kText: return in.Text();
    case Layout::kPolicyRead: return in.Byte();
    case Layout::kPolicyWrite: return ReadPolicyWrite(conn, in);
    case Layout::kUnknown: break;
  }
  return true;
}

// The reply of a request answered as the scenario says, with the service's
// effects (policy writes, registrations) applied.
Bytes GeneratedReply(const RequestRecord& r, PeerState& state) {
  const Scenario& s = state.scenario();
  switch (r.command) {
    case 0x1002: return SnapshotReply(s);
    case 0x1007: return ReadinessReply(s);
    case 0x3007: return VersionReply(s);
    case 0x2001: return SuccessReply(s.newServerId);
    case 0x2003: return ConnectDeviceReply(s.connectReply);
    case 0x3008: return SuccessReply(state.Register(r.Text(0)));
    case 0x3009: state.Unregister(r.Number(0)); return SuccessReply();
    // The effect happens while the reply is built, so a reply cut off by closeAfter still leaves
    // the new policy in place for later reads.
    case 0x300C: {
      PolicySpec policy;
      policy.mode = static_cast<uint8_t>(r.Number(1));
      policy.rules = r.rules;
      state.SetPolicy(static_cast<uint8_t>(r.Number(0)), policy);
      return SuccessReply();
    }
    default: return SuccessReply();
  }
}

// Raw bytes win over a refusal, and either one skips GeneratedReply along with its effects: a
// refused 0x3008 registers nothing.
Bytes ChosenReply(const RequestRecord& r, const Override& o, PeerState& state) {
  if (o.raw) return *o.raw;
  if (o.refuse) return RefusalReply(*o.refuse);
  return GeneratedReply(r, state);
}

// Keeps the connection open, sending nothing, until the peer stops.
void Stall(PeerState& state) {
  if (state.stopEvent()) plat::WaitForSingleObject(state.stopEvent(), plat::kInfinite);
}

// Writes reply bytes as the faults allow: at most `closeAfter` bytes in
// all, or `stallAfter` bytes and then nothing while the connection stays
// open; one byte per write when trickling.
class Sender {
 public:
  Sender(ByteChannel& conn, const Override& o, PeerState& state)
      : conn_(conn), o_(o), state_(state) {}

  // False once the connection is to be closed (budget spent or a write
  // failed).
  bool Send(const Bytes& bytes) {
    size_t count = bytes.size();
    // The budget carries over between calls: with closeAfter 7, a 5-byte head goes out whole and
    // the next Send writes 2 bytes. sent_ cannot pass the budget, so the subtraction does not
    // wrap.
    if (o_.closeAfter) count = std::min<size_t>(count, *o_.closeAfter - sent_);
    if (o_.stallAfter) count = std::min<size_t>(count, *o_.stallAfter - sent_);
    bool ok = o_.trickle ? Trickle(bytes.data(), count) : Whole(bytes.data(), count);
    sent_ += static_cast<uint32_t>(count);
    if (ok && o_.stallAfter && sent_ >= *o_.stallAfter) {
      Stall(state_);
      return false;
    }
    // A budget used up exactly also counts as spent: 4 bytes with closeAfter 4 are all written,
    // yet the result is false.
    return ok && !Spent();
  }
  bool Spent() const { return o_.closeAfter && sent_ >= *o_.closeAfter; }

 private:
  bool Whole(const uint8_t* data, size_t count) {
    return count == 0 || conn_.Write(data, static_cast<uint32_t>(count));
  }
  bool Trickle(const uint8_t* data, size_t count) {
    for (size_t k = 0; k < count; ++k)
      if (!conn_.Write(data + k, 1)) return false;
    return true;
  }

  ByteChannel& conn_;
  const Override& o_;
  PeerState& state_;
  uint32_t sent_ = 0;
};

// The policy read is a short exchange: mode and count, the client's ask,
// then the rules only when it asked for them.
void ServePolicyRead(ByteChannel& conn, PeerState& state, RequestRecord& record,
                     const Override& o) {
  constexpr size_t kHead = 5;
  Bytes head, rest;
  if (o.raw || o.refuse) {
    Bytes all = ChosenReply(record, o, state);
    // A replaced reply is cut to fit the same two steps: 9 raw bytes go as 5 and 4, while 3 leave
    // the rest empty.
    size_t split = std::min(all.size(), kHead);
    head.assign(all.begin(), all.begin() + static_cast<long>(split));
    rest.assign(all.begin() + static_cast<long>(split), all.end());
  } else {
    // One copy serves both parts, so the count in the head matches the rules even if another
    // connection replaces the policy in between.
    PolicySpec policy = state.Policy(static_cast<uint8_t>(record.Number(0)));
    head = PolicyHeadReply(policy);
    rest = PolicyRulesReply(policy);
  }
  Field ask;
  ask.missing = true;
  Sender out(conn, o, state);
  // With stall set the head is not sent at all. The ask is logged as missing whether the stall,
  // the send or the client's answer was the reason.
  if (o.stall || !out.Send(head) || !GetU32(conn, &ask.number)) {
    record.fields.push_back(ask);
    state.log().Append(record);
    if (o.stall) Stall(state);
    return;
  }
  ask.missing = false;
  record.fields.push_back(ask);
  state.log().Append(record);
  if (ask.number == 1 && !out.Send(rest)) return;
  if (o.signalAfter) SignalChangeEvents(state);
}

void ServeRequest(ByteChannel& conn, PeerState& state, RequestRecord& record) {
  // Taken before the fields are read, so an unknown or incomplete request also uses up an ordinal,
  // though the incomplete one is never logged.
  uint32_t ordinal = state.NextOrdinal(record.command);
  Override o = state.scenario().OverrideFor(record.command, ordinal);
  if (LayoutOf(record.command) == Layout::kUnknown) {
    record.known = false;
    state.log().Append(record);
    return;
  }
  if (!ReadRequestFields(conn, record)) return;
  if (record.command == 0x300B) return ServePolicyRead(conn, state, record, o);
  // The record is in the log before a stall begins or the first reply byte goes out.
  state.log().Append(record);
  if (o.stall) return Stall(state);
  Bytes reply = ChosenReply(record, o, state);
  Sender out(conn, o, state);
  if (!out.Send(reply)) return;
  if (o.signalAfter) SignalChangeEvents(state);
}

// The handshake; false when the connection goes no further.
bool ServeHandshake(ByteChannel& conn, PeerState& state, RequestRecord& record) {
  // The connection number takes the place of the ordinal here, so the third connection looks up
  // kOffer with 3.
  Override o = state.scenario().OverrideFor(kOffer, record.connection);
  uint32_t offer;
  if (!GetU32(conn, &offer) || o.closeOffer) return false;
  if (o.stallOffer) {
    Stall(state);
    return false;
  }
  uint32_t word = o.handshake ? *o.handshake : state.scenario().handshake;
  Bytes reply;
  PutU32(reply, word);
  if (!conn.Write(reply.data(), 4) || (word & ~3u) != 0) return false;
  // The client sends one value per set bit, bit 1 first: a word of 3 reads two values, 2 reads one
  // and 0 none. A word with higher bits, such as 4, was sent but ended the connection above.
  for (uint32_t bit = 1; bit <= 2; bit <<= 1) {
    uint32_t value;
    if ((word & bit) == 0) continue;
    if (!GetU32(conn, &value)) return false;
    record.handshake.push_back(value);
  }
  return true;
}

}  // namespace

void ServeConnection(ByteChannel& conn, PeerState& state) {
  RequestRecord record;
  record.connection = state.NextConnection();
  if (!ServeHandshake(conn, state, record)) return;
  if (!GetU32(conn, &record.command)) return;
  ServeRequest(conn, state, record);
}

}  // namespace peer
