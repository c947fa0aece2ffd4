/*
 * Turns the text of a scenario into a Scenario, and works out which override applies to a given
 * request. Each line is split into tokens, its first word picks the directive, and an Args cursor
 * hands the remaining tokens to small parsers that fill in the structs. Helpers report trouble by
 * throwing ParseError, which ParseScenario catches and turns into a message with the line number.
 * Directives that change single replies go into the overrides map under command and ordinal, where
 * OverrideFor later combines the general entry with the numbered one.
 */
#include "tests/peer/scenario.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace peer {

// Compares all nine fields, so a field added to RuleSpec has to be added here too, or rules that
// differ only in it will count as equal.
bool RuleSpec::operator==(const RuleSpec& o) const {
  return criteria == o.criteria && vid == o.vid && pid == o.pid && usbClass == o.usbClass &&
         usbSubclass == o.usbSubclass && usbProtocol == o.usbProtocol && usbPort == o.usbPort &&
         serial == o.serial && name == o.name;
}

// Optional fields are replaced when `more` sets them, while the flags are or-ed, so a merge can
// switch a flag on but not off again.
void Override::MergeFrom(const Override& more) {
  if (more.refuse) refuse = more.refuse;
  if (more.raw) raw = more.raw;
  if (more.closeAfter) closeAfter = more.closeAfter;
  trickle = trickle || more.trickle;
  stall = stall || more.stall;
  if (more.stallAfter) stallAfter = more.stallAfter;
  closeOffer = closeOffer || more.closeOffer;
  stallOffer = stallOffer || more.stallOffer;
  if (more.handshake) handshake = more.handshake;
  signalAfter = signalAfter || more.signalAfter;
}

// Merges the entry for ordinal 0 first and the numbered one second, so the specific entry wins
// field by field and the rest of the general one stays. With `fault 0x1002 trickle` and `nth 2
// fault 0x1002 stall`, the second request gets both faults and the others only the trickle.
Override Scenario::OverrideFor(uint32_t command, uint32_t ordinal) const {
  Override result;
  auto every = overrides.find({command, 0});
  if (every != overrides.end()) result.MergeFrom(every->second);
  auto nth = overrides.find({command, ordinal});
  // For ordinal 0 both lookups find the same entry, which is already merged.
  if (ordinal != 0 && nth != overrides.end()) result.MergeFrom(nth->second);
  return result;
}

namespace {

// Carries only the reason; ParseScenario puts the line number in front. It is the one exception
// type caught there, so parsers must report malformed input through it.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Token {
  // Keeps a quoted "7" apart from a bare 7, so that Args can refuse one where the other is
  // expected.
  bool isText = false;
  std::string value;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counting the carriage return as blank lets files with CRLF line ends parse, since getline
// removes only the newline.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads decimal, or hex after 0x, up to 32 bits. Leading zeros do not mean octal: 010 is 10. A
// bare "0x" is too short to count as hex and fails at the x.
uint64_t ParseNumber(const std::string& word) {
  bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  size_t start = hex ? 2 : 0;
  // True only for an empty word, which ParseText passes when nothing follows the `*` of a repeat.
  if (word.size() == start) throw ParseError("expected a number, got \"" + word + "\"");
  uint64_t value = 0;
  for (size_t i = start; i < word.size(); ++i) {
    int digit = hex ? HexDigit(word[i]) : (word[i] >= '0' && word[i] <= '9' ? word[i] - '0' : -1);
    if (digit < 0) throw ParseError("expected a number, got \"" + word + "\"");
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checking after every digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot wrap however long the word is.
    if (value > 0xFFFFFFFFull) throw ParseError("number out of range: " + word);
  }
  return value;
}

// On entry *i is just past the backslash, on return just past the whole escape. For \x41 the
// digits give 4 * 16 + 1 = 65, the letter A.
char ParseEscape(const std::string& line, size_t* i) {
  if (*i >= line.size()) throw ParseError("unfinished escape");
  char c = line[(*i)++];
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case '\\': return '\\';
    case '"': return '"';
    case 'x': {
      int hi = *i < line.size() ? HexDigit(line[*i]) : -1;
      int lo = *i + 1 < line.size() ? HexDigit(line[*i + 1]) : -1;
      if (hi < 0 || lo < 0) throw ParseError("\\x needs two hex digits");
      *i += 2;
      return static_cast<char>(hi * 16 + lo);
    }
    default: throw ParseError(std::string("unknown escape \\") + c);
  }
}

// A quoted text starting at line[*i] == '"', with its optional `*N`.
std::string ParseText(const std::string& line, size_t* i) {
  std::string text;
  ++*i;
  for (;;) {
    if (*i >= line.size()) throw ParseError("unterminated text");
    char c = line[(*i)++];
    if (c == '"') break;
    text += c == '\\' ? ParseEscape(line, i) : c;
  }
  // The `*` must touch the closing quote. "ab"*3 gives ababab and "ab"*0 an empty text.
  if (*i < line.size() && line[*i] == '*') {
    size_t end = ++*i;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '#') ++end;
    uint64_t times = ParseNumber(line.substr(*i, end - *i));
    // Bounds the number of repeats, 16777216 at most, not the length of the result.
    if (times > (1u << 24)) throw ParseError("repeat count too large");
    *i = end;
    std::string once = text;
    text.clear();
    for (uint64_t k = 0; k < times; ++k) text += once;
  }
  return text;
}

// A quote or # ends a bare word even without a blank before it, so a"b" gives the word a and the
// text b. A # inside quotes is part of the text, because ParseText consumes it.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
    } else if (line[i] == '#') {
      break;
    } else if (line[i] == '"') {
      tokens.push_back({true, ParseText(line, &i)});
    } else {
      size_t end = i;
      while (end < line.size() && !IsBlank(line[end]) && line[end] != '"' && line[end] != '#')
        ++end;
      tokens.push_back({false, line.substr(i, end - i)});
      i = end;
    }
  }
  return tokens;
}

// The arguments of one directive, taken from left to right.
class Args {
 public:
  // Keeps a reference to the tokens, so they must outlive this object and the references that Word
  // returns. A copy has its own position and can read ahead without moving the original.
  Args(const std::vector<Token>& tokens, size_t first) : tokens_(tokens), pos_(first) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  void End() const {
    if (!AtEnd()) throw ParseError("unexpected \"" + tokens_[pos_].value + "\"");
  }
  const std::string& Word() {
    const Token& t = Next();
    if (t.isText) throw ParseError("expected a word, got a text");
    return t.value;
  }
  uint32_t U32() { return static_cast<uint32_t>(ParseNumber(Word())); }
  uint16_t U16() { return static_cast<uint16_t>(Bounded(0xFFFF)); }
  uint8_t U8() { return static_cast<uint8_t>(Bounded(0xFF)); }
  std::string Text() {
    const Token& t = Next();
    if (!t.isText) throw ParseError("expected a text in double quotes, got " + t.value);
    return t.value;
  }
  Ipv4 Address() {
    const std::string& word = Word();
    Ipv4 ip{};
    std::istringstream in(word);
    for (size_t k = 0; k < 4; ++k) {
      std::string part;
      if (!std::getline(in, part, '.') || part.empty() || part.size() > 3)
        throw ParseError("expected a dotted IPv4 address, got " + word);
      uint64_t v = ParseNumber(part);
      if (v > 255) throw ParseError("expected a dotted IPv4 address, got " + word);
      ip[k] = static_cast<uint8_t>(v);
    }
    if (in.peek() != EOF) throw ParseError("expected a dotted IPv4 address, got " + word);
    return ip;
  }
  uint8_t Side() {
    const std::string& word = Word();
    if (word == "client") return kClientSide;
    if (word == "server") return kServerSide;
    throw ParseError("expected client or server, got " + word);
  }
  // Takes all remaining words and joins them before pairing, so blanks may fall anywhere: "0 a1 b"
  // gives the bytes 0a 1b. With no words left the result is empty.
  std::vector<uint8_t> HexBytes() {
    std::string digits;
    while (!AtEnd()) digits += Word();
    if (digits.size() % 2 != 0) throw ParseError("odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < digits.size(); k += 2) {
      int hi = HexDigit(digits[k]), lo = HexDigit(digits[k + 1]);
      if (hi < 0 || lo < 0) throw ParseError("not a hex digit in raw bytes");
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return bytes;
  }

 private:
  const Token& Next() {
    if (AtEnd()) throw ParseError("missing argument");
    return tokens_[pos_++];
  }
  uint32_t Bounded(uint32_t max) {
    const std::string& word = Word();
    uint64_t v = ParseNumber(word);
    if (v > max) throw ParseError("number out of range: " + word);
    return static_cast<uint32_t>(v);
  }

  const std::vector<Token>& tokens_;
  size_t pos_;
};

// One statement per field, because the order of the calls is the order of the arguments on the
// line; C++ would not guarantee that order among the arguments of a single call.
ServerSpec ParseServer(Args& a) {
  ServerSpec s;
  s.id = a.U32();
  s.state = a.U32();
  s.aux1 = a.U32();
  s.address = a.Text();
  s.ip = a.Address();
  s.port = a.U16();
  s.aux2 = a.U32();
  s.flags = a.U32();
  s.aux3 = a.U32();
  return s;
}

DeviceSpec ParseDevice(Args& a) {
  DeviceSpec d;
  d.id = a.U32();
  d.serverId = a.U32();
  d.state = a.U32();
  d.flags = a.U32();
  d.userIp = a.Address();
  d.timeout = a.U32();
  // Takes four separate numbers from the line, one for each element.
  for (uint8_t& b : d.aux8) b = a.U8();
  d.vid = a.U16();
  d.pid = a.U16();
  d.aux16 = a.U16();
  d.usbClass = a.U8();
  d.usbSubclass = a.U8();
  d.usbProtocol = a.U8();
  d.name = a.Text();
  d.nickname = a.Text();
  d.portText = a.Text();
  d.serial = a.Text();
  d.usbPort = a.Text();
  return d;
}

RuleSpec ParseRule(Args& a) {
  RuleSpec r;
  r.criteria = a.U32();
  r.vid = a.U16();
  r.pid = a.U16();
  r.usbClass = a.U8();
  r.usbSubclass = a.U8();
  r.usbProtocol = a.U8();
  r.usbPort = a.Text();
  r.serial = a.Text();
  r.name = a.Text();
  return r;
}

// Codes must be written in hex, so a decimal number is refused instead of being taken for another
// command.
uint32_t ParseCommand(Args& a) {
  const std::string& word = a.Word();
  if (word == "offer") return kOffer;
  if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X'))
    throw ParseError("expected a command code such as 0x1002, got " + word);
  return static_cast<uint32_t>(ParseNumber(word));
}

void ParseFault(Args& a, Override* o) {
  uint32_t command = ParseCommand(a);
  const std::string& kind = a.Word();
  if (command == kOffer) {
    if (kind == "close") {
      o->closeOffer = true;
    } else if (kind == "stall") {
      o->stallOffer = true;
    } else {
      throw ParseError("the offer knows only the faults close and stall");
    }
  } else if (kind == "close-after") {
    o->closeAfter = a.U32();
  } else if (kind == "trickle") {
    o->trickle = true;
  } else if (kind == "stall") {
    o->stall = true;
  } else if (kind == "stall-after") {
    o->stallAfter = a.U32();
  } else {
    throw ParseError("unknown fault " + kind);
  }
}

// Compares the code rather than the word, so 0xFFFFFFFF, which equals kOffer, is refused as well.
void NotOffer(uint32_t command) {
  if (command == kOffer) throw ParseError("offer is not a request");
}

// The directives that may stand behind `nth K`; `ordinal` is 0 without it.
bool ParseOverride(const std::string& name, Args& a, uint32_t ordinal, Scenario* s) {
  if (name == "refuse") {
    uint32_t command = ParseCommand(a);
    NotOffer(command);
    Refusal r;
    r.module = a.U16();
    r.line = a.U16();
    r.code = a.U32();
    s->overrides[{command, ordinal}].refuse = r;
  } else if (name == "raw") {
    uint32_t command = ParseCommand(a);
    NotOffer(command);
    // Even an empty byte list sets the field, which differs from leaving raw unset.
    s->overrides[{command, ordinal}].raw = a.HexBytes();
  } else if (name == "fault") {
    // Parse into a copy first: the command code comes after the name.
    Override o;
    Args copy = a;
    uint32_t command = ParseCommand(copy);
    ParseFault(a, &o);
    // Merging adds to what earlier lines filed under this key, so several faults for one request
    // can stand on separate lines.
    s->overrides[{command, ordinal}].MergeFrom(o);
  } else if (name == "signal-after") {
    uint32_t command = ParseCommand(a);
    NotOffer(command);
    s->overrides[{command, ordinal}].signalAfter = true;
  } else if (name == "handshake" && ordinal != 0) {
    // Without nth the name falls through to the false return, and ParseDirective sets the
    // scenario's general handshake instead.
    s->overrides[{kOffer, ordinal}].handshake = a.U32();
  } else {
    // No argument has been taken at this point, so the caller can go on with the same Args.
    return false;
  }
  a.End();
  return true;
}

// Needs at least one token. Names are offered to ParseOverride first, and only those it declines
// are tried here.
void ParseDirective(const std::vector<Token>& tokens, Scenario* s) {
  if (tokens[0].isText) throw ParseError("a line must start with a directive");
  const std::string& name = tokens[0].value;
  Args a(tokens, 1);
  if (name == "nth") {
    uint32_t ordinal = a.U32();
    if (ordinal == 0) throw ParseError("nth counts from 1");
    const std::string& inner = a.Word();
    if (!ParseOverride(inner, a, ordinal, s)) throw ParseError("nth cannot apply to " + inner);
    // ParseOverride has already checked that no arguments are left over.
    return;
  }
  if (ParseOverride(name, a, 0, s)) return;
  if (name == "handshake") {
    s->handshake = a.U32();
  } else if (name == "version") {
    s->version = a.U32();
    s->versionText = a.Text();
  } else if (name == "readiness") {
    s->readiness = a.U32();
  } else if (name == "server") {
    s->servers.push_back(ParseServer(a));
  } else if (name == "device") {
    s->devices.push_back(ParseDevice(a));
  } else if (name == "extra") {
    ExtraSpec e;
    e.key1 = a.U32();
    e.key2 = a.U32();
    e.value = a.U32();
    e.text = a.Text();
    s->extras.push_back(e);
  } else if (name == "policy") {
    uint8_t side = a.Side();
    // Sets only the mode, so `policy` and `rule` lines for a side may come in either order.
    s->policies[side].mode = a.U8();
  } else if (name == "rule") {
    uint8_t side = a.Side();
    s->policies[side].rules.push_back(ParseRule(a));
  } else if (name == "connect-reply") {
    uint32_t count = a.U32();
    s->connectReply.code = a.U32();
    // A later connect-reply line replaces the earlier words. The count comes first, then the code:
    // `connect-reply 2 5 7 8` gives code 5 and words 7 and 8, and a count of 0 still needs a code.
    s->connectReply.words.clear();
    for (uint32_t k = 0; k < count; ++k) s->connectReply.words.push_back(a.U32());
  } else if (name == "new-server-id") {
    s->newServerId = a.U32();
  } else {
    throw ParseError("unknown directive " + name);
  }
  a.End();
}

}  // namespace

// Builds into a local Scenario and hands it over only at the end, so *out is untouched on failure
// and otherwise replaced whole. Parsing stops at the first malformed line; blank and comment lines
// still count towards its number.
bool ParseScenario(const std::string& text, Scenario* out, std::string* error) {
  Scenario s;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    try {
      std::vector<Token> tokens = Tokenize(line);
      if (!tokens.empty()) ParseDirective(tokens, &s);
    } catch (const ParseError& e) {
      if (error) *error = "line " + std::to_string(number) + ": " + e.what();
      return false;
    }
  }
  *out = std::move(s);
  return true;
}

// An empty file is no error: it yields a Scenario with its default values.
bool LoadScenario(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return ParseScenario(text.str(), out, error);
}

}  // namespace peer
