/*
 * Runs parsed command lines through RunShell and checks the returned status, the text on each
 * console stream and the calls that reached the API. Small builders make the ParseResults, and the
 * shared ApiDouble supplies servers, devices, rules and failures and logs the calls. Run captures
 * the console for one command, and Requests drops start-up and release from the log to leave the
 * command's own calls. The log goes on growing over several runs within a test, so tests clear it
 * where they compare the calls of a later run exactly.
 */
#include "frontend/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/console.h"
#include "tests/frontend/api_double.h"

namespace {

const std::string kErrorHeader = "\n******************** ERROR ***********************\n";
const std::string kErrorFooter = "**************** **************** ****************\n";

// The detail follows the message directly, so both must bring their own newline. Messages that
// stand alone, such as those for command line mistakes, leave it empty; a refused request adds the
// text for its failure code.
std::string Error(const std::string& message, const std::string& detail = "") {
  return kErrorHeader + message + detail + kErrorFooter;
}

std::string Success(const std::string& text) {
  return "\n====================== OPERATION SUCCESSFUL =====================\n" + text +
         "===================== ======================= ===================\n\n";
}

// Shared by connect, disconnect, the exclusion commands and auto-connect, which all report a
// target that is not described well enough in the same way.
const char kMissingTarget[] = "Missing device identifier and/or server address!\n";
const char kNotFound[] = "Selected device or server is not found. Please try again!\n";
const char kInvalidServer[] = "You must enter correct usb server address and port.\n";
const char kAutoConnectFailed[] = "Error while changing connection mode.\n";
const char kMissingRuleCriteria[] =
    "You must enter at least one of USB device identifiers:\n"
    "-vid, -pid, -class, -subclass, -protocl, -usbport or -serial.\n";
const char kAddRuleFailed[] = "Error while adding device policy rule.\n";
// Compared as a prefix only, so the option list after it can change without touching these tests.
const char kUsageStart[] = "\nVarenta Client v.6.8\n\nUsage:\n\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Reset(); }

  // Each run gets a new capture, so texts of successive commands do not mix. The double is left
  // alone, so failures set by a test stay in force for its later runs.
  Outcome Run(const ParseResults& parsed) {
    ConsoleCapture capture;
    const int status = RunShell(parsed);
    return {status, capture.out, capture.err};
  }

  // The calls between start-up and release.
  std::vector<std::string> Requests() const {
    std::vector<std::string> calls;
    // Start-up is matched by its beginning, since its entry carries an argument, and release as a
    // whole. A log of "ApiInitialize 0", "ApiConnectDevice 1 2", "ApiRelease" leaves just the
    // middle entry, and the order of the rest is kept.
    for (const std::string& call : api.calls)
      if (call.rfind("ApiInitialize", 0) != 0 && call != "ApiRelease") calls.push_back(call);
    return calls;
  }

  ApiDouble& api = ApiDouble::Get();
};

// Sets nothing but the action, so on its own it stands for a command given without any arguments.
ParseResults Action(int32_t action) {
  ParseResults p;
  p.action = action;
  return p;
}

// The two-number form, which names a server and a device on it. These numbers go to the API as
// they are, without a lookup.
ParseResults Ids(int32_t action, int32_t server, int32_t device) {
  ParseResults p = Action(action);
  p.serverId = server;
  p.deviceId = device;
  return p;
}

// The one-number form, whose meaning depends on the action: a local device for the exclusion list,
// a server for removal and auto-connect, and nothing at all for connect.
ParseResults Lone(int32_t action, int32_t id) {
  ParseResults p = Action(action);
  p.loneId = id;
  return p;
}

// Passing -1 for vid or pid leaves that id out of the criteria.
ParseResults Named(int32_t action, const std::string& address, int32_t port, int32_t vid,
                   int32_t pid) {
  ParseResults p = Action(action);
  p.address = address;
  p.tcpPort = port;
  p.vid = vid;
  p.pid = pid;
  return p;
}

using Calls = std::vector<std::string>;

// ---- Start-up and the table ------------------------------------------------

TEST_F(DispatchTest, StartupFailuresEndWithStatusTwoAndNoRelease) {
  // Codes 1613 and 1061 have messages of their own. Any other, here 162, gives the general message
  // plus a detail line with code and location in hex: 162 is printed as 0xa2.
  const struct {
    uint32_t code;
    uint32_t location;
    std::string err;
  } rows[] = {
      {1613, 0xE0060, Error("Incorrect daemon version!\n")},
      {1061, 0xE0101,
       Error("Cannot connect to Varenta daemon.\nPlease make sure varentad is "
             "loaded. If the module\nis not loaded, please contact our support "
             "team.\nError log can be found at /var/log/varentasrv.log\n")},
      {162, 0x3F,
       Error("Command line initialization error!\n",
             "Operation is not completed. Error: 0xa2 at 0x3f\n")},
  };
  for (const auto& row : rows) {
    api.Reset();
    api.initResult = 0;
    api.failCode = row.code;
    api.failLocation = row.location;
    // The version command prints a text when start-up works, so the empty output checked below
    // shows that the action is not carried out after a failure.
    const Outcome o = Run(Action(kActionVersion));
    EXPECT_EQ(o.status, kStatusNoService);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, row.err);
    // A start-up that failed must not be paired with a release.
    EXPECT_EQ(api.calls, Calls{"ApiInitialize 0"});
  }
}

TEST_F(DispatchTest, ActionsNotCarriedOutPrintTheUsageAfterStartup) {
  const int32_t actions[] = {0,  4,  5,  7,  9,  14, 15, 18, 19, 21, 23, 24, 25,
                             26, 27, 28, 29, 30, 32, 34, 36, 38, 39, 41, -1};
  // The usage goes to standard output with nothing on standard error, unlike the command line
  // problems in the next test, which return the same status. The API is started and released even
  // though no request is made.
  for (int32_t action : actions) {
    api.Reset();
    const Outcome o = Run(Action(action));
    EXPECT_EQ(o.status, kStatusUsage) << action;
    EXPECT_EQ(o.out.rfind(kUsageStart, 0), 0u) << action;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(api.calls, (Calls{"ApiInitialize 0", "ApiRelease"}));
  }
}

TEST_F(DispatchTest, CommandLineProblems) {
  const struct {
    int32_t action;
    const char* message;
  } rows[] = {
      {kActionSyntaxError, "Command line syntax error.\n"},
      {kActionMultipleActions,
       "Multiple actions specified in the command line.\nPlease specify one!\n"},
      {kActionInvalidParameter, "Invalid parameter specified in the command line.\n"},
  };
  for (const auto& row : rows) {
    const Outcome o = Run(Action(row.action));
    EXPECT_EQ(o.status, kStatusUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, Error(row.message));
  }
}

TEST_F(DispatchTest, TextsAndListingsAlwaysSucceed) {
  Outcome o = Run(Action(kActionVersion));
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, "Varenta v.6.8\n");
  o = Run(Action(kActionInfo));
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out.rfind("Varenta Client v.6.8\n\n", 0), 0u);
  // Both failures stay set for the two listings below. Each still prints its heading and returns
  // kStatusDone, so the status does not tell whether the data could be read.
  api.enumFails = true;
  api.policyReadFails = true;
  o = Run(Action(kActionList));
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_NE(o.out.find("List of USB Servers and remote devices:\n"), std::string::npos);
  o = Run(Action(kActionListPolicy));
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_NE(o.out.find("List of Device Policy\n"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

// ---- Connect and disconnect ------------------------------------------------

TEST_F(DispatchTest, ConnectByIdentifiersNeedsNoLookup) {
  // The double has no servers or devices here, so a lookup would find nothing; success shows that
  // the given numbers are used directly.
  const Outcome o = Run(Ids(kActionConnect, 1, 2));
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, Success("USB device connected\n"));
  EXPECT_EQ(Requests(), Calls{"ApiConnectDevice 1 2"});
  EXPECT_EQ(api.calls.back(), "ApiRelease");
}

TEST_F(DispatchTest, ConnectWithoutEnoughToResolve) {
  const ParseResults rows[] = {
      Lone(kActionConnect, 5),                          // a lone number plays no part
      Named(kActionConnect, "host", 32032, 0x441, -1),  // a vendor id alone is no criterion
      Named(kActionConnect, "", 32032, 0x441, 0x12),    // no server
      Named(kActionConnect, "host", 0, 0x441, 0x12),    // no valid port
      Named(kActionDisconnect, "host", 70000, 0x441, 0x12),
  };
  // Port 70000 is above 65535, the highest TCP port, and is turned down just as port 0 is. The log
  // is not cleared between rows, so the single check after the loop covers them all.
  for (const ParseResults& p : rows) {
    const Outcome o = Run(p);
    EXPECT_EQ(o.status, kStatusUsage);
    EXPECT_EQ(o.err, Error(kMissingTarget));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DispatchTest, ConnectResolvesAndPrefersAnAvailableDevice) {
  // Both devices match the ids, but device 1 is in state 6, already connected, and device 2 in
  // state 3, available. Connect has to pass over the first match and take device 2.
  api.servers = {MakeServer(4, "usbhost", 32032, Ipv4(192, 168, 0, 10))};
  api.remoteDevices = {MakeDevice(4, 1, "A", 0x441, 0x12, 6),
                       MakeDevice(4, 2, "B", 0x441, 0x12, 3)};
  Outcome o = Run(Named(kActionConnect, "192.168.0.10", 32032, 0x441, 0x12));
  EXPECT_EQ(o.status, kStatusDone);
  // Looking up servers and devices leaves no entry in the log, so the connect call stands alone.
  EXPECT_EQ(Requests(), Calls{"ApiConnectDevice 4 2"});
  api.calls.clear();
  // The same server is found by name this time, after being found by its IPv4 address above.
  // Disconnect picks device 1, the connected one.
  o = Run(Named(kActionDisconnect, "usbhost", 32032, 0x441, 0x12));
  EXPECT_EQ(o.out, Success("USB device disconnected\n"));
  EXPECT_EQ(Requests(), Calls{"ApiDisconnectDevice 4 1"});
}

TEST_F(DispatchTest, ConnectToWhatIsNotThere) {
  api.servers = {MakeServer(4, "usbhost", 32032)};
  api.remoteDevices = {MakeDevice(4, 1, "A", 0x441, 0x12)};
  // The rows miss by port, by product id and by vendor id. The last uses 0x10441, whose low 16
  // bits are 0x441: cutting it to 16 bits before comparing would wrongly find the device.
  const ParseResults rows[] = {
      Named(kActionConnect, "usbhost", 32033, 0x441, 0x12),
      Named(kActionConnect, "usbhost", 32032, 0x441, 0x13),
      Named(kActionDisconnect, "usbhost", 32032, 0x10441, 0x12),
  };
  for (const ParseResults& p : rows) {
    const Outcome o = Run(p);
    EXPECT_EQ(o.status, kStatusNotFound);
    EXPECT_EQ(o.err, Error(kNotFound));
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DispatchTest, RefusedConnectReportsWithTheAction) {
  // A result of 0 makes the request fail, and the code chosen below selects the detail text. The
  // message before the detail comes from the action. Codes with a text of their own, like 4319 and
  // 5023, do not print the location.
  api.result = 0;
  api.failCode = 4319;
  api.failLocation = 0x70123;
  Outcome o = Run(Ids(kActionConnect, 1, 2));
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, Error("Error while connecting usb device.\n",
                         "Device is not currently available for connection.\n"));
  api.failCode = 5023;
  o = Run(Ids(kActionDisconnect, 1, 2));
  EXPECT_EQ(o.err, Error("Error while disconnecting usb device.\n",
                         "Selected device is not currently connected\n"));
}

// ---- Exclusion list --------------------------------------------------------

TEST_F(DispatchTest, ExclusionTargets) {
  // Covers the four ways to name a device: one number, two numbers, local attributes, and
  // attributes together with a server address.
  api.servers = {MakeServer(3, "srv", 1000)};
  api.localDevices = {MakeDevice(0, 8, "Local Pad")};
  api.remoteDevices = {MakeDevice(3, 9, "Remote Pad")};
  // Without a server address the search covers the local devices, and the match goes out with
  // server id 0. Names are compared without regard to case, so "local pad" finds "Local Pad".
  ParseResults localByName = Action(kActionAddExclusion);
  localByName.devName = "local pad";
  ParseResults remoteByName = Action(kActionRemoveExclusion);
  remoteByName.address = "srv";
  remoteByName.tcpPort = 1000;
  remoteByName.devName = "REMOTE PAD";
  const struct {
    ParseResults parsed;
    std::string call;
    std::string banner;
  } rows[] = {
      {Lone(kActionAddExclusion, 7), "ApiAddExclusion 0 7",
       "Device has been added to exclusion list\n"},
      {Ids(kActionRemoveExclusion, 1, 2), "ApiRemoveExclusion 1 2",
       "Device has been removed from exclusion list\n"},
      {localByName, "ApiAddExclusion 0 8", "Device has been added to exclusion list\n"},
      {remoteByName, "ApiRemoveExclusion 3 9", "Device has been removed from exclusion list\n"},
  };
  // The numbered rows name devices that are not in the tables, 0 7 and 1 2, and still succeed,
  // because numbers are not checked against a listing first.
  for (const auto& row : rows) {
    api.calls.clear();
    const Outcome o = Run(row.parsed);
    EXPECT_EQ(o.status, kStatusDone) << row.call;
    EXPECT_EQ(o.out, Success(row.banner));
    EXPECT_EQ(Requests(), Calls{row.call});
  }
}

TEST_F(DispatchTest, ExclusionProblems) {
  api.localDevices = {MakeDevice(0, 8, "Local Pad")};
  // A server alone does not say which device is meant, so this is a usage error and not a failed
  // search.
  ParseResults noCriteria = Action(kActionAddExclusion);
  noCriteria.address = "srv";
  noCriteria.tcpPort = 1000;
  // Keeps the address and port of noCriteria. A local device has the wanted name, but once a
  // server is given the search must not fall back to the local ones.
  ParseResults unknownServer = noCriteria;
  unknownServer.devName = "Local Pad";
  // With no address the local devices are searched, and none has this serial.
  ParseResults unknownDevice = Action(kActionRemoveExclusion);
  unknownDevice.serial = "none";
  Outcome o = Run(noCriteria);
  EXPECT_EQ(o.status, kStatusUsage);
  EXPECT_EQ(o.err, Error(kMissingTarget));
  o = Run(unknownServer);
  EXPECT_EQ(o.status, kStatusNotFound);
  EXPECT_EQ(o.err, Error(kNotFound));
  o = Run(unknownDevice);
  EXPECT_EQ(o.status, kStatusNotFound);
  EXPECT_TRUE(Requests().empty());
}

// The codes differ by direction: 183 when adding a device already listed, 55 when removing one
// that is not.
TEST_F(DispatchTest, RefusedExclusion) {
  api.result = 0;
  api.failCode = 183;
  Outcome o = Run(Lone(kActionAddExclusion, 7));
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error("Error while adding usb device to exclusion list.\n",
                         "Selected device is already in exclusion list\n"));
  api.failCode = 55;
  o = Run(Lone(kActionRemoveExclusion, 7));
  EXPECT_EQ(o.err, Error("Error while removing usb device from exclusion list.\n",
                         "Selected device is not in exclusion list\n"));
}

// ---- Servers ---------------------------------------------------------------

TEST_F(DispatchTest, AddServer) {
  ParseResults p = Action(kActionAddServer);
  p.address = "10.0.0.1";
  p.tcpPort = 32032;
  Outcome o = Run(p);
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, Success("USB server has been added\n"));
  EXPECT_EQ(Requests(), Calls{"ApiAddServer 10.0.0.1 32032 0 null"});

  // The address is still good here, so the message is about the port. The next run turns this
  // round, with a valid port and an empty address, and gets the server message.
  p.tcpPort = 0;
  o = Run(p);
  EXPECT_EQ(o.status, kStatusUsage);
  EXPECT_EQ(o.err, Error("Invalid tcp port number!\n"));
  p.tcpPort = 1;
  p.address = "";
  o = Run(p);
  EXPECT_EQ(o.err, Error(kInvalidServer));

  api.result = 0;
  api.failCode = 5;
  // The address has to be valid again, or the command would stop at its own checks and never reach
  // the refusing API.
  p.address = "h";
  o = Run(p);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error("Error while adding usb server.\n",
                         "This function is disabled by administrator\n"));
}

// An address and port are resolved to the server's id, here 6, before the call. A lone number is
// passed on unchecked: 9 goes out although the table holds only server 6.
TEST_F(DispatchTest, RemoveServer) {
  api.servers = {MakeServer(6, "srv", 2000)};
  ParseResults byAddress = Action(kActionRemoveServer);
  byAddress.address = "srv";
  byAddress.tcpPort = 2000;
  Outcome o = Run(byAddress);
  EXPECT_EQ(o.out, Success("USB server has been removed\n"));
  EXPECT_EQ(Requests(), Calls{"ApiRemoveServer 6"});

  api.calls.clear();
  o = Run(Lone(kActionRemoveServer, 9));
  EXPECT_EQ(Requests(), Calls{"ApiRemoveServer 9"});

  api.calls.clear();
  o = Run(Ids(kActionRemoveServer, 1, 2));  // the two-number form plays no part
  EXPECT_EQ(o.status, kStatusUsage);
  EXPECT_EQ(o.err, Error(kInvalidServer));

  // The host still matches and only the port is off by one, so a server is found by both together.
  byAddress.tcpPort = 2001;
  o = Run(byAddress);
  EXPECT_EQ(o.status, kStatusNotFound);
  EXPECT_EQ(o.err, Error(kNotFound));
  // The log was last cleared before the two-number run, so this covers that run and the failed
  // lookup.
  EXPECT_TRUE(Requests().empty());
}

// ---- Auto-connect ----------------------------------------------------------

TEST_F(DispatchTest, AutoConnectTargets) {
  // The logged numbers are server, device and 1 for on or 0 for off. Device 0 stands for the
  // server itself, so "4 0 1" switches server 4 to auto-connect.
  api.servers = {MakeServer(2, "srv", 3000)};
  api.remoteDevices = {MakeDevice(2, 5, "Cam", 0x1a2b, 0x0c)};
  ParseResults serverAndName = Action(kActionAutoConnectOn);
  serverAndName.address = "srv";
  serverAndName.tcpPort = 3000;
  serverAndName.devName = "Cam";
  ParseResults byAttributes = Named(kActionAutoConnectOff, "srv", 3000, 0x1a2b, 0x0c);
  // A vendor id alone is enough to pick a device here, whereas connect treats it as no criterion.
  ParseResults vidOnly = Named(kActionAutoConnectOn, "srv", 3000, 0x1a2b, -1);
  const struct {
    ParseResults parsed;
    std::string call;
    std::string banner;
  } rows[] = {
      {Ids(kActionAutoConnectOn, 1, 2), "ApiSetAutoConnect 1 2 1",
       "Device switched to auto-connect mode\n"},
      {Ids(kActionAutoConnectOff, 1, 2), "ApiSetAutoConnect 1 2 0",
       "Device switched to manual-connect mode\n"},
      {Lone(kActionAutoConnectOn, 4), "ApiSetAutoConnect 4 0 1",
       "Server switched to auto-connect mode\n"},
      {Lone(kActionAutoConnectOff, 4), "ApiSetAutoConnect 4 0 0",
       "Server switched to manual-connect mode\n"},
      // A device name alone does not narrow the switch to a device.
      {serverAndName, "ApiSetAutoConnect 2 0 1", "Server switched to auto-connect mode\n"},
      {byAttributes, "ApiSetAutoConnect 2 5 0", "Device switched to manual-connect mode\n"},
      {vidOnly, "ApiSetAutoConnect 2 5 1", "Device switched to auto-connect mode\n"},
  };
  for (const auto& row : rows) {
    api.calls.clear();
    const Outcome o = Run(row.parsed);
    EXPECT_EQ(o.status, kStatusDone) << row.call;
    EXPECT_EQ(o.out, Success(row.banner)) << row.call;
    EXPECT_EQ(Requests(), Calls{row.call});
  }
}

// Unlike connect, auto-connect does not stop when its search fails. The part not found is passed
// as 4294967295, which is -1 as an unsigned 32-bit number, and the command ends as refused and not
// as not found.
TEST_F(DispatchTest, AutoConnectPassesUnresolvedTargetsOnToBeRefused) {
  api.servers = {MakeServer(2, "srv", 3000)};
  // The server exists, so its id 2 goes out and only the device is unresolved. The next case has a
  // device name but no server, which leaves both unresolved.
  ParseResults noMatch = Named(kActionAutoConnectOn, "srv", 3000, 0x441, 0x12);
  ParseResults noServer = Action(kActionAutoConnectOn);
  noServer.devName = "Cam";
  const struct {
    ParseResults parsed;
    std::string call;
    std::string detail;
  } rows[] = {
      {noMatch, "ApiSetAutoConnect 2 4294967295 1", "Invalid parameters\n"},
      {noServer, "ApiSetAutoConnect 4294967295 4294967295 1",
       "Selected device is not found. Please try again. Error: 0x2 at 0x0\n"},
  };
  for (const auto& row : rows) {
    api.calls.clear();
    const Outcome o = Run(row.parsed);
    EXPECT_EQ(o.status, kStatusRefused);
    EXPECT_EQ(o.err, Error(kAutoConnectFailed, row.detail));
    EXPECT_EQ(Requests(), Calls{row.call});
  }
}

// Without a server, a vendor id alone is rejected before any call, while the device name alone in
// the test above is let through to the API.
TEST_F(DispatchTest, AutoConnectNeedsADeviceOrAServer) {
  ParseResults vidOnly = Action(kActionAutoConnectOff);
  vidOnly.vid = 0x441;
  const ParseResults rows[] = {Action(kActionAutoConnectOn), vidOnly};
  for (const ParseResults& p : rows) {
    const Outcome o = Run(p);
    EXPECT_EQ(o.status, kStatusUsage);
    EXPECT_EQ(o.err, Error(kMissingTarget));
  }
  EXPECT_TRUE(Requests().empty());
}

// ---- Device policy ---------------------------------------------------------

TEST_F(DispatchTest, RuleCommandsNeedACriterion) {
  // Neither the device name nor the name of the rule counts as a criterion, so both commands stop
  // before touching the policy.
  ParseResults add = Action(kActionAddClientRule);
  add.devName = "Cam";
  add.name = "rule";
  ParseResults remove = Action(kActionRemoveClientRule);
  remove.devName = "Cam";
  for (const ParseResults& p : {add, remove}) {
    const Outcome o = Run(p);
    EXPECT_EQ(o.status, kStatusUsage);
    EXPECT_EQ(o.err, Error(kMissingRuleCriteria));
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DispatchTest, AddRule) {
  ParseResults p = Action(kActionAddClientRule);
  // The class alone is enough for a rule. As no name is given, one is made from the criterion,
  // with the class as two digits: 8 becomes "Class: 08".
  p.usbClass = 8;
  Outcome o = Run(p);
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, Success("Device Policy rule has been added\n"));
  // This check has to end the test on failure, because the next line reads the first rule, which
  // does not exist in an empty list.
  ASSERT_EQ(api.clientRules.size(), 1u);
  EXPECT_EQ(std::string(api.clientRules[0].name), "Class: 08");
}

TEST_F(DispatchTest, AddRuleRefusals) {
  // A product id without a vendor id gets past the missing criteria check but is still refused. No
  // failure was set, so the detail shows code and location as zero.
  ParseResults pidOnly = Action(kActionAddClientRule);
  pidOnly.pid = 0x12;
  Outcome o = Run(pidOnly);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error(kAddRuleFailed, "Operation is not completed. Error: 0x0 at 0x0\n"));

  // A serial of 256 characters is refused before any request is made. The log is cleared first so
  // that the check below speaks for this run alone.
  ParseResults tooLong = Action(kActionAddClientRule);
  tooLong.serial = std::string(256, 's');
  api.calls.clear();
  o = Run(tooLong);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error(kAddRuleFailed, "Invalid parameters\n"));
  EXPECT_TRUE(Requests().empty());
  // The rules are not cleared between the runs, so this shows that neither of them left a rule
  // behind.
  EXPECT_TRUE(api.clientRules.empty());
}

TEST_F(DispatchTest, RemoveRule) {
  api.clientRules = {MakeRule(0x80, 0, 0, 0, 0, 0, "", "AB1", "r")};
  ParseResults p = Action(kActionRemoveClientRule);
  // When no rule matches, the status is kStatusRefused and not kStatusNotFound, with a message of
  // its own and a zero code.
  p.serial = "XY";
  Outcome o = Run(p);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error("Device policy rule not found.\n",
                         "Operation is not completed. Error: 0x0 at 0x0\n"));

  // The stored serial is "AB1", so a leading part of it is enough to find the rule.
  p.serial = "AB";
  o = Run(p);
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, Success("Device Policy rule has been removed\n"));

  // A policy that cannot be read is reported differently from a rule that is not there: the
  // message is the general one for removal, and the detail for code 1460 includes the location.
  api.policyReadFails = true;
  api.failCode = 1460;
  api.failLocation = 0xE0BFB;
  o = Run(p);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error("Error while removing device policy rule.\n",
                         "Synchronization error 0xe0bfb. Please try again.\n"));
}

TEST_F(DispatchTest, SetPolicyMode) {
  // Without a setting the command asks for a mode and ends as a usage error.
  Outcome o = Run(Action(kActionSetClientPolicyMode));
  EXPECT_EQ(o.status, kStatusUsage);
  EXPECT_EQ(o.err, Error("Please enter device policy mode: allow or deny.\n"));

  ParseResults p = Action(kActionSetClientPolicyMode);
  p.setting = kPolicyAllow;
  o = Run(p);
  EXPECT_EQ(o.status, kStatusDone);
  EXPECT_EQ(o.out, Success("Device Policy mode has been changed\n"));
  // Read from the double, to show that the mode reached the API and was not just reported as
  // changed.
  EXPECT_EQ(api.policyMode, kPolicyAllow);

  // The same request is now refused, with the text for code 5 that adding a server also gives.
  api.result = 0;
  api.failCode = 5;
  o = Run(p);
  EXPECT_EQ(o.status, kStatusRefused);
  EXPECT_EQ(o.err, Error("Error while changing device policy mode.\n",
                         "This function is disabled by administrator\n"));
}

}  // namespace
