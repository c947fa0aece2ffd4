// The command-line parser: turns the argument vector into one action code
// and the values the chosen action works on. It reads only the words it is
// given, prints nothing and never fails as such: a syntax problem is one of
// the action codes 1, 2 or 3, which the dispatcher turns into a message.
#ifndef VARENTA_FRONTEND_COMMAND_LINE_H
#define VARENTA_FRONTEND_COMMAND_LINE_H

#include <cstdint>
#include <string>
#include <vector>

// Action codes the parser yields. 30 is never produced.
enum ActionCode : int32_t {
  kActionNone = 0,
  kActionSyntaxError = 1,
  kActionMultipleActions = 2,
  kActionInvalidParameter = 3,
  kActionShare = 4,
  kActionUnshare = 5,
  kActionConnect = 6,
  kActionConnectTo = 7,
  kActionDisconnect = 8,
  kActionDisconnectFrom = 9,
  kActionAddExclusion = 10,
  kActionRemoveExclusion = 11,
  kActionAddServer = 12,
  kActionRemoveServer = 13,
  kActionAutoShareOn = 14,
  kActionAutoShareOff = 15,
  kActionAutoConnectOn = 16,
  kActionAutoConnectOff = 17,
  kActionRemoteAutoConnectOn = 18,
  kActionRemoteAutoConnectOff = 19,
  kActionList = 20,
  kActionListClients = 21,
  kActionInfo = 22,
  kActionSetTcpPort = 23,
  kActionCreateCallback = 24,
  kActionCloseCallback = 25,
  kActionResetMethod = 26,
  kActionNickname = 27,
  kActionTimeout = 28,
  kActionHelp = 29,
  kActionListPolicy = 31,
  kActionAddServerRule = 32,
  kActionAddClientRule = 33,
  kActionRemoveServerRule = 34,
  kActionRemoveClientRule = 35,
  kActionSetServerPolicyMode = 36,
  kActionSetClientPolicyMode = 37,
  kActionCloseAllCallbacks = 38,
  kActionDisconnectFromAll = 39,
  kActionVersion = 40,
};

// What one parse yields. -1 in a number and an empty text mean "not given".
// The ids form fills serverId, deviceId and loneId together: either the
// first two or loneId get numbers, the others -1.
struct ParseResults {
  int32_t action = kActionNone;
  int32_t vid = -1;
  int32_t pid = -1;
  int32_t usbClass = -1;
  int32_t usbSubclass = -1;
  int32_t usbProtocol = -1;
  int32_t serverId = -1;
  int32_t deviceId = -1;
  int32_t loneId = -1;
  std::string devName;
  std::string serial;
  std::string usbPort;
  std::string address;
  std::string name;
  int32_t tcpPort = -1;
  int32_t setting = -1;
};

class CCommandLine {
 public:
  // The vector exactly as the process received it; entry 0 (the program's
  // name) is never examined. The words stay the caller's and are left as
  // they are.
  CCommandLine(int argc, char** argv);
  virtual ~CCommandLine();

  // Examines every word and fills `out` once, at the end, also when the
  // parse stopped early on a syntax problem.
  void Parse(ParseResults& out) const;

 private:
  int argc_;
  char** argv_;
};

// True when the first character that is neither a blank nor a tab is "-".
bool IsOption(const std::string& word);

// The ids forms: "S-D" (server and device) or a lone "N", each number an
// auto number other than 0 and 4294967295. On failure, an option word
// included, nothing changes.
bool ParseIds(const std::string& word, int32_t& serverId, int32_t& deviceId, int32_t& loneId);

// "address:port", split at the first ":"; the address may be empty and the
// port (an auto number) is left to the caller to check. Fails for an option
// word or a word without ":", changing nothing.
bool ParseAddress(const std::string& word, std::string& address, int32_t& tcpPort);

// The whole word; fails only for an option word, changing nothing.
bool TakeText(const std::string& word, std::string& text);

// The option table as data, for programs that describe the command line to
// people and shells (the bash completion is generated from it), so that
// they list exactly the words Parse knows.
enum class ArgumentForm {
  kKeyword,       // one of `keywords`
  kTarget,        // ids or a device name
  kIds,           // "S-D" or a lone "N"
  kAddress,       // "address:port"
  kAddressOrIds,  // either of the two above
  kNumber,        // a number
  kText,          // a non-option word
  kWord,          // the next word, whatever it is
  kUnknown,       // a rule the description does not know: a fault of the table
};
struct OptionArgument {
  ArgumentForm form;
  // The keywords of kKeyword; for the other forms, words that are also
  // accepted in that place ("*" for every target).
  std::vector<std::string> keywords;
  // Where each keyword chooses the action, that action, one per keyword;
  // empty where the keywords only set a value.
  std::vector<int32_t> actions;
};
struct OptionDescription {
  std::string word;
  // The action the word chooses (kActionNone for the criteria); a keyword
  // after it may choose another (OptionArgument::actions).
  int32_t action;
  // The words that may follow, in order.
  std::vector<OptionArgument> arguments;
};
std::vector<OptionDescription> DescribeOptions();

#endif  // VARENTA_FRONTEND_COMMAND_LINE_H
