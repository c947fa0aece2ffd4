#include "frontend/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frontend/detail_lines.h"
#include "link/varenta_api.h"

namespace {

const char kErrorHeader[] = "\n******************** ERROR ***********************\n";
const char kErrorFooter[] = "**************** **************** ****************\n";
const char kSuccessHeader[] =
    "\n====================== OPERATION SUCCESSFUL =====================\n";
const char kSuccessFooter[] =
    "===================== ======================= ===================\n\n";

// Some of these are printed by nothing in this program; they keep their
// numbers so that every message reads the same wherever it is shown.
// The long ones are written in pieces, which clang-tidy takes for a
// missing comma.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const char* const kMessages[kMessageCount] = {
    "Incorrect daemon version!\n",
    "Cannot connect to Varenta daemon.\nPlease make sure varentad is loaded. If the module\nis "
    "not loaded, please contact our support team.\nError log can be found at "
    "/var/log/varentasrv.log\n",
    "Command line initialization error!\n",
    "Selected device or server is not found. Please try again!\n",
    "Error while sharing usb device.\n",
    "Error while unsharing usb device.\n",
    "Error while removing usb device from exclusion list.\n",
    "Error while adding usb device to exclusion list.\n",
    "Error while changing sharing mode.\n",
    "Multiple actions specified in the command line.\nPlease specify one!\n",
    "Missing device identifier and/or server address!\n",
    "Invalid tcp port number!\n",
    "Error while changing tcp port.\n",
    "Error while adding usb server.\n",
    "Error while removing usb server.\n",
    "Error while changing connection mode.\n",
    "You must enter correct usb server address and port.\n",
    "Error while connecting usb device.\n",
    "Error while disconnecting usb device.\n",
    "Error while creating callback connection to USB client.\n",
    "Error while closing callback connection to USB client.\n",
    "Invalid reset method specified.\n",
    "Error while setting device reset method.\n",
    "Invalid nickname specified.\n",
    "Error while setting device nickname.\n",
    "Error while setting device inactivity timeout.\n",
    "Connection of USB 3.0 SuperSpeed devices is not supported yet.\nIf you still need to "
    "connect this device, please re-attach it to USB 2.0 port.\n",
    "You must enter at least one of USB device identifiers:\n-vid, -pid, -class, -subclass, "
    "-protocl, -usbport or -serial.\n",
    "Error while adding device policy rule.\n",
    "Error while removing device policy rule.\n",
    "Device policy rule not found.\n",
    "Please enter device policy mode: allow or deny.\n",
    "Error while changing device policy mode.\n",
    "Command line syntax error.\n",
    "Invalid parameter specified in the command line.\n",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

bool IsMessage(int32_t index) { return index >= 0 && index < kMessageCount; }

// The frame and the message as one write, so that nothing else lands in the
// middle of a report.
void PrintErrorFrame(int32_t index, const std::string& detail) {
  std::string text = kErrorHeader;
  text += kMessages[index];
  text += detail;
  text += kErrorFooter;
  ConsoleErr(text);
}

}  // namespace

void PrintMessage(int32_t index) {
  if (!IsMessage(index)) return;
  PrintErrorFrame(index, std::string());
}

void ReportError(int32_t index, int32_t action) {
  if (!IsMessage(index)) return;
  uint32_t location = 0;
  uint32_t code = ApiGetLastError(&location);
  PrintErrorFrame(index, DetailLine(code, action, location));
}

void ReportError(int32_t index, int32_t action, uint32_t code, uint32_t location) {
  if (!IsMessage(index)) return;
  PrintErrorFrame(index, DetailLine(code, action, location));
}

void PrintSuccess(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // An encoding failure leaves the buffer undefined; a runtime that does not
  // terminate a cut text leaves the last byte open.
  if (length < 0) buffer[0] = '\0';
  buffer[sizeof buffer - 1] = '\0';
  std::string text = kSuccessHeader;
  text += buffer;
  text += kSuccessFooter;
  ConsoleOut(text);
}
