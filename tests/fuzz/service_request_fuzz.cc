// One connection to varentad as any local user may open it: the service's
// end of the handshake, then the request dispatch, in-process through the
// shared codec, against a state saved by the real store in a scratch
// directory. Besides memory faults the target checks, from its own reading
// of the request formats, that the readers stop where a request ends or at
// the first length or count above its bound (no byte of an over-long text
// is read), that a request outside the format is refused as such, and that
// a request refused, cut or broken changes nothing of the state.
//
// Input: u8 setup (bit 0 the caller may change the configuration, bit 1
// the state starts with a server listing two devices, a local device and a
// client-side policy), then every byte the client sends: the offer, its
// identity, the command code and the request.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/pipe/client/command_exchange.h"
#include "protocol/pipe/client/policy_exchange.h"
#include "protocol/pipe/handshake.h"
#include "protocol/pipe/service/service_wire.h"
#include "protocol/pipe/service/snapshot_writer.h"
#include "protocol/pipe/service_requests.h"
#include "protocol/pipe/wire.h"
#include "service/host/file_ops.h"
#include "service/ipc/event_broadcaster.h"
#include "service/ipc/handlers.h"
#include "service/ipc/request_framer.h"
#include "service/state/config_format.h"
#include "service/state/state.h"
#include "service/state/store.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/memory_request_channel.h"
#include "tests/support/null_backend.h"

namespace {

using varentad::Config;

// Saves as the service does, but without waiting for the disk: a run needs
// the store's checks and its file, not its durability.
class NoSyncFileOps : public varentad::FileOps {
 public:
  int Fsync(int) override { return 0; }
};

// The state directory of every run, made once and removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    path_ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varenta-request-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&path_[0]) != nullptr);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  static const std::string& Path() {
    static const ScratchDir dir;
    return dir.path_;
  }

 private:
  std::string path_;
};

// ---- The request formats, read independently of the codec.

enum class Shape { kWhole, kCut, kOverBound, kBadValue, kUnknownCommand };

struct Expected {
  Shape shape = Shape::kWhole;
  size_t end = 0;  // where the readers must stop
  uint32_t command = 0;
};

class Model {
 public:
  Model(const std::vector<uint8_t>& bytes, size_t at) : bytes_(bytes), pos_(at) {}

  Expected Walk() {
    if (!Need(4)) return Stop(Shape::kCut);
    command_ = wire::LoadU32(&bytes_[pos_]);
    pos_ += 4;
    if (!Body()) return result_;
    return Stop(Shape::kWhole);
  }

 private:
  Expected Stop(Shape shape) {
    result_ = Expected{shape, pos_, command_};
    return result_;
  }
  bool Need(size_t n) {
    if (bytes_.size() - pos_ >= n) return true;
    pos_ = bytes_.size();
    result_ = Expected{Shape::kCut, pos_, command_};
    return false;
  }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  }
  bool Word(uint32_t* value) {
    if (!Need(4)) return false;
    *value = wire::LoadU32(&bytes_[pos_]);
    pos_ += 4;
    return true;
  }
  bool Text(uint32_t limit) {
    uint32_t length = 0;
    if (!Word(&length)) return false;
    if (length > limit) {
      Stop(Shape::kOverBound);
      return false;
    }
    return Skip(length);
  }
  bool Body() {
    uint32_t word = 0;
    switch (command_) {
      case kCommandVersion:
      case kCommandReadiness:
      case kCommandSnapshot: return true;
      case kCommandAddServer: return Text(request::kMaxAddress) && Skip(2) && Skip(4);
      case kCommandRemoveServer:
      case kCommandUnregister: return Skip(4);
      case kCommandConnectDevice:
      case kCommandDisconnectDevice:
      case kCommandAddExclusion:
      case kCommandRemoveExclusion: return Skip(8);
      case kCommandSetFlags: return Skip(12);
      case kCommandRegister: return Text(request::kMaxText);
      case kCommandGetPolicy: {
        if (!Need(1)) return false;
        const uint8_t side = bytes_[pos_++];
        if (side > 1) return Stop(Shape::kBadValue), false;
        // The head goes out, then the client says whether it wants the rules.
        if (!Word(&word)) return false;
        if (word > 1) return Stop(Shape::kBadValue), false;
        return true;
      }
      case kCommandSetPolicy: {
        uint32_t count = 0;
        if (!Skip(2) || !Word(&count)) return false;
        if (count > request::kMaxRules) return Stop(Shape::kOverBound), false;
        for (uint32_t i = 0; i < count; ++i) {
          if (!Skip(4 + 2 + 2 + 3) || !Text(request::kMaxText) || !Text(request::kMaxText) ||
              !Text(request::kMaxText)) {
            return false;
          }
        }
        return true;
      }
      default: Stop(Shape::kUnknownCommand); return false;
    }
  }

  const std::vector<uint8_t>& bytes_;
  size_t pos_;
  uint32_t command_ = 0;
  Expected result_;
};

bool Changes(uint32_t command) {
  switch (command) {
    case kCommandAddServer:
    case kCommandRemoveServer:
    case kCommandConnectDevice:
    case kCommandDisconnectDevice:
    case kCommandAddExclusion:
    case kCommandRemoveExclusion:
    case kCommandSetFlags:
    case kCommandSetPolicy: return true;
    default: return false;
  }
}

// ---- The state and what a client sees of it.

Config Populated() {
  Config c;
  c.servers.push_back({1, "hub", 32032, 0});
  c.nextServerId = 2;
  c.devices.push_back({1, 1, "1-1", 0x0441, 0x0012, "", 0, 0});
  c.devices.push_back({2, 1, "1-2", 0x0781, 0x5581, "AB12", 2, 0});
  c.devices.push_back({3, 0, "2-1", 0x046d, 0xc52b, "", 0, 0});
  c.nextDeviceId = 4;
  PolicyRule rule;
  std::memset(&rule, 0, sizeof rule);
  rule.criteria = 0x08;
  rule.usbClass = 7;
  std::strcpy(rule.name, "Class: 07");
  c.policy[kPolicyClientSide].mode = kPolicyAllow;
  c.policy[kPolicyClientSide].rules.push_back(rule);
  return c;
}

void Populate(varentad::ServiceState& state) {
  varentad::ServerView view;
  view.reachable = true;
  varentad::RemoteDevice a, b;
  a.busid = "1-1";
  a.vid = 0x0441;
  a.pid = 0x0012;
  a.usbClass = 8;
  b.busid = "1-2";
  b.vid = 0x0781;
  b.pid = 0x5581;
  b.serial = "AB12";
  view.devices = {a, b};
  state.OnServerPolled(1, view);
  varentad::LocalDevice local;
  local.busid = "2-1";
  local.vid = 0x046d;
  local.pid = 0xc52b;
  state.SetLocalDevices({local});
}

// Everything a request could change: the configuration as stored, the
// snapshot as a client reads it, both policies, the registrations.
std::string Picture(const varentad::ServiceState& state, const varentad::EventBroadcaster& events) {
  std::string picture = varentad::EncodeConfig(state.CurrentConfig());
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  MemoryChannel out;
  snapshot::WriteSnapshot(out, servers, devices, {});
  picture.append(out.output.begin(), out.output.end());
  for (uint8_t side : {kPolicyServerSide, kPolicyClientSide}) {
    const varentad::PolicyConfig p = state.GetPolicy(side);
    picture += std::to_string(p.mode) + "/" + std::to_string(p.rules.size()) + ";";
  }
  picture += std::to_string(events.Count());
  return picture;
}

bool AlwaysAlive(pid_t) { return true; }

// The service logs every refusal and change; a run's worth would drown the
// fuzzer's own report, so standard error is shut while the service works
// (VARENTA_FUZZ_LOG=1 keeps it).
class QuietLog {
 public:
  QuietLog() {
    static const bool keep = getenv("VARENTA_FUZZ_LOG") != nullptr;
    if (keep) return;
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietLog() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

enum class Ending { kServed, kMalformed, kBroken };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint8_t setup = input.U8();
  const std::vector<uint8_t> sent = input.Rest();

  NoSyncFileOps ops;
  varentad::Store store(ScratchDir::Path(), ops);
  varentad::NullBackend backend;
  varentad::EventBroadcaster events(&AlwaysAlive);
  std::atomic<uint32_t> readiness{100};
  std::string before, after;
  size_t readPos = 0;
  std::vector<uint8_t> output;
  Ending ending = Ending::kServed;
  {
    QuietLog quiet;
    varentad::ServiceState state((setup & 2) != 0 ? Populated() : Config{},
                                 [&store](const Config& c) { store.Save(c); },
                                 [](uint16_t, uint16_t) { return std::string("Named"); }, backend);
    if ((setup & 2) != 0) Populate(state);
    varentad::Handlers handlers(state, events, readiness);
    before = Picture(state, events);

    // The service's end of the handshake, as the pipe server runs it.
    varentad::MemoryRequestChannel served(sent);
    try {
      const uint32_t offer = handshake::ReadOffer(served);
      if (offer != handshake::kOfferWord) {
        handshake::WriteRequestWord(served, handshake::kRefusalBit);
      } else {
        handshake::WriteRequestWord(served, handshake::kOfferWord);
        const handshake::ClientIdentity who =
            handshake::ReadIdentity(served, handshake::kOfferWord);
        varentad::Caller caller;
        caller.pid = static_cast<pid_t>(who.processId);
        caller.uid = (setup & 1) != 0 ? 0 : 65534;
        caller.mayChange = (setup & 1) != 0;
        handlers.Serve(served, caller);
      }
    } catch (const MalformedRequest&) {
      ending = Ending::kMalformed;
    } catch (CExceptionEx* e) {
      ending = Ending::kBroken;
      delete e;
    }
    readPos = served.memory.readPos;
    output = served.memory.output;
    after = Picture(state, events);
  }

  FUZZ_CHECK(readPos <= sent.size());
  if (sent.size() < 4) {
    FUZZ_CHECK(ending == Ending::kBroken && before == after);
    return 0;
  }
  if (wire::LoadU32(sent.data()) != handshake::kOfferWord) {
    // Anything but the offer gets the refusal and nothing more is read.
    FUZZ_CHECK(ending == Ending::kServed && readPos == 4);
    FUZZ_CHECK(output.size() == 4 && wire::LoadU32(output.data()) == handshake::kRefusalBit);
    FUZZ_CHECK(before == after);
    return 0;
  }
  FUZZ_CHECK(output.size() >= 4 && wire::LoadU32(output.data()) == handshake::kOfferWord);
  if (sent.size() < 12) {
    FUZZ_CHECK(ending == Ending::kBroken && before == after);
    return 0;
  }

  const Expected e = Model(sent, 12).Walk();
  // The pipe server finds where a request ends before any handler reads it:
  // its framer, fed in two parts as arriving bytes would be, must agree.
  if (sent.size() >= 16) {
    using varentad::RequestFramer;
    const uint32_t command = wire::LoadU32(sent.data() + 12);
    const uint8_t* body = sent.data() + 16;
    const size_t bodySize = sent.size() - 16;
    RequestFramer framer(command);
    RequestFramer::State framed = framer.Scan(body, bodySize / 2);
    if (framed == RequestFramer::State::kNeedMore) framed = framer.Scan(body, bodySize);
    // A policy read goes on after its request, with the client's answer.
    const bool policyRead = command == kCommandGetPolicy;
    switch (e.shape) {
      case Shape::kWhole:
        FUZZ_CHECK(framed == RequestFramer::State::kComplete);
        FUZZ_CHECK(policyRead || 16 + framer.length() == e.end);
        break;
      case Shape::kCut:
        FUZZ_CHECK(policyRead ? framed != RequestFramer::State::kMalformed
                              : framed == RequestFramer::State::kNeedMore);
        break;
      case Shape::kOverBound:
      case Shape::kUnknownCommand: FUZZ_CHECK(framed == RequestFramer::State::kMalformed); break;
      case Shape::kBadValue:
        // A value the framer does not judge (a policy side, the answer).
        break;
    }
  }
  switch (e.shape) {
    case Shape::kWhole:
      FUZZ_CHECK(ending == Ending::kServed);
      FUZZ_CHECK(readPos == e.end);
      break;
    case Shape::kCut: FUZZ_CHECK(ending == Ending::kBroken); break;
    case Shape::kOverBound:
    case Shape::kBadValue:
    case Shape::kUnknownCommand:
      // Refused where the model stops: for a length above its bound, not
      // one byte of the text was read.
      FUZZ_CHECK(ending == Ending::kMalformed);
      FUZZ_CHECK(readPos == e.end);
      break;
  }
  if (ending != Ending::kServed) {
    FUZZ_CHECK(before == after);
    return 0;
  }
  // A request that only reads, or a change refused in its reply's status
  // word, leaves everything as it was.
  const bool refused = output.size() >= 8 && wire::LoadU32(output.data() + 4) == 0;
  if (!Changes(e.command) && (e.command != kCommandRegister || refused)) {
    FUZZ_CHECK(before == after);
  }
  if (Changes(e.command) && refused) FUZZ_CHECK(before == after);
  if (!(setup & 1) && Changes(e.command)) FUZZ_CHECK(refused && before == after);
  return 0;
}
