/*
 * Pins the exact wording, framing and output stream of the front end's console text: numbered
 * errors, success banners, the usage, about and version blocks, and the console functions beneath
 * them. A ConsoleCapture is in place before anything is printed, and the collected out and err
 * strings are then compared whole, so one changed space or newline fails a test. Error detail
 * lines come from a single table that is driven through both forms of ReportError: one reads the
 * code and location from the ApiDouble, the other is handed them. The double is one shared object,
 * so the fixture resets it before each test.
 */
#include "frontend/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "frontend/usage_text.h"
#include "tests/frontend/api_double.h"

namespace {

// Header and footer bring their own newlines. The error footer ends with one, whereas the success
// footer below ends with two, so the two frames are not interchangeable.
const std::string kErrorHeader = "\n******************** ERROR ***********************\n";
const std::string kErrorFooter = "**************** **************** ****************\n";
const std::string kSuccessHeader =
    "\n====================== OPERATION SUCCESSFUL =====================\n";
const std::string kSuccessFooter =
    "===================== ======================= ===================\n\n";

// Joins the parts without adding a newline, so the body has to end its own last line. A message
// followed by a detail line is passed as one body and gets one frame, not two.
std::string ErrorFrame(const std::string& body) { return kErrorHeader + body + kErrorFooter; }

class MessagesTest : public ::testing::Test {
 protected:
  // The counter of last-error reads lives in the shared double, and several tests compare it with
  // an exact total. Without the reset, reads from an earlier test would be counted too.
  void SetUp() override { ApiDouble::Get().Reset(); }
  // GoogleTest builds a new fixture object for each test, so the capture starts empty, is active
  // for the whole test body, and ends with the fixture.
  ConsoleCapture console;
};

// Carries the index beside the text, so a row states which message it expects instead of relying
// on its position in the array.
struct NumberedMessage {
  int32_t index;
  const char* text;
};

// Covers indexes 0 to 34 without a gap; the next test takes 35 as the first index outside the
// table. A message added at 35 therefore needs a row here and a new first value there. Texts with
// several lines are still one message inside one frame.
const NumberedMessage kMessages[] = {
    {0, "Incorrect daemon version!\n"},
    {1,
     "Cannot connect to Varenta daemon.\nPlease make sure varentad is loaded. If the module\n"
     "is not loaded, please contact our support team.\nError log can be found at "
     "/var/log/varentasrv.log\n"},
    {2, "Command line initialization error!\n"},
    {3, "Selected device or server is not found. Please try again!\n"},
    {4, "Error while sharing usb device.\n"},
    {5, "Error while unsharing usb device.\n"},
    {6, "Error while removing usb device from exclusion list.\n"},
    {7, "Error while adding usb device to exclusion list.\n"},
    {8, "Error while changing sharing mode.\n"},
    {9, "Multiple actions specified in the command line.\nPlease specify one!\n"},
    {10, "Missing device identifier and/or server address!\n"},
    {11, "Invalid tcp port number!\n"},
    {12, "Error while changing tcp port.\n"},
    {13, "Error while adding usb server.\n"},
    {14, "Error while removing usb server.\n"},
    {15, "Error while changing connection mode.\n"},
    {16, "You must enter correct usb server address and port.\n"},
    {17, "Error while connecting usb device.\n"},
    {18, "Error while disconnecting usb device.\n"},
    {19, "Error while creating callback connection to USB client.\n"},
    {20, "Error while closing callback connection to USB client.\n"},
    {21, "Invalid reset method specified.\n"},
    {22, "Error while setting device reset method.\n"},
    {23, "Invalid nickname specified.\n"},
    {24, "Error while setting device nickname.\n"},
    {25, "Error while setting device inactivity timeout.\n"},
    {26,
     "Connection of USB 3.0 SuperSpeed devices is not supported yet.\nIf you still need to "
     "connect this device, please re-attach it to USB 2.0 port.\n"},
    {27,
     "You must enter at least one of USB device identifiers:\n-vid, -pid, -class, -subclass, "
     "-protocl, -usbport or -serial.\n"},
    {28, "Error while adding device policy rule.\n"},
    {29, "Error while removing device policy rule.\n"},
    {30, "Device policy rule not found.\n"},
    {31, "Please enter device policy mode: allow or deny.\n"},
    {32, "Error while changing device policy mode.\n"},
    {33, "Command line syntax error.\n"},
    {34, "Invalid parameter specified in the command line.\n"},
};

TEST_F(MessagesTest, EachMessageGoesToStandardErrorInTheErrorFrame) {
  for (const NumberedMessage& message : kMessages) {
    SCOPED_TRACE(message.index);
    // The capture appends, so both strings are emptied before each row; otherwise the second row
    // would be compared with the text of two frames.
    console.out.clear();
    console.err.clear();
    PrintMessage(message.index);
    EXPECT_EQ(console.err, ErrorFrame(message.text));
    EXPECT_EQ(console.out, "");
  }
}

// Covers both sides of the valid range: 35 is one past the last message, -1 one before the first,
// and INT32_MIN the far end of the signed type. A range check on the upper bound alone would let
// the negative values through.
TEST_F(MessagesTest, AnIndexOutsideTheTablePrintsNothing) {
  for (int32_t index : {35, 36, 1000, -1, INT32_MIN}) {
    SCOPED_TRACE(index);
    PrintMessage(index);
    ReportError(index, 6);
    // Code 4319 with action 6 has a detail line of its own in kDetails, so this shows that a bad
    // index suppresses the detail and the frame as well, not just the message.
    ReportError(index, 6, 4319, 0xE0100);
  }
  EXPECT_EQ(console.err, "");
  EXPECT_EQ(console.out, "");
  // The form without a pair must reject the index before it asks for the last error; a read made
  // first would show up in this count.
  EXPECT_EQ(ApiDouble::Get().lastErrorReads, 0);
}

// One expected detail line. The code alone does not decide it: the action can change the wording
// or remove the line, and some texts include the location.
struct DetailCase {
  uint32_t code;
  int32_t action;
  uint32_t location;
  // An empty string means the frame holds the main message alone, which differs from the general
  // "Operation is not completed" line.
  const char* detail;  // "" for no detail line
};

// Rows with the same code show where the action matters. Code 2 at 0xE0A2A names the server for
// actions 6 and 8 but the device for action 10, and code 4 gives a line for actions 4 and 6 but
// none for 8 and 16. Codes without a text for their action fall back to the general line, in
// lower-case hex without padding: 55 with action 10 prints 0x37, and 4319 with action 8 prints
// 0x10df. The 0xFFFFFFFF row shows that both numbers are printed as unsigned.
const DetailCase kDetails[] = {
    {2, 6, 0xE0A2A, "Selected server is not found. Please try again.\n"},
    {2, 8, 0xE0A2A, "Selected server is not found. Please try again.\n"},
    {2, 10, 0xE0A2A, "Selected device is not found. Please try again. Error: 0x2 at 0xe0a2a\n"},
    {2, 0, 0xE0060, "Selected device is not found. Please try again. Error: 0x2 at 0xe0060\n"},
    {4, 4, 0x7012C, "Sharing denied by Device Policy\n"},
    {4, 6, 0x7012C, "Connecting denied by Device Policy\n"},
    {4, 16, 0x7012C, ""},
    {4, 8, 0x7012C, ""},
    {5, 6, 1, "This function is disabled by administrator\n"},
    {5, 37, 1, "This function is disabled by administrator\n"},
    {55, 11, 0x7012C, "Selected device is not in exclusion list\n"},
    {55, 10, 0x7012C, "Operation is not completed. Error: 0x37 at 0x7012c\n"},
    {87, 13, 0x190063, "Invalid parameters\n"},
    {87, 33, 0x190063, "Invalid parameters\n"},
    {183, 10, 0x7012C, "Selected device is already in exclusion list\n"},
    {183, 11, 0x7012C, "Operation is not completed. Error: 0xb7 at 0x7012c\n"},
    {1460, 12, 0xE0B22, "Synchronization error 0xe0b22. Please try again.\n"},
    {1460, 6, 0, "Synchronization error 0x0. Please try again.\n"},
    {4319, 6, 0x7012C, "Device is not currently available for connection.\n"},
    {4319, 8, 0x7012C, "Operation is not completed. Error: 0x10df at 0x7012c\n"},
    {5023, 4, 0x7012C,
     "Selected device can not be shared because it is in the exclusion list or already shared\n"},
    {5023, 5, 0x7012C, "Selected device can not be unshared because it is not shared\n"},
    {5023, 6, 0x7012C, "Selected device is already connected\n"},
    {5023, 8, 0x7012C, "Selected device is not currently connected\n"},
    {5023, 10, 0x7012C, "Selected device is already in exclusion list\n"},
    {5023, 11, 0x7012C, "Selected device is not in exclusion list\n"},
    {5023, 12, 0x7012C, "Operation is not completed. Error: 0x139f at 0x7012c\n"},
    {0xF0000001u, 6, 0x7012C, "Can not bind usb device. Please try again.\n"},
    {0xF0000002u, 8, 0x7012C, "Can not unbind usb device. Please try again.\n"},
    {0xF0000003u, 16, 0x7012C, "Interprocess communication error. Please try again.\n"},
    {0xF0000006u, 6, 0x7012C,
     "Device operating speed is not determined, can not connect such devices.\n"},
    {0xF0000004u, 6, 0x7012C, "Operation is not completed. Error: 0xf0000004 at 0x7012c\n"},
    {0, 35, 0, "Operation is not completed. Error: 0x0 at 0x0\n"},
    {0xFFFFFFFFu, 6, 0xFFFFFFFFu, "Operation is not completed. Error: 0xffffffff at 0xffffffff\n"},
    {3, 13, 0x10, "Operation is not completed. Error: 0x3 at 0x10\n"},
};

// Keeps the message index at 17 while code, action and location vary, so a difference between rows
// can come only from the detail line.
TEST_F(MessagesTest, ReportReadsTheLastErrorAndPrintsItsDetailLine) {
  for (const DetailCase& row : kDetails) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " action " << row.action);
    // Only err is emptied per row. The out string is left to collect over the whole loop, so the
    // one check at the end covers all rows.
    console.err.clear();
    ApiDouble::Get().lastCode = row.code;
    ApiDouble::Get().lastLocation = row.location;
    ReportError(17, row.action);
    EXPECT_EQ(console.err,
              ErrorFrame(std::string("Error while connecting usb device.\n") + row.detail));
  }
  // One read per report, including rows whose detail is empty. A second read within a report would
  // push the total above the number of rows.
  EXPECT_EQ(ApiDouble::Get().lastErrorReads, static_cast<int>(std::size(kDetails)));
  EXPECT_EQ(console.out, "");
}

TEST_F(MessagesTest, ReportWithAGivenPairPrintsTheSameDetailLines) {
  // The pair the double would answer must play no part.
  ApiDouble::Get().lastCode = 4319;
  // This pair would give the "not currently available" line for action 6, so using it by mistake
  // would be visible in the rows that expect another text.
  ApiDouble::Get().lastLocation = 0xE0100;
  for (const DetailCase& row : kDetails) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " action " << row.action);
    console.err.clear();
    // Uses message 2 instead of 17, which also shows that the detail line does not depend on the
    // main message.
    ReportError(2, row.action, row.code, row.location);
    EXPECT_EQ(console.err,
              ErrorFrame(std::string("Command line initialization error!\n") + row.detail));
  }
  EXPECT_EQ(ApiDouble::Get().lastErrorReads, 0);
  EXPECT_EQ(console.out, "");
}

TEST_F(MessagesTest, SuccessBannerGoesToStandardOutput) {
  PrintSuccess("USB server has been added\n");
  EXPECT_EQ(console.out, kSuccessHeader + "USB server has been added\n" + kSuccessFooter);
  EXPECT_EQ(console.err, "");
}

// The text is a printf-style format: %u takes 7u, and %x turns 0x2a into "2a" after the literal
// "0x".
TEST_F(MessagesTest, SuccessBannerFormatsItsArguments) {
  PrintSuccess("%s %u at 0x%x\n", "Device", 7u, 0x2au);
  EXPECT_EQ(console.out, kSuccessHeader + "Device 7 at 0x2a\n" + kSuccessFooter);
}

// The argument contains "%d". It survives only if the text is formatted once; using the finished
// text as a format again would look for an integer that was never passed.
TEST_F(MessagesTest, SuccessBannerKeepsPercentSignsOfItsArguments) {
  PrintSuccess("%s", "100%d done\n");
  EXPECT_EQ(console.out, kSuccessHeader + "100%d done\n" + kSuccessFooter);
}

// The limit applies to the formatted text and not to the banner, so header and footer stay
// complete even when 1000 characters are cut to 255. The lengths 254, 255 and 256 sit around the
// limit to catch an error of one.
TEST_F(MessagesTest, SuccessTextIsCutAt255Characters) {
  struct {
    size_t length;
    size_t kept;
  } const cases[] = {{254, 254}, {255, 255}, {256, 255}, {1000, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    console.out.clear();
    std::string text;
    // A repeating alphabet makes a wrong cut visible, which a run of one letter would show only by
    // its length. The last character kept, at position 254, is 'u', and the first one dropped is
    // 'v'.
    for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    PrintSuccess("%s", text.c_str());
    EXPECT_EQ(console.out, kSuccessHeader + text.substr(0, c.kept) + kSuccessFooter);
  }
}

// Adjacent string literals merge, so only the commas separate the pieces. Their order is the order
// on the screen.
const char* const kUsagePieces[] = {
    "Usage:\n\n",
    "varentash <command>\n\n",
    "where <command> is one of the following:\n\n",
    "    -addserver <address:port>\n       Add remote usb server into configuration.\n",
    "    -remserver <address:port> | <serverid>\n       Remove remote usb server from "
    "configuration and disconnect\n       all devices from that server.\n",
    "    -connect <server> <device> | <serverid>-<deviceid>\n       Connect a specified device "
    "from a specified server. Server\n       should be added to your configuration first.\n",
    "    -disconnect <server> <device> | <serverid>-<deviceid>\n       Disconnect a specified "
    "remote device on a specified server.\n",
    "    -autoconnect on|off <server> [<device>] | <serverid>[-<deviceid>]\n       Enable or "
    "disable automatic connection of a single device or all\n       devices on the specified "
    "server.\n",
    "    -addexclude [<server>] <device> | [<serverid>-]<deviceid>\n       Add specified device "
    "to exclusion list.\n       For local USB device <serverid> is 0\n",
    "    -remexclude [<server>] <device> | [<serverid>-]<deviceid>\n       Remove specified "
    "device from exclusion list.\n       For local USB device <serverid> is 0\n",
    "    -list [devices | devicepolicy]\n       Display a list of all remote usb servers, usb "
    "devices, clients or\n       device policy rules in your configuration.\n",
    "    -info\n       Show current Varenta state.\n\n",
    "<device> is [-vid <vendorid>] [-pid <productid>] [-usbport <port>]\n            [-serial "
    "<serial>] [-devname \"<name>\"]\n\n",
    "    -vid        Vendor ID of the USB device.\n",
    "    -pid        Product ID of the USB device.\n",
    "    -usbport    USB port number as displayed by -list command.\n",
    "    -serial     Device serial number.\n",
    "    -devname    Device name as displayed by -list command.\n                The name must "
    "be enclosed in double quotes.\n\n",
    "<server> is -server <address>:<port>\n\n",
    "    -server     Remote usb server address and port\n\n",
    "<client> is -client <address>:<port>\n\n",
    "    -client     Remote usb client address and port as displayed\n                by -list "
    "clients command\n\n",
    "Examples:\n\n",
    "To connect a device by vid, pid and port:\nvarentash -connect -server 192.168.0.10:32032 "
    "-vid 0441 -pid 0012 -usbport 3-1\n\n",
    "To connect a device by server id and device id:\nvarentash -connect 1-2\n\n",
    "To add a server:\nvarentash -addserver 192.168.0.10:32032\n",
};

TEST(UsageTextTest, UsageBlockGoesToStandardOutput) {
  std::string usage;
  for (const char* piece : kUsagePieces) usage += piece;
  // A lost comma would merge two pieces without changing the joined text, so the comparison below
  // could not notice it; the count does.
  ASSERT_EQ(std::size(kUsagePieces), 26u);
  // The notice and address are taken from macros, so this fixes where they stand in the block and
  // not what they say.
  const std::string expected = std::string("\nVarenta Client v.6.8\n\n") + usage + "\n" +
                               VARENTA_NOTICE_LINE + "\n" +
                               "This new unique software product allows to share any USB devices\n"
                               "to use them over local network or Internet.\n" +
                               VARENTA_WEB_ADDRESS + "\n";
  ConsoleCapture console;
  PrintUsage();
  EXPECT_EQ(console.out, expected);
  EXPECT_EQ(console.err, "");
}

// Unlike the usage block, this one starts without an empty line, leaves an empty line after the
// notice and after the description, and ends with the support line.
TEST(UsageTextTest, AboutBlockGoesToStandardOutput) {
  const std::string expected = std::string("Varenta Client v.6.8\n\n") + VARENTA_NOTICE_LINE +
                               "\n\n" +
                               "This new unique software product allows to share any USB devices\n"
                               "to use them over local network or Internet.\n\n" +
                               VARENTA_WEB_ADDRESS + "\n" + VARENTA_SUPPORT_LINE + "\n";
  ConsoleCapture console;
  PrintAbout();
  EXPECT_EQ(console.out, expected);
  EXPECT_EQ(console.err, "");
}

TEST(UsageTextTest, VersionLineGoesToStandardOutput) {
  ConsoleCapture console;
  PrintVersion();
  // The short form leaves out the word "Client" that the usage and about blocks print.
  EXPECT_EQ(console.out, "Varenta v.6.8\n");
  EXPECT_EQ(console.err, "");
}

TEST(ConsoleTest, CaptureCollectsBothStreamsAndNestsInOrder) {
  ConsoleCapture outer;
  ConsoleOut("a");
  {
    // While the inner capture exists it takes all output, and nothing is passed on to the outer
    // one. That is why outer.out holds just "a" at the end.
    ConsoleCapture inner;
    ConsoleOutF("%d-%s\n", 12, "x");
    // The explicit length of 3 keeps the NUL and the "f" behind it; built from the literal alone,
    // the string would end after "e". The test thus requires output by length, not up to the first
    // NUL.
    ConsoleErr(std::string("e\0f", 3));
    EXPECT_EQ(inner.out, "12-x\n");
    EXPECT_EQ(inner.err, std::string("e\0f", 3));
  }
  // The inner capture has been destroyed at the closing brace, so output reaches the outer one
  // again.
  ConsoleErr("z");
  EXPECT_EQ(outer.out, "a");
  EXPECT_EQ(outer.err, "z");
}

// The 255-character limit belongs to PrintSuccess and not to the console layer: here 5000
// characters and the two brackets must arrive as 5002.
TEST(ConsoleTest, FormattedOutputIsNotCut) {
  ConsoleCapture console;
  std::string longText(5000, 'q');
  ConsoleOutF("<%s>", longText.c_str());
  EXPECT_EQ(console.out, "<" + longText + ">");
}

}  // namespace
