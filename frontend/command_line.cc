/*
 * Turns the words of a command line into one ParseResults, walking them once from left to right.
 * CCommandLine::Parse looks each option up in kOptions and calls the row's function, which takes
 * the words belonging to that option and stores values in the shared ParseState. An error is kept
 * there as a stop code, which ends the walk and replaces the chosen action. DescribeOptions walks
 * the same table for the completion generator, and ArgumentsOf maps each row's function to the
 * words it reads, so a new rule function also needs a line there.
 */
#include "frontend/command_line.h"

#include <cstddef>

#include "frontend/number_forms.h"

namespace {

// One parse in progress: the words, the cursor, the action chosen so far and
// the values gathered so far. The caller's results are written only from
// here, once, at the end.
class ParseState {
 public:
  // A null argv counts as no words at all. The cursor starts at 1 to pass over the program name,
  // so an argc of 0 or 1 leaves nothing to parse.
  ParseState(int argc, char** argv)
      : argc_(argv == nullptr ? 0 : argc), argv_(argv), next_(1), stopCode_(kActionNone) {}

  bool HasNext() const { return next_ < argc_; }
  // Neither Peek nor Take checks the range; callers must have seen HasNext return true first.
  std::string Peek() const { return WordAt(next_); }
  std::string Take() { return WordAt(next_++); }

  // The next word, unless there is none or it is an option, which is then
  // left for the loop to take as the next option.
  bool TakeOptional(std::string& word) {
    // IsOption looks only at the first non-blank character, so "-5" also counts as an option and
    // stays unread, while an empty word is taken.
    if (!HasNext() || IsOption(Peek())) return false;
    word = Take();
    return true;
  }
  // The next word whatever it is, an option included.
  bool TakeAny(std::string& word) {
    if (!HasNext()) return false;
    word = Take();
    return true;
  }

  // The code must differ from kActionNone, which stands for "not stopped".
  void Stop(int32_t code) { stopCode_ = code; }
  bool Stopped() const { return stopCode_ != kActionNone; }

  ParseResults& Values() { return values_; }
  ParseResults Finish() {
    // Only the action is replaced on an error; values gathered before it stay in the results.
    if (Stopped()) values_.action = stopCode_;
    return values_;
  }

 private:
  std::string WordAt(int index) const {
    // A null entry reads as an empty word, because building a std::string from a null pointer is
    // undefined.
    const char* word = argv_[index];
    return word == nullptr ? std::string() : std::string(word);
  }

  int argc_;
  char** argv_;
  int next_;
  int32_t stopCode_;
  ParseResults values_;
};

struct Keyword {
  const char* word;
  int32_t value;
};

// Leaves value untouched when nothing matches, which ResetMethod relies on to keep the earlier
// setting.
template <size_t N>
bool LookUp(const Keyword (&keywords)[N], const std::string& word, int32_t& value) {
  for (const Keyword& keyword : keywords) {
    if (word == keyword.word) {
      value = keyword.value;
      return true;
    }
  }
  return false;
}

// These values are complete action codes, unlike the offsets and settings in the tables below.
const Keyword kListKeywords[] = {{"devices", kActionList},
                                 {"clients", kActionListClients},
                                 {"devicepolicy", kActionListPolicy}};
const Keyword kResetMethods[] = {{"disable", 0}, {"soft", 1}, {"hard", 2}, {"replug", 3}};
const Keyword kPolicyModes[] = {{"disable", 0}, {"allow", 1}, {"deny", 2}};
// The pairs that pick the first or the second of two actions.
const Keyword kSwitches[] = {{"on", 0}, {"off", 1}};
// Offsets like those of kSwitches: "-addrule usbclient" gives kActionAddServerRule + 1.
const Keyword kPolicySides[] = {{"usbserver", 0}, {"usbclient", 1}};
// The target word that stands for every target.
const char kEveryTarget[] = "*";

// What an option word does. `action` is the action it chooses (kActionNone
// for the criteria, which choose none); where a keyword picks between two
// actions, it is the first and the second keyword gives the next code.
// `number` and `text` name the result that a criterion fills.
struct OptionRule {
  const char* word;
  void (*apply)(ParseState&, const OptionRule&);
  int32_t action;
  // Null in rows built by Act or Text, so DecimalThenTarget, AutoCriterion and HexCriterion, which
  // dereference it, must be paired with Number.
  int32_t ParseResults::*number;
  std::string ParseResults::*text;
};

// Skipping kActionNone lets a criterion follow an action without erasing it: in "-share -vid 046d"
// the action stays kActionShare.
void Choose(ParseState& state, int32_t action) {
  if (action != kActionNone) state.Values().action = action;
}

// The argument forms shared by several options.

void ReadTarget(ParseState& state) {
  std::string word;
  if (!state.TakeOptional(word)) return;
  ParseResults& v = state.Values();
  // A word that ParseIds refuses becomes the device name, so a target word raises no syntax error.
  // ParseIds has to come first, as TakeText accepts any word that is not an option.
  if (!ParseIds(word, v.serverId, v.deviceId, v.loneId)) TakeText(word, v.devName);
}

void ReadIds(ParseState& state) {
  std::string word;
  if (!state.TakeOptional(word)) return;
  ParseResults& v = state.Values();
  // Here a refused word is an error, since there is no name to fall back on; a missing word is
  // still accepted.
  if (!ParseIds(word, v.serverId, v.deviceId, v.loneId)) state.Stop(kActionSyntaxError);
}

void ReadAddress(ParseState& state) {
  std::string word;
  if (!state.TakeOptional(word)) return;
  ParseResults& v = state.Values();
  if (!ParseAddress(word, v.address, v.tcpPort)) state.Stop(kActionSyntaxError);
}

void ReadAddressOrIds(ParseState& state) {
  std::string word;
  if (!state.TakeOptional(word)) return;
  ParseResults& v = state.Values();
  // The colon decides: "host:3240" is read as an address, while "2-5" has none and goes on to
  // ParseIds. A failed ParseAddress has written nothing, so the second attempt starts from
  // unchanged values.
  if (ParseAddress(word, v.address, v.tcpPort)) return;
  if (!ParseIds(word, v.serverId, v.deviceId, v.loneId)) state.Stop(kActionSyntaxError);
}

// A keyword that must follow; anything else, or nothing, is a syntax error.
template <size_t N>
bool ReadRequired(ParseState& state, const Keyword (&keywords)[N], int32_t& which) {
  std::string word;
  // TakeAny also consumes an option, which then fails the lookup. "-autoshare -list" is therefore
  // a syntax error and not two options.
  if (state.TakeAny(word) && LookUp(keywords, word, which)) return true;
  state.Stop(kActionSyntaxError);
  return false;
}

// "*" as the next word, consumed.
bool TakeStar(ParseState& state) {
  // Only peeks at first, so any other word is still there for the caller's usual reading.
  if (!state.HasNext() || state.Peek() != kEveryTarget) return false;
  state.Take();
  return true;
}

// The rules of the option table.

void ChooseOnly(ParseState& state, const OptionRule& rule) { Choose(state, rule.action); }

void ChooseWithTarget(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  ReadTarget(state);
}

void ChooseWithIds(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  ReadIds(state);
}

void ChooseWithAddress(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  ReadAddress(state);
}

void ChooseWithAddressOrIds(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  ReadAddressOrIds(state);
}

void DisconnectFrom(ParseState& state, const OptionRule& rule) {
  // The star has to be tested before ReadTarget, which would otherwise try it as ids or as a
  // device name.
  if (TakeStar(state)) Choose(state, kActionDisconnectFromAll);
  else ChooseWithTarget(state, rule);
}

void CloseCallback(ParseState& state, const OptionRule& rule) {
  if (TakeStar(state)) Choose(state, kActionCloseAllCallbacks);
  else ChooseWithAddressOrIds(state, rule);
}

// The keyword's value is added to the row's action, so the two actions of a pair must have
// consecutive codes, with the first one in the table: "off" after "-autoshare" gives
// kActionAutoShareOn + 1. The result tells callers whether to read further words; on false the
// state is already stopped.
bool ChooseByPair(ParseState& state, const OptionRule& rule, const Keyword (&pair)[2]) {
  int32_t which = 0;
  if (!ReadRequired(state, pair, which)) return false;
  Choose(state, rule.action + which);
  return true;
}

void OnOff(ParseState& state, const OptionRule& rule) { ChooseByPair(state, rule, kSwitches); }

void OnOffThenIds(ParseState& state, const OptionRule& rule) {
  if (ChooseByPair(state, rule, kSwitches)) ReadIds(state);
}

void PolicySide(ParseState& state, const OptionRule& rule) {
  ChooseByPair(state, rule, kPolicySides);
}

void PolicySideThenMode(ParseState& state, const OptionRule& rule) {
  if (!ChooseByPair(state, rule, kPolicySides)) return;
  int32_t mode = 0;
  // "-setpolicymode usbclient deny" ends with the row's action plus 1 and a setting of 2. Both
  // keywords are required.
  if (ReadRequired(state, kPolicyModes, mode)) state.Values().setting = mode;
}

// "-list" alone lists the devices; a word after it must be one of its
// keywords, even when that word is an option.
void List(ParseState& state, const OptionRule& rule) {
  // Set first so that a bare "-list" has its action; a keyword then overwrites it through LookUp.
  Choose(state, rule.action);
  std::string word;
  if (!state.TakeAny(word)) return;
  if (!LookUp(kListKeywords, word, state.Values().action)) state.Stop(kActionSyntaxError);
}

// An unknown method word is passed over and leaves the setting as it was.
void ResetMethod(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  // The first word is consumed as the method whether known or not, so a target has to come second.
  // "-resetmethod soft 2-5" sets the setting to 1 and leaves "2-5" for ReadTarget.
  if (state.TakeOptional(word)) LookUp(kResetMethods, word, state.Values().setting);
  ReadTarget(state);
}

void NameThenTarget(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  // TakeAny lets the name itself begin with a dash. The target after it stays optional.
  if (state.TakeAny(word)) state.Values().name = word;
  ReadTarget(state);
}

void DecimalThenTarget(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  // The row's member pointer picks the field to fill, which is setting for "-timeout". TakeAny
  // hands even a word starting with a dash to the number reader instead of leaving it as the next
  // option.
  if (state.TakeAny(word)) state.Values().*rule.number = AsResult(ReadDecimalNumber(word));
  ReadTarget(state);
}

void AutoCriterion(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  // Without a word the action is still chosen and the field keeps its earlier value.
  if (state.TakeOptional(word)) state.Values().*rule.number = AsResult(ReadAutoNumber(word));
}

void HexCriterion(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  // The rows using this function have kActionNone, so it fills a field and leaves the action
  // alone.
  if (state.TakeOptional(word)) state.Values().*rule.number = AsResult(ReadHexNumber(word));
}

void TextCriterion(ParseState& state, const OptionRule& rule) {
  Choose(state, rule.action);
  std::string word;
  if (state.TakeOptional(word)) state.Values().*rule.text = word;
}

// "VID-PID"; a word without "-" is consumed and sets nothing.
void HardwareId(ParseState& state, const OptionRule&) {
  std::string word;
  if (!state.TakeOptional(word)) return;
  // Split at the first dash: "046d-c52b" gives "046d" for vid and "c52b" for pid. With the dash at
  // the very end, substr yields an empty word for pid and does not throw.
  size_t dash = word.find('-');
  if (dash == std::string::npos) return;
  state.Values().vid = AsResult(ReadHexNumber(word.substr(0, dash)));
  state.Values().pid = AsResult(ReadHexNumber(word.substr(dash + 1)));
}

void RuleName(ParseState& state, const OptionRule&) {
  std::string word;
  // The name is mandatory, unlike the one after "-nickname", and may look like an option.
  if (state.TakeAny(word)) state.Values().name = word;
  else state.Stop(kActionSyntaxError);
}

// Logging options take one word that the shell has no use for.
void PassOver(ParseState& state, const OptionRule&) {
  std::string word;
  // The following word is swallowed even when it is an option, so "-verbose" needs its own word
  // before the next option.
  state.TakeAny(word);
}

// Act, Number and Text build the rows and set to null the member pointers that a row does not use.
constexpr OptionRule Act(const char* word, void (*apply)(ParseState&, const OptionRule&),
                         int32_t action) {
  return {word, apply, action, nullptr, nullptr};
}
constexpr OptionRule Number(const char* word, void (*apply)(ParseState&, const OptionRule&),
                            int32_t action, int32_t ParseResults::*number) {
  return {word, apply, action, number, nullptr};
}
constexpr OptionRule Text(const char* word, std::string ParseResults::*text) {
  return {word, TextCriterion, kActionNone, nullptr, text};
}

// Aliases are separate rows with the same function and action, so a change to "-share" has to be
// repeated for "-s". Rows with kActionNone are criteria and can stand before or after the option
// that chooses the action. FindOption takes the first row that matches, so a repeated word would
// hide the later one.
const OptionRule kOptions[] = {
    Act("-share", ChooseWithTarget, kActionShare),
    Act("-s", ChooseWithTarget, kActionShare),
    Act("-unshare", ChooseWithTarget, kActionUnshare),
    Act("-t", ChooseWithTarget, kActionUnshare),
    Act("-connect", ChooseWithTarget, kActionConnect),
    Act("-c", ChooseWithTarget, kActionConnect),
    Act("-connectto", ChooseWithIds, kActionConnectTo),
    Act("-disconnect", ChooseWithTarget, kActionDisconnect),
    Act("-u", ChooseWithTarget, kActionDisconnect),
    Act("-disconnectfrom", DisconnectFrom, kActionDisconnectFrom),
    Act("-addexclude", ChooseWithTarget, kActionAddExclusion),
    Act("-remexclude", ChooseWithTarget, kActionRemoveExclusion),
    Act("-addserver", ChooseWithAddress, kActionAddServer),
    Act("-a", ChooseWithAddress, kActionAddServer),
    Act("-remserver", ChooseWithAddressOrIds, kActionRemoveServer),
    Act("-r", ChooseWithAddressOrIds, kActionRemoveServer),
    Act("-autoshare", OnOff, kActionAutoShareOn),
    Act("-autoshareon", ChooseOnly, kActionAutoShareOn),
    Act("-autoshareoff", ChooseOnly, kActionAutoShareOff),
    Act("-autoconnect", OnOffThenIds, kActionAutoConnectOn),
    Act("-autoconnecton", ChooseWithIds, kActionAutoConnectOn),
    Act("-autoconnectoff", ChooseWithIds, kActionAutoConnectOff),
    Act("-remoteautoconnect", OnOffThenIds, kActionRemoteAutoConnectOn),
    Act("-autoconnectcallbackon", ChooseWithIds, kActionRemoteAutoConnectOn),
    Act("-autoconnectcallbackoff", ChooseWithIds, kActionRemoteAutoConnectOff),
    Act("-list", List, kActionList),
    Act("-l", List, kActionList),
    Act("-conclients", ChooseOnly, kActionListClients),
    Act("-clients", ChooseOnly, kActionListClients),
    Act("-listclients", ChooseOnly, kActionListClients),
    Act("-info", ChooseOnly, kActionInfo),
    Act("-i", ChooseOnly, kActionInfo),
    Number("-settcpport", AutoCriterion, kActionSetTcpPort, &ParseResults::tcpPort),
    Number("-n", AutoCriterion, kActionSetTcpPort, &ParseResults::tcpPort),
    Number("-network", AutoCriterion, kActionSetTcpPort, &ParseResults::tcpPort),
    Act("-createcallback", ChooseWithAddress, kActionCreateCallback),
    Act("-closecallback", CloseCallback, kActionCloseCallback),
    Act("-resetmethod", ResetMethod, kActionResetMethod),
    Act("-nickname", NameThenTarget, kActionNickname),
    Number("-timeout", DecimalThenTarget, kActionTimeout, &ParseResults::setting),
    Act("-help", ChooseOnly, kActionHelp),
    Act("-addrule", PolicySide, kActionAddServerRule),
    Act("-remrule", PolicySide, kActionRemoveServerRule),
    Act("-setpolicymode", PolicySideThenMode, kActionSetServerPolicyMode),
    Act("-version", ChooseOnly, kActionVersion),
    Number("-vid", HexCriterion, kActionNone, &ParseResults::vid),
    Number("-pid", HexCriterion, kActionNone, &ParseResults::pid),
    Act("-hwid", HardwareId, kActionNone),
    Act("-h", HardwareId, kActionNone),
    Number("-class", HexCriterion, kActionNone, &ParseResults::usbClass),
    Number("-subclass", HexCriterion, kActionNone, &ParseResults::usbSubclass),
    Number("-protocol", HexCriterion, kActionNone, &ParseResults::usbProtocol),
    Text("-serial", &ParseResults::serial),
    Text("-usbport", &ParseResults::usbPort),
    Text("-busid", &ParseResults::usbPort),
    Text("-d", &ParseResults::usbPort),
    Text("-devname", &ParseResults::devName),
    Act("-server", ChooseWithAddress, kActionNone),
    Act("-client", ChooseWithAddress, kActionNone),
    Act("-rulename", RuleName, kActionNone),
    Act("-silent", PassOver, kActionNone),
    Act("-verbose", PassOver, kActionNone),
};

// Option words match exactly: "-LIST" is no option of the table.
const OptionRule* FindOption(const std::string& word) {
  // The pointer returned refers to the static table and stays valid for the whole run.
  for (const OptionRule& rule : kOptions) {
    if (word == rule.word) return &rule;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words that follow an option, by the rule that reads them, for
// DescribeOptions. Keywords come from the arrays the rules read, so a
// description cannot offer a word the parser refuses.
template <size_t N>
OptionArgument Keywords(const Keyword (&keywords)[N]) {
  // The empty actions list tells the completion generator that these keywords choose no action, so
  // it offers them without checking whether the shell carries them out.
  OptionArgument argument{ArgumentForm::kKeyword, {}, {}};
  for (const Keyword& keyword : keywords) argument.keywords.push_back(keyword.word);
  return argument;
}
// Keywords of which each chooses `first` plus its value.
template <size_t N>
OptionArgument Choosing(const Keyword (&keywords)[N], int32_t first) {
  OptionArgument argument = Keywords(keywords);
  // Keeps actions parallel to keywords: entry i of one belongs to entry i of the other, and the
  // completion generator indexes both with the same i.
  for (const Keyword& keyword : keywords) argument.actions.push_back(first + keyword.value);
  return argument;
}
OptionArgument Form(ArgumentForm form) { return {form, {}, {}}; }
// The star is listed as a keyword beside the form, without an action of its own.
OptionArgument FormOrEvery(ArgumentForm form) { return {form, {kEveryTarget}, {}}; }

// Recognises a rule by comparing its function pointer and lists the arguments in the order that
// function takes them. When a rule function starts to read different words, its line here must
// change too, as nothing else ties the two together.
std::vector<OptionArgument> ArgumentsOf(const OptionRule& rule) {
  const auto apply = rule.apply;
  if (apply == ChooseOnly) return {};
  if (apply == ChooseWithTarget) return {Form(ArgumentForm::kTarget)};
  if (apply == ChooseWithIds) return {Form(ArgumentForm::kIds)};
  if (apply == ChooseWithAddress) return {Form(ArgumentForm::kAddress)};
  if (apply == ChooseWithAddressOrIds) return {Form(ArgumentForm::kAddressOrIds)};
  if (apply == DisconnectFrom) return {FormOrEvery(ArgumentForm::kTarget)};
  if (apply == CloseCallback) return {FormOrEvery(ArgumentForm::kAddressOrIds)};
  if (apply == OnOff) return {Choosing(kSwitches, rule.action)};
  if (apply == OnOffThenIds) return {Choosing(kSwitches, rule.action), Form(ArgumentForm::kIds)};
  if (apply == PolicySide) return {Choosing(kPolicySides, rule.action)};
  if (apply == PolicySideThenMode)
    return {Choosing(kPolicySides, rule.action), Keywords(kPolicyModes)};
  // kListKeywords already holds whole action codes, so nothing may be added to them; passing
  // kActionNone depends on that constant being zero.
  if (apply == List) return {Choosing(kListKeywords, kActionNone)};
  if (apply == ResetMethod) return {Keywords(kResetMethods), Form(ArgumentForm::kTarget)};
  if (apply == NameThenTarget) return {Form(ArgumentForm::kWord), Form(ArgumentForm::kTarget)};
  if (apply == DecimalThenTarget) return {Form(ArgumentForm::kNumber), Form(ArgumentForm::kTarget)};
  if (apply == AutoCriterion || apply == HexCriterion) return {Form(ArgumentForm::kNumber)};
  if (apply == TextCriterion || apply == HardwareId) return {Form(ArgumentForm::kText)};
  if (apply == RuleName || apply == PassOver) return {Form(ArgumentForm::kWord)};
  // Reached by a rule function without a line above. The completion generator refuses this form
  // and exits with an error.
  return {Form(ArgumentForm::kUnknown)};
}

}  // namespace

std::vector<OptionDescription> DescribeOptions() {
  std::vector<OptionDescription> options;
  // Keeps the table's order and gives each alias an entry of its own.
  for (const OptionRule& rule : kOptions)
    options.push_back({rule.word, rule.action, ArgumentsOf(rule)});
  return options;
}

// Keeps the pointer without copying the words, so argv must stay valid until the last Parse.
CCommandLine::CCommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}

CCommandLine::~CCommandLine() = default;

// The count is used in full, so every word is examined however long the
// command line is.
void CCommandLine::Parse(ParseResults& out) const {
  // A new state for each call, so repeated calls do not affect one another.
  ParseState state(argc_, argv_);
  int32_t previous = kActionNone;
  while (state.HasNext()) {
    const OptionRule* rule = FindOption(state.Take());
    // A word that no option consumed ends up here as well: in "-share 1-2 3-4" the first pair is
    // the target and "3-4" is an invalid parameter.
    if (rule == nullptr) {
      state.Stop(kActionInvalidParameter);
      break;
    }
    rule->apply(state, *rule);
    if (state.Stopped()) break;
    int32_t current = state.Values().action;
    // Compares the action after each option with the one before it. "-share -connect" stops at the
    // second option, while repeating the same action, as in "-clients -listclients", passes.
    // Criteria given before the first action leave previous at kActionNone and so raise nothing.
    if (previous != kActionNone && previous != current) {
      state.Stop(kActionMultipleActions);
      break;
    }
    previous = current;
  }
  // Replaces the caller's results as a whole, after an error too, when the action holds the stop
  // code.
  out = state.Finish();
}

// Leading blanks are skipped, so "  -x" is an option; an empty or all-blank word is not.
bool IsOption(const std::string& word) {
  for (char c : word) {
    if (!IsBlank(c)) return c == '-';
  }
  return false;
}

// Accepts "SERVER-DEVICE" or a single number. The outputs are written only on success, which lets
// callers try another reading after a refusal. Each form sets the fields of the other to -1, so a
// later word replaces earlier ids and never mixes with them.
bool ParseIds(const std::string& word, int32_t& serverId, int32_t& deviceId, int32_t& loneId) {
  if (IsOption(word)) return false;
  size_t dash = word.find('-');
  if (dash == std::string::npos) {
    uint32_t lone = ReadAutoNumber(word);
    // 0 is no valid id, and 0xFFFFFFFF has the same bits as the -1 that marks an unused field.
    if (lone == 0 || lone == 0xFFFFFFFFu) return false;
    serverId = -1;
    deviceId = -1;
    loneId = AsResult(lone);
    return true;
  }
  uint32_t server = ReadAutoNumber(word.substr(0, dash));
  uint32_t device = ReadAutoNumber(word.substr(dash + 1));
  // Both halves must be valid before anything is stored: "4-7" gives server 4, device 7 and a lone
  // id of -1.
  if (server == 0 || server == 0xFFFFFFFFu || device == 0 || device == 0xFFFFFFFFu) return false;
  serverId = AsResult(server);
  deviceId = AsResult(device);
  loneId = -1;
  return true;
}

bool ParseAddress(const std::string& word, std::string& address, int32_t& tcpPort) {
  if (IsOption(word)) return false;
  size_t colon = word.find(':');
  // Without a colon the word is no address and the outputs stay as they were.
  if (colon == std::string::npos) return false;
  // Everything before the first colon is the address, which may be empty: ":3240" is accepted.
  address = word.substr(0, colon);
  tcpPort = AsResult(ReadAutoNumber(word.substr(colon + 1)));
  return true;
}

// Refuses an option word and leaves text unchanged; an empty word is accepted and clears it.
bool TakeText(const std::string& word, std::string& text) {
  if (IsOption(word)) return false;
  text = word;
  return true;
}
