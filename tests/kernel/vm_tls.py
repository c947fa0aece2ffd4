"""TLS in front of the VM's usbipd, for the kernel-TLS cases: a small PKI
made with openssl, Debian's stunnel4 terminating TLS before usbipd, and a
relay that records what crosses the wire (and can spoil one record of it).
Runs as root inside the VM only."""

import os
import select
import socket
import subprocess
import threading

import vm_kernel as K

TLS_PORT = 3241


class Pki:
    """A CA, and a server certificate for 127.0.0.1 and a client
    certificate signed by it."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pki")
        os.makedirs(self.dir, exist_ok=True)
        self.ca, self.ca_key = self._ca("ca", "Varenta Test CA")
        self.server, self.server_key = self._leaf("server", "127.0.0.1",
                                                  "subjectAltName=IP:127.0.0.1,DNS:localhost")
        self.client, self.client_key = self._leaf("client", "varenta client",
                                                  "extendedKeyUsage=clientAuth")

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name):
        key = self.path(name + ".key")
        K.sh("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", key)
        os.chmod(key, 0o600)
        return key

    def _ca(self, name, cn):
        key = self._key(name)
        cert = self.path(name + ".pem")
        K.sh("openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
             "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def _leaf(self, name, cn, ext):
        key = self._key(name)
        csr, cert, extfile = (self.path(name + s) for s in (".csr", ".pem", ".ext"))
        with open(extfile, "w") as f:
            f.write(ext + "\n")
        K.sh("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + cn)
        K.sh("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extfile)
        return cert, key


class Stunnel:
    """Debian's stunnel4 accepting TLS on TLS_PORT for usbipd on 3240;
    with verify_client, only clients with a certificate of the CA."""

    def __init__(self, pki, work, verify_client=False):
        self.conf = os.path.join(work, "stunnel%s.conf" % ("-mutual" if verify_client else ""))
        self.log = self.conf + ".log"
        lines = ["foreground = yes", "pid =", "syslog = no", "output = " + self.log, "debug = info",
                 "[usbip]", "client = no", "accept = 127.0.0.1:%d" % TLS_PORT,
                 "connect = 127.0.0.1:3240", "cert = " + pki.server, "key = " + pki.server_key,
                 "sslVersionMin = TLSv1.2"]
        if verify_client:
            lines += ["CAfile = " + pki.ca, "verifyChain = yes", "requireCert = yes"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["stunnel4", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        K.wait_for("stunnel listening", lambda: self.proc.poll() is not None or listening(TLS_PORT))
        if self.proc.poll() is not None:
            raise K.KernelError("stunnel4 ended with %s: %s" % (self.proc.returncode,
                                                                  K.read(self.log)))

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
            self.proc = None


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Relay:
    """A TCP relay from its own port to (host, port) that keeps every byte
    each way. spoil_next_record() flips one byte inside the next whole TLS
    record that comes from the server on a connection that has already
    carried SPOIL_AFTER bytes to the client (an attached device's, not a
    poll's), past its header: a record the client cannot authenticate."""

    SPOIL_AFTER = 32 * 1024

    def __init__(self, to_port, tls=True):
        self.to_port, self.tls = to_port, tls
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.to_server = bytearray()
        self.to_client = bytearray()
        self.spoil = False
        self.spoiled = 0
        self.connections = 0
        self.first_bytes = []  # of each connection, from the client
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def spoil_next_record(self):
        with self.lock:
            self.spoil = True

    def clear(self):
        with self.lock:
            self.to_server.clear()
            self.to_client.clear()
            self.first_bytes = []

    def seen(self):
        with self.lock:
            return bytes(self.to_server), bytes(self.to_client)

    def stop(self):
        self.stopping = True
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.to_port), timeout=10)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._pump, args=(client, server), daemon=True).start()

    def _pump(self, client, server):
        pending = bytearray()  # from the server, not yet a whole record
        carried = 0  # to the client on this connection
        socks = [client, server]
        first = True
        try:
            while True:
                readable, _, _ = select.select(socks, [], [])
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is client:
                        with self.lock:
                            if first:
                                self.first_bytes.append(data[0])
                                first = False
                            self.to_server += data
                        server.sendall(data)
                        continue
                    with self.lock:
                        self.to_client += data
                    if not self.tls:
                        client.sendall(data)
                        continue
                    pending += data
                    carried += len(data)
                    client.sendall(self._records(pending, carried > self.SPOIL_AFTER))
        except OSError:
            pass
        finally:
            client.close()
            server.close()

    def _records(self, pending, may_spoil):
        """The whole records at the front of pending, one spoiled if asked."""
        out = bytearray()
        while len(pending) >= 5:
            length = 5 + (pending[3] << 8 | pending[4])
            if len(pending) < length:
                break
            record = bytearray(pending[:length])
            del pending[:length]
            with self.lock:
                if may_spoil and self.spoil and record[0] == 23 and length > 5 + 16:
                    record[5 + (length - 5) // 2] ^= 0x40
                    self.spoil = False
                    self.spoiled += 1
            out += record
        return bytes(out)


def kernel_tls_stats():
    """The kernel's TLS counters (/proc/net/tls_stat) by name."""
    return {k: int(v) for k, v in (l.split() for l in K.read("/proc/net/tls_stat").splitlines())}


def probe(build, port, busid, pki, priority, client_cert=True, timeout=90):
    """varenta-ktls-probe against the TLS port; (status, output)."""
    command = [os.path.join(build, "tests", "varenta-ktls-probe"), "--host", "127.0.0.1",
               "--port", str(port), "--busid", busid, "--ca", pki.ca, "--priority", priority]
    if client_cert:
        command += ["--cert", pki.client, "--key", pki.client_key]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout + proc.stderr
