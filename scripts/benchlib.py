"""Helpers shared by the Python benchmarks: loopback ports, the engine driven
over its app socket, resident memory, and the C load driver."""

import json
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def raise_nofile(want=65536):
    """Lifts the descriptor limit to `want` where the process may raise its
    hard limit, else to the hard limit; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib(pid):
    """Resident memory of a process in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def cpu_seconds(pid):
    """User plus system CPU time of a process and all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median_spread(values, digits=0):
    """"median (min–max)" of a list of numbers."""
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def build_loadgen(into):
    """Compiles scripts/loadgen.c into the directory `into`; its path."""
    out = os.path.join(into, "loadgen")
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, "loadgen.c")], check=True)
    return out


def socks5_udp_associate(port):
    """A SOCKS5 UDP association through the proxy port `port` of 127.0.0.1:
    its control connection (the association lasts while it is open) and the
    relay address its datagrams go to."""
    control = socket.create_connection(("127.0.0.1", port), timeout=10)
    control.sendall(b"\x05\x01\x00")
    control.recv(2)
    control.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = b""
    while len(reply) < 10:
        reply += control.recv(10 - len(reply))
    return control, (socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big"))


def socks5_udp_head(port):
    """The SOCKS5 UDP header of a datagram to 127.0.0.1:`port`."""
    return b"\x00\x00\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big")


class UdpEcho:
    """A UDP echo on 127.0.0.1, in a thread of its own."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


class Engine:
    """The engine started with a configuration, set up and listening."""

    def __init__(self, binary, config, cpus=None, prefix=()):
        """`prefix` runs the engine through a launcher (`ip netns exec NS`, which execs it)."""
        self.home = tempfile.mkdtemp(prefix="quarn-bench-")
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump(config, f)
        path = os.path.join(self.home, "app.sock")
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(1)
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen([*prefix, binary, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=pin)
        server.settimeout(10)
        self.conn, _ = server.accept()
        server.close()
        self.reader = self.conn.makefile("rb")
        self.seq = 0
        # The engine pushes what happens (a record per new connection, say)
        # as the app's own reader would take it: read all the time, so that
        # lines the app would have read do not pile up in the engine.
        self.replies = {}
        self.replied = threading.Condition()
        self.sending = threading.Lock()
        self.ended = False
        # Cleared, the app side stops reading its socket (as a frozen app).
        self.reading = threading.Event()
        self.reading.set()
        threading.Thread(target=self._read_lines, daemon=True).start()
        self.call("initKorvo", json.dumps({"home-dir": self.home, "version": 14}))
        self.call("setupConfig", json.dumps({"test-url": "", "selected-map": {}}))
        self.call("startListener")

    @property
    def pid(self):
        return self.proc.pid

    def _read_lines(self):
        try:
            while self.reading.wait() and (line := self.reader.readline()):
                arrived = time.perf_counter()
                j = json.loads(line)
                if j.get("id"):
                    with self.replied:
                        self.replies[j["id"]] = (j.get("data"), arrived)
                        self.replied.notify_all()
        except (OSError, ValueError):
            pass
        with self.replied:
            self.ended = True
            self.replied.notify_all()

    def call(self, method, data=None):
        return self.timed_call(method, data)[0]

    def timed_call(self, method, data=None):
        """(reply data, seconds from the call until its whole reply line had
        arrived, before this side parsed it)."""
        data, sent, arrived = self.stamped_call(method, data)
        return data, arrived - sent

    def stamped_call(self, method, data=None):
        """(reply data, time of the call, time its whole reply line had
        arrived); calls may come from several threads."""
        with self.sending:
            self.seq += 1
            ident = f"{method}#{self.seq}"
            sent = time.perf_counter()
            self.conn.sendall(json.dumps({"id": ident, "method": method, "data": data}).encode() + b"\n")
        with self.replied:
            self.replied.wait_for(lambda: ident in self.replies or self.ended)
            data, arrived = self.replies.pop(ident, (None, sent))
            return data, sent, arrived

    def close(self):
        self.proc.kill()
        self.proc.wait()
