"""Console texts that many end-to-end cases expect, byte for byte."""

import os
import re
import struct


def _build_setting(name, fallback=b""):
    """A text setting of the build, as the top-level CMakeLists sets it."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            m = re.search(r'set\(' + name + r' "([^"]*)"', f.read())
        return m.group(1).encode() if m else fallback
    except OSError:
        return fallback


NOTICE_LINE = _build_setting("VARENTA_NOTICE_LINE")
WEB_ADDRESS = _build_setting("VARENTA_WEB_ADDRESS")
SUPPORT_LINE = _build_setting("VARENTA_SUPPORT_LINE")

ERROR_HEADER = b"\n******************** ERROR ***********************\n"
ERROR_FOOTER = b"**************** **************** ****************\n"
SUCCESS_HEADER = b"\n====================== OPERATION SUCCESSFUL =====================\n"
SUCCESS_FOOTER = b"===================== ======================= ===================\n\n"

# The numbered messages, by index.
MESSAGES = {
    0: b"Incorrect daemon version!\n",
    1: b"Cannot connect to Varenta daemon.\nPlease make sure varentad is loaded. If the module\nis not loaded, please contact our support team.\nError log can be found at /var/log/varentasrv.log\n",
    2: b"Command line initialization error!\n",
    3: b"Selected device or server is not found. Please try again!\n",
    4: b"Error while sharing usb device.\n",
    5: b"Error while unsharing usb device.\n",
    6: b"Error while removing usb device from exclusion list.\n",
    7: b"Error while adding usb device to exclusion list.\n",
    8: b"Error while changing sharing mode.\n",
    9: b"Multiple actions specified in the command line.\nPlease specify one!\n",
    10: b"Missing device identifier and/or server address!\n",
    11: b"Invalid tcp port number!\n",
    12: b"Error while changing tcp port.\n",
    13: b"Error while adding usb server.\n",
    14: b"Error while removing usb server.\n",
    15: b"Error while changing connection mode.\n",
    16: b"You must enter correct usb server address and port.\n",
    17: b"Error while connecting usb device.\n",
    18: b"Error while disconnecting usb device.\n",
    19: b"Error while creating callback connection to USB client.\n",
    20: b"Error while closing callback connection to USB client.\n",
    21: b"Invalid reset method specified.\n",
    22: b"Error while setting device reset method.\n",
    23: b"Invalid nickname specified.\n",
    24: b"Error while setting device nickname.\n",
    25: b"Error while setting device inactivity timeout.\n",
    26: b"Connection of USB 3.0 SuperSpeed devices is not supported yet.\nIf you still need to connect this device, please re-attach it to USB 2.0 port.\n",
    27: b"You must enter at least one of USB device identifiers:\n-vid, -pid, -class, -subclass, -protocl, -usbport or -serial.\n",
    28: b"Error while adding device policy rule.\n",
    29: b"Error while removing device policy rule.\n",
    30: b"Device policy rule not found.\n",
    31: b"Please enter device policy mode: allow or deny.\n",
    32: b"Error while changing device policy mode.\n",
    33: b"Command line syntax error.\n",
    34: b"Invalid parameter specified in the command line.\n",
}

USAGE_TEXT = (
    b"Usage:\n\n"
    b"varentash <command>\n\n"
    b"where <command> is one of the following:\n\n"
    b"    -addserver <address:port>\n       Add remote usb server into configuration.\n"
    b"    -remserver <address:port> | <serverid>\n       Remove remote usb server from configuration and disconnect\n       all devices from that server.\n"
    b"    -connect <server> <device> | <serverid>-<deviceid>\n       Connect a specified device from a specified server. Server\n       should be added to your configuration first.\n"
    b"    -disconnect <server> <device> | <serverid>-<deviceid>\n       Disconnect a specified remote device on a specified server.\n"
    b"    -autoconnect on|off <server> [<device>] | <serverid>[-<deviceid>]\n       Enable or disable automatic connection of a single device or all\n       devices on the specified server.\n"
    b"    -addexclude [<server>] <device> | [<serverid>-]<deviceid>\n       Add specified device to exclusion list.\n       For local USB device <serverid> is 0\n"
    b"    -remexclude [<server>] <device> | [<serverid>-]<deviceid>\n       Remove specified device from exclusion list.\n       For local USB device <serverid> is 0\n"
    b"    -list [devices | devicepolicy]\n       Display a list of all remote usb servers, usb devices, clients or\n       device policy rules in your configuration.\n"
    b"    -info\n       Show current Varenta state.\n\n"
    b"<device> is [-vid <vendorid>] [-pid <productid>] [-usbport <port>]\n            [-serial <serial>] [-devname \"<name>\"]\n\n"
    b"    -vid        Vendor ID of the USB device.\n"
    b"    -pid        Product ID of the USB device.\n"
    b"    -usbport    USB port number as displayed by -list command.\n"
    b"    -serial     Device serial number.\n"
    b"    -devname    Device name as displayed by -list command.\n                The name must be enclosed in double quotes.\n\n"
    b"<server> is -server <address>:<port>\n\n"
    b"    -server     Remote usb server address and port\n\n"
    b"<client> is -client <address>:<port>\n\n"
    b"    -client     Remote usb client address and port as displayed\n                by -list clients command\n\n"
    b"Examples:\n\n"
    b"To connect a device by vid, pid and port:\nvarentash -connect -server 192.168.0.10:32032 -vid 0441 -pid 0012 -usbport 3-1\n\n"
    b"To connect a device by server id and device id:\nvarentash -connect 1-2\n\n"
    b"To add a server:\nvarentash -addserver 192.168.0.10:32032\n"
)

USAGE = (b"\nVarenta Client v.6.8\n\n" + USAGE_TEXT + b"\n" + NOTICE_LINE + b"\n"
         b"This new unique software product allows to share any USB devices\n"
         b"to use them over local network or Internet.\n" + WEB_ADDRESS + b"\n")

ABOUT = (b"Varenta Client v.6.8\n\n" + NOTICE_LINE + b"\n\n"
         b"This new unique software product allows to share any USB devices\n"
         b"to use them over local network or Internet.\n\n"
         + WEB_ADDRESS + b"\n" + SUPPORT_LINE + b"\n")

VERSION = b"Varenta v.6.8\n"

# The requests of a shell that started up and asked nothing more.
STARTUP_REQUESTS = ["0x3007", "0x1007", "0x1002"]


def error(message, detail=b""):
    """A whole error report on standard error: a message (its index or its
    text), then the detail line."""
    if isinstance(message, int):
        message = MESSAGES[message]
    return ERROR_HEADER + message + detail + ERROR_FOOTER


def report(code, location):
    """The detail line of an error record that no special line explains."""
    return b"Operation is not completed. Error: 0x%x at 0x%x\n" % (code, location)


def startup_failure(code, location):
    """What a shell whose start-up failed with any code but 1613 and 1061
    prints on standard error."""
    return error(2, report(code, location))


def success(text):
    """A success banner on standard output."""
    return SUCCESS_HEADER + text + SUCCESS_FOOTER


def dword(value):
    """A 4-byte registry value."""
    return struct.pack("<I", value)


def location(module, line):
    """The location code of an error record."""
    return (module << 16) | line
