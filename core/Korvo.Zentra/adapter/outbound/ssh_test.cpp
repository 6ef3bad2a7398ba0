// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/ssh.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "constant/path.h"
#include "testing/log_capture.h"
#include "testing/read.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
using sstest::Bytes;
using zentra::testing::RunShell;
using zentra::testing::TempDir;
using ::zentra::testing::ReadUpTo;

constexpr char kSshUser[] = "zuser";
constexpr char kSshPassword[] = "pass word 1";

Result<std::shared_ptr<Ssh>> SshFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  SshOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewSsh(o);
}

std::string Slurp(const std::string& path) { return v2test::ReadFile(path); }

// Keys made once for the whole test program: the user's keys in each form,
// and host keys.
struct SshKeys {
  TempDir dir;
  bool ok = false;
  std::string Path(const std::string& name) const { return dir.path + "/" + name; }
  std::string Pub(const std::string& name) const {
    auto s = Slurp(Path(name) + ".pub");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  SshKeys() {
    const auto made = RunShell("cd " + dir.path +
                               " && ssh-keygen -q -t ed25519 -N '' -f ed && ssh-keygen -q -t ed25519 -N secret -f "
                               "ed_pass && ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f rsa && ssh-keygen -q -t "
                               "ecdsa -m PEM -N secret -f ec_pass && ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f rsa_pass && "
                               "ssh-keygen -q -t rsa -b 2048 -N '' -f rsa_ossh && ssh-keygen -q -t rsa -b 2048 -N "
                               "secret -f rsa_ossh_pass && ssh-keygen -q -t ed25519 -N '' -f host1 && "
                               "ssh-keygen -q -t ecdsa -N '' -f host2 && ssh-keygen -q -t ed25519 -N '' -f other 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    ok = made.status == 0;
  }
};

const SshKeys& Keys() {
  static const SshKeys* keys = new SshKeys();
  return *keys;
}

// Whether a TCP socket listens on 127.0.0.1:`port`, without connecting.
bool SshListening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

// An SSH server on a loopback port: "openssh" or "dropbear", with `host_key`
// (a key file of Keys()) and the user kSshUser, who logs in with kSshPassword
// or one of the public keys of Keys(). Run as root, the server lives in a
// mount namespace of its own where /run is empty and the account files are
// the test's, so that the account exists for it alone.
struct SshServer {
  TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<zentra::testing::Peer> peer;
  bool password_ok = false;  // whether the server can check kSshPassword

  // `single`: an sshd that serves one connection in its own process, so
  // that stopping it drops that connection.
  SshServer(const std::string& kind, const std::string& host_key, std::uint16_t at = 0, bool single = false) {
    const auto& k = Keys();
    if (!k.ok) return;
    port = at != 0 ? at : sstest::FreePort();
    const bool root = ::geteuid() == 0;
    const std::string home = dir.path + "/home";
    std::string keys;
    for (const char* n : {"ed", "ed_pass", "rsa", "rsa_pass", "rsa_ossh", "rsa_ossh_pass", "ec_pass"})
      keys += k.Pub(n) + "\n";
    auto made = RunShell("mkdir -m 700 -p " + home + "/.ssh");
    dir.Write("home/.ssh/authorized_keys", keys);
    std::string user = kSshUser;
    if (root) {
      const auto hash = RunShell(std::string("openssl passwd -6 '") + kSshPassword + "'");
      std::string h = hash.output;
      while (!h.empty() && h.back() == '\n') h.pop_back();
      dir.Write("passwd", Slurp("/etc/passwd") + kSshUser + ":x:0:0:test:" + home + ":/bin/sh\n");
      dir.Write("shadow", Slurp("/etc/shadow") + kSshUser + ":" + h + ":19000:0:99999:7:::\n");
      password_ok = true;
    }
    std::vector<std::string> args;
    if (kind == "openssh") {
      const auto cfg = dir.Write("sshd_config", fmt::format(R"(Port {}
ListenAddress 127.0.0.1
HostKey {}
AuthorizedKeysFile {}/.ssh/authorized_keys
StrictModes no
UsePAM no
PidFile none
PasswordAuthentication yes
PermitRootLogin yes
AllowTcpForwarding yes
)",
                                                                  port, k.Path(host_key), home));
      args = {"/usr/sbin/sshd", single ? "-d" : "-D", "-e", "-f", cfg};
    } else {
      // dropbear takes PEM host keys of its own format.
      const auto conv = RunShell("dropbearconvert openssh dropbear " + k.Path(host_key) + " " + dir.path +
                                 "/host.db 2>&1");
      EXPECT_EQ(conv.status, 0) << conv.output;
      args = {"/usr/sbin/dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port), "-r", dir.path + "/host.db"};
      if (!root) args.push_back("-w");
    }
    if (root) {
      std::string cmd = "mount -t tmpfs none /run && mkdir /run/sshd && mount --bind " + dir.path +
                        "/passwd /etc/passwd && mount --bind " + dir.path + "/shadow /etc/shadow && exec";
      for (const auto& a : args) cmd += " '" + a + "'";
      args = {"/usr/bin/unshare", "-m", "sh", "-c", cmd};
    }
    if (!single) {
      peer = std::make_unique<zentra::testing::Peer>(std::move(args), port);
      return;
    }
    // A test connection would use up the one connection it serves: wait for
    // its listening socket instead.
    const auto p = port;
    peer = std::make_unique<zentra::testing::Peer>(std::move(args), [p] { return SshListening(p); });
  }
  bool Ready() const { return peer && peer->Ready(); }
};

bool SshInstalled() {
  return sstest::Installed("/usr/sbin/sshd", "openssh-server") &&
         sstest::Installed("/usr/sbin/dropbear", "dropbear-bin") &&
         sstest::Installed("/usr/bin/ssh-keygen", "openssh-client");
}

SshOption SshOptionFor(std::uint16_t port) {
  SshOption o;
  o.Name = "ssh1";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = ::geteuid() == 0 ? kSshUser : std::string(::getlogin() ? ::getlogin() : "");
  return o;
}

// Echoes `payload` through `a`, then closes the adapter's SSH connection so
// that the loop ends.
Bytes SshEcho(Ssh& a, const Bytes& payload, std::string* err = nullptr) {
  return v2test::EchoThrough(a, payload, err, nullptr, [&a] { (void)a.Close(); });
}

TEST(Ssh, EntryChecks) {
  const auto& k = Keys();
  ASSERT_TRUE(k.ok);
  TempDir home;
  constant::GetPath().SetHomeDir(home.path);
  // A key file beneath the home directory, by a relative path.
  RunShell("cp " + k.Path("ed") + " " + home.path + "/id_ed");
  const std::string head = "{name: s, server: 127.0.0.1, port: 22, username: u";
  struct Case {
    std::string rest;
    std::string err;
  };
  const Case cases[] = {
      {"}", ""},
      {", private-key: id_ed}", ""},
      {", private-key: /etc/hostname}",
       "path is not subpath of home directory or SAFE_PATHS: /etc/hostname \n allowed paths: [" + home.path + "]"},
      {", private-key: missing_key}", "stat " + home.path + "/missing_key: no such file or directory"},
      {", private-key: '-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----'}", "ssh: no key found"},
      {", host-key: ['ssh-ed25519 @@@@']}", "parse host key :ssh-ed25519 @@@@"},
      {", host-key: ['" + k.Pub("host1") + "', 'ssh-rsa " + k.Pub("host1").substr(12) + "']}",
       "parse host key :ssh-rsa " + k.Pub("host1").substr(12)},
  };
  for (const auto& c : cases) {
    auto a = SshFromYAML(head + c.rest);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
  // Passphrases: PEM keys are decrypted here, an OpenSSH key is only looked at.
  struct KeyCase {
    std::string file, passphrase, err;
  };
  const KeyCase keys[] = {
      {"ec_pass", "", "ssh: this private key is passphrase protected"},
      {"ec_pass", "wrong", "x509: decryption password incorrect"},
      {"ec_pass", "secret", ""},
      {"ed_pass", "", "ssh: this private key is passphrase protected"},
      {"ed_pass", "wrong", ""},
      {"rsa", "", ""},
  };
  for (const auto& c : keys) {
    SshOption o = SshOptionFor(22);
    o.PrivateKey = Slurp(k.Path(c.file));
    o.PrivateKeyPassphrase = c.passphrase;
    auto a = NewSsh(o);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.file << " " << c.passphrase;
  }
  auto a = NewSsh(SshOptionFor(22));
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)->SupportUDP());
  const auto& banner = (*a)->Banner();
  EXPECT_TRUE(banner.size() == 19 && (banner.starts_with("SSH-2.0-OpenSSH_7.") ||
                                      (banner.starts_with("SSH-2.0-OpenSSH_8.") && banner.back() != '9')))
      << banner;
  net::socket::RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    auto pc = co_await (*a)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_EQ(pc ? "" : pc.error().Text(), "no support");
  });
}

TEST(Ssh, KeysAndPasswordAgainstServers) {
  if (!SshInstalled()) return;
  const auto& k = Keys();
  ASSERT_TRUE(k.ok);
  const Bytes payload = sstest::Payload(200000, 3);
  for (const std::string kind : {"openssh", "dropbear"}) {
    SshServer server(kind, "host1");
    ASSERT_TRUE(server.Ready()) << kind;
    struct Case {
      std::string key, passphrase, password;
      bool dropbear;  // dropbear 2022.83 takes this key
    };
    const Case cases[] = {
        {"ed", "", "", true},
        {"ed_pass", "secret", "", true},
        // RSA keys, PEM and OpenSSH forms, signed with rsa-sha2 (the server
        // takes no ssh-rsa signature).
        {"rsa", "", "", true},
        {"rsa_pass", "secret", "", true},
        {"rsa_ossh", "", "", true},
        {"rsa_ossh_pass", "secret", "", true},
        {"ec_pass", "secret", "", true},
        {"", "", kSshPassword, true},
        // The key is refused (not authorized), the password then serves.
        {"other", "", kSshPassword, true},
    };
    for (const auto& c : cases) {
      if (!c.password.empty() && !server.password_ok) continue;
      if (kind == "dropbear" && !c.dropbear) continue;
      SshOption o = SshOptionFor(server.port);
      if (!c.key.empty()) o.PrivateKey = Slurp(k.Path(c.key));
      o.PrivateKeyPassphrase = c.passphrase;
      o.Password = c.password;
      auto a = NewSsh(o);
      ASSERT_TRUE(a) << a.error().Text();
      std::string err;
      const auto back = SshEcho(**a, payload, &err);
      EXPECT_EQ(err, "") << kind << " " << c.key;
      EXPECT_TRUE(back == payload) << kind << " " << c.key << ": got " << back.size();
    }
    // A wrong password and an unauthorized key fail the handshake.
    SshOption o = SshOptionFor(server.port);
    o.PrivateKey = Slurp(k.Path("other"));
    o.Password = "wrong";
    auto a = NewSsh(o);
    std::string err;
    SshEcho(**a, Bytes(10, 1), &err);
    EXPECT_TRUE(err.starts_with("ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey "
                                "password]"))
        << err;
  }
}

TEST(Ssh, StreamsShareOneConnection) {
  if (!SshInstalled()) return;
  SshServer server("openssh", "host1");
  ASSERT_TRUE(server.Ready());
  SshOption o = SshOptionFor(server.port);
  o.PrivateKey = Slurp(Keys().Path("ed"));
  auto a = NewSsh(o);
  ASSERT_TRUE(a);
  std::vector<Bytes> payloads;
  for (unsigned i = 0; i < 6; ++i) payloads.push_back(sstest::Payload(100000 + i * 5000, i + 10));
  const auto back = v2test::EchoEachThrough(**a, payloads, [&] { (void)(*a)->Close(); });
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(back[i] == payloads[i]) << i;
}

std::string Sha256Of(std::span<const std::uint8_t> b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// A loopback server for one-way transfers: after the byte 'd' it sends
// `payload` and closes; after 'u' it reads `payload.size()` bytes and answers
// their SHA-256.
Task<void> TransferServe(std::unique_ptr<net::socket::TcpConn> c, const Bytes* payload) {
  std::vector<std::byte> buf(65536);
  auto cmd = co_await c->Read(std::span(buf).first(1));
  if (!cmd) co_return;
  if (buf[0] == std::byte{'d'}) {
    (void)co_await c->Write(std::as_bytes(std::span(*payload)));
  } else {
    Bytes got;
    while (got.size() < payload->size()) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
      got.insert(got.end(), b, b + *n);
    }
    const auto d = Sha256Of(got);
    (void)co_await c->Write(std::as_bytes(std::span(d)));
  }
  (void)c->Close();
}

TEST(Ssh, MebibyteEachWayThroughEitherLibrary) {
  if (!SshInstalled()) return;
  const Bytes payload = sstest::Payload(1u << 20, 21);
  const auto want = Sha256Of(payload);
  for (const std::string kind : {"openssh", "dropbear"}) {
    SshServer server(kind, "host1");
    ASSERT_TRUE(server.Ready()) << kind;
    // An ed25519 key goes through libssh2, an RSA key through libssh.
    for (const std::string key : {"ed", "rsa"}) {
      SshOption o = SshOptionFor(server.port);
      o.PrivateKey = Slurp(Keys().Path(key));
      auto a = NewSsh(o);
      ASSERT_TRUE(a) << a.error().Text();
      net::socket::RunTask([&](auto ex) -> Task<void> {
        auto l = net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
        EXPECT_TRUE(l);
        if (!l) co_return;
        asio::co_spawn(
            ex,
            [](net::socket::TcpListener* l, const Bytes* p, asio::any_io_executor ex) -> Task<void> {
              for (;;) {
                auto c = co_await l->Accept();
                if (!c) co_return;
                asio::co_spawn(ex, TransferServe(std::move(*c), p), asio::detached);
              }
            }(&*l, &payload, ex),
            asio::detached);
        constant::Metadata m;
        m.DstIP = *common::netip::ParseAddr("127.0.0.1");
        m.DstPort = l->LocalAddr().port;
        const auto ctx = context::Context::Background();
        const std::byte down[] = {std::byte{'d'}}, up[] = {std::byte{'u'}};

        auto d = co_await (*a)->DialContext(ctx, m);
        EXPECT_TRUE(d) << kind << " " << key << ": " << d.error().Text();
        if (d) {
          EXPECT_TRUE(co_await (*d)->Write(down));
          const auto got = co_await ReadUpTo<Bytes>(**d, payload.size() + 1);
          EXPECT_EQ(got.size(), payload.size()) << kind << " " << key << " download";
          EXPECT_TRUE(Sha256Of(got) == want) << kind << " " << key << " download";
          (void)(*d)->Close();
        }

        auto u = co_await (*a)->DialContext(ctx, m);
        EXPECT_TRUE(u) << kind << " " << key << ": " << u.error().Text();
        if (u) {
          EXPECT_TRUE(co_await (*u)->Write(up));
          EXPECT_TRUE(co_await (*u)->Write(std::as_bytes(std::span(payload))));
          const auto got = co_await ReadUpTo<Bytes>(**u, want.size());
          EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << kind << " " << key << " upload";
          (void)(*u)->Close();
        }
        (void)(*a)->Close();
        l->Close();
      });
    }
  }
}

TEST(Ssh, HostKeyPinning) {
  if (!SshInstalled()) return;
  const auto& k = Keys();
  const Bytes payload = sstest::Payload(1000, 4);
  // Either of two pinned keys is accepted.
  for (const char* host : {"host1", "host2"}) {
    SshServer server("openssh", host);
    ASSERT_TRUE(server.Ready());
    SshOption o = SshOptionFor(server.port);
    o.PrivateKey = Slurp(k.Path("ed"));
    o.HostKey = {k.Pub("host1"), k.Pub("host2")};
    auto a = NewSsh(o);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_TRUE(SshEcho(**a, payload) == payload) << host;
  }
  // A pin of another key fails, naming the key the server sent.
  SshServer server("openssh", "host1");
  ASSERT_TRUE(server.Ready());
  SshOption o = SshOptionFor(server.port);
  o.PrivateKey = Slurp(k.Path("ed"));
  o.HostKey = {k.Pub("other")};
  auto pinned = NewSsh(o);
  std::string err;
  SshEcho(**pinned, payload, &err);
  const auto pub = k.Pub("host1");
  const auto sent = pub.substr(0, pub.find(' ', 12));
  EXPECT_EQ(err, "ssh: handshake failed: host key mismatch, server send :" + sent) << err;

  // Without a pin the first key is trusted (and logged once); the same
  // server restarted with a new key is refused.
  o.HostKey.clear();
  auto tofu = NewSsh(o);
  zentra::testing::LogCapture logs;
  EXPECT_TRUE(SshEcho(**tofu, payload) == payload);
  const auto fp = RunShell("ssh-keygen -l -f " + k.Path("host1") + ".pub | cut -d' ' -f2");
  EXPECT_NE(logs.All().find("ssh-ed25519 key " + fp.output.substr(0, fp.output.size() - 1)), std::string::npos)
      << logs.All();
  const auto port = server.port;
  server.peer.reset();
  SshServer again("openssh", "host2", port);
  ASSERT_TRUE(again.Ready());
  SshEcho(**tofu, payload, &err);
  EXPECT_TRUE(err.starts_with("ssh: handshake failed: host key mismatch, server send :ecdsa-sha2-nistp256 ")) << err;
}

TEST(Ssh, ReconnectsAfterTheServerDropped) {
  if (!SshInstalled()) return;
  auto server = std::make_unique<SshServer>("openssh", "host1", 0, true);
  ASSERT_TRUE(server->Ready());
  const auto port = server->port;
  SshOption o = SshOptionFor(port);
  o.PrivateKey = Slurp(Keys().Path("ed"));
  auto a = NewSsh(o);
  const Bytes payload = sstest::Payload(5000, 6);
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto first = co_await (*a)->DialContext(ctx, m);
    EXPECT_TRUE(first) << first.error().Text();
    if (!first) co_return;
    EXPECT_TRUE(co_await sstest::RoundTrip(**first, payload) == payload);
    // The server goes away with the connection, and comes back.
    server.reset();
    std::vector<std::byte> buf(16);
    (void)(*first)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto n = co_await (*first)->Read(buf);
    EXPECT_FALSE(n);
    // The next stream, at once: the ended connection is not used again.
    server = std::make_unique<SshServer>("openssh", "host1", port, true);
    EXPECT_TRUE(server->Ready());
    auto second = co_await (*a)->DialContext(ctx, m);
    EXPECT_TRUE(second) << second.error().Text();
    if (second) {
      EXPECT_TRUE(co_await sstest::RoundTrip(**second, payload) == payload);
    }
    (void)(*a)->Close();
    echo.Stop();
  });
}

}  // namespace
}  // namespace zentra::adapter::outbound
