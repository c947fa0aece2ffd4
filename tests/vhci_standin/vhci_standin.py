#!/usr/bin/python3
"""A stand-in for the kernel's vhci_hcd sysfs files, for machines without it.

Mounts a FUSE file system on SYSFS/devices/platform/vhci_hcd.0 with
`nports`, `status` (`status.1` ... for further controllers), `attach` and
`detach` answering as the driver does: a write succeeds or fails in the
call itself, and `status` changes with it.

An `attach` takes its own reference to the writer's socket while the write
is still in progress (pidfd_open + pidfd_getfd, as the driver's
sockfd_lookup does), then reads the device descriptor and its strings over
that socket with USB/IP CMD_SUBMIT control transfers and records what it
got in standin/portN. The port is freed when the connection ends, on
`detach`, or when a test writes the port number to standin/drop. Right
after an attach the port shows state 5 with device id and socket 0 for
--enumerate-ms, then 6 with them, as the driver does.

Test controls under standin/:
  drop     "N": the port goes free as if the connection had failed
  occupy   "N": someone else attaches to port N (status shows it in use)
  steal    "N": the next attach to port N finds it just taken by someone
           else (status read before it showed the port free)
  portN    what was read from the device on port N (read only)

Run with Debian's python3 (its python3-fusepy): /usr/bin/python3.
"""

import argparse
import ctypes
import errno
import os
import socket
import stat
import struct
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context

HC_PORTS = 15            # ports per hub; each controller has a hs and a ss hub
PORTS = 2 * HC_PORTS     # ports per controller
CONTROLLERS = 8          # as Debian's kernel is built: 240 ports in all
# How long an attached port shows "not assigned" (5, no device id, no
# socket) before "in use", as the driver does until the hub has enumerated
# the device (0.4 s in a VM).
ENUMERATE_MS = 400
ST_NULL, ST_NOTASSIGNED, ST_USED = 4, 5, 6
SPEED_SUPER = 5
STATUS_HEADER = "hub port sta spd dev      sockfd local_busid\n"
SYS_pidfd_getfd = 438    # same number on every architecture
MAX_WRITE = 4096

USBIP_CMD_SUBMIT, USBIP_RET_SUBMIT = 1, 3
USBIP_DIR_IN = 1
URB_HEADER = 48
DESC_DEVICE, DESC_STRING = 1, 3

_libc = ctypes.CDLL(None, use_errno=True)


def log(text):
    sys.stderr.write("vhci-standin: %s\n" % text)
    sys.stderr.flush()


def take_socket(tid, fd):
    """Returns our own socket object for descriptor fd of the writing thread's
    process, or raises FuseOSError(EINVAL)."""
    try:
        with open("/proc/%d/status" % tid) as f:
            tgid = next(int(l.split()[1]) for l in f if l.startswith("Tgid:"))
        pidfd = os.pidfd_open(tgid)
    except (OSError, StopIteration, ValueError) as e:
        log("cannot find the writer %d: %s" % (tid, e))
        raise FuseOSError(errno.EINVAL)
    try:
        ours = _libc.syscall(SYS_pidfd_getfd, pidfd, fd, 0)
        if ours < 0:
            log("pidfd_getfd of fd %d: %s" % (fd, os.strerror(ctypes.get_errno())))
            raise FuseOSError(errno.EINVAL)
    finally:
        os.close(pidfd)
    try:
        sock = socket.socket(fileno=ours)
    except OSError:
        os.close(ours)
        raise FuseOSError(errno.EINVAL)
    if sock.type != socket.SOCK_STREAM:
        sock.close()
        raise FuseOSError(errno.EINVAL)
    return sock


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


class Port:
    def __init__(self, number):
        self.number = number
        self.status = ST_NULL
        self.speed = 0
        self.devid = 0
        self.sockfd = 0
        self.sock = None
        self.generation = 0

    @property
    def super_speed(self):
        return (self.number // HC_PORTS) % 2 == 1

    def line(self):
        controller = self.number // PORTS
        hub = "ss" if self.super_speed else "hs"
        text = "%s  %04u %03u " % (hub, self.number, self.status)
        if self.status == ST_USED:
            bus = 3 + 2 * controller + (1 if self.super_speed else 0)
            text += "%03u %08x %06u %d-%d" % (self.speed, self.devid, self.sockfd,
                                              bus, self.number % HC_PORTS + 1)
        else:
            text += "000 00000000 000000 0-0"
        return text + "\n"


class VhciStandin(Operations):
    def __init__(self, controllers, enumerate_ms):
        self.enumerate_seconds = enumerate_ms / 1000.0
        self.mutex = threading.Lock()
        self.ports = [Port(n) for n in range(controllers * PORTS)]
        self.controllers = controllers
        self.steal = set()
        self.readings = {}       # port -> text of standin/portN
        self.snapshots = {}      # fh -> bytes, so a read in pieces stays whole
        self.next_fh = 1
        self.files = {"/nports": 0o444, "/attach": 0o200, "/detach": 0o200,
                      "/status": 0o444, "/standin/drop": 0o200,
                      "/standin/occupy": 0o200, "/standin/steal": 0o200}
        for c in range(1, controllers):
            self.files["/status.%d" % c] = 0o444

    # ---- what the files say

    def content(self, path):
        with self.mutex:
            if path == "/nports":
                return "%d\n" % len(self.ports)
            if path == "/status" or path.startswith("/status."):
                c = 0 if path == "/status" else int(path.split(".")[1])
                return STATUS_HEADER + "".join(
                    p.line() for p in self.ports[c * PORTS:(c + 1) * PORTS])
            if path.startswith("/standin/port"):
                n = self.port_of_reading(path)
                if n is not None and n in self.readings:
                    return self.readings[n]
        raise FuseOSError(errno.ENOENT)

    def port_of_reading(self, path):
        tail = path[len("/standin/port"):]
        return int(tail) if tail.isdigit() and int(tail) < len(self.ports) else None

    # ---- file system operations

    def getattr(self, path, fh=None):
        now = time.time()
        base = {"st_uid": 0, "st_gid": 0, "st_atime": now, "st_mtime": now,
                "st_ctime": now, "st_nlink": 1}
        if path in ("/", "/standin"):
            return dict(base, st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path in self.files:
            return dict(base, st_mode=stat.S_IFREG | self.files[path], st_size=4096)
        if path.startswith("/standin/port"):
            n = self.port_of_reading(path)
            with self.mutex:
                if n is not None and n in self.readings:
                    return dict(base, st_mode=stat.S_IFREG | 0o444, st_size=4096)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path == "/":
            return [".", "..", "standin"] + [f[1:] for f in self.files
                                             if f.count("/") == 1]
        if path == "/standin":
            with self.mutex:
                readings = ["port%d" % n for n in sorted(self.readings)]
            return [".", ".."] + [f.split("/")[2] for f in self.files
                                  if f.startswith("/standin/")] + readings
        raise FuseOSError(errno.ENOTDIR)

    def open(self, path, flags):
        self.getattr(path)
        fh = 0
        if (flags & os.O_ACCMODE) != os.O_WRONLY:
            data = self.content(path).encode()
            with self.mutex:
                fh = self.next_fh
                self.next_fh += 1
                self.snapshots[fh] = data
        return fh

    def read(self, path, size, offset, fh):
        with self.mutex:
            data = self.snapshots.get(fh, b"")
        return data[offset:offset + size]

    def release(self, path, fh):
        with self.mutex:
            self.snapshots.pop(fh, None)
        return 0

    def truncate(self, path, length, fh=None):
        return 0

    def write(self, path, data, offset, fh):
        if len(data) > MAX_WRITE:
            raise FuseOSError(errno.EINVAL)
        text = data.decode("ascii", "replace")
        if path == "/attach":
            self.attach(text)
        elif path == "/detach":
            self.free(self.port_arg(text), "detached")
        elif path == "/standin/drop":
            self.free(self.port_arg(text), "dropped by the test")
        elif path == "/standin/occupy":
            n = self.port_arg(text)
            with self.mutex:
                self.occupy(self.ports[n])
        elif path == "/standin/steal":
            n = self.port_arg(text)
            with self.mutex:
                self.steal.add(n)
        else:
            raise FuseOSError(errno.EACCES)
        return len(data)

    # ---- the driver's behaviour

    def port_arg(self, text):
        t = text.strip()
        if not t.isdigit() or int(t) >= len(self.ports):
            raise FuseOSError(errno.EINVAL)
        return int(t)

    def occupy(self, port):
        """Someone else's attach: in use with a socket and device not ours."""
        if port.sock is not None:
            self.release_port(port, "taken over by another attach")
        port.status = ST_USED
        port.speed = SPEED_SUPER if port.super_speed else 3
        port.devid = 0x00630001
        port.sockfd = 999
        port.generation += 1

    def attach(self, text):
        fields = text.split()
        if len(fields) != 4 or not all(f.isdigit() for f in fields):
            raise FuseOSError(errno.EINVAL)
        number, sockfd, devid, speed = (int(f) for f in fields)
        if number >= len(self.ports) or devid > 0xFFFFFFFF:
            raise FuseOSError(errno.EINVAL)
        port = self.ports[number]
        # The 6.1 driver takes speeds 1 to 5; super speed only on a ss port.
        if speed not in (1, 2, 3, 4, 5) or (speed == SPEED_SUPER) != port.super_speed:
            raise FuseOSError(errno.EINVAL)
        tid = fuse_get_context()[2]
        sock = take_socket(tid, sockfd)
        with self.mutex:
            if number in self.steal:
                self.steal.discard(number)
                self.occupy(port)
            if port.status != ST_NULL:
                sock.close()
                raise FuseOSError(errno.EBUSY)
            port.status = ST_NOTASSIGNED if self.enumerate_seconds > 0 else ST_USED
            port.speed = speed
            port.devid = devid
            port.sockfd = sockfd
            port.sock = sock
            port.generation += 1
            generation = port.generation
            self.readings.pop(number, None)
        log("port %d attached: devid %08x speed %d" % (number, devid, speed))
        threading.Thread(target=self.serve, args=(port, sock, generation, devid),
                         daemon=True).start()

    def free(self, number, why):
        with self.mutex:
            port = self.ports[number]
            if port.status == ST_NULL:
                raise FuseOSError(errno.EINVAL)
            self.release_port(port, why)

    def release_port(self, port, why):
        if port.sock is not None:
            try:
                port.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        port.status, port.speed, port.devid, port.sockfd = ST_NULL, 0, 0, 0
        port.sock = None
        port.generation += 1
        log("port %d free: %s" % (port.number, why))

    # ---- the device side: control transfers over the attached socket

    def enumerated(self, port, generation):
        """The hub has enumerated the device: the port shows it in use."""
        with self.mutex:
            if port.generation == generation and port.status == ST_NOTASSIGNED:
                port.status = ST_USED

    def serve(self, port, sock, generation, devid):
        seq = [0]
        if self.enumerate_seconds > 0:
            timer = threading.Timer(self.enumerate_seconds, self.enumerated, (port, generation))
            timer.daemon = True
            timer.start()

        def control_in(desc_type, index, langid, length):
            seq[0] += 1
            setup = struct.pack("<BBHHH", 0x80, 6, (desc_type << 8) | index,
                                langid, length)
            sock.sendall(struct.pack(">IIIII", USBIP_CMD_SUBMIT, seq[0], devid,
                                     USBIP_DIR_IN, 0) +
                         struct.pack(">IiiiI", 0, length, 0, 0, 0) + setup)
            head = recv_exact(sock, URB_HEADER)
            command, seqnum = struct.unpack(">II", head[:8])
            status, actual = struct.unpack(">ii", head[20:28])
            if command != USBIP_RET_SUBMIT or seqnum != seq[0]:
                raise ValueError("reply %d seq %d to seq %d" % (command, seqnum, seq[0]))
            if actual < 0 or actual > length:
                raise ValueError("actual_length %d above the %d asked" % (actual, length))
            data = recv_exact(sock, actual)
            if status != 0:
                raise ValueError("transfer status %d" % status)
            return data

        def string(index, langid):
            if index == 0:
                return ""
            d = control_in(DESC_STRING, index, langid, 255)
            return d[2:max(2, min(d[0] if d else 0, len(d)))].decode("utf-16-le", "replace")

        try:
            dev = control_in(DESC_DEVICE, 0, 0, 18)
            if len(dev) < 18 or dev[1] != DESC_DEVICE:
                raise ValueError("device descriptor of %d bytes" % len(dev))
            vid, pid = struct.unpack("<HH", dev[8:12])
            langid = 0
            if dev[14] or dev[15] or dev[16]:
                langs = control_in(DESC_STRING, 0, 0, 255)
                langid = struct.unpack("<H", langs[2:4])[0] if len(langs) >= 4 else 0x0409
            reading = ("vid=%04x\npid=%04x\nclass=%02x\nmanufacturer=%s\nproduct=%s\n"
                       "serial=%s\n" % (vid, pid, dev[4], string(dev[14], langid),
                                        string(dev[15], langid), string(dev[16], langid)))
        except (OSError, EOFError, ValueError, struct.error) as e:
            reading = "error=%s\n" % e
        with self.mutex:
            if port.generation == generation:
                self.readings[port.number] = reading
        log("port %d read: %s" % (port.number, reading.replace("\n", " ")))
        # The device stays attached until the connection ends.
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass
        with self.mutex:
            if port.generation == generation:
                self.release_port(port, "connection closed")
        sock.close()

    def init(self, path):
        log("mounted")


def main():
    parser = argparse.ArgumentParser(description="vhci_hcd sysfs stand-in")
    parser.add_argument("--sysfs", required=True, help="the test's sysfs root")
    parser.add_argument("--controllers", type=int, default=CONTROLLERS)
    parser.add_argument("--enumerate-ms", type=int, default=ENUMERATE_MS,
                        help="how long an attached port shows state 5 (0: none)")
    args = parser.parse_args()
    if not 1 <= args.controllers <= 16:
        parser.error("--controllers: 1 to 16")
    mountpoint = os.path.join(args.sysfs, "devices/platform/vhci_hcd.0")
    os.makedirs(mountpoint, exist_ok=True)
    FUSE(VhciStandin(args.controllers, args.enumerate_ms), mountpoint, foreground=True,
         nothreads=False, direct_io=True, attr_timeout=0, entry_timeout=0,
         fsname="vhci_standin")


if __name__ == "__main__":
    main()
