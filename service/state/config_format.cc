#include "service/state/config_format.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/host/text.h"
#include "service/state/config_patch.h"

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

// Whether CheckText passes the text.
bool TextFits(const std::string& text, size_t maxBytes, bool mayBeEmpty) {
  return text.size() <= maxBytes && (mayBeEmpty || !text.empty()) &&
         std::memchr(text.data(), '\0', text.size()) == nullptr;
}

// The same check for an entry named by its kind and identifier; the name
// is put together only when it fails (a save checks every entry).
void CheckEntryText(const char* kind, uint32_t id, const char* field, const std::string& text,
                    size_t maxBytes, bool mayBeEmpty) {
  if (TextFits(text, maxBytes, mayBeEmpty)) return;
  CheckText(std::string(kind) + " " + std::to_string(id), field, text, maxBytes, mayBeEmpty);
}

// Whether any identifier comes twice: sorted copies, so that the usual case
// needs no set; the caller then looks for the first one in order.
template <typename Entry>
std::vector<uint32_t> SortedIds(const std::vector<Entry>& entries, bool* twice) {
  // Identifiers are handed out in increasing order and entries appended,
  // so they are usually in order already: nothing to sort.
  bool ascending = true;
  for (size_t i = 1; i < entries.size() && ascending; ++i) {
    ascending = entries[i - 1].id < entries[i].id;
  }
  if (ascending) {
    *twice = false;
    return {};
  }
  std::vector<uint32_t> ids;
  ids.reserve(entries.size());
  for (const Entry& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  *twice = std::adjacent_find(ids.begin(), ids.end()) != ids.end();
  return ids;
}

// The rule's texts travel in fixed fields of 256 bytes that end in a zero.
std::string RuleText(const char (&field)[256]) { return std::string(field, strnlen(field, 256)); }

void CheckPolicy(const char* side, const PolicyConfig& policy) {
  std::string where = std::string(side) + " policy";
  if (!policy.managed.empty() && policy.managed.size() != policy.rules.size())
    Fail(where + ": " + std::to_string(policy.managed.size()) + " managed marks for " +
         std::to_string(policy.rules.size()) + " rules");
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
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else return false;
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

}  // namespace

// The text being written: one buffer grown ahead of each entry, written
// through a cursor, so that the many small pieces of an entry cost a copy
// each and nothing more. A buffer handed in is written over, its room kept:
// a save after a save takes no new memory, which for a large file would be
// pages to fault in and clear every time.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string&& room) : text_(std::move(room)) {}
  // Room for at least n more bytes.
  void Reserve(size_t n) {
    if (text_.size() - used_ >= n) return;
    text_.resize(std::max(text_.size() * 2, used_ + n));
  }
  void Put(const char* data, size_t n) {
    Reserve(n);
    std::memcpy(&text_[used_], data, n);
    used_ += n;
  }
  void Put(char c) {
    Reserve(1);
    text_[used_++] = c;
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
  template <size_t N>
  void Literal(const char (&text)[N]) {
    Put(text, N - 1);
  }
  void Digits(uint64_t n) {
    Reserve(20);
    const std::to_chars_result r = std::to_chars(&text_[used_], &text_[used_] + 20, n);
    used_ = static_cast<size_t>(r.ptr - text_.data());
  }
  size_t used() const { return used_; }
  std::string Take() {
    text_.resize(used_);
    return std::move(text_);
  }
  // The buffer with its room: the text is its first used() bytes.
  std::string TakeRoom() { return std::move(text_); }

 private:
  std::string text_;
  size_t used_ = 0;
};

namespace {

// Appends s as a JSON string; the caller has checked that it is UTF-8.
// Runs of bytes that need no escape go in whole.
void AppendString(Writer& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out.Reserve(s.size() + 2);
  out.Put('"');
  const char* run = s.data();
  const char* end = run + s.size();
  for (const char* at = run; at != end; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.Put(run, static_cast<size_t>(at - run));
    run = at + 1;
    switch (c) {
      case '"': out.Literal("\\\""); break;
      case '\\': out.Literal("\\\\"); break;
      case '\n': out.Literal("\\n"); break;
      case '\t': out.Literal("\\t"); break;
      case '\r': out.Literal("\\r"); break;
      default: {
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.Put(escaped, 6);
      }
    }
  }
  out.Put(run, static_cast<size_t>(end - run));
  out.Put('"');
}

// Plain ASCII, the usual case, is valid UTF-8 without the full check.
bool IsPlainAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void PutText(Writer& out, const std::string& s) {
  if (IsPlainAscii(s) || IsUtf8(s)) {
    AppendString(out, s);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out.Literal("{\"hex\": \"");
  out.Reserve(s.size() * 2);
  for (unsigned char c : s) {
    const char pair[2] = {kHex[c >> 4], kHex[c & 15]};
    out.Put(pair, 2);
  }
  out.Literal("\"}");
}

// `key` is the whole of what comes before the number: `"id": ` or
// `, "vid": `, spelled out by the caller so that it goes in at once.
template <size_t N>
void PutNumber(Writer& out, const char (&key)[N], uint64_t n) {
  out.Literal(key);
  out.Digits(n);
}

template <size_t N>
void PutTextField(Writer& out, const char (&key)[N], const std::string& text) {
  out.Literal(key);
  PutText(out, text);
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
        int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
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

bool AnyManaged(const Config& config) {
  for (const ServerConfig& s : config.servers) {
    if (s.managed) return true;
  }
  for (const PolicyConfig& p : config.policy) {
    for (bool m : p.managed) {
      if (m) return true;
    }
  }
  return false;
}

// Only "true" is ever written; a missing key is false.
bool GetManaged(const json& obj, const std::string& where) {
  auto it = obj.find("managed");
  if (it == obj.end()) return false;
  if (!it->is_boolean()) Fail(where + ": \"managed\" is not true or false");
  return it->get<bool>();
}

void PutRule(Writer& out, const PolicyRule& r, bool managed) {
  // The record is packed: its fields are copied out, never bound by reference.
  PutNumber(out, "{\"criteria\": ", uint32_t{r.criteria});
  PutNumber(out, ", \"vid\": ", uint16_t{r.vid});
  PutNumber(out, ", \"pid\": ", uint16_t{r.pid});
  PutNumber(out, ", \"class\": ", uint8_t{r.usbClass});
  PutNumber(out, ", \"subclass\": ", uint8_t{r.usbSubclass});
  PutNumber(out, ", \"protocol\": ", uint8_t{r.usbProtocol});
  PutTextField(out, ", \"usbPort\": ", RuleText(r.usbPort));
  PutTextField(out, ", \"serial\": ", RuleText(r.serial));
  PutTextField(out, ", \"name\": ", RuleText(r.name));
  if (managed) out.Put(", \"managed\": true");
  out.Put('}');
}

void PutDevice(Writer& out, const DeviceConfig& d) {
  PutNumber(out, "{\"id\": ", d.id);
  PutNumber(out, ", \"serverId\": ", d.serverId);
  PutTextField(out, ", \"busid\": ", d.busid);
  PutNumber(out, ", \"vid\": ", d.vid);
  PutNumber(out, ", \"pid\": ", d.pid);
  PutTextField(out, ", \"serial\": ", d.serial);
  PutNumber(out, ", \"flags\": ", d.flags);
  PutNumber(out, ", \"timeout\": ", d.timeout);
  out.Put('}');
}

void PutServer(Writer& out, const ServerConfig& sc) {
  PutNumber(out, "\"id\": ", sc.id);
  PutTextField(out, ", \"address\": ", sc.address);
  PutNumber(out, ", \"port\": ", sc.port);
  PutNumber(out, ", \"flags\": ", sc.flags);
  if (sc.managed) out.Put(", \"managed\": true");
  out.Put('}');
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

namespace {

// Whether a server of that identifier is configured; sorted holds the
// identifiers sorted when the servers themselves are not in order.
bool HasServer(const std::vector<ServerConfig>& servers, const std::vector<uint32_t>& sorted,
               uint32_t id) {
  if (!sorted.empty()) return std::binary_search(sorted.begin(), sorted.end(), id);
  auto at = std::lower_bound(servers.begin(), servers.end(), id,
                             [](const ServerConfig& s, uint32_t wanted) { return s.id < wanted; });
  return at != servers.end() && at->id == id;
}

}  // namespace

namespace {

// What a check may take from the last one an encoder's entries passed.
struct Kept {
  // Which entries are as they were then, one flag each.
  const std::vector<char>* servers = nullptr;
  const std::vector<char>* devices = nullptr;
  // The servers as they were, at their places then.
  const std::vector<ConfigEncoder::Encoded<ServerConfig>>* oldServers = nullptr;
  // The devices were in increasing order of identifier.
  bool devicesAscending = false;
};

// The first place from on whose entry is not as it was; known.size() when
// none is.
size_t FirstChanged(const std::vector<char>& known, size_t from) {
  if (from >= known.size()) return known.size();
  const void* at = std::memchr(known.data() + from, 0, known.size() - from);
  return at == nullptr ? known.size()
                       : static_cast<size_t>(static_cast<const char*>(at) - known.data());
}

// Whether the devices pass every check, told from the entries that changed
// alone: a save of many devices then looks at the few it changed, not at
// all of them. The devices as they were passed, in increasing order; while
// each changed one falls in order between its neighbours the whole list is
// in order (no identifier twice, the last the highest), and while every
// server configured then still is, those unchanged still name one. False
// when it cannot tell; the whole check then says what is wrong.
bool ChangedDevicesPass(const Config& config, const Kept& kept,
                        const std::vector<uint32_t>& serverIds) {
  if (!kept.devicesAscending) return false;
  const std::vector<ConfigEncoder::Encoded<ServerConfig>>& old = *kept.oldServers;
  if (config.servers.size() < old.size()) return false;
  for (size_t i = FirstChanged(*kept.servers, 0); i < old.size();
       i = FirstChanged(*kept.servers, i + 1)) {
    if (config.servers[i].id != old[i].entry.id) return false;
  }
  const std::vector<DeviceConfig>& devices = config.devices;
  for (size_t i = FirstChanged(*kept.devices, 0); i < devices.size();
       i = FirstChanged(*kept.devices, i + 1)) {
    const DeviceConfig& d = devices[i];
    if (d.id == 0 || (i > 0 && devices[i - 1].id >= d.id) ||
        (i + 1 < devices.size() && d.id >= devices[i + 1].id)) {
      return false;
    }
    if (d.serverId != 0 && !HasServer(config.servers, serverIds, d.serverId)) return false;
    if (!TextFits(d.busid, kMaxFieldBytes, false) || !TextFits(d.serial, kMaxFieldBytes, true)) {
      return false;
    }
  }
  return devices.empty() || devices.back().id < config.nextDeviceId;
}

// Checks the configuration; kept, when given, tells what the last check
// passed: the entries as they were then have their own fields checked no
// more, only what ties entries together. Returns whether the devices are
// in increasing order of identifier.
bool CheckKnowing(const Config& config, const Kept* kept) {
  const std::vector<char>* knownServers = kept != nullptr ? kept->servers : nullptr;
  const std::vector<char>* knownDevices = kept != nullptr ? kept->devices : nullptr;
  if (config.nextServerId == 0) Fail("nextServerId is 0");
  if (config.nextDeviceId == 0) Fail("nextDeviceId is 0");
  bool serversTwice = false;
  const std::vector<uint32_t> serverIds = SortedIds(config.servers, &serversTwice);
  std::set<uint32_t> seen;
  for (size_t i = 0; i < config.servers.size(); ++i) {
    const ServerConfig& s = config.servers[i];
    if (s.id == 0) Fail("a server has identifier 0, which is the local machine's");
    if (serversTwice && !seen.insert(s.id).second)
      Fail("server " + std::to_string(s.id) + " is listed twice");
    if (s.id >= config.nextServerId)
      Fail("server " + std::to_string(s.id) + ": nextServerId " +
           std::to_string(config.nextServerId) + " is not above its identifier");
    if (knownServers != nullptr && (*knownServers)[i]) continue;
    CheckEntryText("server", s.id, "address", s.address, kMaxAddressBytes, false);
    if (s.port == 0) Fail("server " + std::to_string(s.id) + ": port is 0");
  }
  if (kept != nullptr && ChangedDevicesPass(config, *kept, serverIds)) {
    for (int side = 0; side < 2; ++side) CheckPolicy(SideName(side), config.policy[side]);
    return true;
  }
  bool devicesTwice = false;
  const bool devicesAscending = SortedIds(config.devices, &devicesTwice).empty();
  seen.clear();
  // A server's devices mostly follow one another: its identifier is
  // looked up once for them all.
  uint32_t found = 0;
  for (size_t i = 0; i < config.devices.size(); ++i) {
    const DeviceConfig& d = config.devices[i];
    if (d.id == 0) Fail("a device has identifier 0");
    if (devicesTwice && !seen.insert(d.id).second)
      Fail("device " + std::to_string(d.id) + " is listed twice");
    if (d.id >= config.nextDeviceId)
      Fail("device " + std::to_string(d.id) + ": nextDeviceId " +
           std::to_string(config.nextDeviceId) + " is not above its identifier");
    if (d.serverId != 0 && d.serverId != found) {
      if (!HasServer(config.servers, serverIds, d.serverId))
        Fail("device " + std::to_string(d.id) + ": its server " + std::to_string(d.serverId) +
             " is not configured");
      found = d.serverId;
    }
    if (knownDevices != nullptr && (*knownDevices)[i]) continue;
    CheckEntryText("device", d.id, "busid", d.busid, kMaxFieldBytes, false);
    CheckEntryText("device", d.id, "serial", d.serial, kMaxFieldBytes, true);
  }
  for (int side = 0; side < 2; ++side) CheckPolicy(SideName(side), config.policy[side]);
  return devicesAscending;
}

// Which entries are as the cached ones at the same place, one flag each.
std::vector<char> Known(const std::vector<ConfigEncoder::Encoded<ServerConfig>>& cached,
                        const std::vector<ServerConfig>& servers) {
  std::vector<char> known(servers.size(), 0);
  const size_t both = std::min(cached.size(), servers.size());
  for (size_t i = 0; i < both; ++i) {
    known[i] = !cached[i].text.empty() && SameEntry(cached[i].entry, servers[i]) ? 1 : 0;
  }
  return known;
}

// Every device kept is in a run put together from it.
std::vector<char> Known(const std::vector<DeviceConfig>& cached,
                        const std::vector<DeviceConfig>& devices) {
  std::vector<char> known(devices.size(), 0);
  const size_t both = std::min(cached.size(), devices.size());
  for (size_t i = 0; i < both; ++i) known[i] = SameEntry(cached[i], devices[i]) ? 1 : 0;
  return known;
}

// The same flags from a comparison already made: every place the cache
// holds is as it was but those the patch names.
template <typename ForEachChanged>
std::vector<char> Known(size_t cached, size_t size, ForEachChanged forEachChanged) {
  std::vector<char> known(size, 0);
  std::fill(known.begin(), known.begin() + static_cast<ptrdiff_t>(std::min(cached, size)), 1);
  forEachChanged([&known](size_t place) { known[place] = 0; });
  return known;
}

}  // namespace

void CheckConfig(const Config& config) { CheckKnowing(config, nullptr); }

// Written by hand rather than through a JSON tree: a save comes with every
// change, and building the tree cost several times the write itself. One
// entry per line keeps the file readable for an administrator and compact
// for large policies; the reader is the JSON parser.
std::string EncodeConfig(const Config& config) {
  CheckConfig(config);
  Writer out;
  out.Reserve(256 + config.servers.size() * 96 + config.devices.size() * 140 +
              (config.policy[0].rules.size() + config.policy[1].rules.size()) * 160);
  Writer tail;
  ConfigEncoder().PutAllBut(out, tail, config, false, nullptr);
  for (size_t i = 0; i < config.devices.size(); ++i) {
    out.Put(i == 0 ? "\n  " : ",\n  ");
    PutDevice(out, config.devices[i]);
  }
  const std::string after = tail.Take();
  out.Put(after.data(), after.size());
  return out.Take();
}

std::string ConfigEncoder::Pieces::Text() const {
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part.data(), part.size());
  return text;
}

std::string ConfigEncoder::Encode(const Config& config) { return EncodePieces(config).Text(); }

const ConfigEncoder::Pieces& ConfigEncoder::EncodePieces(const Config& config) {
  return EncodeKnowing(config, nullptr);
}

const ConfigEncoder::Pieces& ConfigEncoder::EncodePieces(const Config& config,
                                                         const ConfigPatch& sinceLast) {
  return EncodeKnowing(config, &sinceLast);
}

const ConfigEncoder::Pieces& ConfigEncoder::EncodeKnowing(const Config& config,
                                                          const ConfigPatch* sinceLast) {
  // A patch that does not end in this configuration's lengths was made for
  // another one: the entries are compared here instead.
  if (sinceLast != nullptr && (sinceLast->servers() != config.servers.size() ||
                               sinceLast->devices() != config.devices.size())) {
    sinceLast = nullptr;
  }
  std::vector<char> knownServers, knownDevices;
  if (sinceLast != nullptr) {
    knownServers = Known(servers_.size(), config.servers.size(),
                         [sinceLast](auto visit) { sinceLast->ForEachChangedServer(visit); });
    knownDevices = Known(devices_.size(), config.devices.size(),
                         [sinceLast](auto visit) { sinceLast->ForEachChangedDevice(visit); });
  } else {
    knownServers = Known(servers_, config.servers);
    knownDevices = Known(devices_, config.devices);
  }
  Kept kept;
  kept.servers = &knownServers;
  kept.devices = &knownDevices;
  kept.oldServers = &servers_;
  kept.devicesAscending = devicesAscending_;
  const bool ascending = CheckKnowing(config, &kept);
  // Until the entries kept are all this configuration's, what the check
  // found holds for none of them.
  devicesAscending_ = false;
  Writer head(std::move(head_));
  head.Reserve(256 + config.servers.size() * 96);
  Writer tail(std::move(tail_));
  PutAllBut(head, tail, config, true, &knownServers);
  KeepDevices(config.devices, knownDevices);
  devicesAscending_ = ascending;
  const size_t headSize = head.used();
  const size_t tailSize = tail.used();
  head_ = head.TakeRoom();
  tail_ = tail.TakeRoom();
  pieces_.parts.clear();
  pieces_.parts.emplace_back(head_.data(), headSize);
  pieces_.size = headSize + tailSize;
  for (const Run& run : runs_) {
    pieces_.parts.emplace_back(run.text);
    pieces_.size += run.text.size();
  }
  pieces_.parts.emplace_back(tail_.data(), tailSize);
  return pieces_;
}

void ConfigEncoder::PutAllBut(Writer& out, Writer& tail, const Config& config, bool keep,
                              const std::vector<char>* knownServers) {
  PutNumber(out, "{\n \"version\": ",
            AnyManaged(config) ? kConfigFormatVersion : kConfigFormatVersionUnmanaged);
  PutNumber(out, ",\n \"nextServerId\": ", config.nextServerId);
  PutNumber(out, ",\n \"nextDeviceId\": ", config.nextDeviceId);
  out.Put(",\n \"servers\": [");
  if (keep) servers_.resize(config.servers.size());
  for (size_t i = 0; i < config.servers.size(); ++i) {
    out.Put(i == 0 ? "\n  {" : ",\n  {");
    if (!keep) {
      PutServer(out, config.servers[i]);
      continue;
    }
    Encoded<ServerConfig>& kept = servers_[i];
    // A server never encoded has no text, whatever a patch says.
    if (!(*knownServers)[i] || kept.text.empty()) {
      Writer entry;
      PutServer(entry, config.servers[i]);
      kept.text = entry.Take();
      kept.entry = config.servers[i];
    }
    out.Put(kept.text.data(), kept.text.size());
  }
  out.Put(config.servers.empty() ? "],\n \"devices\": [" : "\n ],\n \"devices\": [");
  tail.Put(config.devices.empty() ? "],\n \"policies\": {" : "\n ],\n \"policies\": {");
  for (int side = 0; side < 2; ++side) {
    const PolicyConfig& policy = config.policy[side];
    tail.Put(side == 0 ? "\n  \"" : ",\n  \"");
    tail.Put(SideName(side));
    PutNumber(tail, "\": {\"mode\": ", policy.mode);
    tail.Put(", \"rules\": [");
    const char* sep = "\n   ";
    for (size_t i = 0; i < policy.rules.size(); ++i) {
      tail.Put(sep);
      sep = ",\n   ";
      PutRule(tail, policy.rules[i], policy.RuleManaged(i));
    }
    tail.Put(policy.rules.empty() ? "]}" : "\n  ]}");
  }
  tail.Put("\n }\n}\n");
}

// A run whose entries are all as they were is written as the one piece it
// was last time: a save of many devices writes a few hundred pieces, not
// an entry each. A run with an entry changed is encoded anew, all of it.
void ConfigEncoder::KeepDevices(const std::vector<DeviceConfig>& devices,
                                const std::vector<char>& known) {
  devices_.resize(devices.size());
  runs_.resize((devices.size() + kRun - 1) / kRun);
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t begin = r * kRun;
    const size_t end = std::min(devices.size(), begin + kRun);
    Run& run = runs_[r];
    const bool asWas =
        run.count == end - begin &&
        std::all_of(known.begin() + static_cast<ptrdiff_t>(begin),
                    known.begin() + static_cast<ptrdiff_t>(end), [](char k) { return k != 0; });
    if (asWas) continue;
    Writer joined(std::move(run.text));
    for (size_t i = begin; i < end; ++i) {
      joined.Put(i == 0 ? "\n  " : ",\n  ");
      PutDevice(joined, devices[i]);
      if (!known[i]) devices_[i] = devices[i];
    }
    run.text = joined.Take();
    run.count = end - begin;
  }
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
  if (version != kConfigFormatVersion && version != kConfigFormatVersionUnmanaged)
    Fail("its format version " + std::to_string(version) + " is not one this varentad knows (" +
         std::to_string(kConfigFormatVersionUnmanaged) + " or " +
         std::to_string(kConfigFormatVersion) + ")");
  // A version 1 file knows no managed entries, whatever keys it holds.
  const bool marks = version == kConfigFormatVersion;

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
    s.managed = marks && GetManaged(j, where);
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
    bool anyManaged = false;
    std::vector<bool> managed;
    for (size_t i = 0; i < rules.size(); ++i) {
      const std::string ruleWhere = where + " rule " + std::to_string(i + 1);
      pc.rules.push_back(DecodeRule(rules[i], ruleWhere));
      managed.push_back(marks && GetManaged(rules[i], ruleWhere));
      anyManaged = anyManaged || managed.back();
    }
    if (anyManaged) pc.managed = std::move(managed);
  }
  CheckConfig(config);
  return config;
}

}  // namespace varentad
