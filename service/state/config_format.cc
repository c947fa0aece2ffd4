#include "service/state/config_format.h"

#include <cstring>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace varentad {
namespace {

// Keys kept in the order written, so the file reads top-down: version first.
using json = nlohmann::ordered_json;

[[noreturn]] void Fail(const std::string& what) { throw ConfigFormatError(what); }

// ---- checks -------------------------------------------------------------

void CheckText(const std::string& where, const char* field, const std::string& text,
               size_t maxBytes, bool mayBeEmpty) {
  if (text.size() > maxBytes)
    Fail(where + ": " + field + " is " + std::to_string(text.size()) +
         " bytes long, more than the " + std::to_string(maxBytes) + " allowed");
  if (!mayBeEmpty && text.empty()) Fail(where + ": " + field + " is empty");
  if (text.find('\0') != std::string::npos) Fail(where + ": " + field + " holds a zero byte");
}

// The rule's texts travel in fixed fields of 256 bytes that end in a zero.
std::string RuleText(const char (&field)[256]) { return std::string(field, strnlen(field, 256)); }

void CheckPolicy(const char* side, const PolicyConfig& policy) {
  std::string where = std::string(side) + " policy";
  if (policy.mode > kPolicyDeny)
    Fail(where + ": mode " + std::to_string(policy.mode) + " is not 0, 1 or 2");
  if (policy.rules.size() > kMaxPolicyRules)
    Fail(where + ": " + std::to_string(policy.rules.size()) + " rules, more than the " +
         std::to_string(kMaxPolicyRules) + " allowed");
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    const PolicyRule& r = policy.rules[i];
    const char* bad = strnlen(r.usbPort, 256) == 256  ? "usbPort"
                      : strnlen(r.serial, 256) == 256 ? "serial"
                      : strnlen(r.name, 256) == 256   ? "name"
                                                      : nullptr;
    if (bad)
      Fail(where + " rule " + std::to_string(i + 1) + ": " + bad + " has no end within 256 bytes");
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
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Appends s as a JSON string; the caller has checked that it is UTF-8.
void AppendString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void PutText(std::string& out, const std::string& s) {
  if (IsUtf8(s)) {
    AppendString(out, s);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out += "{\"hex\": \"";
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += "\"}";
}

void PutNumber(std::string& out, const char* key, uint64_t n, bool first = false) {
  if (!first) out += ", ";
  out += '"';
  out += key;
  out += "\": ";
  out += std::to_string(n);
}

void PutTextField(std::string& out, const char* key, const std::string& text) {
  out += ", \"";
  out += key;
  out += "\": ";
  PutText(out, text);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const json& Member(const json& obj, const std::string& where, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) Fail(where + ": \"" + key + "\" is missing");
  return *it;
}

std::string GetText(const json& obj, const std::string& where, const char* key) {
  const json& v = Member(obj, where, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.contains("hex") && v["hex"].is_string()) {
    const std::string& hex = v["hex"].get_ref<const std::string&>();
    std::string out;
    if (hex.size() % 2 == 0) {
      for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += static_cast<char>(hi * 16 + lo);
      }
      if (out.size() * 2 == hex.size()) return out;
    }
  }
  Fail(where + ": \"" + key + "\" is not a text");
}

uint64_t GetNumber(const json& obj, const std::string& where, const char* key, uint64_t min,
                   uint64_t max) {
  const json& v = Member(obj, where, key);
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    Fail(where + ": \"" + key + "\" is not a whole number of 0 or more");
  uint64_t n = v.get<uint64_t>();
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
  memcpy(field, text.data(), text.size());
}

void PutRule(std::string& out, const PolicyRule& r) {
  // The record is packed: its fields are copied out, never bound by reference.
  out += '{';
  PutNumber(out, "criteria", uint32_t{r.criteria}, true);
  PutNumber(out, "vid", uint16_t{r.vid});
  PutNumber(out, "pid", uint16_t{r.pid});
  PutNumber(out, "class", uint8_t{r.usbClass});
  PutNumber(out, "subclass", uint8_t{r.usbSubclass});
  PutNumber(out, "protocol", uint8_t{r.usbProtocol});
  PutTextField(out, "usbPort", RuleText(r.usbPort));
  PutTextField(out, "serial", RuleText(r.serial));
  PutTextField(out, "name", RuleText(r.name));
  out += '}';
}

PolicyRule DecodeRule(const json& j, const std::string& where) {
  if (!j.is_object()) Fail(where + " is not an object");
  PolicyRule r;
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
  if (config.nextServerId == 0) Fail("nextServerId is 0");
  if (config.nextDeviceId == 0) Fail("nextDeviceId is 0");
  std::set<uint32_t> serverIds;
  for (const ServerConfig& s : config.servers) {
    std::string where = "server " + std::to_string(s.id);
    if (s.id == 0) Fail("a server has identifier 0, which is the local machine's");
    if (!serverIds.insert(s.id).second) Fail(where + " is listed twice");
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
    if (d.serverId != 0 && serverIds.count(d.serverId) == 0)
      Fail(where + ": its server " + std::to_string(d.serverId) + " is not configured");
    CheckText(where, "busid", d.busid, kMaxFieldBytes, false);
    CheckText(where, "serial", d.serial, kMaxFieldBytes, true);
  }
  for (int side = 0; side < 2; ++side) CheckPolicy(SideName(side), config.policy[side]);
}

// Written by hand rather than through a JSON tree: a save comes with every
// change, and building the tree cost several times the write itself. One
// entry per line keeps the file readable for an administrator and compact
// for large policies; the reader is the JSON parser.
std::string EncodeConfig(const Config& config) {
  CheckConfig(config);
  std::string out;
  out.reserve(256 + config.servers.size() * 96 + config.devices.size() * 140 +
              (config.policy[0].rules.size() + config.policy[1].rules.size()) * 160);
  out += "{\n ";
  PutNumber(out, "version", kConfigFormatVersion, true);
  out += ",\n ";
  PutNumber(out, "nextServerId", config.nextServerId, true);
  out += ",\n ";
  PutNumber(out, "nextDeviceId", config.nextDeviceId, true);
  out += ",\n \"servers\": [";
  const char* sep = "\n  ";
  for (const ServerConfig& sc : config.servers) {
    out += sep;
    sep = ",\n  ";
    out += '{';
    PutNumber(out, "id", sc.id, true);
    PutTextField(out, "address", sc.address);
    PutNumber(out, "port", sc.port);
    PutNumber(out, "flags", sc.flags);
    out += '}';
  }
  out += config.servers.empty() ? "],\n \"devices\": [" : "\n ],\n \"devices\": [";
  sep = "\n  ";
  for (const DeviceConfig& d : config.devices) {
    out += sep;
    sep = ",\n  ";
    out += '{';
    PutNumber(out, "id", d.id, true);
    PutNumber(out, "serverId", d.serverId);
    PutTextField(out, "busid", d.busid);
    PutNumber(out, "vid", d.vid);
    PutNumber(out, "pid", d.pid);
    PutTextField(out, "serial", d.serial);
    PutNumber(out, "flags", d.flags);
    PutNumber(out, "timeout", d.timeout);
    out += '}';
  }
  out += config.devices.empty() ? "],\n \"policies\": {" : "\n ],\n \"policies\": {";
  for (int side = 0; side < 2; ++side) {
    const PolicyConfig& policy = config.policy[side];
    out += side == 0 ? "\n  \"" : ",\n  \"";
    out += SideName(side);
    out += "\": {";
    PutNumber(out, "mode", policy.mode, true);
    out += ", \"rules\": [";
    sep = "\n   ";
    for (const PolicyRule& r : policy.rules) {
      out += sep;
      sep = ",\n   ";
      PutRule(out, r);
    }
    out += policy.rules.empty() ? "]}" : "\n  ]}";
  }
  out += "\n }\n}\n";
  return out;
}

Config DecodeConfig(const std::string& text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for any JSON number type fails
    // inside the parser too, and is as much a damaged file.
    std::string what = e.what();
    size_t cut = what.find("] ");
    Fail("it is not valid JSON (" + (cut == std::string::npos ? what : what.substr(cut + 2)) + ")");
  }
  if (!root.is_object()) Fail("it does not hold a JSON object");
  const std::string top = "the file";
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
  for (int side = 0; side < 2; ++side) {
    std::string where = std::string(SideName(side)) + " policy";
    const json& p = GetObject(policies, "policies", SideName(side));
    PolicyConfig& pc = config.policy[side];
    pc.mode = static_cast<uint8_t>(GetNumber(p, where, "mode", 0, kPolicyDeny));
    const json& rules = GetArray(p, where, "rules");
    if (rules.size() > kMaxPolicyRules)
      Fail(where + ": " + std::to_string(rules.size()) + " rules, more than the " +
           std::to_string(kMaxPolicyRules) + " allowed");
    pc.rules.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i)
      pc.rules.push_back(DecodeRule(rules[i], where + " rule " + std::to_string(i + 1)));
  }
  CheckConfig(config);
  return config;
}

}  // namespace varentad
