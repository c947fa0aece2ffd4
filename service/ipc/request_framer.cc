/*
 * Finds the end of a request body by walking a table of its command's fields over the bytes
 * received so far. The constructor picks the table; Scan then takes Current's field, checks that
 * it has arrived whole, moves pos_ past it and calls Advance, until no field is left. Inside a
 * policy, rulesLeft_ and ruleStep_ form a second level that runs through the rule table once per
 * rule. Only lengths and counts are checked here, not what the fields hold.
 */
#include "service/ipc/request_framer.h"

#include <iterator>

#include "protocol/pipe/codes.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service/snapshot_writer.h"
#include "protocol/pipe/service_requests.h"
#include "protocol/pipe/wire.h"

namespace varentad {

struct RequestFramer::Step {
  // A text is a 4-byte length and that many bytes; rules are a 4-byte count and that many runs
  // through kRule.
  enum Op : uint8_t { kFixed, kText, kRules } op;
  uint32_t size;  // bytes of a fixed run, the longest text, the most rules
  const char* what;
};

namespace {

using Step = RequestFramer::Step;

// A rule of a policy: criteria, ids and the class triple (11 bytes), then
// its three texts.
const Step kRule[] = {
    {Step::kFixed, 11, nullptr},
    {Step::kText, request::kMaxText, "rule port text"},
    {Step::kText, request::kMaxText, "rule serial"},
    {Step::kText, request::kMaxText, "rule name"},
};

const Step kAddServer[] = {
    {Step::kText, request::kMaxAddress, "address"},
    {Step::kFixed, 2 + 4, nullptr},
};
const Step kOneWord[] = {{Step::kFixed, 4, nullptr}};
const Step kTwoWords[] = {{Step::kFixed, 8, nullptr}};
const Step kThreeWords[] = {{Step::kFixed, 12, nullptr}};
const Step kRegister[] = {{Step::kText, request::kMaxText, "event name"}};
const Step kOneByte[] = {{Step::kFixed, 1, nullptr}};
const Step kSetPolicy[] = {
    {Step::kFixed, 2, nullptr},
    {Step::kRules, request::kMaxRules, "policy"},
};

struct Shape {
  uint32_t command;
  const Step* steps;
  size_t count;
};

// N comes from the array itself, so the count cannot drift from the table.
template <size_t N>
Shape ShapeOf(uint32_t command, const Step (&steps)[N]) {
  return {command, steps, N};
}

const Shape kShapes[] = {
    {kCommandVersion, nullptr, 0},
    {kCommandReadiness, nullptr, 0},
    {kCommandSnapshot, nullptr, 0},
    ShapeOf(kCommandAddServer, kAddServer),
    ShapeOf(kCommandRemoveServer, kOneWord),
    ShapeOf(kCommandConnectDevice, kTwoWords),
    ShapeOf(kCommandDisconnectDevice, kTwoWords),
    ShapeOf(kCommandAddExclusion, kTwoWords),
    ShapeOf(kCommandRemoveExclusion, kTwoWords),
    ShapeOf(kCommandSetFlags, kThreeWords),
    ShapeOf(kCommandRegister, kRegister),
    ShapeOf(kCommandUnregister, kOneWord),
    ShapeOf(kCommandGetPolicy, kOneByte),
    ShapeOf(kCommandSetPolicy, kSetPolicy),
};

size_t MostBytes(const Step* steps, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    switch (steps[i].op) {
      case Step::kFixed: total += steps[i].size; break;
      case Step::kText: total += 4 + steps[i].size; break;
      // With 1024-byte texts a rule takes at most 11 + 3 * (4 + 1024) = 3095 bytes, so 65535 rules
      // come to 202,830,825. The recursion goes one level deep, since kRule holds no rules itself.
      case Step::kRules: total += 4 + steps[i].size * MostBytes(kRule, std::size(kRule)); break;
    }
  }
  return total;
}

}  // namespace

RequestFramer::RequestFramer(uint32_t command) {
  for (const Shape& shape : kShapes) {
    if (shape.command != command) continue;
    steps_ = shape.steps;
    stepCount_ = shape.count;
    return;
  }
  static const char digits[] = "0123456789abcdef";
  // A set error_ makes every Scan answer malformed, whatever the bytes.
  error_ = "unknown command code 0x";
  for (int shift = 28; shift >= 0; shift -= 4) error_ += digits[(command >> shift) & 0xF];
}

size_t RequestFramer::MostBodyBytes() {
  size_t most = 0;
  for (const Shape& shape : kShapes) {
    const size_t bytes = MostBytes(shape.steps, shape.count);
    if (bytes > most) most = bytes;
  }
  return most;
}

const RequestFramer::Step* RequestFramer::Current() const {
  // Pending rules come first: step_ has already moved past the policy field while they last.
  if (rulesLeft_ != 0) return &kRule[ruleStep_];
  return step_ < stepCount_ ? &steps_[step_] : nullptr;
}

void RequestFramer::Advance() {
  if (rulesLeft_ == 0) {
    ++step_;
    return;
  }
  if (++ruleStep_ == std::size(kRule)) {
    ruleStep_ = 0;
    --rulesLeft_;
  }
}

RequestFramer::State RequestFramer::Scan(const uint8_t* bytes, size_t size) {
  if (!error_.empty()) return State::kMalformed;
  for (const Step* s = Current(); s != nullptr; s = Current()) {
    const size_t left = size - pos_;
    if (s->op == Step::kFixed) {
      if (left < s->size) return State::kNeedMore;
      pos_ += s->size;
      Advance();
      continue;
    }
    if (left < 4) return State::kNeedMore;
    const uint32_t n = wire::LoadU32(bytes + pos_);
    // Checked as soon as the length is in, so an oversized field is turned down without waiting
    // for its bytes.
    if (n > s->size) {
      error_ = s->op == Step::kText ? std::string(s->what) + " of " + std::to_string(n) +
                                          " bytes, above " + std::to_string(s->size)
                                    : std::string(s->what) + " of " + std::to_string(n) +
                                          " rules, above " + std::to_string(s->size);
      return State::kMalformed;
    }
    if (s->op == Step::kRules) {
      pos_ += 4;
      // Must run before rulesLeft_ is set: with rules pending, Advance would move within a rule,
      // not past this field. A count of 0 leaves no rules, and the walk goes on after the policy.
      Advance();
      rulesLeft_ = n;
      continue;
    }
    // left is at least 4 here, so the subtraction cannot wrap. pos_ still stands at the length,
    // which the next call reads again.
    if (left - 4 < n) return State::kNeedMore;
    pos_ += 4 + n;
    Advance();
  }
  return State::kComplete;
}

}  // namespace varentad
