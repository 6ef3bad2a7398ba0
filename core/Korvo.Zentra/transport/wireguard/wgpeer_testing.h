#pragma once
// For tests: a wireguard-go device (configured with wg) as the peer of our
// tunnel, inside one network namespace the test program makes. The calling
// thread enters the namespace while a `WgScope` lives, and threads started
// meanwhile (the stack thread, the engine's pools, child programs) stay in
// it, so everything the tunnel touches is inside the namespace.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "transport/wireguard/netstack.h"

namespace zentra::transport::wireguard::wgtest {

/// Why these tests cannot run here, or empty when they can.
inline std::string WhyNot() {
  if (geteuid() != 0) return "needs root for a network namespace";
  for (const char* p : {"wireguard-go", "wg", "ip", "python3"})
    if (zentra::testing::FindProgram(p).empty()) return std::string(p) + " is not installed";
  return {};
}

/// The namespace of this test program, made once and removed at exit.
inline const zentra::testing::Netns& Namespace() {
  static auto* ns = [] {
    auto* n = new zentra::testing::Netns("zwg" + std::to_string(getpid()));
    std::atexit([] { zentra::testing::Sh("ip netns del zwg" + std::to_string(getpid())); });
    return n;
  }();
  return *ns;
}

/// The calling thread inside the namespace for the scope's life.
class WgScope {
 public:
  WgScope() {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + Namespace().Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = Namespace().Ok() && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~WgScope() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool Ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

/// Starts the stack thread inside the namespace (when the tests can run), so
/// that every tunnel's sockets are made there; a test program calls it
/// before its first tunnel.
inline void StartStackInNamespace();

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline void StartStackInNamespace() {
  if (!WhyNot().empty()) return;
  WgScope scope;
  if (scope.Ok()) (void)StackThread::Get();
}

/// IP fragments the namespace's kernel has taken in for reassembly
/// (IPv4 and IPv6 together), from the calling thread's namespace.
inline long FragmentsReassembled() {
  const std::string v4 = Trim(zentra::testing::Shell(
      "awk '/^Ip:/ { if (!h) { for (i = 1; i <= NF; i++) n[$i] = i; h = 1 } else print $n[\"ReasmReqds\"] }' "
      "/proc/net/snmp"));
  const std::string v6 = Trim(zentra::testing::Shell("awk '$1 == \"Ip6ReasmReqds\" { print $2 }' /proc/net/snmp6"));
  return std::atol(v4.c_str()) + std::atol(v6.c_str());
}

/// Whether a program listens on the unix socket at `path`: the socket's file
/// is there from its bind, before the program listens.
inline bool Listening(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

/// A wireguard-go device `name` with `addr` (a prefix like 10.77.1.1/24, and
/// optionally `addr6`), listening on a UDP port of 127.0.0.1; made inside a
/// `WgScope`. The device's name carries the process id: its control socket
/// lies in the one /var/run/wireguard of the machine, which test programs
/// running at the same time share.
class WgGoPeer {
 public:
  WgGoPeer(std::string name, std::string addr, std::string addr6 = {})
      : name_(std::move(name) + std::to_string(getpid())) {
    ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
    priv_ = Trim(zentra::testing::Shell("wg genkey"));
    pub_ = Trim(zentra::testing::Shell("echo " + priv_ + " | wg pubkey"));
    keyfile_ = dir_.Write("key", priv_ + "\n");
    port_ = zentra::testing::FreePort(SOCK_DGRAM);
    const std::string sock = "/var/run/wireguard/" + name_ + ".sock";
    zentra::testing::Sh("ip link del " + name_);
    std::filesystem::remove(sock);
    proc_ = std::make_unique<zentra::testing::Peer>(std::vector<std::string>{"wireguard-go", "-f", name_},
                                                    [sock] { return Listening(sock); });
    if (!proc_->Ready()) {
      error_ = "wireguard-go did not start";
    } else if (!Wg("set " + name_ + " private-key " + keyfile_ + " listen-port " + std::to_string(port_))) {
      error_ = "wg set failed";
    } else if (!zentra::testing::Sh("ip addr add " + addr + " dev " + name_) ||
               (!addr6.empty() && !zentra::testing::Sh("ip addr add " + addr6 + " dev " + name_ + " nodad")) ||
               !zentra::testing::Sh("ip link set " + name_ + " up")) {
      error_ = "ip failed";
    }
    ok_ = error_.empty();
  }
  ~WgGoPeer() {
    proc_.reset();
    zentra::testing::Sh("ip link del " + name_);
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  /// Runs `wg <args>`.
  bool Wg(const std::string& args) const { return zentra::testing::Sh("wg " + args); }
  /// Adds our device as a peer with `allowed` and optional extra wg words.
  bool AddPeer(const std::string& pub_b64, const std::string& allowed, const std::string& extra = {}) const {
    return Wg("set " + name_ + " peer " + pub_b64 + " allowed-ips " + allowed + " " + extra);
  }
  /// `wg show <name> <what>`.
  std::string Show(const std::string& what) const {
    return Trim(zentra::testing::Shell("wg show " + name_ + " " + what + " 2>&1"));
  }
  const std::string& Name() const { return name_; }
  const std::string& PublicKey() const { return pub_; }
  std::uint16_t Port() const { return port_; }

 private:
  std::string name_;
  zentra::testing::TempDir dir_;
  std::string priv_, pub_, keyfile_;
  std::uint16_t port_ = 0;
  std::unique_ptr<zentra::testing::Peer> proc_;
  bool ok_ = false;
  std::string error_;
};

/// A small server on `ip` inside the namespace: port+0 serves GET /<n> with
/// n deterministic bytes (HTTP/1.0) and answers a POST with its body's
/// SHA-256, port+1 reads a line "n" and n bytes and
/// answers their SHA-256, port+2 echoes UDP datagrams and answers "big <n>"
/// with the first n bytes of the GET body (in IP fragments past the MTU).
inline const char* kServerScript = R"PY(
import hashlib, socket, sys, threading, http.server, socketserver
ip, port = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ':' in ip else socket.AF_INET
def body(n):
    out = bytearray(); i = 0
    while len(out) < n:
        out += hashlib.sha256(str(i).encode()).digest(); i += 1
    return bytes(out[:n])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = body(int(self.path[1:]))
        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers(); self.wfile.write(b)
    def do_POST(self):
        h = hashlib.sha256(); n = int(self.headers.get('Content-Length', '0'))
        while n > 0:
            d = self.rfile.read(min(n, 65536))
            if not d: break
            h.update(d); n -= len(d)
        b = h.hexdigest().encode()
        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers(); self.wfile.write(b)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = fam
    daemon_threads = True
def sink():
    s = socket.socket(fam); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((ip, port + 1)); s.listen(16)
    while True:
        c, _ = s.accept()
        def run(c):
            h = hashlib.sha256(); f = c.makefile('rb'); n = int(f.readline())
            while n > 0:
                d = f.read(min(n, 65536))
                if not d: break
                h.update(d); n -= len(d)
            c.sendall(h.hexdigest().encode()); c.close()
        threading.Thread(target=run, args=(c,), daemon=True).start()
def echo():
    u = socket.socket(fam, socket.SOCK_DGRAM); u.bind((ip, port + 2))
    while True:
        d, a = u.recvfrom(65535)
        u.sendto(body(int(d[4:])) if d.startswith(b'big ') else d, a)
threading.Thread(target=sink, daemon=True).start()
threading.Thread(target=echo, daemon=True).start()
S((ip, port), H).serve_forever()
)PY";

/// The SHA-256 of `s` in hexadecimal.
inline std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexOf(Bytes(md, len));
}

/// The SHA-256 (hex) of what GET /<n> serves, computed the script's way.
inline std::string BodyHash(std::size_t n) {
  return Trim(zentra::testing::Shell(
      "python3 -c \"import hashlib\nout=bytearray();i=0\nwhile len(out)<" + std::to_string(n) +
      ":\n  out+=hashlib.sha256(str(i).encode()).digest();i+=1\nprint(hashlib.sha256(bytes(out[:" + std::to_string(n) +
      "])).hexdigest())\""));
}

/// Debian's interpreter when present: a wrapper script on PATH would take the
/// stop signal in the server's place.
inline std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class TestServer {
 public:
  TestServer(const std::string& ip, std::uint16_t port) {
    path_ = dir_.Write("server.py", kServerScript);
    const std::string probe = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    proc_ = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{Python(), path_, ip, std::to_string(port)}, [probe, port] {
          return zentra::testing::Sh("curl -s -m 1 -o /dev/null http://" + probe + ":" + std::to_string(port) + "/1");
        });
  }
  bool Ok() const { return proc_->Ready(); }

 private:
  zentra::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<zentra::testing::Peer> proc_;
};

}  // namespace zentra::transport::wireguard::wgtest

namespace zentra::transport::wireguard::wgtest {

/// A UDP relay on 127.0.0.1:<listen> in front of wireguard-go on <target>,
/// written from the wire descriptions apart from the device: it checks and
/// clears the reserved bytes 1 to 3 (when given as hex), and undoes the
/// AmneziaWG form (paddings s1..s4 and header values h1..h4, when given as
/// "s1,s2,s3,s4,h1,h2,h3,h4"), dropping anything else as junk. It writes
/// "<forwarded> <bad reserved> <junk>" to <stats> after every datagram.
inline const char* kRelayScript = R"PY(
import os, select, socket, struct, sys
lp, tp, reserved, awg, stats = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
# Drop every n-th transport-data message in each direction (0: none).
drop = int(sys.argv[6]) if len(sys.argv) > 6 else 0
seen = [0, 0]
def lose(d, way):
    if not drop or len(d) < 100 or d[0] != 4: return False
    seen[way] += 1
    return seen[way] % drop == 0
reserved = bytes.fromhex(reserved) if reserved != '-' else None
kinds = []
if awg != '-':
    v = [int(x) for x in awg.split(',')]
    s, h = v[:4], v[4:]
    # type, exact size (0: transport, at least 32), padding, header value
    kinds = [(1, 148, s[0], h[0]), (2, 92, s[1], h[1]), (3, 64, s[2], h[2]), (4, 0, s[3], h[3])]
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.bind(('127.0.0.1', lp))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(('127.0.0.1', tp))
client = None; good = bad = junk = 0
def note():
    with open(stats + '.tmp', 'w') as f: f.write('%d %d %d' % (good, bad, junk))
    os.replace(stats + '.tmp', stats)
while True:
    r, _, _ = select.select([c, u], [], [])
    if c in r:
        d, a = c.recvfrom(65535); client = a
        if kinds:
            for t, size, pad, hv in kinds:
                ok = len(d) == pad + size if size else len(d) >= pad + 32
                if ok and struct.unpack('<I', d[pad:pad + 4])[0] == hv:
                    d = struct.pack('<I', t) + d[pad + 4:]
                    break
            else:
                junk += 1; note(); continue
        if reserved is not None and len(d) > 3:
            if d[1:4] != reserved: bad += 1
            d = d[:1] + b'\0\0\0' + d[4:]
        if lose(d, 0): continue
        u.send(d); good += 1
        if not drop: note()
    if u in r:
        d = u.recv(65535)
        if client is None or lose(d, 1): continue
        if kinds and len(d) >= 4:
            t = d[0]
            for kt, size, pad, hv in kinds:
                if kt == t:
                    d = os.urandom(pad) + struct.pack('<I', hv) + d[4:]
        c.sendto(d, client)
)PY";

class Relay {
 public:
  /// `drop_every`: every n-th data message each way is lost (0: none).
  Relay(std::uint16_t target, const std::string& reserved_hex, const std::string& awg, int drop_every = 0) {
    path_ = dir_.Write("relay.py", kRelayScript);
    stats_ = dir_.path + "/stats";
    port_ = zentra::testing::FreePort(SOCK_DGRAM);
    proc_ = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{Python(), path_, std::to_string(port_), std::to_string(target),
                                 reserved_hex.empty() ? "-" : reserved_hex, awg.empty() ? "-" : awg, stats_,
                                 std::to_string(drop_every)},
        [this] {
          // Ready once its port is taken.
          return zentra::testing::Sh("ss -Huan 'sport = :" + std::to_string(port_) + "' | grep -q .");
        });
  }
  bool Ok() const { return proc_->Ready(); }
  std::uint16_t Port() const { return port_; }
  /// Forwarded, bad-reserved and junk counts.
  std::array<int, 3> Stats() const {
    std::array<int, 3> s{0, 0, 0};
    std::ifstream in(stats_);
    in >> s[0] >> s[1] >> s[2];
    return s;
  }

 private:
  zentra::testing::TempDir dir_;
  std::string path_, stats_;
  std::uint16_t port_ = 0;
  std::unique_ptr<zentra::testing::Peer> proc_;
};

}  // namespace zentra::transport::wireguard::wgtest
