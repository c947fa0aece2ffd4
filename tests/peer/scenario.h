// What the test peer answers: the service's configuration and the
// misbehaviour it is told to show, read from a scenario text.
#ifndef VARENTA_TESTS_PEER_SCENARIO_H
#define VARENTA_TESTS_PEER_SCENARIO_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// The pseudo command code under which `fault offer close` and a per-
// connection `handshake` are filed: it counts connections, not requests.
constexpr uint32_t kOffer = 0xFFFFFFFF;

using Ipv4 = std::array<uint8_t, 4>;  // network order, as on the wire

struct ServerSpec {
  uint32_t id = 0, state = 0, aux1 = 0;
  std::string address;
  Ipv4 ip{};
  uint16_t port = 0;
  uint32_t aux2 = 0, flags = 0, aux3 = 0;
};

struct DeviceSpec {
  uint32_t id = 0, serverId = 0, state = 0, flags = 0;
  Ipv4 userIp{};
  uint32_t timeout = 0;
  uint8_t aux8[4] = {0, 0, 0, 0};
  uint16_t vid = 0, pid = 0, aux16 = 0;
  uint8_t usbClass = 0, usbSubclass = 0, usbProtocol = 0;
  std::string name, nickname, portText, serial, usbPort;
};

struct ExtraSpec {
  uint32_t key1 = 0, key2 = 0, value = 0;
  std::string text;
};

struct RuleSpec {
  uint32_t criteria = 0;
  uint16_t vid = 0, pid = 0;
  uint8_t usbClass = 0, usbSubclass = 0, usbProtocol = 0;
  std::string usbPort, serial, name;
  bool operator==(const RuleSpec& o) const;
};

struct PolicySpec {
  uint8_t mode = 0;
  std::vector<RuleSpec> rules;
};

// Wire values of the side selector.
constexpr uint8_t kServerSide = 0;
constexpr uint8_t kClientSide = 1;

struct Refusal {
  uint16_t module = 0, line = 0;
  uint32_t code = 0;
};

// How one request (or, under kOffer, one connection) is answered when it
// differs from the generated reply. Unset fields leave the default.
struct Override {
  std::optional<Refusal> refuse;
  std::optional<std::vector<uint8_t>> raw;
  std::optional<uint32_t> closeAfter;
  bool trickle = false;
  bool stall = false;
  std::optional<uint32_t> stallAfter;  // send this many bytes, then stall
  bool closeOffer = false;             // kOffer only
  bool stallOffer = false;             // kOffer only
  std::optional<uint32_t> handshake;   // kOffer only
  bool signalAfter = false;
  void MergeFrom(const Override& more);  // `more`'s set fields win
};

struct ConnectReply {
  uint32_t code = 0;
  std::vector<uint32_t> words;  // the count is words.size()
};

struct Scenario {
  uint32_t handshake = 0;
  uint32_t version = 0x68000;
  std::string versionText = "6.8";
  uint32_t readiness = 100;
  std::vector<ServerSpec> servers;
  std::vector<DeviceSpec> devices;
  std::vector<ExtraSpec> extras;
  PolicySpec policies[2];  // indexed by the side selector
  ConnectReply connectReply;
  uint32_t newServerId = 1;
  // Keyed by command code (or kOffer) and ordinal; ordinal 0 applies to
  // every request with that code, K only to the K-th.
  std::map<std::pair<uint32_t, uint32_t>, Override> overrides;

  // The override in force for the `ordinal`-th request of `command`.
  Override OverrideFor(uint32_t command, uint32_t ordinal) const;
};

// Parses a whole scenario text. On a malformed line returns false and
// describes it ("line N: ...") in *error.
bool ParseScenario(const std::string& text, Scenario* out, std::string* error);
// Reads and parses a file.
bool LoadScenario(const std::string& path, Scenario* out, std::string* error);

}  // namespace peer

#endif  // VARENTA_TESTS_PEER_SCENARIO_H
