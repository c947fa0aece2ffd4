/*
 * Turns a Config into JSON text and back, and holds both directions to the same rules.
 * EncodeConfig runs CheckConfig before it builds any JSON. DecodeConfig checks the presence, type
 * and range of the members as it reads them, then runs CheckConfig on the result for what spans
 * entries, such as unique identifiers and devices that point to a listed server. Problems found on
 * the way leave through Fail as a ConfigFormatError whose text says where they are. Texts pass
 * through PutText and GetText, which also carry bytes that a JSON string cannot hold.
 */
#include "service/config_format.h"

#include <cstring>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace varentad {
namespace {

// Keys kept in the order written, so the file reads top-down: version first.
using json = nlohmann::ordered_json;

// Callers rely on this not returning: Member dereferences its iterator right after the check, and
// GetText ends in a call to it without a return value.
[[noreturn]] void Fail(const std::string& what) { throw ConfigFormatError(what); }

// ---- checks -------------------------------------------------------------

void CheckText(const std::string& where, const char* field, const std::string& text,
               size_t maxBytes, bool mayBeEmpty) {
  // Bytes are counted, not characters: a letter that takes two bytes in UTF-8 uses up two of
  // maxBytes.
  if (text.size() > maxBytes)
    Fail(where + ": " + field + " is " + std::to_string(text.size()) +
         " bytes long, more than the " + std::to_string(maxBytes) + " allowed");
  if (!mayBeEmpty && text.empty()) Fail(where + ": " + field + " is empty");
  // In a rule's fixed field a zero byte would end the text early, since RuleText stops at the
  // first one.
  if (text.find('\0') != std::string::npos) Fail(where + ": " + field + " holds a zero byte");
}

// The rule's texts travel in fixed fields of 256 bytes that end in a zero.
std::string RuleText(const char (&field)[256]) { return std::string(field, strnlen(field, 256)); }

void CheckRuleField(const std::string& where, const char* name, const char (&field)[256]) {
  // strnlen gives 256 only when no zero was found, so the longest text that passes has 255 bytes.
  if (strnlen(field, 256) == 256) Fail(where + ": " + name + " has no end within 256 bytes");
}

void CheckPolicy(const char* side, const PolicyConfig& policy) {
  std::string where = std::string(side) + " policy";
  if (policy.mode > kPolicyDeny)
    Fail(where + ": mode " + std::to_string(policy.mode) + " is not 0, 1 or 2");
  if (policy.rules.size() > kMaxPolicyRules)
    Fail(where + ": " + std::to_string(policy.rules.size()) + " rules, more than the " +
         std::to_string(kMaxPolicyRules) + " allowed");
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    // Messages number the rules from 1, as DecodeConfig does, so index 0 is "rule 1".
    std::string rw = where + " rule " + std::to_string(i + 1);
    CheckRuleField(rw, "usbPort", policy.rules[i].usbPort);
    CheckRuleField(rw, "serial", policy.rules[i].serial);
    CheckRuleField(rw, "name", policy.rules[i].name);
  }
}

const char* SideName(int side) { return side == kPolicyServerSide ? "server" : "client"; }

// ---- texts in JSON --------------------------------------------------------

// JSON strings are UTF-8, but a text from a client may be any bytes (the
// shell passes what the user typed in their code page). Valid UTF-8 is
// stored as a string, anything else as {"hex": "..."} so that no byte is
// lost or changed.
bool IsUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the length of the sequence and the first bits of the code point; each
    // following byte adds six more. C3 A9 starts with 3 and becomes 3 * 64 + 41 = 233.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused before the loop below would index past
    // it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses code points written longer than needed (C0 80 gives 0, below the 0x80 where two
    // bytes start), those above 10FFFF, and surrogates. The JSON library throws when it dumps a
    // string that is not valid UTF-8, so one let through here would break EncodeConfig.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

json PutText(const std::string& s) {
  if (IsUtf8(s)) return s;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned because a negative char would make c >> 4 a negative index
  // into kHex. The byte E9 becomes "e9".
  for (unsigned char c : s) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return json{{"hex", hex}};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result refers into obj, so obj must outlive every use of it.
const json& Member(const json& obj, const std::string& where, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) Fail(where + ": \"" + key + "\" is missing");
  return *it;
}

std::string GetText(const json& obj, const std::string& where, const char* key) {
  const json& v = Member(obj, where, key);
  if (v.is_string()) return v.get<std::string>();
  // The hex form must be an object with that one member and nothing else.
  if (v.is_object() && v.size() == 1 && v.contains("hex") && v["hex"].is_string()) {
    const std::string& hex = v["hex"].get_ref<const std::string&>();
    std::string out;
    if (hex.size() % 2 == 0) {
      for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += static_cast<char>(hi * 16 + lo);
      }
      // A bad digit leaves the loop early, and out is then too short: "41zz" yields one byte, and
      // 1 * 2 is not 4. An empty hex string passes and gives an empty text.
      if (out.size() * 2 == hex.size()) return out;
    }
  }
  Fail(where + ": \"" + key + "\" is not a text");
}

uint64_t GetNumber(const json& obj, const std::string& where, const char* key, uint64_t min,
                   uint64_t max) {
  const json& v = Member(obj, where, key);
  // The library keeps signed and unsigned integers as separate types, so a signed value is
  // accepted when it is not negative. A number written with a fraction, even 1.0, is a float and
  // is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    Fail(where + ": \"" + key + "\" is not a whole number of 0 or more");
  uint64_t n = v.get<uint64_t>();
  // The range is tested in 64 bits, before callers narrow the result. A port of 65536 is refused
  // here instead of turning into 0 in the cast to uint16_t.
  if (n < min || n > max)
    Fail(where + ": \"" + key + "\" is " + std::to_string(n) + ", out of range (" +
         std::to_string(min) + " to " + std::to_string(max) + ")");
  return n;
}

const json& GetArray(const json& obj, const std::string& where, const char* key) {
  const json& v = Member(obj, where, key);
  if (!v.is_array()) Fail(where + ": \"" + key + "\" is not a list");
  return v;
}

const json& GetObject(const json& obj, const std::string& where, const char* key) {
  const json& v = Member(obj, where, key);
  if (!v.is_object()) Fail(where + ": \"" + key + "\" is not an object");
  return v;
}

void SetRuleText(char (&field)[256], const std::string& where, const char* key,
                 const std::string& text) {
  CheckText(where, key, text, kMaxFieldBytes, true);
  // No end zero is written: it comes from the record that DecodeRule cleared. This holds as long
  // as kMaxFieldBytes stays below 256.
  memcpy(field, text.data(), text.size());
}

json EncodeRule(const PolicyRule& r) {
  // The record is packed: its fields are copied out, never bound by reference.
  return json{{"criteria", uint32_t{r.criteria}},
              {"vid", uint16_t{r.vid}},
              {"pid", uint16_t{r.pid}},
              {"class", uint8_t{r.usbClass}},
              {"subclass", uint8_t{r.usbSubclass}},
              {"protocol", uint8_t{r.usbProtocol}},
              {"usbPort", PutText(RuleText(r.usbPort))},
              {"serial", PutText(RuleText(r.serial))},
              {"name", PutText(RuleText(r.name))}};
}

PolicyRule DecodeRule(const json& j, const std::string& where) {
  if (!j.is_object()) Fail(where + " is not an object");
  PolicyRule r;
  // Clears the whole record, which gives the three texts their end zeros and leaves no undefined
  // bytes behind them.
  memset(&r, 0, sizeof r);
  r.criteria = static_cast<uint32_t>(GetNumber(j, where, "criteria", 0, UINT32_MAX));
  r.vid = static_cast<uint16_t>(GetNumber(j, where, "vid", 0, 0xFFFF));
  r.pid = static_cast<uint16_t>(GetNumber(j, where, "pid", 0, 0xFFFF));
  r.usbClass = static_cast<uint8_t>(GetNumber(j, where, "class", 0, 0xFF));
  r.usbSubclass = static_cast<uint8_t>(GetNumber(j, where, "subclass", 0, 0xFF));
  r.usbProtocol = static_cast<uint8_t>(GetNumber(j, where, "protocol", 0, 0xFF));
  SetRuleText(r.usbPort, where, "usbPort", GetText(j, where, "usbPort"));
  SetRuleText(r.serial, where, "serial", GetText(j, where, "serial"));
  SetRuleText(r.name, where, "name", GetText(j, where, "name"));
  return r;
}

}  // namespace

void CheckConfig(const Config& config) {
  // The counters start at 1 because 0 is not a valid identifier for a server or a device.
  if (config.nextServerId == 0) Fail("nextServerId is 0");
  if (config.nextDeviceId == 0) Fail("nextDeviceId is 0");
  std::set<uint32_t> serverIds;
  for (const ServerConfig& s : config.servers) {
    std::string where = "server " + std::to_string(s.id);
    if (s.id == 0) Fail("a server has identifier 0, which is the local machine's");
    if (!serverIds.insert(s.id).second) Fail(where + " is listed twice");
    // The counter must lie above each identifier in use, or it could lead to one that is already
    // taken. With servers 1 and 4, nextServerId must be 5 or more.
    if (s.id >= config.nextServerId)
      Fail(where + ": nextServerId " + std::to_string(config.nextServerId) +
           " is not above its identifier");
    CheckText(where, "address", s.address, kMaxAddressBytes, false);
    if (s.port == 0) Fail(where + ": port is 0");
  }
  std::set<uint32_t> deviceIds;
  for (const DeviceConfig& d : config.devices) {
    std::string where = "device " + std::to_string(d.id);
    if (d.id == 0) Fail("a device has identifier 0");
    if (!deviceIds.insert(d.id).second) Fail(where + " is listed twice");
    if (d.id >= config.nextDeviceId)
      Fail(where + ": nextDeviceId " + std::to_string(config.nextDeviceId) +
           " is not above its identifier");
    // Needs the complete set of server identifiers, so the servers are checked before the devices.
    // Server 0, the local machine, is not in the list and is let through by itself.
    if (d.serverId != 0 && serverIds.count(d.serverId) == 0)
      Fail(where + ": its server " + std::to_string(d.serverId) + " is not configured");
    CheckText(where, "busid", d.busid, kMaxFieldBytes, false);
    CheckText(where, "serial", d.serial, kMaxFieldBytes, true);
  }
  for (int side = 0; side < 2; ++side) CheckPolicy(SideName(side), config.policy[side]);
}

std::string EncodeConfig(const Config& config) {
  // Runs before anything is built, so a Config that breaks these rules gives an exception and no
  // text.
  CheckConfig(config);
  json servers = json::array();
  for (const ServerConfig& s : config.servers)
    servers.push_back({{"id", s.id}, {"address", PutText(s.address)}, {"port", s.port},
                       {"flags", s.flags}});
  json devices = json::array();
  for (const DeviceConfig& d : config.devices)
    devices.push_back({{"id", d.id},         {"serverId", d.serverId},
                       {"busid", PutText(d.busid)}, {"vid", d.vid},
                       {"pid", d.pid},       {"serial", PutText(d.serial)},
                       {"flags", d.flags},   {"timeout", d.timeout}});
  json policies = json::object();
  for (int side = 0; side < 2; ++side) {
    json rules = json::array();
    for (const PolicyRule& r : config.policy[side].rules) rules.push_back(EncodeRule(r));
    // Keyed by SideName, which DecodeConfig also uses to look the policies up; a changed name
    // would make existing files unreadable.
    policies[SideName(side)] = {{"mode", config.policy[side].mode}, {"rules", std::move(rules)}};
  }
  json root = {{"version", kConfigFormatVersion},
               {"nextServerId", config.nextServerId},
               {"nextDeviceId", config.nextDeviceId},
               {"servers", std::move(servers)},
               {"devices", std::move(devices)},
               {"policies", std::move(policies)}};
  // One item per line keeps the file readable for an administrator while
  // staying compact for large policies.
  return root.dump(1) + "\n";
}

Config DecodeConfig(const std::string& text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // The library puts a tag such as "[json.exception.parse_error.101] " before its text. Cutting
    // two characters after the "]" leaves the part that a reader can use.
    size_t cut = what.find("] ");
    Fail("it is not valid JSON (" + (cut == std::string::npos ? what : what.substr(cut + 2)) + ")");
  }
  if (!root.is_object()) Fail("it does not hold a JSON object");
  const std::string top = "the file";
  // Read and compared before the other members, and with no upper limit, so that a file in another
  // format is reported by its version and not by whichever member differs first.
  uint64_t version = GetNumber(root, top, "version", 0, UINT64_MAX);
  if (version != kConfigFormatVersion)
    Fail("its format version " + std::to_string(version) + " is not the one this varentad knows (" +
         std::to_string(kConfigFormatVersion) + ")");

  Config config;
  config.nextServerId = static_cast<uint32_t>(GetNumber(root, top, "nextServerId", 1, UINT32_MAX));
  config.nextDeviceId = static_cast<uint32_t>(GetNumber(root, top, "nextDeviceId", 1, UINT32_MAX));

  const json& servers = GetArray(root, top, "servers");
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string where = "server entry " + std::to_string(i + 1);
    const json& j = servers[i];
    if (!j.is_object()) Fail(where + " is not an object");
    ServerConfig s;
    // Until the identifier is known, messages use the position in the list, counted from 1; after
    // this line they name the server by its identifier.
    s.id = static_cast<uint32_t>(GetNumber(j, where, "id", 1, UINT32_MAX));
    where = "server " + std::to_string(s.id);
    s.address = GetText(j, where, "address");
    s.port = static_cast<uint16_t>(GetNumber(j, where, "port", 1, 0xFFFF));
    s.flags = static_cast<uint32_t>(GetNumber(j, where, "flags", 0, UINT32_MAX));
    config.servers.push_back(std::move(s));
  }

  const json& devices = GetArray(root, top, "devices");
  for (size_t i = 0; i < devices.size(); ++i) {
    std::string where = "device entry " + std::to_string(i + 1);
    const json& j = devices[i];
    if (!j.is_object()) Fail(where + " is not an object");
    DeviceConfig d;
    d.id = static_cast<uint32_t>(GetNumber(j, where, "id", 1, UINT32_MAX));
    where = "device " + std::to_string(d.id);
    // The minimum is 0 here, unlike for the device's own identifier, because 0 means the local
    // machine. Whether another number belongs to a listed server is left to CheckConfig.
    d.serverId = static_cast<uint32_t>(GetNumber(j, where, "serverId", 0, UINT32_MAX));
    d.busid = GetText(j, where, "busid");
    d.vid = static_cast<uint16_t>(GetNumber(j, where, "vid", 0, 0xFFFF));
    d.pid = static_cast<uint16_t>(GetNumber(j, where, "pid", 0, 0xFFFF));
    d.serial = GetText(j, where, "serial");
    d.flags = static_cast<uint32_t>(GetNumber(j, where, "flags", 0, UINT32_MAX));
    d.timeout = static_cast<uint32_t>(GetNumber(j, where, "timeout", 0, UINT32_MAX));
    config.devices.push_back(std::move(d));
  }

  const json& policies = GetObject(root, top, "policies");
  // Both sides must be present: GetObject fails when "server" or "client" is missing.
  for (int side = 0; side < 2; ++side) {
    std::string where = std::string(SideName(side)) + " policy";
    const json& p = GetObject(policies, "policies", SideName(side));
    PolicyConfig& pc = config.policy[side];
    pc.mode = static_cast<uint8_t>(GetNumber(p, where, "mode", 0, kPolicyDeny));
    const json& rules = GetArray(p, where, "rules");
    // Tested before the reserve and the decoding, so an oversized list costs no further memory.
    if (rules.size() > kMaxPolicyRules)
      Fail(where + ": " + std::to_string(rules.size()) + " rules, more than the " +
           std::to_string(kMaxPolicyRules) + " allowed");
    pc.rules.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i)
      pc.rules.push_back(DecodeRule(rules[i], where + " rule " + std::to_string(i + 1)));
  }
  // Covers what the loops above cannot see one member at a time: duplicates, counters that are too
  // low, servers that are not listed, and text lengths.
  CheckConfig(config);
  return config;
}

}  // namespace varentad
