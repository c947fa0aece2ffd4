"""Naming servers and devices by address and attributes: which server and
which device the shell resolves, and what it sends for them."""

from run_e2e import Case
from texts import STARTUP_REQUESTS as START, error, success

SNAPSHOT = [
    'server 0 0 0 "localhost" 127.0.0.1 0 0 0 0',
    'server 1 0 0 "192.168.0.10" 192.168.0.10 32032 0 0 0',
    'server 2 0 0 "usbhub.lab" 10.0.4.2 32032 0 0 0',
    # Server 4 repeats server 2's address and port: the first one wins.
    'server 4 0 0 "usbhub.lab" 10.0.4.2 32032 0 0 0',
    # Local devices.
    'device 7 0 0 0 0.0.0.0 0 0 0 0 0 0x046d 0xc52b 0 3 1 2 "USB Receiver" "" "1-1" "" "1-1"',
    'device 8 0 0 0 0.0.0.0 0 0 0 0 0 0x0781 0x5581 0 8 6 0x50 "Ultra" "" "SNU" "SNU" "2-3"',
    # Two fitting devices of server 2: in use (4), then available (3).
    'device 3 2 4 0 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 "Dongle" "" "3-1" "" "3-1"',
    'device 5 2 3 0 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 "Dongle" "" "3-2" "" "3-2"',
    # Connected (6), with a nickname and a serial number.
    'device 6 2 6 0x30 0.0.0.0 0 0 0 0 0 0x0951 0x1666 0 0 0 0 "DataTraveler" "Backup Stick" "3-3" "AbC9" "3-3"',
    # Server 1: one device in use only.
    'device 9 1 4 0x01 0.0.0.0 0 0 0 0 0 0x0441 0x0012 0 0 0 0 "Dongle" "" "4-1" "" "4-1"',
]

HUB = ["-server", "usbhub.lab:32032"]
DONGLE = ["-vid", "0441", "-pid", "0012"]

CONNECTED = success(b"USB device connected\n")
DISCONNECTED = success(b"USB device disconnected\n")
EXCLUDED = success(b"Device has been added to exclusion list\n")

# (name, args, stdout, request)
RESOLVED = [
    ("server by address text", ["-connect"] + HUB + DONGLE, CONNECTED, "0x2003 2 5"),
    ("server by dotted address", ["-connect", "-server", "10.0.4.2:32032"] + DONGLE, CONNECTED,
     "0x2003 2 5"),
    ("server by dotted address of a numeric entry", ["-connect", "-server", "192.168.0.10:32032"]
     + DONGLE, CONNECTED, "0x2003 1 9"),
    # Connecting prefers "available for connection" over an earlier fit.
    ("connect prefers an available device", ["-c"] + HUB + DONGLE, CONNECTED, "0x2003 2 5"),
    # Without one in the wanted state, the first that fits.
    ("connect falls back to the first fit", ["-c", "-server", "192.168.0.10:32032"] + DONGLE,
     CONNECTED, "0x2003 1 9"),
    ("disconnect prefers a connected device", ["-disconnect"] + HUB + ["-devname", "backup stick"],
     DISCONNECTED, "0x2004 2 6"),
    ("disconnect falls back to the first fit", ["-disconnect"] + HUB + DONGLE, DISCONNECTED,
     "0x2004 2 3"),
    ("device name ignores letter case", ["-c"] + HUB + ["-devname", "DATATRAVELER"], CONNECTED,
     "0x2003 2 6"),
    ("device name as the target word", ["-c", "dongle"] + HUB, CONNECTED, "0x2003 2 5"),
    ("nickname", ["-c"] + HUB + ["-devname", "Backup Stick"], CONNECTED, "0x2003 2 6"),
    ("serial ignores letter case", ["-c"] + HUB + ["-serial", "abc9"], CONNECTED, "0x2003 2 6"),
    ("usb port", ["-c"] + HUB + ["-usbport", "3-1"], CONNECTED, "0x2003 2 3"),
    ("hwid", ["-c"] + HUB + ["-hwid", "0951-1666"], CONNECTED, "0x2003 2 6"),
    # Server 0 is the local machine: exclusions search the local list.
    ("local device by name", ["-addexclude", "-devname", "usb receiver"], EXCLUDED, "0x3002 0 7"),
    ("local device by ids", ["-addexclude", "-vid", "0781", "-pid", "5581"], EXCLUDED,
     "0x3002 0 8"),
    ("local device by port", ["-addexclude", "-usbport", "2-3"], EXCLUDED, "0x3002 0 8"),
    ("remote device for an exclusion", ["-addexclude"] + HUB + ["-usbport", "3-3"], EXCLUDED,
     "0x3002 2 6"),
    ("exclusion with an invalid server looks locally", ["-addexclude", "-server", "usbhub.lab:0",
     "-devname", "Ultra"], EXCLUDED, "0x3002 0 8"),
    ("remove server by dotted address", ["-remserver", "10.0.4.2:32032"],
     success(b"USB server has been removed\n"), "0x2002 2"),
]

CASES = [
    Case(name, args, scenario=SNAPSHOT, stdout=stdout, status=0,
         requests=START + [request] + (["0x1002"] if request.startswith("0x2002") else []))
    for name, args, stdout, request in RESOLVED
]

# ---- Nothing fits: message 3 and nothing sent ------------------------------

NOT_FOUND = [
    ("host name in other letter case", ["-c", "-server", "USBHUB.LAB:32032"] + DONGLE),
    ("port mismatch", ["-c", "-server", "usbhub.lab:32033"] + DONGLE),
    ("port mismatch on the dotted address", ["-c", "-server", "10.0.4.2:80"] + DONGLE),
    ("part of the host name", ["-c", "-server", "usbhub:32032"] + DONGLE),
    ("vid above 0xFFFF", ["-c"] + HUB + ["-vid", "10441", "-pid", "0012"]),
    ("pid above 0xFFFF", ["-disconnect"] + HUB + ["-vid", "0441", "-pid", "10012"]),
    ("serial prefix only", ["-c"] + HUB + ["-serial", "AbC"]),
    ("device of another server", ["-c"] + HUB + ["-usbport", "4-1"]),
    ("local name on a remote server", ["-addexclude"] + HUB + ["-devname", "Ultra"]),
    ("remote name in the local list", ["-remexclude", "-devname", "Dongle"]),
]

CASES += [
    Case("not found: " + name, args, scenario=SNAPSHOT, stderr=error(3), status=3, requests=START)
    for name, args in NOT_FOUND
]

# ---- Auto-connect: server mode or device mode ------------------------------

SERVER_ON = success(b"Server switched to auto-connect mode\n")
DEVICE_ON = success(b"Device switched to auto-connect mode\n")
DEVICE_OFF = success(b"Device switched to manual-connect mode\n")

AUTO = [
    # A device name alone switches the whole server.
    ("server and device name switch the server", ["-autoconnect", "on"] + HUB
     + ["-devname", "Dongle"], SERVER_ON, "0x3004 2 0 1"),
    ("server alone", ["-autoconnect", "on", "-server", "192.168.0.10:32032"], SERVER_ON,
     "0x3004 1 0 1"),
    ("server and ids switch the device", ["-autoconnect", "on"] + HUB + DONGLE, DEVICE_ON,
     "0x3004 2 3 1"),
    ("a vendor id alone picks a device", ["-autoconnect", "on"] + HUB + ["-vid", "0951"],
     DEVICE_ON, "0x3004 2 6 49"),
    ("device on server 1 off", ["-autoconnect", "off", "-server", "192.168.0.10:32032", "-serial",
     ""] + DONGLE, DEVICE_OFF, "0x3004 1 9 0"),
]

CASES += [
    Case("auto-connect: " + name, args, scenario=SNAPSHOT, stdout=stdout, status=0,
         requests=START + [request])
    for name, args, stdout, request in AUTO
]

# An unresolved device (-1) goes to the link, which refuses it before
# anything is sent: message 15, not message 3.
CASES += [
    Case("auto-connect: no device fits", ["-autoconnect", "on"] + HUB + ["-vid", "1234", "-pid", "1"],
         scenario=SNAPSHOT, stderr=error(15, b"Invalid parameters\n"), status=5, requests=START),
    Case("auto-connect: device name without a server", ["-autoconnect", "on", "-devname", "Dongle"],
         scenario=SNAPSHOT, stderr=error(15, b"Invalid parameters\n"), status=5, requests=START),
    Case("auto-connect: unknown server", ["-autoconnect", "off", "-server", "10.1.1.1:32032"],
         scenario=SNAPSHOT, stderr=error(15, b"Invalid parameters\n"), status=5, requests=START),
]
