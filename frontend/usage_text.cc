/*
 * Joins literals and build macros into complete texts and hands each to ConsoleOut in a single
 * call. The usage and about blocks share the pitch and the notice but space them differently, so
 * line breaks belong partly to the constants and partly to the functions that join them. No
 * function takes input or keeps state.
 */
#include "frontend/usage_text.h"

#include <string>

#include "frontend/console.h"
#include "link/varenta_api.h"

// The maker's notice, web address and support line are settings of the
// build, not of the code.
#if !defined(VARENTA_NOTICE_LINE) || !defined(VARENTA_WEB_ADDRESS) || !defined(VARENTA_SUPPORT_LINE)
#error "VARENTA_NOTICE_LINE, VARENTA_WEB_ADDRESS and VARENTA_SUPPORT_LINE must be defined"
#endif

namespace {

// Ends with its own line break, so whatever follows starts on a new line. Both the usage and the
// about block include it, and an edit here changes both.
const char kPitch[] =
    "This new unique software product allows to share any USB devices\n"
    "to use them over local network or Internet.\n";

// One string made of adjacent literals, which the compiler joins without a separator: a piece that
// lacks its "\n" runs into the next line. The text is written by hand and not built from a command
// table, so a change to a command or option must be repeated here. Column alignment is made of
// spaces inside the literals.
const char kUsage[] =
    "Usage:\n\n"
    "varentash <command>\n\n"
    "where <command> is one of the following:\n\n"
    "    -addserver <address:port>\n"
    "       Add remote usb server into configuration.\n"
    "    -remserver <address:port> | <serverid>\n"
    "       Remove remote usb server from configuration and disconnect\n"
    "       all devices from that server.\n"
    "    -connect <server> <device> | <serverid>-<deviceid>\n"
    "       Connect a specified device from a specified server. Server\n"
    "       should be added to your configuration first.\n"
    "    -disconnect <server> <device> | <serverid>-<deviceid>\n"
    "       Disconnect a specified remote device on a specified server.\n"
    "    -autoconnect on|off <server> [<device>] | <serverid>[-<deviceid>]\n"
    "       Enable or disable automatic connection of a single device or all\n"
    "       devices on the specified server.\n"
    "    -addexclude [<server>] <device> | [<serverid>-]<deviceid>\n"
    "       Add specified device to exclusion list.\n"
    "       For local USB device <serverid> is 0\n"
    "    -remexclude [<server>] <device> | [<serverid>-]<deviceid>\n"
    "       Remove specified device from exclusion list.\n"
    "       For local USB device <serverid> is 0\n"
    "    -list [devices | devicepolicy]\n"
    "       Display a list of all remote usb servers, usb devices, clients or\n"
    "       device policy rules in your configuration.\n"
    "    -info\n"
    "       Show current Varenta state.\n\n"
    "<device> is [-vid <vendorid>] [-pid <productid>] [-usbport <port>]\n"
    "            [-serial <serial>] [-devname \"<name>\"]\n\n"
    "    -vid        Vendor ID of the USB device.\n"
    "    -pid        Product ID of the USB device.\n"
    "    -usbport    USB port number as displayed by -list command.\n"
    "    -serial     Device serial number.\n"
    "    -devname    Device name as displayed by -list command.\n"
    "                The name must be enclosed in double quotes.\n\n"
    "<server> is -server <address>:<port>\n\n"
    "    -server     Remote usb server address and port\n\n"
    "<client> is -client <address>:<port>\n\n"
    "    -client     Remote usb client address and port as displayed\n"
    "                by -list clients command\n\n"
    "Examples:\n\n"
    "To connect a device by vid, pid and port:\n"
    "varentash -connect -server 192.168.0.10:32032 -vid 0441 -pid 0012 -usbport 3-1\n\n"
    "To connect a device by server id and device id:\n"
    "varentash -connect 1-2\n\n"
    "To add a server:\n"
    "varentash -addserver 192.168.0.10:32032\n";

}  // namespace

void PrintUsage() {
  // The version macro has to be a string literal, since it is joined to its neighbours at compile
  // time. The same holds for the notice, web address and support macros.
  std::string text = "\nVarenta Client v." VARENTA_VERSION_SHORT "\n\n";
  text += kUsage;
  // kUsage already ends its last line, so this break produces the empty line before the notice.
  text += "\n";
  text += VARENTA_NOTICE_LINE "\n";
  text += kPitch;
  text += VARENTA_WEB_ADDRESS "\n";
  ConsoleOut(text);
}

void PrintAbout() {
  std::string text = "Varenta Client v." VARENTA_VERSION_SHORT "\n\n";
  text += VARENTA_NOTICE_LINE "\n\n";
  text += kPitch;
  // The pitch ends its own line; this adds the empty line that sets the web address and support
  // line apart.
  text += "\n";
  text += VARENTA_WEB_ADDRESS "\n";
  text += VARENTA_SUPPORT_LINE "\n";
  ConsoleOut(text);
}

// Unlike the headings of the two blocks, this line leaves out "Client" and has no empty line after
// it. Anything that reads the output as text depends on that exact form.
void PrintVersion() { ConsoleOut("Varenta v." VARENTA_VERSION_SHORT "\n"); }
