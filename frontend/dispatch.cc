/*
 * Carries out one parsed command against the service and returns a status for it. RunShell opens
 * the service link, RunAction looks up the handler for the action code in kActions, and the link
 * is released once the handler is done. A handler typically checks that enough was given, turns
 * names and addresses into ids, sends one request and lets Outcome report the result. Syntax
 * problems are ordinary table entries as well, so they are reported only after the link has
 * opened.
 */
#include "frontend/dispatch.h"

#include <vector>

#include "frontend/device_list.h"
#include "frontend/messages.h"
#include "frontend/policy_commands.h"
#include "frontend/target_resolution.h"
#include "frontend/usage_text.h"
#include "link/varenta_api.h"
#include "platform/platform.h"

namespace {

// Matches the defaults in ParseResults, and is also what the server and device searches are
// compared with when nothing was found.
constexpr int32_t kNotGiven = -1;
// Server mode of the auto-connect switch: device 0 names the whole server.
constexpr uint32_t kWholeServer = 0;

// Numbered messages that the actions print.
enum Message : int32_t {
  // These numbers go to PrintMessage and ReportError as they are, so they can't be renumbered here
  // alone.
  kMsgWrongVersion = 0,
  kMsgCannotConnect = 1,
  kMsgInitializationError = 2,
  kMsgNotFound = 3,
  kMsgRemoveExclusionFailed = 6,
  kMsgAddExclusionFailed = 7,
  kMsgMultipleActions = 9,
  kMsgMissingTarget = 10,
  kMsgInvalidPort = 11,
  kMsgAddServerFailed = 13,
  kMsgRemoveServerFailed = 14,
  kMsgAutoConnectFailed = 15,
  kMsgInvalidServer = 16,
  kMsgConnectFailed = 17,
  kMsgDisconnectFailed = 18,
  kMsgMissingRuleCriteria = 27,
  kMsgAddRuleFailed = 28,
  kMsgRemoveRuleFailed = 29,
  kMsgRuleNotFound = 30,
  kMsgMissingPolicyMode = 31,
  kMsgSetPolicyModeFailed = 32,
  kMsgSyntaxError = 33,
  kMsgInvalidParameter = 34,
};

// Returns the status it was given, so that a handler can print and give up in a single return.
int Tell(int32_t message, int status) {
  PrintMessage(message);
  return status;
}

// A request's outcome: the success banner, or the report of why the
// service refused it.
int Outcome(int32_t result, const char* success, int32_t message, int32_t action) {
  // Requests answer 0 for failure, the reverse of a status code.
  if (result == 0) {
    ReportError(message, action);
    return kStatusRefused;
  }
  // Passed as an argument rather than as the format, so a percent sign in the text would have no
  // special meaning.
  PrintSuccess("%s", success);
  return kStatusDone;
}

// The USB class numbers don't count here; they matter only to policy rules, through
// HasRuleCriteria.
bool NamesDevice(const ParseResults& p) {
  return HasDeviceCriteria(p.vid, p.pid, p.usbPort, p.serial, p.devName);
}

int32_t FindDevice(int32_t serverId, const std::vector<uint32_t>& wantedStates,
                   const ParseResults& p) {
  // The serial number goes before the port here, but after it in HasDeviceCriteria. Both are
  // strings, so the compiler would not notice a swap.
  return FindDeviceId(serverId, wantedStates, p.vid, p.pid, p.serial, p.usbPort, p.devName);
}

int ConnectOrDisconnect(const ParseResults& p, bool connect) {
  int32_t server = p.serverId;
  int32_t device = p.deviceId;
  // An "S-D" pair is used directly. A lone number leaves both ids at -1, so it needs device
  // criteria and a server address like any other command, and "5" by itself ends in the
  // missing-target message.
  if (server == kNotGiven || device == kNotGiven) {
    if (!NamesDevice(p) || !IsValidServer(p.address, p.tcpPort))
      return Tell(kMsgMissingTarget, kStatusUsage);
    server = FindServerId(p.address, p.tcpPort);
    // Only a device in the state the request can act on is looked for, so naming an already
    // connected device for connect is reported as not found.
    device = FindDevice(server, {connect ? kDeviceStateAvailable : kDeviceStateConnected}, p);
  }
  // Also catches a failed server search, after which the device search still ran with -1. Past
  // this point the casts would turn -1 into 4294967295.
  if (server == kNotGiven || device == kNotGiven) return Tell(kMsgNotFound, kStatusNotFound);
  const uint32_t s = static_cast<uint32_t>(server);
  const uint32_t d = static_cast<uint32_t>(device);
  if (connect)
    return Outcome(ApiConnectDevice(s, d), "USB device connected\n", kMsgConnectFailed, p.action);
  return Outcome(ApiDisconnectDevice(s, d), "USB device disconnected\n", kMsgDisconnectFailed,
                 p.action);
}

// The action table holds functions that take only the parse results, so thin wrappers like this
// one fix the direction.
int Connect(const ParseResults& p) { return ConnectOrDisconnect(p, true); }
int Disconnect(const ParseResults& p) { return ConnectOrDisconnect(p, false); }

// A lone number is a local device; without a valid server the device is
// looked for on the local machine.
int Exclusion(const ParseResults& p, bool add) {
  int32_t server = p.serverId;
  int32_t device = p.deviceId;
  if (p.loneId != kNotGiven) {
    server = kLocalServerId;
    device = p.loneId;
  } else if (server == kNotGiven || device == kNotGiven) {
    // With a valid address the server stays -1 and is looked up below; otherwise that lookup is
    // skipped in favour of the local machine.
    if (!IsValidServer(p.address, p.tcpPort)) server = kLocalServerId;
    if (!NamesDevice(p)) return Tell(kMsgMissingTarget, kStatusUsage);
  }
  if (server == kNotGiven) server = FindServerId(p.address, p.tcpPort);
  // No state is asked for, unlike in ConnectOrDisconnect.
  if (device == kNotGiven) device = FindDevice(server, {}, p);
  if (server == kNotGiven || device == kNotGiven) return Tell(kMsgNotFound, kStatusNotFound);
  const uint32_t s = static_cast<uint32_t>(server);
  const uint32_t d = static_cast<uint32_t>(device);
  if (add)
    return Outcome(ApiAddExclusion(s, d), "Device has been added to exclusion list\n",
                   kMsgAddExclusionFailed, p.action);
  return Outcome(ApiRemoveExclusion(s, d), "Device has been removed from exclusion list\n",
                 kMsgRemoveExclusionFailed, p.action);
}

int AddExclusion(const ParseResults& p) { return Exclusion(p, true); }
int RemoveExclusion(const ParseResults& p) { return Exclusion(p, false); }

int AddServer(const ParseResults& p) {
  // Tested before the address as a whole, so that a bad port gets its own message.
  if (!IsValidPort(p.tcpPort)) return Tell(kMsgInvalidPort, kStatusUsage);
  if (!IsValidServer(p.address, p.tcpPort)) return Tell(kMsgInvalidServer, kStatusUsage);
  return Outcome(ApiAddServer(p.address.c_str(), static_cast<uint32_t>(p.tcpPort), 0, nullptr),
                 "USB server has been added\n", kMsgAddServerFailed, p.action);
}

int RemoveServer(const ParseResults& p) {
  // A lone number means a server here, not a local device as in Exclusion. It goes to the service
  // without a lookup, so only an address can end in the not-found message.
  int32_t server = p.loneId;
  if (server == kNotGiven) {
    if (!IsValidServer(p.address, p.tcpPort)) return Tell(kMsgInvalidServer, kStatusUsage);
    server = FindServerId(p.address, p.tcpPort);
    if (server == kNotGiven) return Tell(kMsgNotFound, kStatusNotFound);
  }
  return Outcome(ApiRemoveServer(static_cast<uint32_t>(server)), "USB server has been removed\n",
                 kMsgRemoveServerFailed, p.action);
}

// Where the auto-connect switch goes: a whole server, or one device.
struct SwitchTarget {
  // When true, `device` is unused and kWholeServer is sent in its place. When false, either id may
  // still be -1 from a failed search.
  bool wholeServer;
  int32_t server;
  int32_t device;
};

// No not-found check here: an unresolved -1 goes to the service link,
// which refuses it and so reports it as a failed switch.
bool ResolveSwitchTarget(const ParseResults& p, SwitchTarget* target) {
  if (p.serverId != kNotGiven && p.deviceId != kNotGiven) {
    *target = {false, p.serverId, p.deviceId};
    return true;
  }
  if (p.loneId != kNotGiven) {
    *target = {true, p.loneId, kNotGiven};
    return true;
  }
  // Either device criteria or a server address is enough to go on, whereas ConnectOrDisconnect
  // wants both.
  if (!NamesDevice(p) && !IsValidServer(p.address, p.tcpPort)) return false;
  const int32_t server = FindServerId(p.address, p.tcpPort);
  // A device name alone does not single out a device here.
  const bool serverOnly =
      p.serial.empty() && p.usbPort.empty() && p.vid == kNotGiven && p.pid == kNotGiven;
  // An address that resolves to server 2 gives {true, 2, -1}, even with a device name beside it.
  // An unresolved one is marked as a device target, so that AutoConnect sends -1 for both ids.
  if (serverOnly) {
    *target = server != kNotGiven ? SwitchTarget{true, server, kNotGiven}
                                  : SwitchTarget{false, kNotGiven, kNotGiven};
    return true;
  }
  *target = {false, server, FindDevice(server, {}, p)};
  return true;
}

int AutoConnect(const ParseResults& p, bool on) {
  SwitchTarget target;
  if (!ResolveSwitchTarget(p, &target)) return Tell(kMsgMissingTarget, kStatusUsage);
  // An unresolved -1 becomes 4294967295 here and is sent on like that.
  const uint32_t server = static_cast<uint32_t>(target.server);
  if (target.wholeServer)
    return Outcome(ApiSetAutoConnect(server, kWholeServer, on ? 1 : 0),
                   on ? "Server switched to auto-connect mode\n"
                      : "Server switched to manual-connect mode\n",
                   kMsgAutoConnectFailed, p.action);
  return Outcome(ApiSetAutoConnect(server, static_cast<uint32_t>(target.device), on ? 1 : 0),
                 on ? "Device switched to auto-connect mode\n"
                    : "Device switched to manual-connect mode\n",
                 kMsgAutoConnectFailed, p.action);
}

int AutoConnectOn(const ParseResults& p) { return AutoConnect(p, true); }
int AutoConnectOff(const ParseResults& p) { return AutoConnect(p, false); }

int List(const ParseResults&) {
  PrintDeviceList();
  // PrintDeviceList returns nothing and leaves out what it can't fetch, so a partial listing also
  // counts as done.
  return kStatusDone;
}

int Info(const ParseResults&) {
  PrintAbout();
  return kStatusDone;
}

int Version(const ParseResults&) {
  PrintVersion();
  return kStatusDone;
}

int ListPolicy(const ParseResults&) {
  PrintPolicyList();
  return kStatusDone;
}

// The rule's name is not part of the criteria and travels separately; the device name is not used
// for rules at all.
RuleCriteria CriteriaOf(const ParseResults& p) {
  RuleCriteria c;
  c.vid = p.vid;
  c.pid = p.pid;
  c.usbClass = p.usbClass;
  c.usbSubclass = p.usbSubclass;
  c.usbProtocol = p.usbProtocol;
  c.serial = p.serial;
  c.usbPort = p.usbPort;
  return c;
}

// The device name and the rule name describe no device.
bool HasRuleCriteria(const ParseResults& p) {
  // Tests the same seven values that CriteriaOf copies, so a new criterion belongs in both. A
  // number counts as given unless it is -1, so a vid of 0 is enough.
  return p.vid != kNotGiven || p.pid != kNotGiven || p.usbClass != kNotGiven ||
         p.usbSubclass != kNotGiven || p.usbProtocol != kNotGiven || !p.serial.empty() ||
         !p.usbPort.empty();
}

int AddRule(const ParseResults& p) {
  if (!HasRuleCriteria(p)) return Tell(kMsgMissingRuleCriteria, kStatusUsage);
  const RuleCriteria criteria = CriteriaOf(p);
  // A text too long for its field is refused here, before anything is
  // sent, rather than stored cut short.
  if (!PolicyRuleFits(criteria, p.name)) {
    // The error code is supplied by hand because no request was sent that could have left one
    // behind.
    ReportError(kMsgAddRuleFailed, p.action, plat::kErrorInvalidParameter, 0);
    return kStatusRefused;
  }
  return Outcome(AddPolicyRule(criteria, p.name), "Device Policy rule has been added\n",
                 kMsgAddRuleFailed, p.action);
}

// Doesn't use Outcome because a result of 0 has two meanings, told apart by the last error. Both
// return kStatusRefused, so a rule that wasn't found does not yield kStatusNotFound.
int RemoveRule(const ParseResults& p) {
  if (!HasRuleCriteria(p)) return Tell(kMsgMissingRuleCriteria, kStatusUsage);
  if (RemovePolicyRule(CriteriaOf(p)) != 0) {
    PrintSuccess("%s", "Device Policy rule has been removed\n");
    return kStatusDone;
  }
  // A clean outcome with nothing removed means no rule matched.
  ReportError(ApiGetLastError(nullptr) != 0 ? kMsgRemoveRuleFailed : kMsgRuleNotFound, p.action);
  return kStatusRefused;
}

int SetMode(const ParseResults& p) {
  // Only -1 means that no mode was given, so a setting of 0 is passed on.
  if (p.setting == kNotGiven) return Tell(kMsgMissingPolicyMode, kStatusUsage);
  return Outcome(SetPolicyMode(p.setting), "Device Policy mode has been changed\n",
                 kMsgSetPolicyModeFailed, p.action);
}

int SyntaxError(const ParseResults&) { return Tell(kMsgSyntaxError, kStatusUsage); }
int MultipleActions(const ParseResults&) { return Tell(kMsgMultipleActions, kStatusUsage); }
int InvalidParameter(const ParseResults&) { return Tell(kMsgInvalidParameter, kStatusUsage); }

// One row ties an action code to its handler. The lookup takes the first match, and since each
// code has a single row, their order is free.
struct ActionEntry {
  int32_t action;
  int (*run)(const ParseResults&);
};

// Every action the shell carries out; any other prints the usage text.
const ActionEntry kActions[] = {
    {kActionSyntaxError, SyntaxError},
    {kActionMultipleActions, MultipleActions},
    {kActionInvalidParameter, InvalidParameter},
    {kActionConnect, Connect},
    {kActionDisconnect, Disconnect},
    {kActionAddExclusion, AddExclusion},
    {kActionRemoveExclusion, RemoveExclusion},
    {kActionAddServer, AddServer},
    {kActionRemoveServer, RemoveServer},
    {kActionAutoConnectOn, AutoConnectOn},
    {kActionAutoConnectOff, AutoConnectOff},
    {kActionList, List},
    {kActionInfo, Info},
    {kActionListPolicy, ListPolicy},
    {kActionAddClientRule, AddRule},
    {kActionRemoveClientRule, RemoveRule},
    {kActionSetClientPolicyMode, SetMode},
    {kActionVersion, Version},
};

int ReportStartupFailure() {
  uint32_t location = 0;
  // Fetched once, before anything is printed, and then handed on together with the location.
  const uint32_t code = ApiGetLastError(&location);
  // Start-up failures told apart from the rest.
  if (code == plat::kErrorInstallPackageVersion) PrintMessage(kMsgWrongVersion);
  else if (code == plat::kErrorServiceCannotAcceptCtrl) PrintMessage(kMsgCannotConnect);
  else ReportError(kMsgInitializationError, kActionNone, code, location);
  return kStatusNoService;
}

}  // namespace

bool CarriesOut(int32_t action) {
  // Help has no row of its own, since RunAction's fallback, the usage text, is exactly its output.
  if (action == kActionHelp) return true;
  for (const ActionEntry& entry : kActions) {
    if (entry.action == action) return true;
  }
  return false;
}

int RunAction(const ParseResults& parsed) {
  for (const ActionEntry& entry : kActions) {
    if (entry.action == parsed.action) return entry.run(parsed);
  }
  // Reached by help, by kActionNone and by codes without a row, such as kActionShare; all of them
  // return the usage status.
  PrintUsage();
  return kStatusUsage;
}

int RunShell(const ParseResults& parsed) {
  // No notification thread: one action, then the run ends.
  if (ApiInitialize(0) == 0) return ReportStartupFailure();
  // The status is held back so that the link is released after the handler finishes, whichever way
  // it ended. A failed start returns earlier and releases nothing.
  const int status = RunAction(parsed);
  ApiRelease();
  return status;
}
