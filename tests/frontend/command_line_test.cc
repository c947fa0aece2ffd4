/*
 * Pins down how the front end reads its command line, from whole lines down to single numbers, ids
 * and addresses. Whole-line cases turn a list of words into an argument vector, parse it into a
 * record filled with junk and compare every field with an expected record built from the defaults.
 * The helper functions have tables of their own, which also check that a refused word leaves the
 * outputs alone. The last tests feed the parser's own option descriptions back into it, so the
 * described words and keywords cannot drift from the accepted ones.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/number_forms.h"

// Internal to this file, so that another test may give the record its own.
static bool operator==(const ParseResults& a, const ParseResults& b) {
  // A field added to the record needs a term here and an entry in PrintTo below; otherwise a wrong
  // value in it passes unnoticed or fails without being shown.
  return a.action == b.action && a.vid == b.vid && a.pid == b.pid && a.usbClass == b.usbClass &&
         a.usbSubclass == b.usbSubclass && a.usbProtocol == b.usbProtocol &&
         a.serverId == b.serverId && a.deviceId == b.deviceId && a.loneId == b.loneId &&
         a.devName == b.devName && a.serial == b.serial && a.usbPort == b.usbPort &&
         a.address == b.address && a.name == b.name && a.tcpPort == b.tcpPort &&
         a.setting == b.setting;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseResults. The texts are quoted so that an empty one or one with blanks can be told apart in
// a failure message.
static void PrintTo(const ParseResults& r, std::ostream* os) {
  *os << "{action " << r.action << ", vid " << r.vid << ", pid " << r.pid << ", class "
      << r.usbClass << ", subclass " << r.usbSubclass << ", protocol " << r.usbProtocol
      << ", serverId " << r.serverId << ", deviceId " << r.deviceId << ", loneId " << r.loneId
      << ", devName \"" << r.devName << "\", serial \"" << r.serial << "\", usbPort \"" << r.usbPort
      << "\", address \"" << r.address << "\", name \"" << r.name << "\", tcpPort " << r.tcpPort
      << ", setting " << r.setting << "}";
}

namespace {

// An expected parse: the defaults, with what a case changes spelled out.
class Expect {
 public:
  explicit Expect(int32_t action) { r_.action = action; }
  // The setters return the object itself, so a case can chain them: Expect(6).Ids(1, 2) is action
  // 6 with server 1 and device 2 and defaults elsewhere.
  Expect& Ids(int32_t server, int32_t device) {
    r_.serverId = server;
    r_.deviceId = device;
    return *this;
  }
  // Leaves the server and device at their defaults, because a single number is reported only in
  // loneId and never as half of a pair.
  Expect& Lone(int32_t id) { return Set(r_.loneId, id); }
  Expect& Vid(int32_t value) { return Set(r_.vid, value); }
  Expect& Pid(int32_t value) { return Set(r_.pid, value); }
  Expect& Class(int32_t value) { return Set(r_.usbClass, value); }
  Expect& Subclass(int32_t value) { return Set(r_.usbSubclass, value); }
  Expect& Protocol(int32_t value) { return Set(r_.usbProtocol, value); }
  Expect& DevName(const std::string& text) { return Set(r_.devName, text); }
  Expect& Serial(const std::string& text) { return Set(r_.serial, text); }
  Expect& UsbPort(const std::string& text) { return Set(r_.usbPort, text); }
  Expect& Address(const std::string& address, int32_t port) {
    r_.address = address;
    r_.tcpPort = port;
    return *this;
  }
  Expect& Name(const std::string& text) { return Set(r_.name, text); }
  Expect& TcpPort(int32_t value) { return Set(r_.tcpPort, value); }
  Expect& Setting(int32_t value) { return Set(r_.setting, value); }
  // Implicit on purpose: it lets an Expect chain stand directly in a ParseCase initializer and on
  // the right side of EXPECT_EQ.
  operator ParseResults() const { return r_; }

 private:
  // T is deduced from both parameters, so the value a setter passes must have exactly the type of
  // the field.
  template <typename T>
  Expect& Set(T& field, const T& value) {
    field = value;
    return *this;
  }
  ParseResults r_;
};

// Values no parse yields, so that a field the parse forgets to write shows.
ParseResults Scribbled() {
  ParseResults r;
  r.action = r.vid = r.pid = r.usbClass = r.usbSubclass = r.usbProtocol = 12345;
  r.serverId = r.deviceId = r.loneId = r.tcpPort = r.setting = 12345;
  r.devName = r.serial = r.usbPort = r.address = r.name = "scribble";
  return r;
}

// The words after the program's name, as a vector the parser takes.
class ArgumentVector {
 public:
  // The words are copied because the parser takes writable char pointers. The pointers lead into
  // this object's own strings, so a copy of the object would still point into the one it was
  // copied from.
  explicit ArgumentVector(const std::vector<std::string>& words) : words_(words) {
    // The program's name has to go in before any pointer is taken, since inserting at the front
    // moves the strings and would leave earlier pointers stale.
    words_.insert(words_.begin(), "varentash");
    // Also holds for an empty word, where &word[0] is the address of its closing NUL; the
    // EmptyWord case depends on that.
    for (std::string& word : words_) pointers_.push_back(&word[0]);
    // Closes the vector with a null pointer as main's argv does. Count() leaves it out, since it
    // counts the words.
    pointers_.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(words_.size()); }
  char** Vector() { return pointers_.data(); }
  const std::string& Word(size_t index) const { return words_[index]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

ParseResults ParseWords(const std::vector<std::string>& words) {
  // Owns the characters the parser reads, so it has to stay alive until Parse has returned. The
  // results hold copies and can be returned after it is gone.
  ArgumentVector args(words);
  CCommandLine commandLine(args.Count(), args.Vector());
  ParseResults out = Scribbled();
  commandLine.Parse(out);
  return out;
}

// One whole command line and the full record it must yield. The title becomes part of the test's
// name, so it must be unique in the table and consist of characters that GoogleTest accepts in
// names.
struct ParseCase {
  const char* title;
  std::vector<std::string> words;
  ParseResults expected;
};

// Without this GoogleTest would print the raw bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.title; }

// Four actions are outcomes rather than commands: 0 is a line without an action, 1 a missing or
// malformed argument, 2 two different actions, 3 a word that is no option. Where a target is
// allowed, a word that fails as ids becomes a device name: in "1-4294967295" the second number
// reads as -1, the value for "not given", so the whole word goes to devName. Where only ids are
// allowed, as after -connectto, such a word gives 1. Repeating the same action is no conflict, and
// its later target replaces the earlier one.
const ParseCase kParseCases[] = {
    {"NoArguments", {}, Expect(0)},
    // Target options and their short forms.
    {"ShareIds", {"-share", "1-2"}, Expect(4).Ids(1, 2)},
    {"ShareShortLone", {"-s", "5"}, Expect(4).Lone(5)},
    {"UnshareName", {"-unshare", "abc"}, Expect(5).DevName("abc")},
    {"UnshareShortAlone", {"-t"}, Expect(5)},
    {"ConnectTwoIds", {"-connect", "1-2"}, Expect(6).Ids(1, 2)},
    {"ConnectLoneId", {"-connect", "5"}, Expect(6).Lone(5)},
    {"ConnectShortHexIds", {"-c", "0x10-0x2"}, Expect(6).Ids(16, 2)},
    {"ConnectOctalIds", {"-connect", "010-2"}, Expect(6).Ids(8, 2)},
    {"ConnectSignedIds", {"-connect", "+3-+4"}, Expect(6).Ids(3, 4)},
    {"ConnectIdsWithTrailingText", {"-connect", "7x"}, Expect(6).Lone(7)},
    {"ConnectIdsAfterBlank", {"-connect", " 5"}, Expect(6).Lone(5)},
    {"ConnectNegativeDeviceWraps", {"-connect", "1--2"}, Expect(6).Ids(1, -2)},
    {"ConnectZeroServerIsName", {"-connect", "0-5"}, Expect(6).DevName("0-5")},
    {"ConnectZeroIsName", {"-connect", "0"}, Expect(6).DevName("0")},
    {"ConnectSaturatedIsName", {"-connect", "1-4294967295"}, Expect(6).DevName("1-4294967295")},
    {"ConnectOverflowIsName", {"-connect", "1-99999999999"}, Expect(6).DevName("1-99999999999")},
    {"ConnectWordIsName", {"-connect", "abc"}, Expect(6).DevName("abc")},
    {"ConnectNameWithBlanks", {"-connect", "My Flash Drive"}, Expect(6).DevName("My Flash Drive")},
    {"ConnectAlone", {"-connect"}, Expect(6)},
    {"ConnectLeavesNextOption",
     {"-connect", "-vid", "0441", "-pid", "0012"},
     Expect(6).Vid(0x441).Pid(0x12)},
    {"ConnectBlankDashIsOptionNotTarget", {"-connect", " -5"}, Expect(3)},
    {"ConnectByAttributes",
     {"-connect", "-server", "192.168.0.10:32032", "-vid", "0441", "-pid", "0012"},
     Expect(6).Address("192.168.0.10", 32032).Vid(0x441).Pid(0x12)},
    {"DisconnectIds", {"-disconnect", "1-2"}, Expect(8).Ids(1, 2)},
    {"DisconnectShortName", {"-u", "Mouse"}, Expect(8).DevName("Mouse")},
    {"AddExcludeLone", {"-addexclude", "7"}, Expect(10).Lone(7)},
    {"RemExcludeByName", {"-remexclude", "-devname", "Mouse"}, Expect(11).DevName("Mouse")},
    // Ids.
    {"ConnectToIds", {"-connectto", "3-4"}, Expect(7).Ids(3, 4)},
    {"ConnectToLone", {"-connectto", "9"}, Expect(7).Lone(9)},
    {"ConnectToAlone", {"-connectto"}, Expect(7)},
    {"ConnectToZeroServer", {"-connectto", "0-5"}, Expect(1)},
    {"ConnectToWord", {"-connectto", "abc"}, Expect(1)},
    {"ConnectToLeavesNextOption", {"-connectto", "-info"}, Expect(2)},
    // "*" or a target.
    {"DisconnectFromStar", {"-disconnectfrom", "*"}, Expect(39)},
    {"DisconnectFromIds", {"-disconnectfrom", "2-3"}, Expect(9).Ids(2, 3)},
    {"DisconnectFromName", {"-disconnectfrom", "x"}, Expect(9).DevName("x")},
    {"DisconnectFromAlone", {"-disconnectfrom"}, Expect(9)},
    // Address.
    {"AddServer", {"-addserver", "192.168.0.10:32032"}, Expect(12).Address("192.168.0.10", 32032)},
    {"AddServerShortHexPort", {"-a", "host:0x7d00"}, Expect(12).Address("host", 32000)},
    {"AddServerEmptyAddress", {"-a", ":5"}, Expect(12).Address("", 5)},
    {"AddServerEmptyPort", {"-addserver", "host:"}, Expect(12).Address("host", 0)},
    {"AddServerPortOverflow", {"-a", "h:99999999999"}, Expect(12).Address("h", -1)},
    {"AddServerNoColon", {"-addserver", "host"}, Expect(1)},
    {"AddServerAlone", {"-addserver"}, Expect(12)},
    {"CreateCallback", {"-createcallback", "h:7"}, Expect(24).Address("h", 7)},
    {"CreateCallbackNoColon", {"-createcallback", "h"}, Expect(1)},
    {"ServerCriterion", {"-server", "h:32032"}, Expect(0).Address("h", 32032)},
    {"ClientCriterion", {"-client", "10.0.0.1:1"}, Expect(0).Address("10.0.0.1", 1)},
    {"ServerCriterionNoColon", {"-server", "h"}, Expect(1)},
    // Address or ids.
    {"RemServerAddress", {"-remserver", "h:1"}, Expect(13).Address("h", 1)},
    {"RemServerShortIds", {"-r", "1-2"}, Expect(13).Ids(1, 2)},
    {"RemServerLone", {"-r", "4"}, Expect(13).Lone(4)},
    {"RemServerWord", {"-r", "abc"}, Expect(1)},
    {"RemServerAlone", {"-remserver"}, Expect(13)},
    {"CloseCallbackStar", {"-closecallback", "*"}, Expect(38)},
    {"CloseCallbackIds", {"-closecallback", "1-2"}, Expect(25).Ids(1, 2)},
    {"CloseCallbackAddress", {"-closecallback", "h:3"}, Expect(25).Address("h", 3)},
    {"CloseCallbackWord", {"-closecallback", "abc"}, Expect(1)},
    // Keyword options.
    {"AutoShareOn", {"-autoshare", "on"}, Expect(14)},
    {"AutoShareOff", {"-autoshare", "off"}, Expect(15)},
    {"AutoShareLastWord", {"-autoshare"}, Expect(1)},
    {"AutoShareCapitalKeyword", {"-autoshare", "ON"}, Expect(1)},
    {"AutoShareOptionForKeyword", {"-autoshare", "-info"}, Expect(1)},
    {"AutoShareOnWord", {"-autoshareon"}, Expect(14)},
    {"AutoShareOffWord", {"-autoshareoff"}, Expect(15)},
    {"AutoConnectOnIds", {"-autoconnect", "on", "1-2"}, Expect(16).Ids(1, 2)},
    {"AutoConnectOffLone", {"-autoconnect", "off", "3"}, Expect(17).Lone(3)},
    {"AutoConnectOnAlone", {"-autoconnect", "on"}, Expect(16)},
    {"AutoConnectNoKeyword", {"-autoconnect"}, Expect(1)},
    {"AutoConnectBadIds", {"-autoconnect", "on", "x"}, Expect(1)},
    {"AutoConnectOnByServer",
     {"-autoconnect", "on", "-server", "h:1", "-devname", "d"},
     Expect(16).Address("h", 1).DevName("d")},
    {"AutoConnectOnWordLone", {"-autoconnecton", "5"}, Expect(16).Lone(5)},
    {"AutoConnectOffWord", {"-autoconnectoff"}, Expect(17)},
    {"AutoConnectOnWordBadIds", {"-autoconnecton", "0-1"}, Expect(1)},
    {"RemoteAutoConnectOn", {"-remoteautoconnect", "on", "2-3"}, Expect(18).Ids(2, 3)},
    {"RemoteAutoConnectOff", {"-remoteautoconnect", "off"}, Expect(19)},
    {"RemoteAutoConnectBadKeyword", {"-remoteautoconnect", "yes"}, Expect(1)},
    {"CallbackOnWord", {"-autoconnectcallbackon", "4"}, Expect(18).Lone(4)},
    {"CallbackOffWord", {"-autoconnectcallbackoff"}, Expect(19)},
    {"AddRuleServer", {"-addrule", "usbserver"}, Expect(32)},
    {"AddRuleClient",
     {"-addrule", "usbclient", "-vid", "0781", "-rulename", "Sandisk"},
     Expect(33).Vid(0x781).Name("Sandisk")},
    {"AddRuleNoSide", {"-addrule"}, Expect(1)},
    {"AddRuleCapitalSide", {"-addrule", "USBCLIENT"}, Expect(1)},
    {"RemRuleServer", {"-remrule", "usbserver"}, Expect(34)},
    {"RemRuleClient", {"-remrule", "usbclient", "-serial", "X1"}, Expect(35).Serial("X1")},
    {"SetPolicyModeClientAllow", {"-setpolicymode", "usbclient", "allow"}, Expect(37).Setting(1)},
    {"SetPolicyModeClientDisable",
     {"-setpolicymode", "usbclient", "disable"},
     Expect(37).Setting(0)},
    {"SetPolicyModeServerDeny", {"-setpolicymode", "usbserver", "deny"}, Expect(36).Setting(2)},
    {"SetPolicyModeNoMode", {"-setpolicymode", "usbclient"}, Expect(1)},
    {"SetPolicyModeBadMode", {"-setpolicymode", "usbclient", "Allow"}, Expect(1)},
    {"SetPolicyModeNoSide", {"-setpolicymode"}, Expect(1)},
    // Listing.
    {"ListAlone", {"-list"}, Expect(20)},
    {"ListShortDevices", {"-l", "devices"}, Expect(20)},
    {"ListClients", {"-list", "clients"}, Expect(21)},
    {"ListDevicePolicy", {"-list", "devicepolicy"}, Expect(31)},
    {"ListFollowedByOption", {"-list", "-vid"}, Expect(1)},
    {"ListFollowedByOtherWord", {"-list", "servers"}, Expect(1)},
    {"ListCapitalKeyword", {"-list", "Devices"}, Expect(1)},
    {"ConClients", {"-conclients"}, Expect(21)},
    {"Clients", {"-clients"}, Expect(21)},
    {"ListClientsWord", {"-listclients"}, Expect(21)},
    // Words without arguments.
    {"Info", {"-info"}, Expect(22)},
    {"InfoShort", {"-i"}, Expect(22)},
    {"Help", {"-help"}, Expect(29)},
    {"Version", {"-version"}, Expect(40)},
    // TCP port.
    {"SetTcpPortDecimal", {"-settcpport", "32032"}, Expect(23).TcpPort(32032)},
    {"SetTcpPortShortHex", {"-n", "0x10"}, Expect(23).TcpPort(16)},
    {"SetTcpPortNetworkOctal", {"-network", "010"}, Expect(23).TcpPort(8)},
    {"SetTcpPortNoDigits", {"-n", "abc"}, Expect(23).TcpPort(0)},
    {"SetTcpPortAlone", {"-settcpport"}, Expect(23)},
    // Reset method, nickname, timeout.
    {"ResetMethodSoft", {"-resetmethod", "soft", "1-2"}, Expect(26).Setting(1).Ids(1, 2)},
    {"ResetMethodDisable", {"-resetmethod", "disable", "x"}, Expect(26).Setting(0).DevName("x")},
    {"ResetMethodHard", {"-resetmethod", "hard"}, Expect(26).Setting(2)},
    {"ResetMethodReplug", {"-resetmethod", "replug", "4"}, Expect(26).Setting(3).Lone(4)},
    {"ResetMethodUnknownWord", {"-resetmethod", "gentle", "1-2"}, Expect(26).Ids(1, 2)},
    {"ResetMethodIdsTakenAsMethod", {"-resetmethod", "1-2"}, Expect(26)},
    {"ResetMethodAlone", {"-resetmethod"}, Expect(26)},
    {"ResetMethodLeavesNextOption", {"-resetmethod", "-d", "1-1"}, Expect(26).UsbPort("1-1")},
    {"Nickname", {"-nickname", "Stick", "1-2"}, Expect(27).Name("Stick").Ids(1, 2)},
    {"NicknameTakesAnyWord", {"-nickname", "-x", "5"}, Expect(27).Name("-x").Lone(5)},
    {"NicknameAlone", {"-nickname"}, Expect(27)},
    {"Timeout", {"-timeout", "30", "1-2"}, Expect(28).Setting(30).Ids(1, 2)},
    {"TimeoutIsDecimal", {"-timeout", "0x10", "3"}, Expect(28).Setting(0).Lone(3)},
    {"TimeoutTakesAnyWord", {"-timeout", "-5"}, Expect(28).Setting(-5)},
    {"TimeoutAlone", {"-timeout"}, Expect(28)},
    // Criteria.
    {"VidHex", {"-vid", "0441"}, Expect(0).Vid(0x441)},
    {"VidHexPrefix", {"-vid", "0x0441"}, Expect(0).Vid(0x441)},
    {"VidPlusSign", {"-vid", "+ff"}, Expect(0).Vid(0xff)},
    {"VidNoHexDigits", {"-vid", "zz"}, Expect(0).Vid(0)},
    {"VidOverflow", {"-vid", "123456789"}, Expect(0).Vid(-1)},
    {"VidAlone", {"-vid"}, Expect(0)},
    {"VidLeavesNextOption", {"-vid", "-pid", "12"}, Expect(0).Pid(0x12)},
    {"PidHex", {"-pid", "0012"}, Expect(0).Pid(0x12)},
    {"HwidPair", {"-hwid", "0441-0012"}, Expect(0).Vid(0x441).Pid(0x12)},
    {"HwidShortPair", {"-h", "0x781-5567"}, Expect(0).Vid(0x781).Pid(0x5567)},
    {"HwidWithoutDashConsumed", {"-hwid", "0441"}, Expect(0)},
    {"HwidEmptyProduct", {"-hwid", "0441-"}, Expect(0).Vid(0x441).Pid(0)},
    {"HwidAlone", {"-hwid"}, Expect(0)},
    {"HwidLeavesNextOption", {"-h", "-help"}, Expect(29)},
    {"ClassSubclassProtocol",
     {"-class", "08", "-subclass", "06", "-protocol", "50"},
     Expect(0).Class(8).Subclass(6).Protocol(0x50)},
    {"Serial", {"-serial", "AB12"}, Expect(0).Serial("AB12")},
    {"UsbPort", {"-usbport", "1-1.2"}, Expect(0).UsbPort("1-1.2")},
    {"BusId", {"-busid", "2-1"}, Expect(0).UsbPort("2-1")},
    {"UsbPortShort", {"-d", "3-4"}, Expect(0).UsbPort("3-4")},
    {"DevName", {"-devname", "Flash Drive"}, Expect(0).DevName("Flash Drive")},
    {"SerialAlone", {"-serial"}, Expect(0)},
    {"RuleName", {"-rulename", "r1"}, Expect(0).Name("r1")},
    {"RuleNameTakesAnyWord", {"-rulename", "-vid"}, Expect(0).Name("-vid")},
    {"RuleNameAlone", {"-rulename"}, Expect(1)},
    // Words passed over.
    {"SilentPassesOverList", {"-silent", "-list"}, Expect(0)},
    {"VerbosePassesOverWord", {"-verbose", "x", "-info"}, Expect(22)},
    {"SilentAlone", {"-silent"}, Expect(0)},
    // Words that are no option.
    {"CapitalOption", {"-CONNECT", "1-2"}, Expect(3)},
    {"MixedCaseOption", {"-List"}, Expect(3)},
    {"UnknownOption", {"-bogus"}, Expect(3)},
    {"StrayWord", {"1-2"}, Expect(3)},
    {"EmptyWord", {""}, Expect(3)},
    {"StrayWordAfterTarget", {"-connect", "1-2", "extra"}, Expect(3).Ids(1, 2)},
    {"StrayWordStopsTheParse", {"stray", "-connect", "1-2"}, Expect(3)},
    // Repeated and conflicting actions.
    {"ConflictingActions", {"-connect", "1-2", "-disconnect", "3-4"}, Expect(2).Ids(3, 4)},
    {"ConflictStopsTheParse", {"-info", "-help", "-vid", "1"}, Expect(2)},
    {"ListKeywordCheckedBeforeConflict", {"-info", "-list", "-vid"}, Expect(1)},
    {"RepeatedActionOverwrites", {"-connect", "1-2", "-connect", "3-4"}, Expect(6).Ids(3, 4)},
    {"RepeatedActionLoneAfterPair", {"-connect", "1-2", "-c", "5"}, Expect(6).Lone(5)},
    {"ShortAndLongFormAgree", {"-connect", "1-2", "-c"}, Expect(6).Ids(1, 2)},
    {"CriteriaAroundAction",
     {"-vid", "1", "-connect", "1-2", "-pid", "2"},
     Expect(6).Vid(1).Pid(2).Ids(1, 2)},
    {"KeywordPairConflict", {"-autoshare", "on", "-autoshare", "off"}, Expect(2)},
};

// Names each case by its title, so a single one can be picked with a filter such as
// CommandLine/ParseTable.YieldsEveryResult/ShareIds.
std::string CaseName(const testing::TestParamInfo<ParseCase>& info) { return info.param.title; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

// One comparison covers the whole record, so a case also fails when the parse sets a field that
// the case does not mention.
TEST_P(ParseTable, YieldsEveryResult) {
  EXPECT_EQ(ParseWords(GetParam().words), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ParseTable, testing::ValuesIn(kParseCases), CaseName);

// `count` words in all, the program's name included: `first` and then
// "-silent x" pairs, and `last` when it is given.
std::vector<std::string> LongLine(const std::vector<std::string>& first, size_t count,
                                  const std::string& last = std::string()) {
  std::vector<std::string> words = first;
  // The words left for `first` and the pairs once the program's name and `last` are taken off. The
  // subtraction is unsigned, so count must be large enough to cover those two.
  size_t room = count - 1 - (last.empty() ? 0 : 1);
  // For {"-connect", "1-2"} and 143 the room is 142: the two words grow by 70 pairs to 142, and
  // the program's name makes 143. The pairs do not disturb the result, because the parser passes
  // over -silent together with the word after it.
  while (words.size() + 2 <= room) {
    words.push_back("-silent");
    words.push_back("x");
  }
  if (!last.empty()) words.push_back(last);
  // Pairs fill the room exactly only when it differs from the length of `first` by an even number.
  // Otherwise the line comes out one word short, and this check reports it.
  EXPECT_EQ(words.size() + 1, count);
  return words;
}

// Every word is examined however long the line is: the count is never cut
// to fewer bits.
TEST(CommandLineLength, ActionSurvivesManyWordsAfterIt) {
  // As a signed 8-bit number 143 would be -113, and a loop up to that count would not see even the
  // first option.
  EXPECT_EQ(ParseWords(LongLine({"-connect", "1-2"}, 143)), Expect(6).Ids(1, 2));
}

// 256 is the first count whose low eight bits are all zero, so a count cut to a byte would make
// the line look empty.
TEST(CommandLineLength, EveryWordOf256IsExamined) {
  EXPECT_EQ(ParseWords(LongLine({"-version"}, 256)), Expect(40));
}

TEST(CommandLineLength, StrayLastWordOf300IsFound) {
  // Cut to eight bits, 300 is 44, and the stray word at the end would never be reached. The second
  // -info makes the pairs fill the line exactly; as a repeat of the same action it is no conflict,
  // so only the stray word can turn the result into 3.
  EXPECT_EQ(ParseWords(LongLine({"-info", "-info"}, 300, "stray")), Expect(3));
}

TEST(CommandLineLength, LastWordOf300CanChooseTheAction) {
  // The action comes last here, which shows that the final word is acted on as an option and not
  // merely checked.
  EXPECT_EQ(ParseWords(LongLine({"-vid", "0441"}, 300, "-info")), Expect(22).Vid(0x441));
}

TEST(CommandLine, LeavesTheWordsAsTheyWere) {
  ArgumentVector args({"-hwid", "0441-0012", "-server", "h:1", "-connect", "1-2"});
  CCommandLine commandLine(args.Count(), args.Vector());
  ParseResults out;
  commandLine.Parse(out);
  ASSERT_EQ(out, Expect(6).Vid(0x441).Pid(0x12).Address("h", 1).Ids(1, 2));
  // The words chosen are ones the parser has to split, at a dash or a colon. Splitting in place by
  // writing a NUL would leave "0441" or "h" here instead of the whole word.
  const char* const expected[] = {"varentash", "-hwid",    "0441-0012", "-server",
                                  "h:1",       "-connect", "1-2"};
  for (int i = 0; i < args.Count(); ++i) EXPECT_STREQ(args.Vector()[i], expected[i]);
}

TEST(CommandLine, ParsingTwiceGivesTheSame) {
  // The first -connect is followed by an option and so has no target; the second supplies one. An
  // action or target remembered from the first run would show up as a difference in the second.
  ArgumentVector args({"-connect", "-vid", "1", "-connect", "3-4"});
  CCommandLine commandLine(args.Count(), args.Vector());
  // Both records start out scribbled, so the second parse has to write every field by itself as
  // well.
  ParseResults first = Scribbled();
  ParseResults second = Scribbled();
  commandLine.Parse(first);
  commandLine.Parse(second);
  EXPECT_EQ(first, Expect(6).Vid(1).Ids(3, 4));
  EXPECT_EQ(second, first);
}

TEST(CommandLine, NoVectorGivesNoAction) {
  ParseResults out = Scribbled();
  CCommandLine(0, nullptr).Parse(out);
  EXPECT_EQ(out, Expect(0));
  out = Scribbled();
  // The count claims three words but there is no vector, so the parser must test the pointer
  // before it relies on the count. The results still have to be set to their defaults.
  CCommandLine(3, nullptr).Parse(out);
  EXPECT_EQ(out, Expect(0));
}

// The number readings.

struct NumberCase {
  // One word and what the three readers make of it: base chosen by the prefix (0x for hexadecimal,
  // a leading 0 for octal, else decimal), always hexadecimal, and always decimal.
  const char* word;
  uint32_t autoNumber;
  uint32_t hexNumber;
  uint32_t decimalNumber;
};

// The value a reading that is too large ends at, and also what "-1" wraps to, so the two cannot be
// told apart afterwards.
const uint32_t kMax = 4294967295u;

// Reading stops at the first character that does not fit the base, and no digits at all give 0.
// That is why "08" is 0 by prefix, since 8 is no octal digit, but 8 in the other two forms. The
// expected value 0441 is itself an octal literal, 289. A sign is applied after the limit:
// "-4294967296" is first held at 4294967295 and then negated, which wraps to 1.
const NumberCase kNumberCases[] = {
    {"", 0, 0, 0},
    {"0", 0, 0, 0},
    {"123", 123, 0x123, 123},
    {"0x1F", 31, 31, 0},
    {"0X1f", 31, 31, 0},
    {"010", 8, 0x10, 10},
    {"0441", 0441, 0x441, 441},
    {"08", 0, 8, 8},
    {"09", 0, 9, 9},
    {"9", 9, 9, 9},
    {"  42", 42, 0x42, 42},
    {"\t7", 7, 7, 7},
    {"+5", 5, 5, 5},
    {"-1", kMax, kMax, kMax},
    {"-0x10", 0u - 16u, 0u - 16u, 0},
    {"abc", 0, 0xabc, 0},
    {"12ab", 12, 0x12ab, 12},
    {"1e3", 1, 0x1e3, 1},
    {"0x", 0, 0, 0},
    {"0xg", 0, 0, 0},
    {"x1", 0, 0, 0},
    {"+-1", 0, 0, 0},
    {"- 1", 0, 0, 0},
    {"-", 0, 0, 0},
    {"4294967295", kMax, kMax, kMax},
    {"4294967294", 4294967294u, kMax, 4294967294u},
    {"4294967296", kMax, kMax, kMax},
    {"99999999999999999999999999", kMax, kMax, kMax},
    {"-4294967296", 1, 1, 1},
    {"0xFFFFFFFF", kMax, kMax, 0},
    {"0xfffffffe", 4294967294u, 4294967294u, 0},
    {"0x100000000", kMax, kMax, 0},
    {"ffffffff", 0, kMax, 0},
    {"017777777777", 2147483647u, kMax, kMax},
    {"037777777777", kMax, kMax, kMax},
    {"040000000000", kMax, kMax, kMax},
    {"2147483648", 2147483648u, kMax, 2147483648u},
};

class NumberTable : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTable, ReadsAllThreeForms) {
  const NumberCase& c = GetParam();
  // The word is quoted in the message so that empty words and leading blanks are visible when a
  // case fails.
  EXPECT_EQ(ReadAutoNumber(c.word), c.autoNumber) << '"' << c.word << '"';
  EXPECT_EQ(ReadHexNumber(c.word), c.hexNumber) << '"' << c.word << '"';
  EXPECT_EQ(ReadDecimalNumber(c.word), c.decimalNumber) << '"' << c.word << '"';
}

// Given no name function, GoogleTest numbers the cases by position; words such as "-0x10" could
// not serve as test names.
INSTANTIATE_TEST_SUITE_P(NumberForms, NumberTable, testing::ValuesIn(kNumberCases));

// IsOption.

struct OptionCase {
  const char* word;
  bool option;
};

// Blanks and tabs before the dash are skipped, but a newline is not. A dash alone already counts
// as an option, while a dash further on, as in "1-2", does not, which is what lets ids follow an
// option.
const OptionCase kOptionCases[] = {
    {"-x", true}, {"-", true},    {"  -x", true}, {"\t-x", true},  {" \t -", true}, {"x-", false},
    {"", false},  {"   ", false}, {"1-2", false}, {"\n-x", false}, {"+x", false},   {"*", false},
};

class OptionTable : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, SeesTheLeadingDash) {
  EXPECT_EQ(IsOption(GetParam().word), GetParam().option) << '"' << GetParam().word << '"';
}

INSTANTIATE_TEST_SUITE_P(IsOption, OptionTable, testing::ValuesIn(kOptionCases));

// ParseIds. A failed reading leaves the three values as they were.

struct IdsCase {
  // The outcome of one word: a pair fills serverId and deviceId and sets loneId to -1, and a
  // single number does the reverse. When ok is false, the three values are those from before the
  // call.
  const char* word;
  bool ok;
  int32_t serverId;
  int32_t deviceId;
  int32_t loneId;
};

// Differs from every number a successful case expects, so a write during a refused reading shows
// up.
const int32_t kUntouched = 777;

// The word is split at its first dash, so "1--2" is 1 and -2, while "1-2-3" is 1 and 2 because
// reading stops at the second dash. Neither number may be 0 or 4294967295: the first is also what
// text without digits reads as, and the second becomes -1, which means "not given". One less,
// 4294967294, is accepted and comes out as -2. In "0x-1" the part before the dash has no digits
// after its prefix and reads as 0, so the word is refused.
const IdsCase kIdsCases[] = {
    {"1-2", true, 1, 2, -1},
    {"5", true, -1, -1, 5},
    {"0x10-0x2", true, 16, 2, -1},
    {"010-2", true, 8, 2, -1},
    {"+1-+2", true, 1, 2, -1},
    {" 3 - 4", true, 3, 4, -1},
    {"1-2-3", true, 1, 2, -1},
    {"1--2", true, 1, -2, -1},
    {"7x", true, -1, -1, 7},
    {"4294967294", true, -1, -1, -2},
    {"0-5", false, kUntouched, kUntouched, kUntouched},
    {"5-0", false, kUntouched, kUntouched, kUntouched},
    {"1-", false, kUntouched, kUntouched, kUntouched},
    {"0", false, kUntouched, kUntouched, kUntouched},
    {"", false, kUntouched, kUntouched, kUntouched},
    {"abc", false, kUntouched, kUntouched, kUntouched},
    {"0x-1", false, kUntouched, kUntouched, kUntouched},
    {"4294967295", false, kUntouched, kUntouched, kUntouched},
    {"4294967296", false, kUntouched, kUntouched, kUntouched},
    {"1-4294967295", false, kUntouched, kUntouched, kUntouched},
    {"99999999999-1", false, kUntouched, kUntouched, kUntouched},
    {"1--1", false, kUntouched, kUntouched, kUntouched},
    {"-1-2", false, kUntouched, kUntouched, kUntouched},
    {" -5", false, kUntouched, kUntouched, kUntouched},
};

class IdsTable : public testing::TestWithParam<IdsCase> {};

TEST_P(IdsTable, SplitsAndChecksBothNumbers) {
  const IdsCase& c = GetParam();
  // Set before each call, so the same three comparisons check both a filled result and an
  // untouched one.
  int32_t serverId = kUntouched, deviceId = kUntouched, loneId = kUntouched;
  EXPECT_EQ(ParseIds(c.word, serverId, deviceId, loneId), c.ok) << '"' << c.word << '"';
  EXPECT_EQ(serverId, c.serverId) << '"' << c.word << '"';
  EXPECT_EQ(deviceId, c.deviceId) << '"' << c.word << '"';
  EXPECT_EQ(loneId, c.loneId) << '"' << c.word << '"';
}

INSTANTIATE_TEST_SUITE_P(ParseIds, IdsTable, testing::ValuesIn(kIdsCases));

// ParseAddress and TakeText. A failed reading changes nothing.

struct AddressCase {
  // For a refused word, address and tcpPort repeat what the test puts in before the call: "before"
  // and kUntouched.
  const char* word;
  bool ok;
  const char* address;
  int32_t tcpPort;
};

// Only a missing colon or a leading dash makes an address fail; either side of the colon may be
// empty. The port is read by its prefix and is not checked for range, so "h:010" gives 8 and
// "h:99999999999" is held at 4294967295, which is -1 as an int32_t. In "h:1:2" the port text is
// "1:2", and its reading stops at the second colon.
const AddressCase kAddressCases[] = {
    {"192.168.0.10:32032", true, "192.168.0.10", 32032},
    {"h:0x7d00", true, "h", 32000},
    {"h:010", true, "h", 8},
    {":5", true, "", 5},
    {"h:", true, "h", 0},
    {"h:1:2", true, "h", 1},
    {"h:-1", true, "h", -1},
    {"h:99999999999", true, "h", -1},
    {"h:x", true, "h", 0},
    {"h", false, "before", kUntouched},
    {"", false, "before", kUntouched},
    {"-h:1", false, "before", kUntouched},
    {"\t-:1", false, "before", kUntouched},
};

class AddressTable : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, SplitsAtTheFirstColon) {
  const AddressCase& c = GetParam();
  // Neither value is one that a successful case expects, so a partial write before a refusal would
  // be noticed.
  std::string address = "before";
  int32_t tcpPort = kUntouched;
  EXPECT_EQ(ParseAddress(c.word, address, tcpPort), c.ok) << '"' << c.word << '"';
  EXPECT_EQ(address, c.address) << '"' << c.word << '"';
  EXPECT_EQ(tcpPort, c.tcpPort) << '"' << c.word << '"';
}

INSTANTIATE_TEST_SUITE_P(ParseAddress, AddressTable, testing::ValuesIn(kAddressCases));

TEST(TakeText, TakesTheWholeWordUnlessItIsAnOption) {
  std::string text = "before";
  EXPECT_TRUE(TakeText("My Flash Drive", text));
  EXPECT_EQ(text, "My Flash Drive");
  // An empty word is a text like any other and replaces the old one; only a word that looks like
  // an option is refused.
  EXPECT_TRUE(TakeText("", text));
  EXPECT_EQ(text, "");
  // Set again because the step before left the text empty, which would hide a refused call that
  // clears it.
  text = "before";
  EXPECT_FALSE(TakeText(" -x", text));
  EXPECT_EQ(text, "before");
}

}  // namespace

// The description is the table the parser reads: every word it lists is an
// option to Parse, and every keyword it offers is taken in its place.
TEST(DescribeOptions, EveryWordIsAnOptionOfTheParser) {
  std::vector<OptionDescription> options = DescribeOptions();
  // Guards against an empty or badly shortened description, with which the loop below would pass
  // without checking much.
  ASSERT_GT(options.size(), 40u);
  std::vector<std::string> seen;
  for (const OptionDescription& option : options) {
    // Adds the option's word to any failure message inside the loop, including failures that come
    // from ParseWords.
    SCOPED_TRACE(option.word);
    // The word stands alone here, so an option that needs an argument may well report a missing
    // one. What it must not do is count as an unknown word.
    EXPECT_NE(ParseWords({option.word}).action, kActionInvalidParameter);
    // Looked up before the word is added to `seen`, so a count of 1 means that an earlier entry
    // had the same word.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), option.word), 0);
    seen.push_back(option.word);
  }
}

// A word each argument takes: its first keyword, else one of its form.
std::string ValidWord(const OptionArgument& argument) {
  // A keyword goes first because an argument that offers keywords may accept nothing else.
  if (!argument.keywords.empty()) return argument.keywords.front();
  bool address =
      argument.form == ArgumentForm::kAddress || argument.form == ArgumentForm::kAddressOrIds;
  // An address needs its colon, hence "host:1", which also does where ids would be accepted. "1-2"
  // serves the remaining forms, as it reads as ids and is also a valid text.
  return address ? "host:1" : "1-2";
}

TEST(DescribeOptions, EveryKeywordIsTakenWhereItIsOffered) {
  for (const OptionDescription& option : DescribeOptions()) {
    // Starts as a line with a valid word in every place, so that a failure further down can only
    // come from the keyword being tried.
    std::vector<std::string> line = {option.word};
    for (const OptionArgument& argument : option.arguments) {
      EXPECT_NE(argument.form, ArgumentForm::kUnknown) << option.word;
      line.push_back(ValidWord(argument));
    }
    // Changes one place at a time and keeps the valid words in the others. For -setpolicymode this
    // tries two sides with "disable" and then three modes with "usbserver", five lines in all.
    for (size_t place = 0; place < option.arguments.size(); ++place) {
      for (const std::string& keyword : option.arguments[place].keywords) {
        std::vector<std::string> words = line;
        // The option's own word is at index 0, so its arguments begin at 1.
        words[place + 1] = keyword;
        int32_t action = ParseWords(words).action;
        // A keyword that is described but not accepted would end as a malformed argument, or be
        // left over as a stray word; the two checks cover both outcomes.
        EXPECT_NE(action, kActionSyntaxError) << option.word << " " << keyword;
        EXPECT_NE(action, kActionInvalidParameter) << option.word << " " << keyword;
      }
    }
  }
}

TEST(DescribeOptions, ShowsTheKeywordsInOrder) {
  // Returns a copy, since the list from DescribeOptions is gone when the call ends. A word that is
  // not found gives a description without arguments, and the size assertions below stop the test
  // before one is indexed.
  auto find = [](const std::string& word) {
    for (const OptionDescription& option : DescribeOptions()) {
      if (option.word == word) return option;
    }
    return OptionDescription{};
  };
  using Words = std::vector<std::string>;
  OptionDescription mode = find("-setpolicymode");
  ASSERT_EQ(mode.arguments.size(), 2u);
  EXPECT_EQ(mode.arguments[0].keywords, (Words{"usbserver", "usbclient"}));
  // The order matches the settings that the parse cases expect: disable is 0, allow is 1 and deny
  // is 2.
  EXPECT_EQ(mode.arguments[1].keywords, (Words{"disable", "allow", "deny"}));
  OptionDescription list = find("-list");
  ASSERT_EQ(list.arguments.size(), 1u);
  EXPECT_EQ(list.arguments[0].keywords, (Words{"devices", "clients", "devicepolicy"}));
  OptionDescription every = find("-disconnectfrom");
  ASSERT_EQ(every.arguments.size(), 1u);
  // The star is offered as a keyword beside the target form, so both have to be described: "*"
  // gives an action of its own, and any other word is read as ids or a name.
  EXPECT_EQ(every.arguments[0].form, ArgumentForm::kTarget);
  EXPECT_EQ(every.arguments[0].keywords, (Words{"*"}));
  OptionDescription autoconnect = find("-autoconnect");
  ASSERT_EQ(autoconnect.arguments.size(), 2u);
  EXPECT_EQ(autoconnect.arguments[0].keywords, (Words{"on", "off"}));
  // The second place is described by its form alone, without keywords, because it takes ids after
  // "on" or "off".
  EXPECT_EQ(autoconnect.arguments[1].form, ArgumentForm::kIds);
  EXPECT_TRUE(find("-info").arguments.empty());
}
