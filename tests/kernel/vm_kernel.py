"""The kernel's side of the VM cases: modules, configfs gadgets on
dummy_hcd, Debian's usbip/usbipd, the vhci_hcd status files and the block
devices of attached sticks. Runs as root inside the VM only."""

import glob
import mmap
import os
import re
import struct
import subprocess
import time

GADGETS = "/sys/kernel/config/usb_gadget"
VHCI = "/sys/devices/platform/vhci_hcd.0"
USB_DEVICES = "/sys/bus/usb/devices"
DISK_BYTES = 1 << 20
# What the disk's bytes are checked against: the first block device read.
READ_BYTES = 64 * 1024


class KernelError(Exception):
    pass


def sh(*command, check=True, timeout=60):
    proc = subprocess.run(list(command), capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise KernelError("%s: status %d: %s%s" % (" ".join(command), proc.returncode,
                                                   proc.stdout, proc.stderr))
    return proc


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def usb_devices_below(controller):
    """(bus id, sysfs path) of the USB devices whose sysfs path runs through
    the controller's; one that goes while it is looked at is left out."""
    for path in glob.glob(USB_DEVICES + "/*-*"):
        name = os.path.basename(path)
        if ":" in name:
            continue
        real = real_path(path)
        if real is not None and controller in real:
            yield name, path


def real_path(path):
    """The resolved path, or None when a link on the way went meanwhile."""
    try:
        return os.path.realpath(path)
    except OSError:
        return None


def wait_for(what, cond, seconds=30, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise KernelError("timed out (%d s) waiting for %s" % (seconds, what))
        time.sleep(step)


def modprobe(*names_and_params):
    sh("modprobe", *names_and_params)


def loaded(module):
    return os.path.isdir("/sys/module/" + module)


class Gadget:
    """A mass-storage gadget over a backing file of known bytes, on one of
    dummy_hcd's device controllers: to the kernel's USB host side it is a
    real stick on the dummy host's bus."""

    def __init__(self, name, udc, vid, pid, product, serial, fill):
        self.name, self.udc = name, udc
        self.vid, self.pid = vid, pid
        self.dir = os.path.join(GADGETS, name)
        self.backing = "/tmp/%s.img" % name
        pattern = (fill * (512 // len(fill) + 1))[:512]
        with open(self.backing, "wb") as f:
            for block in range(DISK_BYTES // 512):
                f.write(pattern[:-8] + b"%08d" % block)
        with open(self.backing, "rb") as f:
            self.bytes = f.read(READ_BYTES)
        os.makedirs(self.dir)
        d = self.dir
        self.set_ids(vid, pid)
        write(d + "/bcdDevice", "0x0100")
        write(d + "/bcdUSB", "0x0200")
        os.makedirs(d + "/strings/0x409")
        write(d + "/strings/0x409/manufacturer", "Varenta Test")
        write(d + "/strings/0x409/product", product)
        write(d + "/strings/0x409/serialnumber", serial)
        os.makedirs(d + "/configs/c.1/strings/0x409")
        write(d + "/configs/c.1/strings/0x409/configuration", "storage")
        write(d + "/configs/c.1/MaxPower", "100")
        os.makedirs(d + "/functions/mass_storage.0")
        write(d + "/functions/mass_storage.0/lun.0/ro", "1")
        write(d + "/functions/mass_storage.0/lun.0/file", self.backing)
        os.symlink(d + "/functions/mass_storage.0", d + "/configs/c.1/mass_storage.0")

    def set_ids(self, vid, pid):
        write(self.dir + "/idVendor", "0x%04x" % vid)
        write(self.dir + "/idProduct", "0x%04x" % pid)
        self.vid, self.pid = vid, pid

    def plug(self):
        write(self.dir + "/UDC", self.udc)
        return wait_for("the gadget %04x:%04x on the dummy host" % (self.vid, self.pid),
                        self.busid)

    def unplug(self):
        write(self.dir + "/UDC", "\n")
        wait_for("the gadget gone from the dummy host", lambda: not self.busid())

    def busid(self):
        """The bus id of the device on the dummy host's side, or None."""
        host = "dummy_hcd." + self.udc.rsplit(".", 1)[1]
        for name, path in usb_devices_below("/%s/" % host):
            if read(path + "/idVendor").strip() == "%04x" % self.vid and \
               read(path + "/idProduct").strip() == "%04x" % self.pid:
                return name
        return None


class Usbipd:
    """Debian's usbipd in the foreground, so that it can be stopped."""

    def __init__(self):
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["usbipd"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("usbipd listening", lambda: sh("usbip", "list", "-r", "127.0.0.1",
                                                 check=False).returncode == 0, 30, 0.2)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
            self.proc = None


def bind(busid):
    sh("usbip", "bind", "-b", busid)


def unbind(busid):
    sh("usbip", "unbind", "-b", busid)


def exported(busid):
    """The bus id is in usbipd's device list."""
    out = sh("usbip", "list", "-r", "127.0.0.1", check=False).stdout
    return re.search(r"^\s+%s: " % re.escape(busid), out, re.M) is not None


class Port:
    def __init__(self, fields):
        self.hub, self.port, self.state = fields[0], int(fields[1]), int(fields[2])
        self.speed, self.devid, self.sockfd = int(fields[3]), int(fields[4], 16), int(fields[5])
        self.busid = fields[6]

    def __repr__(self):
        return "%s %d sta %d spd %d dev %08x sock %d %s" % (
            self.hub, self.port, self.state, self.speed, self.devid, self.sockfd, self.busid)


def vhci_ports():
    """Every port of every controller, from status and status.N."""
    ports = []
    for name in ["status"] + ["status.%d" % n for n in range(1, 64)]:
        text = read(os.path.join(VHCI, name))
        if not text:
            break
        ports += [Port(l.split()) for l in text.splitlines()[1:] if len(l.split()) == 7]
    return ports


def ports_in_use():
    return [p for p in vhci_ports() if p.state != 4]


def port_of(gadget):
    """The vhci port the gadget is attached on (in use, enumerated), or None."""
    for p in ports_in_use():
        path = os.path.join(USB_DEVICES, p.busid)
        if p.state == 6 and read(path + "/idVendor").strip() == "%04x" % gadget.vid and \
           read(path + "/idProduct").strip() == "%04x" % gadget.pid:
            return p.port
    return None


def vhci_usb_devices():
    """(vid, pid) of the USB devices below a vhci_hcd controller."""
    found = []
    for _, path in usb_devices_below("/vhci_hcd."):
        found.append((read(path + "/idVendor").strip(), read(path + "/idProduct").strip()))
    return sorted(found)


def vhci_disk(gadget):
    """/dev/sdX of the gadget as attached through vhci_hcd, or None."""
    for block in glob.glob("/sys/block/sd*"):
        real = real_path(block)
        if real is None or "/vhci_hcd." not in real:
            continue
        m = re.search(r"^(.*/\d+-[\d.]+)/\d+-[\d.]+:\d+\.\d+/", real)
        if m and read(m.group(1) + "/idVendor").strip() == "%04x" % gadget.vid and \
           read(m.group(1) + "/idProduct").strip() == "%04x" % gadget.pid:
            return "/dev/" + os.path.basename(block)
    return None


def disk_reads(gadget, seconds=30, step=0.1):
    """Waits until the gadget's disk appears through vhci and reads the
    backing file's bytes; returns "" or what went wrong."""
    deadline = time.monotonic() + seconds
    why = "no block device through vhci_hcd"
    while time.monotonic() < deadline:
        dev = vhci_disk(gadget)
        if dev:
            try:
                fd = os.open(dev, os.O_RDONLY)
                try:
                    data = b""
                    while len(data) < READ_BYTES:
                        chunk = os.read(fd, READ_BYTES - len(data))
                        if not chunk:
                            break
                        data += chunk
                finally:
                    os.close(fd)
                if data == gadget.bytes:
                    return ""
                why = "%s read %d bytes that are not the backing file's" % (dev, len(data))
            except OSError as e:
                why = "%s: %s" % (dev, e)
        time.sleep(step)
    return why


def devid(busid):
    """The device id USB/IP gives the exported device (busnum << 16 | devnum), as
    on the wire."""
    path = os.path.join(USB_DEVICES, busid)
    return struct.pack(">I", int(read(path + "/busnum")) << 16 | int(read(path + "/devnum")))


def read_direct(dev, offset, count):
    """count bytes of the block device at offset, past the page cache; the
    OSError when the read fails."""
    buf = mmap.mmap(-1, count)
    try:
        fd = os.open(dev, os.O_RDONLY | os.O_DIRECT)
        try:
            os.lseek(fd, offset, os.SEEK_SET)
            n = os.readv(fd, [buf])
            return bytes(buf[:n])
        finally:
            os.close(fd)
    except OSError as e:
        return e
    finally:
        buf.close()


def usbip_attach(busid):
    """Debian's own attach; returns its port."""
    before = {p.port for p in ports_in_use()}
    sh("usbip", "attach", "-r", "127.0.0.1", "-b", busid)
    new = wait_for("usbip attach's port", lambda: [p for p in ports_in_use() if p.port not in before])
    return new[0].port


def usbip_detach(port):
    sh("usbip", "detach", "-p", str(port))
