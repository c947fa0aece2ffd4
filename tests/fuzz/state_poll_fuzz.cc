// The state driven by what servers and the backend report: polls merged
// into the remembered devices, connects by hand and auto-connect through
// the attach path, drops, flags and exclusions, with a clock moved by the
// input. What must hold after every step: the configuration is one the
// save's checks take, a poll adds no device without settings to a server
// at its bound, nothing is attached twice, a device shown connected is
// attached, and auto-connect attaches no excluded device.
#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/pipe/codes.h"
#include "service/state/config_format.h"
#include "service/state/poll_merge.h"
#include "service/state/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using varentad::Backend;
using varentad::Config;
using varentad::DeviceConfig;
using varentad::ImportCheck;
using varentad::RemoteDevice;
using varentad::ServerView;
using varentad::ServiceState;
using Key = std::pair<uint32_t, std::string>;

// Answers each attach with a code the input picks; what it attached stays
// until a detach or a drop.
class FuzzBackend : public Backend {
 public:
  explicit FuzzBackend(fuzz::InputReader& in) : in_(in) {}
  void Start(varentad::BackendListener*) override {}
  void Stop() override {}
  void WatchServer(uint32_t, const std::string&, uint16_t) override {}
  void ForgetServer(uint32_t) override {}
  uint32_t Attach(uint32_t serverId, const std::string& busid, uint32_t,
                  const ImportCheck& check) override {
    const Key key{serverId, busid};
    FUZZ_CHECK(attached.count(key) == 0);
    static const uint32_t kCodes[] = {kOk, kAttachFailed, kNotAvailable, kNoReply, kSpeedUnknown};
    uint32_t code = kCodes[in_.U8() % 5];
    if (code == kOk && check.allowed) {
      // The import brings the listed device, or another one at its bus id.
      RemoteDevice imported = check.listed != nullptr ? *check.listed : RemoteDevice();
      if (in_.U8() & 1) imported.vid ^= 0x0101;
      if (!check.allowed(imported)) code = kNotAvailable;
    }
    if (code == kOk) attached.insert(key);
    attempts.push_back(key);
    return code;
  }
  uint32_t Detach(uint32_t serverId, const std::string& busid) override {
    attached.erase({serverId, busid});
    return kOk;
  }
  std::vector<varentad::AttachedDevice> Recover() override { return {}; }

  std::set<Key> attached;
  std::vector<Key> attempts;

 private:
  fuzz::InputReader& in_;
};

Config Initial(uint8_t setup) {
  Config c;
  for (uint32_t id : {1u, 2u}) {
    varentad::ServerConfig s;
    s.id = id;
    s.address = "server" + std::to_string(id);
    s.port = 3240;
    s.flags = (setup & id) != 0 ? static_cast<uint32_t>(kServerFlagAutoConnect) : 0u;
    c.servers.push_back(s);
  }
  c.nextServerId = 3;
  if (setup & 4) {
    c.policy[kPolicyClientSide].mode = kPolicyAllow;
    PolicyRule rule{};
    rule.criteria = kCriterionVid;
    rule.vid = 0x1111;
    c.policy[kPolicyClientSide].rules.push_back(rule);
  }
  // Near the top of the identifier range, where it must not wrap.
  if (setup & 8) c.nextDeviceId = std::numeric_limits<uint32_t>::max() - 3;
  return c;
}

ServerView Listing(fuzz::InputReader& in, uint32_t& churn) {
  ServerView view;
  view.reachable = (in.U8() & 1) != 0;
  const uint8_t n = in.U8();
  if (n & 0x80) {
    // A server that lists devices never listed before, past the bound.
    for (int i = 0; i < 1100; ++i) {
      RemoteDevice d;
      d.busid = std::to_string(++churn % 60000 + 10) + "-1";
      d.vid = 0x2222;
      d.speed = 3;
      view.devices.push_back(d);
    }
    return view;
  }
  for (int i = 0; i < n % 6; ++i) {
    RemoteDevice d;
    d.busid = "1-" + std::to_string(in.U8() % 5);
    const uint8_t facts = in.U8();
    d.vid = (facts & 1) ? 0x1111 : 0x2222;
    d.pid = facts >> 1 & 3;
    d.serial = (facts & 8) ? "S" : "";
    d.speed = 1 + facts % 5;
    view.devices.push_back(d);
  }
  return view;
}

// One of the remembered devices, by the input's pick; {0, 0} if none.
std::pair<uint32_t, uint32_t> Pick(const Config& c, uint8_t at) {
  if (c.devices.empty()) return {0, 0};
  const DeviceConfig& d = c.devices[at % c.devices.size()];
  return {d.serverId, d.id};
}

size_t WithoutSettings(const Config& c, uint32_t serverId) {
  size_t n = 0;
  for (const DeviceConfig& d : c.devices) n += d.serverId == serverId && !varentad::HasSettings(d);
  return n;
}

void CheckInvariants(ServiceState& state, const FuzzBackend& backend) {
  const Config c = state.CurrentConfig();
  try {
    varentad::CheckConfig(c);
  } catch (const std::exception&) {
    FUZZ_CHECK(!"the acknowledged configuration fails the save's checks");
  }
  std::vector<snapshot::ServerToSend> servers;
  std::vector<snapshot::DeviceToSend> devices;
  state.Snapshot(&servers, &devices);
  for (const snapshot::DeviceToSend& d : devices) {
    if (d.state == kDeviceStateConnected) {
      FUZZ_CHECK(backend.attached.count({d.serverId, d.usbPort}) == 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  FuzzBackend backend(in);
  const uint8_t setup = in.U8();
  auto now = varentad::AutoConnectSchedule::TimePoint() + std::chrono::hours(1);
  ServiceState state(
      Initial(setup),
      [](const Config& c) {
        try {
          varentad::CheckConfig(c);
        } catch (const std::exception&) {
          FUZZ_CHECK(!"a save was asked for a configuration the file would refuse");
        }
      },
      [](uint16_t, uint16_t) { return std::string("n"); }, backend);
  state.SetAutoConnectTiming(varentad::AutoConnectSchedule::Delays(), [&now] { return now; });
  uint32_t churn = 0;
  for (int step = 0; step < 64 && size > 0; ++step) {
    const Config c = state.CurrentConfig();
    switch (in.U8() % 8) {
      case 0: {
        // A poll adds no device without settings to a server at its bound
        // (clearing a device's settings may leave it above for a while).
        const uint32_t server = 1 + in.U8() % 2;
        const size_t before = WithoutSettings(c, server);
        state.OnServerPolled(server, Listing(in, churn));
        const size_t after = WithoutSettings(state.CurrentConfig(), server);
        FUZZ_CHECK(after <= std::max(before, varentad::PollMergeLimits().perServer));
        break;
      }
      case 1: {
        const auto d = Pick(c, in.U8());
        state.SetFlags(d.first, d.second, in.U8() & 7);
        break;
      }
      case 2: {
        const auto d = Pick(c, in.U8());
        state.ConnectDevice(d.first, d.second);
        break;
      }
      case 3: {
        const size_t before = backend.attempts.size();
        state.RunAutoConnect();
        const Config after = state.CurrentConfig();
        for (size_t i = before; i < backend.attempts.size(); ++i) {
          for (const DeviceConfig& d : after.devices) {
            if (d.serverId == backend.attempts[i].first && d.busid == backend.attempts[i].second) {
              FUZZ_CHECK((d.flags & kDeviceFlagExcluded) == 0);
            }
          }
        }
        break;
      }
      case 4: {
        const auto d = Pick(c, in.U8());
        for (const DeviceConfig& dc : c.devices) {
          if (dc.id == d.second && backend.attached.erase({dc.serverId, dc.busid}) != 0) {
            state.OnDeviceDropped(dc.serverId, dc.busid);
          }
        }
        break;
      }
      case 5: {
        const auto d = Pick(c, in.U8());
        state.DisconnectDevice(d.first, d.second);
        break;
      }
      case 6: {
        const uint8_t by = in.U8();
        now += by == 0xFF ? std::chrono::hours(25) : std::chrono::seconds(by);
        break;
      }
      case 7: {
        const auto d = Pick(c, in.U8());
        if (in.U8() & 1) {
          state.AddExclusion(d.first, d.second);
        } else {
          state.RemoveExclusion(d.first, d.second);
        }
        break;
      }
    }
    CheckInvariants(state, backend);
    if (in.Rest().empty()) break;
  }
  return 0;
}
