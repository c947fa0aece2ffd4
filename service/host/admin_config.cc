/*
 * Reads the administrator's INI files from a configuration directory and folds them into one
 * AdminConfig. ReadAdminConfig lists the files, reads them all, has ParseAdminConfig check and
 * merge them, and last looks at the TLS files on disk. Each file gets its own FileReader, but they
 * share the AdminConfig: a later file overrides single values, adds to a server already named, and
 * appends policy rules. What TLS keys need of each other is tested after the last file. The first
 * problem ends the work, and the result then holds an error text and no settings.
 */
#include "service/host/admin_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "service/host/ini_file.h"
#include "service/host/settings.h"
#include "service/host/text.h"

namespace varentad {
namespace {

constexpr size_t kMaxAddress = 255;
// One byte less than the field, which leaves room for the zero that CopyText adds.
constexpr size_t kMaxText = sizeof(PolicyRule::name) - 1;
// A file larger than this is no hand-written configuration.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// Builds a fresh result, so settings read before the problem do not reach the caller.
AdminConfigRead Failure(std::string why) {
  AdminConfigRead r;
  r.ok = false;
  r.error = std::move(why);
  return r;
}

std::string At(const std::string& path, int line, const std::string& why) {
  return path + ":" + std::to_string(line) + ": " + why;
}

// Takes exactly "yes" or "no", in lower case, and leaves *out as it was for anything else.
bool ParseYesNo(const std::string& value, bool* out) {
  if (value == "yes") {
    *out = true;
  } else if (value == "no") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// HOST:PORT split at the first colon, as -addserver splits it.
bool ParseServerName(const std::string& name, ManagedServer* server, std::string* why) {
  // A further colon lands in the port text and is refused there: "h:1:2" splits into "h" and
  // "1:2", and the number ends at the second colon.
  const size_t colon = name.find(':');
  if (colon == std::string::npos) {
    *why = "server \"" + name + "\" needs the form HOST:PORT";
    return false;
  }
  server->address = name.substr(0, colon);
  const std::string port = name.substr(colon + 1);
  if (server->address.empty() || server->address.size() > kMaxAddress) {
    *why = "server \"" + name + "\": the host must be 1 to 255 bytes";
    return false;
  }
  for (char c : server->address) {
    // The cast matters where char is signed: bytes from 0x80 up would count as negative and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      *why = "server \"" + name + "\": the host may not hold blanks or control characters";
      return false;
    }
  }
  char* end = nullptr;
  errno = 0;
  // strtoul would skip leading blanks and accept a sign, so the first character must be a digit.
  // Otherwise the value is 0 and end stays null, and the test below refuses both.
  const unsigned long value =
      port.empty() || port[0] < '0' || port[0] > '9' ? 0 : std::strtoul(port.c_str(), &end, 10);
  // errno catches numbers too large for unsigned long, and *end catches trailing characters, as in
  // "3240x".
  if (errno != 0 || value == 0 || value > 65535 || end == nullptr || *end != '\0') {
    *why = "server \"" + name + "\": the port must be a number from 1 to 65535";
    return false;
  }
  server->port = static_cast<uint16_t>(value);
  return true;
}

bool ParseHex(const std::string& text, size_t digits, unsigned long* out) {
  // The digit limit also bounds the value: 4 digits give at most 0xFFFF and 2 at most 0xFF, so
  // SetHex can narrow it without loss. Fewer digits are fine: "46d" is 4 * 256 + 6 * 16 + 13 =
  // 1133.
  if (text.empty() || text.size() > digits) return false;
  unsigned long value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  *out = value;
  return true;
}

// 32 bytes in base64: 43 characters of the alphabet and one "=".
bool IsSha256Base64(const std::string& text) {
  // 43 characters of 6 bits make 258 bits, 2 more than the digest's 256; those two are what the
  // last test is about.
  if (text.size() != 44 || text[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  // The last character before "=" carries 2 bits of padding that must be 0.
  return std::string("AEIMQUYcgkosw048").find(text[42]) != std::string::npos;
}

std::string Hex(unsigned value, int width) {
  // The width is a minimum filled with zeros, so 0x46D with width 4 prints as "046D".
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

// The name -addrule gives a rule without one: each criterion, in rule order.
std::string GeneratedName(const PolicyRule& r) {
  std::string text;
  // Each part ends in a blank, and the last one is removed at the end. A vid of 1234 and a pid of
  // abcd give "VendorID: 1234 ProductID: ABCD". The result can exceed the name field, as port and
  // serial may have 255 bytes each; ParseRuleLine tests for that.
  if (r.criteria & kCriterionVid) text += "VendorID: " + Hex(r.vid, 4) + " ";
  if (r.criteria & kCriterionPid) text += "ProductID: " + Hex(r.pid, 4) + " ";
  if (r.criteria & kCriterionClass) text += "Class: " + Hex(r.usbClass, 2) + " ";
  if (r.criteria & kCriterionSubclass) text += "SubClass: " + Hex(r.usbSubclass, 2) + " ";
  if (r.criteria & kCriterionProtocol) text += "Protocol: " + Hex(r.usbProtocol, 2) + " ";
  if (r.criteria & kCriterionUsbPort) text += std::string("USB Port: ") + r.usbPort + " ";
  if (r.criteria & kCriterionSerial) text += std::string("Serial: ") + r.serial + " ";
  if (!text.empty()) text.pop_back();
  return text;
}

// The text must be shorter than N, because nothing here cuts it. ParseRuleLine tests against
// kMaxText before each call.
template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

// Splits "k=v k="v w"" into (k, v) pairs; false with *why on a bad form.
bool SplitWords(const std::string& text, std::vector<std::pair<std::string, std::string>>* words,
                std::string* why) {
  // i is the start of the unread text. In "vid=1234 name=x" the first word has its "=" at 3 and
  // its blank at 8, so the value is the four characters from 4 and i moves on to 8.
  size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return true;
    const size_t eq = text.find('=', i);
    const size_t blank = text.find_first_of(" \t", i);
    // A blank before the "=" means that the word has no value of its own, and the "=" belongs to a
    // later one. In "vid pid=1" the message names 'vid'.
    if (eq == std::string::npos || (blank != std::string::npos && blank < eq)) {
      *why = "'" + text.substr(i, blank == std::string::npos ? std::string::npos : blank - i) +
             "' is not criterion=value";
      return false;
    }
    std::pair<std::string, std::string> word;
    word.first = text.substr(i, eq - i);
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash is dropped only before a quote or another backslash, and the character after
        // it is then taken as it is, so an escaped quote does not end the value. Before other
        // characters the backslash stays in the value.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
          ++i;
        word.second += text[i];
      }
      if (i >= text.size()) {
        *why = "the value of " + word.first + " has no closing '\"'";
        return false;
      }
      ++i;
      // Without this, name="a"vid=1 would pass as two words.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        *why = "a blank must follow the quoted value of " + word.first;
        return false;
      }
    } else {
      const size_t stop = text.find_first_of(" \t", i);
      word.second = text.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
      i = stop == std::string::npos ? text.size() : stop;
    }
    words->push_back(std::move(word));
  }
}

// Ties a key of a rule line to its criteria bit and to the largest number of hex digits its field
// can hold.
struct HexCriterion {
  const char* key;
  uint32_t bit;
  size_t digits;
};

const HexCriterion kHexCriteria[] = {
    {"vid", kCriterionVid, 4},           {"pid", kCriterionPid, 4},
    {"class", kCriterionClass, 2},       {"subclass", kCriterionSubclass, 2},
    {"protocol", kCriterionProtocol, 2},
};

void SetHex(PolicyRule* rule, uint32_t bit, unsigned long value) {
  switch (bit) {
    case kCriterionVid: rule->vid = static_cast<uint16_t>(value); break;
    case kCriterionPid: rule->pid = static_cast<uint16_t>(value); break;
    case kCriterionClass: rule->usbClass = static_cast<uint8_t>(value); break;
    case kCriterionSubclass: rule->usbSubclass = static_cast<uint8_t>(value); break;
    // Everything without a case of its own lands in usbProtocol, so a new entry in kHexCriteria
    // needs a case here too.
    default: rule->usbProtocol = static_cast<uint8_t>(value); break;
  }
}

// One file's sections, checked, folded into `into`.
class FileReader {
 public:
  // The path is kept as a reference and the AdminConfig as a pointer, so both must outlive the
  // reader.
  FileReader(const std::string& path, AdminConfig* into) : path_(path), into_(into) {}

  bool Read(const std::string& text, std::string* error) {
    const IniResult ini = ParseIni(text);
    if (!ini.ok) {
      *error = At(path_, ini.errorLine, ini.error);
      return false;
    }
    for (const IniSection& s : ini.sections) {
      // The line break keeps name and subname apart, so that "a" with "bc" does not equal "ab"
      // with "c".
      const std::string id = s.name + "\n" + s.subname;
      // The record belongs to this reader, so a repeated section is refused within one file, while
      // another file may give the same section again and add to it.
      auto seen = sectionLines_.emplace(id, s.line);
      if (!seen.second) {
        *error = At(path_, s.line,
                    "this section was already given at line " + std::to_string(seen.first->second) +
                        " of this file");
        return false;
      }
      // Repeats are looked for before the section is read, since ReadSection would let the second
      // value replace the first without a word.
      if (!CheckRepeats(s, error) || !ReadSection(s, error)) return false;
    }
    return true;
  }

 private:
  bool CheckRepeats(const IniSection& s, std::string* error) {
    std::set<std::string> keys;
    for (const IniEntry& e : s.entries) {
      // A policy section lists its rules as repeated "rule" keys, so these may occur many times.
      if (s.name == "policy" && e.key == "rule") continue;
      if (!keys.insert(e.key).second) {
        *error = At(path_, e.line, "key '" + e.key + "' is given twice in this section");
        return false;
      }
    }
    return true;
  }

  bool ReadSection(const IniSection& s, std::string* error) {
    const bool wantsName = s.name == "server";
    // The test is limited to the known names, so that a misspelt section is reported as unknown
    // and not for its quoted name.
    if ((s.name == "service" || s.name == "policy" || s.name == "server") &&
        s.hasSubname != wantsName) {
      *error = At(path_, s.line,
                  wantsName ? "a server section is written [server \"HOST:PORT\"]"
                            : "section [" + s.name + "] takes no quoted name");
      return false;
    }
    if (s.name == "service") return ReadService(s, error);
    if (s.name == "server") return ReadServer(s, error);
    if (s.name == "policy") return ReadPolicy(s, error);
    *error = At(path_, s.line, "unknown section [" + s.name + "]");
    return false;
  }

  bool Unknown(const IniSection& s, const IniEntry& e, std::string* error) {
    *error = At(path_, e.line, "unknown key '" + e.key + "' in [" + s.name + "]");
    return false;
  }

  ConfigLine Here(const IniEntry& e) const { return ConfigLine{path_, e.line}; }

  bool Bad(const IniEntry& e, const std::string& why, std::string* error) {
    *error = At(path_, e.line, e.key + ": '" + e.value + "' " + why);
    return false;
  }

  bool ReadService(const IniSection& s, std::string* error) {
    for (const IniEntry& e : s.entries) {
      if (e.key == "poll") {
        if (!ParsePollSeconds(e.value, &into_->pollSeconds)) {
          return Bad(e, "is not a number of seconds from 1 to 86400", error);
        }
        // The flag records that the key was given at all. A later file that repeats the key
        // replaces the value and leaves the flag set.
        into_->hasPoll = true;
      } else if (e.key == "group") {
        if (e.value.empty()) return Bad(e, "is not a group name", error);
        into_->group = e.value;
        into_->hasGroup = true;
      } else if (e.key == "log-level") {
        if (!ParseLogLevel(e.value, &into_->logLevel)) {
          return Bad(e, "is not one of err, warning, notice, info, debug", error);
        }
        into_->hasLogLevel = true;
      } else {
        return Unknown(s, e, error);
      }
    }
    return true;
  }

  bool ReadServer(const IniSection& s, std::string* error) {
    ManagedServer named;
    std::string why;
    if (!ParseServerName(s.subname, &named, &why)) {
      *error = At(path_, s.line, why);
      return false;
    }
    // Host names ignore case, as the shell's add does.
    auto it = std::find_if(into_->servers.begin(), into_->servers.end(),
                           [&named](const ManagedServer& m) {
                             return m.port == named.port &&
                                    ::strcasecmp(m.address.c_str(), named.address.c_str()) == 0;
                           });
    // insert returns the place of the new entry, which stays valid because the list does not grow
    // again in this call. The server is added even when its section is empty, and a later file
    // that spells the host in other letters keeps the first spelling.
    if (it == into_->servers.end()) it = into_->servers.insert(into_->servers.end(), named);
    for (const IniEntry& e : s.entries) {
      if (e.key == "auto-connect") {
        if (!ParseYesNo(e.value, &it->autoConnect)) return Bad(e, "is neither yes nor no", error);
      } else if (e.key == "tls") {
        if (!ParseYesNo(e.value, &it->tls.enabled)) return Bad(e, "is neither yes nor no", error);
        // The place is stored with the value because the keys are judged together later, when the
        // file they came from is no longer being read.
        it->tls.enabledAt = Here(e);
      } else if (e.key == "tls-ca" || e.key == "tls-cert" || e.key == "tls-key") {
        if (e.value.empty() || e.value[0] != '/') return Bad(e, "is not an absolute path", error);
        const bool ca = e.key == "tls-ca";
        const bool cert = e.key == "tls-cert";
        (ca ? it->tls.caFile : cert ? it->tls.certFile : it->tls.keyFile) = e.value;
        (ca ? it->tls.caAt : cert ? it->tls.certAt : it->tls.keyAt) = Here(e);
      } else if (e.key == "tls-pin-sha256") {
        if (!IsSha256Base64(e.value)) return Bad(e, "is not the base64 of a SHA-256 digest", error);
        it->tls.pinSha256 = e.value;
        it->tls.pinAt = Here(e);
      } else {
        return Unknown(s, e, error);
      }
    }
    return true;
  }

  bool ReadPolicy(const IniSection& s, std::string* error) {
    // Set even for an empty section, so [policy] alone is enough to mark the policy as managed.
    into_->policyManaged = true;
    for (const IniEntry& e : s.entries) {
      if (e.key == "mode") {
        if (e.value == "none") {
          into_->policyMode = kPolicyDisable;
        } else if (e.value == "allow") {
          into_->policyMode = kPolicyAllow;
        } else if (e.value == "deny") {
          into_->policyMode = kPolicyDeny;
        } else {
          return Bad(e, "is not one of none, allow, deny", error);
        }
      } else if (e.key == "rule") {
        PolicyRule rule;
        std::string why;
        if (!ParseRuleLine(e.value, &rule, &why)) {
          *error = At(path_, e.line, "rule: " + why);
          return false;
        }
        // Counts the rules of all files so far, because each reader appends to the same list. They
        // stay in the order in which the files and lines give them.
        if (into_->rules.size() >= 65535) {
          *error = At(path_, e.line, "rule: a policy holds at most 65535 rules");
          return false;
        }
        into_->rules.push_back(rule);
      } else {
        return Unknown(s, e, error);
      }
    }
    return true;
  }

  const std::string& path_;
  AdminConfig* into_;
  std::map<std::string, int> sectionLines_;
};

std::string At(const ConfigLine& where, const std::string& why) {
  return At(where.file, where.line, why);
}

// What one server's TLS keys need of each other, once every file has
// given its part: a later file may add the key an earlier one lacks.
std::string CheckTlsKeys(const ManagedServer& server) {
  const ServerTls& t = server.tls;
  // True when exactly one of the two is given, and the message then points to the one that is
  // there. This is tested even when TLS is off.
  if (t.certFile.empty() != t.keyFile.empty()) {
    return t.certFile.empty() ? At(t.keyAt, "tls-key needs tls-cert in the same server")
                              : At(t.certAt, "tls-cert needs tls-key in the same server");
  }
  if (t.enabled && t.caFile.empty() && t.pinSha256.empty()) {
    return At(t.enabledAt, "tls = yes needs tls-ca or tls-pin-sha256 to verify the server");
  }
  return std::string();
}

// A file a TLS key names, as it is now: a regular file, and for a private
// key one that only its owner may read. The credentials check the key
// again on the descriptor they read it from.
std::string CheckTlsFile(const std::string& key, const std::string& path, const ConfigLine& at,
                         bool secret) {
  struct stat st;
  // stat follows symbolic links, so the type and mode judged here are those of the file a link
  // leads to.
  if (::stat(path.c_str(), &st) != 0) {
    return At(at, key + ": " + path + " cannot be read: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return At(at, key + ": " + path + " is not a regular file");
  const std::string problem = secret ? KeyModeProblem(st.st_mode) : std::string();
  if (!problem.empty()) return At(at, key + ": " + path + " " + problem);
  return std::string();
}

// Appends to *text, so the caller passes an empty string. After a failed read it may hold part of
// the file.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asks about the open descriptor and not the path again, so the answer is about the very file
  // that is read below, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "is not a regular file";
    return false;
  }
  if (st.st_size > kMaxFileSize) {
    ::close(fd);
    *why = "is larger than 16 MiB";
    return false;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any data came is no error, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // The reason is put into words before the close, which may change errno.
    if (n < 0) {
      *why = std::string("cannot be read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ParseRuleLine(const std::string& text, PolicyRule* rule, std::string* why) {
  // Starts with no criteria set and all texts empty, since the bits are added one by one below.
  // After a failure the rule may be partly filled and should not be used.
  std::memset(rule, 0, sizeof *rule);
  std::vector<std::pair<std::string, std::string>> words;
  if (!SplitWords(text, &words, why)) return false;
  std::set<std::string> seen;
  std::string name;
  bool named = false;
  for (const auto& w : words) {
    if (!seen.insert(w.first).second) {
      *why = w.first + " is given twice";
      return false;
    }
    // Stays null for keys that are not hex numbers; those go on to the text criteria below.
    const HexCriterion* hex = nullptr;
    for (const HexCriterion& h : kHexCriteria) {
      if (w.first == h.key) hex = &h;
    }
    if (hex != nullptr) {
      unsigned long value = 0;
      if (!ParseHex(w.second, hex->digits, &value)) {
        *why = w.first + "=" + w.second + " is not 1 to " + std::to_string(hex->digits) +
               " hex digits";
        return false;
      }
      // The bit is what says that a field counts, so vid=0 is a criterion although the field's
      // value does not change.
      rule->criteria |= hex->bit;
      SetHex(rule, hex->bit, value);
      continue;
    }
    const bool isName = w.first == "name";
    if (!isName && w.first != "port" && w.first != "serial") {
      *why = "unknown criterion '" + w.first + "'";
      return false;
    }
    // The limit applies to the value after SplitWords has removed quotes and backslashes.
    if (w.second.empty() || w.second.size() > kMaxText) {
      *why = w.first + " must be 1 to 255 bytes";
      return false;
    }
    if (isName) {
      // The name is held back and sets no criteria bit, so a line with nothing but name= is
      // refused below for having no criterion.
      name = w.second;
      named = true;
    } else if (w.first == "port") {
      rule->criteria |= kCriterionUsbPort;
      CopyText(w.second, rule->usbPort);
    } else {
      rule->criteria |= kCriterionSerial;
      CopyText(w.second, rule->serial);
    }
  }
  const uint32_t c = rule->criteria;
  if (c == 0) {
    *why = "a rule needs at least one of vid, pid, class, subclass, protocol, port, serial";
    return false;
  }
  if ((c & kCriterionPid) && !(c & kCriterionVid)) {
    *why = "pid needs vid";
    return false;
  }
  if ((c & kCriterionSubclass) && !(c & kCriterionClass)) {
    *why = "subclass needs class";
    return false;
  }
  // Together with the test above this makes a chain: protocol needs subclass, and subclass needs
  // class. protocol=01 class=03 is refused for its missing subclass.
  if ((c & kCriterionProtocol) && !(c & kCriterionSubclass)) {
    *why = "protocol needs subclass";
    return false;
  }
  if (!named) name = GeneratedName(*rule);
  // Can be true only for a generated name, as a given one was measured above. A port of 200 bytes
  // and a serial of 100 are each allowed, but their joint name is too long.
  if (name.size() > kMaxText) {
    *why = "the name made from the criteria is longer than 255 bytes: give name=";
    return false;
  }
  CopyText(name, rule->name);
  return true;
}

// Works on texts already in memory and opens no file. The order of the list matters: where two
// files set the same value, the later one wins.
AdminConfigRead ParseAdminConfig(const std::vector<std::pair<std::string, std::string>>& files) {
  AdminConfigRead read;
  for (const auto& file : files) {
    FileReader reader(file.first, &read.config);
    // The reader may have changed read.config before it failed, so only the error text is passed
    // on.
    if (!reader.Read(file.second, &read.error)) return Failure(read.error);
  }
  // Waits for the last file, because tls-cert may stand in one file and its tls-key in another.
  for (const ManagedServer& server : read.config.servers) {
    const std::string why = CheckTlsKeys(server);
    if (!why.empty()) return Failure(why);
  }
  return read;
}

std::string KeyModeProblem(unsigned mode) {
  // Only the read bits of group and others are looked at: 0600 passes, while 0640 has the group
  // bit and gives a text with "0640".
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return std::string();
  char text[8];
  // The mask drops the file type bits that st_mode carries, leaving at most four octal digits,
  // which fit the buffer with their end zero.
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return std::string("is readable by group or others (mode ") + text +
         "); make it readable by its owner only (chmod 0600)";
}

std::string CheckTlsFiles(const AdminConfig& config) {
  for (const ManagedServer& server : config.servers) {
    const ServerTls& t = server.tls;
    // Files of a server without TLS are not opened: tls = no keeps them
    // written down without using them.
    if (!t.enabled) continue;
    std::string why;
    if (!t.caFile.empty()) why = CheckTlsFile("tls-ca", t.caFile, t.caAt, false);
    // The check of why keeps the first problem found; without it a later file that is in order
    // would overwrite the message with an empty one.
    if (why.empty() && !t.certFile.empty())
      why = CheckTlsFile("tls-cert", t.certFile, t.certAt, false);
    if (why.empty() && !t.keyFile.empty()) why = CheckTlsFile("tls-key", t.keyFile, t.keyAt, true);
    if (!why.empty()) return why;
  }
  return std::string();
}

AdminConfigRead ListAdminConfigFiles(const std::string& configDir,
                                     std::vector<std::string>* paths) {
  paths->clear();
  const std::string main = configDir + "/varentad.conf";
  struct stat st;
  if (::stat(main.c_str(), &st) == 0) {
    paths->push_back(main);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    // A missing main file is no error, as the drop-in files may hold everything. Other reasons,
    // such as a directory that may not be searched, are reported so that settings are not left out
    // unnoticed.
    return Failure(main + ": " + std::strerror(errno));
  }
  const std::string dropIns = configDir + "/varentad.conf.d";
  DIR* dir = ::opendir(dropIns.c_str());
  if (dir == nullptr) {
    // Without the drop-in directory the list is what was found so far, possibly nothing, and that
    // counts as success.
    if (errno == ENOENT || errno == ENOTDIR) return AdminConfigRead();
    return Failure(dropIns + ": cannot be listed: " + std::strerror(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test drops a file called just ".conf", and the test for a leading dot drops
    // hidden ones. Directories are not filtered out here: ReadWholeFile refuses one that is named
    // like a configuration file.
    if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".conf") == 0) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order, and the order decides which value wins. Names are compared byte
  // by byte, so "10-a.conf" comes before "9-b.conf" and the latter overrides it.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths->push_back(dropIns + "/" + name);
  return AdminConfigRead();
}

AdminConfigRead ReadAdminConfig(const std::string& configDir) {
  std::vector<std::string> paths;
  AdminConfigRead listed = ListAdminConfigFiles(configDir, &paths);
  if (!listed.ok) return listed;
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& path : paths) {
    std::string text;
    std::string why;
    if (!ReadWholeFile(path, &text, &why)) return Failure(path + ": " + why);
    files.emplace_back(path, std::move(text));
  }
  // Parsing starts after every file has been read, so one unreadable file stops the whole
  // configuration. The texts live in files for the whole call, as the readers keep references to
  // the paths.
  AdminConfigRead read = ParseAdminConfig(files);
  if (!read.ok) return read;
  // Done last because it needs the merged result: a later file may have replaced a path or turned
  // TLS off, and then the earlier value is not looked at.
  const std::string why = CheckTlsFiles(read.config);
  if (!why.empty()) return Failure(why);
  return read;
}

}  // namespace varentad
