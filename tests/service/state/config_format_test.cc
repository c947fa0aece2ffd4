// The encoder that keeps the entries' texts from one save to the next: after
// any change, however it moves the entries, its text is the one a fresh
// encoding gives.
#include "service/state/config_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varentad {
namespace {

// servers servers with perServer devices each, identifiers in order.
Config Many(uint32_t servers, uint32_t perServer) {
  Config c;
  for (uint32_t s = 1; s <= servers; ++s) {
    c.servers.push_back({s, "hub-" + std::to_string(s) + ".example.net", 32032, s & 1});
    for (uint32_t d = 1; d <= perServer; ++d) {
      c.devices.push_back({c.nextDeviceId++, s, "1-" + std::to_string(d), 0x1d6b,
                           static_cast<uint16_t>(d), d == 2 ? "SN\"2\"" : "", 0, 0});
    }
  }
  c.nextServerId = servers + 1;
  return c;
}

// The pieces' text, in order.
std::string Joined(const ConfigEncoder::Pieces& pieces) {
  std::string text = pieces.Text();
  EXPECT_EQ(text.size(), pieces.size);
  return text;
}

TEST(ConfigEncoder, EveryChangeGivesTheTextOfAFreshEncoding) {
  struct Step {
    const char* what;
    std::function<void(Config&)> change;
  };
  // 30 servers of 5 devices: 150 devices, so more than two runs of entries
  // and a last run that is not full.
  const Step steps[] = {
      {"nothing", [](Config&) {}},
      {"a flag in the middle of a run", [](Config& c) { c.devices[70].flags ^= 1; }},
      {"the first and the last entry",
       [](Config& c) {
         c.devices.front().serial = "first";
         c.devices.back().busid = "9-9";
       }},
      {"a server's flags and address",
       [](Config& c) {
         c.servers[3].flags = 3;
         c.servers[4].address = "moved.example.net";
       }},
      {"devices added at the end",
       [](Config& c) {
         for (int i = 0; i < 70; ++i)
           c.devices.push_back({c.nextDeviceId++, 2, "7-7", 1, 2, "", 0, 0});
       }},
      {"the last few devices gone, the last run shorter",
       [](Config& c) { c.devices.resize(c.devices.size() - 3); }},
      {"a server and its devices gone from the middle",
       [](Config& c) {
         c.servers.erase(c.servers.begin() + 1);
         c.devices.erase(c.devices.begin() + 5, c.devices.begin() + 10);
         c.devices.erase(std::remove_if(c.devices.begin(), c.devices.end(),
                                        [](const DeviceConfig& d) { return d.serverId == 2; }),
                         c.devices.end());
       }},
      {"a run's worth gone exactly",
       [](Config& c) { c.devices.erase(c.devices.begin(), c.devices.begin() + 64); }},
      {"a policy rule and a managed server",
       [](Config& c) {
         c.servers[0].managed = true;
         c.policy[kPolicyClientSide].mode = kPolicyAllow;
         c.policy[kPolicyClientSide].rules.push_back(PolicyRule{});
         c.policy[kPolicyClientSide].managed = {true};
       }},
      {"everything gone",
       [](Config& c) {
         c.servers.clear();
         c.devices.clear();
       }},
      {"back again", [](Config& c) { c = Many(3, 70); }},
  };
  Config config = Many(30, 5);
  ConfigEncoder encoder;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change(config);
    const std::string fresh = EncodeConfig(config);
    EXPECT_EQ(encoder.Encode(config), fresh);
    // Once more as the pieces the store writes, the buffers kept from the
    // encode before: in order, they are the text and nothing else.
    EXPECT_EQ(Joined(encoder.EncodePieces(config)), fresh);
  }
}

// An entry the encoder kept is checked again for what ties it to the rest:
// its server gone, or its identifier no longer below the next one.
TEST(ConfigEncoder, KeptEntriesAreStillCheckedAgainstTheRest) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"its server gone", [](Config& c) { c.servers.erase(c.servers.begin()); },
       "device 1: its server 1 is not configured"},
      {"next identifier at an entry's", [](Config& c) { c.nextDeviceId = 3; },
       "device 3: nextDeviceId 3 is not above its identifier"},
      {"identifier twice", [](Config& c) { c.devices[1].id = 1; }, "device 1 is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = Many(2, 2);
    ConfigEncoder encoder;
    encoder.Encode(config);
    c.change(config);
    try {
      encoder.Encode(config);
      ADD_FAILURE() << "encoded";
    } catch (const ConfigFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Told which entries changed (by its own comparison or by a patch), the
// encoder checks those alone while the rest cannot have gone wrong: what it
// accepts and refuses, and the error it gives, are a fresh encoding's.
TEST(ConfigEncoder, AChangeIsRefusedOrTakenAsAFreshEncodingWouldBe) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"a flag", [](Config& c) { c.devices[40].flags = 1; }},
      {"an identifier twice, far apart", [](Config& c) { c.devices[100].id = c.devices[3].id; }},
      {"an identifier twice, side by side", [](Config& c) { c.devices[8].id = c.devices[9].id; }},
      {"two identifiers swapped", [](Config& c) { std::swap(c.devices[5].id, c.devices[90].id); }},
      {"identifier 0", [](Config& c) { c.devices[0].id = 0; }},
      {"the last identifier at the next one",
       [](Config& c) { c.devices.back().id = c.nextDeviceId; }},
      {"one in the middle above the next one",
       [](Config& c) { c.devices[60].id = c.nextDeviceId + 5; }},
      {"the next identifier down to the last one",
       [](Config& c) { c.nextDeviceId = c.devices.back().id; }},
      {"a device added with an identifier taken",
       [](Config& c) {
         c.devices.push_back({c.devices[7].id, 2, "8-8", 1, 1, "", 0, 0});
       }},
      {"a device added in order",
       [](Config& c) {
         c.devices.push_back({c.nextDeviceId++, 2, "8-8", 1, 1, "", 0, 0});
       }},
      {"a device moved to another server", [](Config& c) { c.devices[33].serverId = 29; }},
      {"a device to a server not configured", [](Config& c) { c.devices[33].serverId = 31; }},
      {"a device to the local machine", [](Config& c) { c.devices[33].serverId = 0; }},
      {"a server's identifier changed",
       [](Config& c) {
         c.servers[4].id = 40;
         c.nextServerId = 41;
       }},
      {"a server given identifier 0", [](Config& c) { c.servers[0].id = 0; }},
      {"a server added",
       [](Config& c) {
         c.servers.push_back({c.nextServerId++, "new", 1, 0});
       }},
      {"the last server gone, its devices kept", [](Config& c) { c.servers.pop_back(); }},
      {"the last server gone with its devices",
       [](Config& c) {
         c.servers.pop_back();
         c.devices.resize(c.devices.size() - 5);
       }},
      {"a busid emptied", [](Config& c) { c.devices[20].busid.clear(); }},
      {"a serial with a zero byte",
       [](Config& c) { c.devices[20].serial = std::string("a\0b", 3); }},
      {"a serial too long", [](Config& c) { c.devices[149].serial = std::string(256, 's'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config before = Many(30, 5);
    Config after = before;
    c.change(after);
    std::string fresh, refused;
    try {
      fresh = EncodeConfig(after);
    } catch (const ConfigFormatError& e) {
      refused = e.what();
    }
    for (const bool patched : {false, true}) {
      SCOPED_TRACE(patched ? "told by a patch" : "by its own comparison");
      ConfigEncoder encoder;
      encoder.EncodePieces(before);
      try {
        EXPECT_EQ(Joined(patched ? encoder.EncodePieces(after, ConfigPatch(before, after))
                                 : encoder.EncodePieces(after)),
                  fresh);
        EXPECT_EQ(refused, "");
      } catch (const ConfigFormatError& e) {
        EXPECT_EQ(e.what(), refused);
      }
      // What was refused left the encoder as it was; what was taken is
      // where the next change starts. Either way the next text is whole.
      Config next = refused.empty() ? after : before;
      next.devices[75].flags ^= 4;
      EXPECT_EQ(Joined(encoder.EncodePieces(next)), EncodeConfig(next));
    }
  }
}

// Devices out of order are checked whole from then on: an identifier
// twice may then fall in order between its neighbours.
TEST(ConfigEncoder, DevicesOutOfOrderAreCheckedWhole) {
  for (const bool patched : {false, true}) {
    SCOPED_TRACE(patched ? "told by a patch" : "by its own comparison");
    Config config = Many(30, 5);
    ConfigEncoder encoder;
    encoder.EncodePieces(config);
    Config before = config;
    std::swap(config.devices[5].id, config.devices[90].id);  // 91 at 5, 6 at 90
    EXPECT_EQ(Joined(patched ? encoder.EncodePieces(config, ConfigPatch(before, config))
                             : encoder.EncodePieces(config)),
              EncodeConfig(config));
    before = config;
    config.devices[91].id = 91;  // between 6 and 93
    try {
      if (patched) {
        encoder.EncodePieces(config, ConfigPatch(before, config));
      } else {
        encoder.EncodePieces(config);
      }
      ADD_FAILURE() << "encoded";
    } catch (const ConfigFormatError& e) {
      EXPECT_EQ(std::string(e.what()), "device 91 is listed twice");
    }
  }
}

}  // namespace
}  // namespace varentad
