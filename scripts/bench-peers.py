#!/usr/bin/env python3
"""The rows of scripts/bench-peers.sh beside the HTTP proxy: the engine and
the peer a user would otherwise run, interleaved in one run (engine, peer,
engine, peer ...), with medians, spreads (min-max) and the ratio of medians.

  port-forward relay, iperf3 1 and 4 streams      vs haproxy (nbthread = cores)
  UDP port forward, iperf3 -u 1 and 4 streams:    vs iperf3 straight on
  datagrams per second delivered, and loss        loopback (no relay)
  SOCKS5 UDP associate of the mixed port, 1 and   vs the same sender straight
  4 streams (the load tool's sender, one          to its sinks
  association per stream): delivered, and loss
  beside each UDP row: the datagrams dropped at
  the engine's inbound sockets and at the sinks
  (full receive buffers), and the share of the
  proxy cores the hypervisor took, per side
  SOCKS5 CONNECT set-ups/s and CPU per set-up     vs microsocks, and vs "the
                                                  floor" (the load tool's
                                                  minimal relay: the kernel's
                                                  share of any proxy here),
                                                  and vs "the floor, 2
                                                  threads" (the same on two
                                                  threads with the socket work
                                                  the engine does: keep-alive,
                                                  half-close, a log line);
                                                  with the share of the proxy
                                                  cores the hypervisor took
                                                  during each side's runs
  SOCKS5 short GET transactions/s and CPU per     vs microsocks and the two
  one: SHORT_THREADS blocking clients, each       floors
  connecting, CONNECTing to nginx, "GET /small
  HTTP/1.0", reading to the server's close
  SOCKS5 CONNECT set-ups/s and CPU per set-up     vs the same engine with
  with "find-process-mode": "always", on a        "find-process-mode": "off"
  machine holding DESCS more open descriptors
  (helper processes open them)
  SOCKS5 download, curl of a 1 GiB file           vs dante and microsocks
  memory per idle proxied SOCKS5 connection and
  what is returned after they close               vs microsocks
  memory per idle UDP session (sessions of one    (no peer: microsocks has no
  SOCKS5 UDP association), and what is returned   UDP)
  once the association closed

    bench-peers.py <engine> <load-tool> <web-port> <www-dir>

<load-tool> is the built scripts/bench-peers-load.c; <web-port> serves
<www-dir> (nginx, started by bench-peers.sh). Environment: DUR (seconds per
run, default 5), REPS (runs per side, default 3), CONC (set-ups in flight,
default 64), HOLD (idle connections, default 9000), UDP_HOLD (idle UDP
sessions, default 2000), UDP_LEN (bytes per UDP
datagram, default 1200), DESCS (descriptors the process-look-up row's helpers
hold, default 10000), SHORT_THREADS (client threads of the short-transaction
row, default 8), ROWS (comma list of relay, udp, setups, short, process,
download, memory; default all), PROXY_CPUS and LOAD_CPUS (taskset core lists: the
engine and every peer it is measured against run on PROXY_CPUS, the clients
and servers around them on LOAD_CPUS; unset, nothing is pinned).
Everything listens on 127.0.0.1 ports picked at start.
"""

import importlib.util
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import benchlib  # noqa: E402
spec = importlib.util.spec_from_file_location("scaling", os.path.join(here, "bench-scaling.py"))
scaling = importlib.util.module_from_spec(spec)
spec.loader.exec_module(scaling)
free_port, wait_port, cpu_seconds, run_clients, on_cpus, drain = (scaling.free_port, scaling.wait_port,
                                                                   scaling.cpu_seconds, scaling.run_clients,
                                                                   scaling.on_cpus, scaling.drain)

DUR = int(os.environ.get("DUR", "5"))
REPS = int(os.environ.get("REPS", "3"))
CONC = int(os.environ.get("CONC", "64"))
HOLD = int(os.environ.get("HOLD", "9000"))
UDP_LEN = int(os.environ.get("UDP_LEN", "1200"))
DESCS = int(os.environ.get("DESCS", "10000"))
SHORT_THREADS = int(os.environ.get("SHORT_THREADS", "8"))
ROWS = os.environ.get("ROWS", "relay,udp,setups,short,process,download,memory").split(",")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def spread(values):
    """"median (min-max)" of the values that are not None."""
    vals = [v for v in values if v is not None]
    if not vals:
        return None, "failed"
    med = statistics.median(vals)
    return med, f"{med:,.1f} ({min(vals):,.1f}-{max(vals):,.1f})"


def interleave(sides, run):
    """Runs `run(name, side)` REPS times per side, alternating; results per
    side."""
    out = {name: [] for name, _ in sides}
    for _ in range(REPS):
        for name, side in sides:
            out[name].append(run(name, side))
            time.sleep(0.5)
    return out


table = []


def row(label, unit, results, engine="engine", better="higher"):
    """Adds one table line per peer: engine median, peer median, ratio."""
    e_med, e_txt = spread(results[engine])
    for peer, values in results.items():
        if peer == engine:
            continue
        p_med, p_txt = spread(values)
        ratio = "-"
        if e_med is not None and p_med:
            ratio = f"{(e_med / p_med) if better == 'higher' else (p_med / e_med):.2f}"
        table.append((f"{label} vs {peer}", unit, e_txt, p_txt, ratio))


def relay_rows(forwards, fronts):
    for n in (1, 4):
        def run(_, ports):
            bps = run_clients(ports[:n], DUR)
            time.sleep(1)  # an iperf3 server takes a moment before the next test
            return None if bps is None else bps / 1e9
        res = interleave([("engine", forwards), ("haproxy", fronts)], run)
        row(f"port-forward relay, iperf3 {n} stream(s)", "Gbit/s", res)


def run_udp_clients(ports, secs):
    """One unlimited-rate iperf3 -u client per port at once; the datagrams per
    second the servers received, summed, and the loss in percent of all sent.
    Both from what was sent and the bytes the servers received: iperf3's own
    loss count only sees gaps between sequence numbers that arrived, so a
    flow that starves after its first datagrams would count as delivered."""
    clients = [subprocess.Popen(on_cpus(["iperf3", "-c", "127.0.0.1", "-p", str(p), "-u", "-b", "0", "-l",
                                         str(UDP_LEN), "-t", str(secs), "-J"], "load"),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
               for p in ports]
    pps, sent, lost = 0.0, 0, 0
    failed = False
    for port, c in zip(ports, clients):
        out = b""
        try:
            out, _ = c.communicate(timeout=secs + 30)
            end = json.loads(out)["end"]
            got = end["sum_received"]["bytes"] // UDP_LEN
            pps += got / end["sum_received"]["seconds"]
            sent += end["sum_sent"]["packets"]
            lost += end["sum_sent"]["packets"] - got
        except (subprocess.TimeoutExpired, ValueError, KeyError, ZeroDivisionError) as e:
            try:
                why = json.loads(out).get("error", repr(e))
            except ValueError:
                why = repr(e)
            print(f"  iperf3 -u client of port {port} failed: {why}", file=sys.stderr)
            failed = True
    for c in clients:
        if c.poll() is None:
            c.kill()
            c.wait()
    return None if failed or sent == 0 else (pps, 100.0 * lost / sent)


def udp_socket_drops():
    """The drop count (datagrams refused for a full receive buffer) of every
    UDP socket now, by (local port, inode)."""
    out = {}
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(name).readlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            out[(int(f[1].rsplit(":", 1)[1], 16), f[9])] = int(f[12])
    return out


class UdpWatch:
    """Over one run: the datagrams dropped at the sockets on `inbound` ports
    (the engine's own) and at all others (the sinks), sampled every 10 ms so
    that a socket that closes before the end counts too; and the share of the
    proxy cores' time that the hypervisor gave to others."""

    def __init__(self, inbound):
        self.inbound = set(inbound)

    def __enter__(self):
        self.base = udp_socket_drops()
        self.last = dict(self.base)
        self.ticks = proxy_core_ticks()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()
        return self

    def sample(self):
        while not self.done.wait(0.01):
            self.last.update(udp_socket_drops())

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()
        self.last.update(udp_socket_drops())
        stolen, total = (now - then for now, then in zip(proxy_core_ticks(), self.ticks))
        self.stolen = 100 * stolen / max(total, 1)
        self.at_inbound = self.elsewhere = 0
        for key, drops in self.last.items():
            n = drops - self.base.get(key, 0)
            if key[0] in self.inbound:
                self.at_inbound += n
            else:
                self.elsewhere += n


def udp_table_rows(label, res):
    """Delivered and loss rows of (pps, loss, watch) results, with the drops
    by place and the steal of each side beside them."""
    def pick(f):
        return {k: [None if v is None else f(v) for v in vals] for k, vals in res.items()}
    row(label, "kpkt/s", pick(lambda v: v[0] / 1e3))
    row(f"{label} loss", "%", pick(lambda v: v[1]), better="lower")
    for name, values in res.items():
        got = [v for v in values if v is not None]
        for what, f in (("dropped at the engine's inbound", lambda w: w.at_inbound / 1e3),
                        ("dropped at the sinks", lambda w: w.elsewhere / 1e3),
                        ("proxy cores stolen", lambda w: w.stolen)):
            table.append((f"  {what}, {name}", "%" if "stolen" in what else "k", spread([f(v[2]) for v in got])[1],
                          "-", "-"))


def udp_rows(forwards, servers):
    for n in (1, 4):
        def run(_, ports):
            with UdpWatch(forwards) as watch:
                got = run_udp_clients(ports[:n], DUR)
            time.sleep(1)
            return None if got is None else (*got, watch)
        res = interleave([("engine", forwards), ("iperf3 direct", servers)], run)
        udp_table_rows(f"UDP port forward, iperf3 -u {n} stream(s)", res)


def socks_udp_rows(load, mixed):
    """The load tool's own sender, since iperf3 speaks no SOCKS: each stream
    its own association, unlimited rate, counted at its sink."""
    for n in (1, 4):
        def run(_, proxy):
            args = [load, "udp", str(n), str(UDP_LEN), str(DUR)] + ([str(proxy)] if proxy else [])
            try:
                with UdpWatch([mixed]) as watch:
                    out = subprocess.run(on_cpus(args, "load"), capture_output=True, text=True,
                                         timeout=DUR + 30).stdout.split()
                sent, got, took = int(out[0]), int(out[1]), float(out[2])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                return None
            time.sleep(1)
            return None if sent == 0 else (got / took, 100.0 * (sent - got) / sent, watch)
        res = interleave([("engine", mixed), ("direct", None)], run)
        udp_table_rows(f"SOCKS5 UDP associate, {n} stream(s)", res)


def proxy_core_ticks():
    """(stolen, all) clock ticks of the proxy cores (every core when
    PROXY_CPUS is unset) from /proc/stat: time the hypervisor gave to others
    while a proxy was being measured."""
    wanted = None
    if os.environ.get("PROXY_CPUS"):
        wanted = set()
        for part in os.environ["PROXY_CPUS"].split(","):
            lo, _, hi = part.partition("-")
            wanted.update(range(int(lo), int(hi or lo) + 1))
    stolen = total = 0
    for line in open("/proc/stat"):
        name, *ticks = line.split()
        if not name.startswith("cpu") or name == "cpu" or (wanted is not None and int(name[3:]) not in wanted):
            continue
        ticks = [int(t) for t in ticks[:8]]
        stolen += ticks[7]
        total += sum(ticks)
    return stolen, total


def setups_rows(load, engine_proc, mixed, micro_port, micro_pid, floors, echo):
    rate_rows(lambda port: [load, "setups", str(port), str(echo), str(CONC), str(DUR)],
              [("engine", (mixed, engine_proc.pid)), ("microsocks", (micro_port, micro_pid))] + floors,
              "SOCKS5 CONNECT set-ups", "set-up")


def short_rows(load, engine_proc, mixed, micro_port, micro_pid, floors, web):
    """What a browser's short fetch costs: SOCKS5 CONNECT to nginx, one
    HTTP/1.0 GET of a small file, read to the server's close."""
    rate_rows(lambda port: [load, "short", str(port), str(web), str(SHORT_THREADS), str(DUR)],
              [("engine", (mixed, engine_proc.pid)), ("microsocks", (micro_port, micro_pid))] + floors,
              f"SOCKS5 short GET transactions ({SHORT_THREADS} threads)", "transaction")


def rate_rows(args, sides, label, unit):
    """Rows of completed load-tool runs per second and proxy CPU per one,
    each side (name, (port, pid)) interleaved with the others."""
    rates, cpus, steals = {}, {}, {}

    def run(name, side):
        port, pid = side
        ticks = proxy_core_ticks()
        before, start = cpu_seconds([pid]), time.time()
        out = subprocess.run(on_cpus(args(port), "load"), capture_output=True, text=True,
                             timeout=DUR + 30).stdout.split()
        took = time.time() - start
        used = cpu_seconds([pid]) - before
        stolen, total = (now - then for now, then in zip(proxy_core_ticks(), ticks))
        steals.setdefault(name, []).append(100 * stolen / max(total, 1))
        done, failed = int(out[0]), int(out[1])
        if failed:
            print(f"  {label} through {name}: {failed} failed", file=sys.stderr)
        time.sleep(2)  # let closed connections settle
        return (done / took, used / done * 1e6) if done else (None, None)

    res = interleave(sides, run)
    for name, values in res.items():
        rates[name] = [v[0] for v in values]
        cpus[name] = [v[1] for v in values]
    row(label, "/s", rates)
    row(f"  CPU per {unit}", "us", cpus, better="lower")
    # A side whose runs lost more of its cores to the hypervisor is slowed by
    # that, not by its own work: the ratios above mean little when these differ.
    for name, values in steals.items():
        table.append((f"  proxy cores stolen, {name}", "%", spread(values)[1], "-", "-"))


# A helper that holds descriptors as a desktop's programs do: files, pipes,
# and loopback TCP connections to its own listener; it prints "ready" and
# holds them until its input closes.
DESC_HOLDER = r"""
import os, resource, socket, sys
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(512)
while len(held) < n * 2 // 10:
    c = socket.create_connection(srv.getsockname()); a, _ = srv.accept(); held += [c, a]
while len(held) < n * 4 // 10:
    held += list(os.pipe())
while len(held) < n:
    held.append(os.open("/dev/null", os.O_RDONLY))
print("ready", flush=True)
sys.stdin.read()
"""


def process_rows(load, engine, echo):
    """Set-ups through an engine that looks up the process of every
    connection against one that never does, while helper processes hold
    DESCS descriptors (20 processes, a fifth of them TCP sockets)."""
    helpers = []
    for _ in range(20):
        h = subprocess.Popen([sys.executable, "-c", DESC_HOLDER, str(DESCS // 20)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        helpers.append(h)
    engines, stops = [], []
    try:
        for h in helpers:
            if h.stdout.readline().strip() != "ready":
                raise SystemExit("a descriptor helper failed (RLIMIT_NOFILE too low?)")
        for mode in ("always", "off"):
            home = tempfile.mkdtemp(prefix=f"quarn-peers-proc-{mode}-")
            mixed = free_port()
            proc, link = scaling.start_engine(engine, home, mixed, [], "info", extra={"find-process-mode": mode})
            threading.Thread(target=drain, args=(link,), daemon=True).start()
            stops.append(lambda link=link, proc=proc, home=home: (link.close(), scaling.stop([proc], home)))
            if not wait_port(mixed):
                raise SystemExit(f"nothing listens on 127.0.0.1:{mixed}; see {home}")
            engines.append((f'"{mode}"', (mixed, proc.pid)))
        rates, cpus = {}, {}

        def run(name, side):
            port, pid = side
            before, start = cpu_seconds([pid]), time.time()
            out = subprocess.run(on_cpus([load, "setups", str(port), str(echo), str(CONC), str(DUR)], "load"),
                                 capture_output=True, text=True, timeout=DUR + 30).stdout.split()
            took = time.time() - start
            used = cpu_seconds([pid]) - before
            done, failed = int(out[0]), int(out[1])
            if failed:
                print(f"  set-ups through {name}: {failed} failed", file=sys.stderr)
            time.sleep(2)  # let closed connections settle
            return (done / took, used / done * 1e6) if done else (None, None)

        res = interleave(engines, run)
        for name, values in res.items():
            rates[name] = [v[0] for v in values]
            cpus[name] = [v[1] for v in values]
        label = f'SOCKS5 set-ups, {DESCS} fds held, find-process-mode'
        row(label, "/s", rates, engine='"always"')
        row(label + ", CPU/set-up", "us", cpus, engine='"always"', better="lower")
    finally:
        for stop in stops:
            stop()
        for h in helpers:
            h.stdin.close()
            h.wait()


def download_rows(mixed, peers, web):
    url = f"http://127.0.0.1:{web}/big"

    def run(_, port):
        out = subprocess.run(on_cpus(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                                      "--socks5", f"127.0.0.1:{port}", url], "load"), capture_output=True, text=True,
                             timeout=300).stdout.split()
        if len(out) != 2 or int(float(out[1])) != 1 << 30:
            return None
        return float(out[0]) / 1e6

    res = interleave([("engine", mixed)] + peers, run)
    row("SOCKS5 download, curl 1 GiB", "MB/s", res)


def memory_rows(load, engine, echo):
    """Each run gets fresh proxy processes: memory that a process keeps after
    one run would hide the growth of the next."""
    per_conn, kept = {}, {}

    def fresh_engine():
        home = tempfile.mkdtemp(prefix="quarn-peers-mem-")
        mixed = free_port()
        proc, link = scaling.start_engine(engine, home, mixed, [], "info")
        threading.Thread(target=drain, args=(link,), daemon=True).start()
        return mixed, proc, lambda: (link.close(), scaling.stop([proc], home))

    def fresh_microsocks():
        port = free_port()
        proc = subprocess.Popen(on_cpus(["microsocks", "-i", "127.0.0.1", "-p", str(port)], "proxy"),
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        return port, proc, lambda: (proc.kill(), proc.wait())

    def run(name, fresh):
        port, proc, stop = fresh()
        try:
            if not wait_port(port):
                return None, None
            time.sleep(1)
            before = rss_kib(proc.pid)
            holder = subprocess.Popen(on_cpus([load, "hold", str(port), str(echo), str(HOLD)], "load"),
                                      stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            held_line = holder.stdout.readline().split()
            time.sleep(2)
            with_held = rss_kib(proc.pid)
            holder.stdin.write("\n")
            holder.stdin.flush()
            holder.stdout.readline()
            holder.wait()
            time.sleep(5)  # the proxy sees every close and gives back what it gives back
            after = rss_kib(proc.pid)
        finally:
            stop()
        held, failed = int(held_line[1]), int(held_line[2])
        if failed:
            print(f"  hold through {name}: {failed} of {HOLD} failed", file=sys.stderr)
        if not held:
            return None, None
        return (with_held - before) / held, (after - before) / held

    res = interleave([("engine", fresh_engine), ("microsocks", fresh_microsocks)], run)
    for name, values in res.items():
        per_conn[name] = [v[0] for v in values]
        kept[name] = [v[1] for v in values]
    row(f"memory per idle proxied SOCKS5 conn ({HOLD} held)", "KiB", per_conn, better="lower")
    row("  of it still held after they all closed", "KiB", kept, better="lower")


def udp_sessions(mixed, echo_port, count):
    """One SOCKS5 UDP association through the mixed port and `count` UDP
    sockets (a client port, so a session, each) whose one datagram to the
    echo came back: the association's control connection and the sockets."""
    control, relay = benchlib.socks5_udp_associate(mixed)
    socks = []
    for _ in range(count):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        u.sendto(benchlib.socks5_udp_head(echo_port) + b"x" * 64, relay)
        try:
            u.recv(2048)
        except socket.timeout:
            pass
        socks.append(u)
    return control, socks


def udp_memory_rows(engine):
    """Memory per idle UDP session: UDP_HOLD sessions of one SOCKS5
    association (a client port each), each of which carried one datagram and
    rests; and what stays once the association's control connection closed
    (its sessions end with it, well before the 60 s idle time-out)."""
    count = int(os.environ.get("UDP_HOLD", "2000"))
    echo = benchlib.UdpEcho()
    per_session, kept = [], []
    try:
        for _ in range(REPS):
            home = tempfile.mkdtemp(prefix="quarn-peers-udpmem-")
            mixed = free_port()
            proc, link = scaling.start_engine(engine, home, mixed, [], "info")
            threading.Thread(target=drain, args=(link,), daemon=True).start()
            try:
                if not wait_port(mixed):
                    continue
                time.sleep(1)
                before = rss_kib(proc.pid)
                control, socks = udp_sessions(mixed, echo.port, count)
                time.sleep(2)
                with_held = rss_kib(proc.pid)
                control.close()
                time.sleep(5)
                for u in socks:
                    u.close()
                after = rss_kib(proc.pid)
                per_session.append((with_held - before) / count)
                kept.append((after - before) / count)
            finally:
                link.close()
                scaling.stop([proc], home)
    finally:
        echo.close()
    for label, values in ((f"memory per idle UDP session ({count} held)", per_session),
                          ("  of it still held after their association closed", kept)):
        table.append((label, "KiB", spread(values)[1], "-", "-"))


def main():
    engine, load, web, www = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    home = tempfile.mkdtemp(prefix="quarn-peers-")
    procs = []

    def start(args, role, **kw):
        p = subprocess.Popen(on_cpus(args, role), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        procs.append(p)
        return p

    try:
        servers = [free_port() for _ in range(4)]
        forwards = [free_port() for _ in range(4)]
        udp_forwards = [free_port() for _ in range(4)]
        fronts = [free_port() for _ in range(4)]
        mixed, micro, dante, echo, floor, floor2 = (free_port() for _ in range(6))
        for p in servers:
            start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(p)], "load")
        start([load, "echo", str(echo)], "load")

        start(["haproxy", "-db", "-f", scaling.haproxy_config(home, fronts, servers)], "proxy")
        microsocks = start(["microsocks", "-i", "127.0.0.1", "-p", str(micro)], "proxy")
        floor_relay = start([load, "floor", str(floor)], "proxy")
        floor2_relay = start([load, "floor2", str(floor2), os.path.join(home, "floor2.log")], "proxy")
        start(["danted", "-f", scaling.dante_config(home, dante)], "proxy")
        proc, link = scaling.start_engine(engine, home, mixed, list(zip(forwards, servers)), "info",
                                          list(zip(udp_forwards, servers)))
        procs.append(proc)
        # The engine pushes a record per connection: read them as the app does.
        threading.Thread(target=drain, args=(link,), daemon=True).start()
        for p in servers + fronts + forwards + udp_forwards + [mixed, micro, dante, echo, floor, floor2, web]:
            if not wait_port(p):
                raise SystemExit(f"nothing listens on 127.0.0.1:{p}; see {home}")

        if "relay" in ROWS:
            relay_rows(forwards, fronts)
        if "udp" in ROWS:
            udp_rows(udp_forwards, servers)
            socks_udp_rows(load, mixed)
        floors = [("the floor", (floor, floor_relay.pid)),
                  ("the floor, 2 threads", (floor2, floor2_relay.pid))]
        if "setups" in ROWS:
            setups_rows(load, proc, mixed, micro, microsocks.pid, floors, echo)
        if "short" in ROWS:
            short_rows(load, proc, mixed, micro, microsocks.pid, floors, web)
        if "process" in ROWS:
            process_rows(load, engine, echo)
        if "download" in ROWS:
            download_rows(mixed, [("dante", dante), ("microsocks", micro)], web)
        if "memory" in ROWS:
            memory_rows(load, engine, echo)
            udp_memory_rows(engine)
        link.close()
    finally:
        scaling.stop(procs, home)

    print(f"{'row':58} {'unit':>6} {'engine median (min-max)':>28} {'peer median (min-max)':>28} {'ratio':>6}")
    for label, unit, e, p, ratio in table:
        print(f"{label:58} {unit:>6} {e:>28} {p:>28} {ratio:>6}")


if __name__ == "__main__":
    main()
