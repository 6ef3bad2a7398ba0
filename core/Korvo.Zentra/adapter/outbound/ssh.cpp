#include "adapter/outbound/ssh.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <random>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "common/base64/base64.h"
#include "common/net/owned_conn.h"
#include "common/structure/fields.h"
#include "component/safefile/safefile.h"
#include "constant/path.h"
#include "log/log.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace b64 = common::base64;
using Blob = std::vector<std::uint8_t>;

const structure::FieldTable<SshOption>& SshOption::Fields() {
  static const structure::FieldTable<SshOption> t{
      structure::F<&SshOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&SshOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&SshOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&SshOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&SshOption::UserName>("UserName", {{"proxy", "username"}}),
      structure::F<&SshOption::Password>("Password", {{"proxy", "password,omitempty"}}),
      structure::F<&SshOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&SshOption::PrivateKeyPassphrase>("PrivateKeyPassphrase",
                                                     {{"proxy", "private-key-passphrase,omitempty"}}),
      structure::F<&SshOption::HostKey>("HostKey", {{"proxy", "host-key,omitempty"}}),
      structure::F<&SshOption::HostKeyAlgorithms>("HostKeyAlgorithms", {{"proxy", "host-key-algorithms,omitempty"}}),
  };
  return t;
}

namespace {

// Key files are small; anything larger is not one.
constexpr std::size_t kSshMaxKeyFile = 1u << 20;

std::string_view SshBlobView(const Blob& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The first string of a key's wire form: its type name.
std::string SshKeyType(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return {};
  const std::size_t n = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) |
                        std::size_t{blob[3]};
  if (n > blob.size() - 4) return {};
  return {reinterpret_cast<const char*>(blob.data() + 4), n};
}

// One authorized-keys line: type, base64 wire form, optional comment.
Result<Blob> SshParseAuthorizedKey(std::string_view line) {
  auto fields = [&] {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
  }();
  if (fields.size() < 2) return Fail(Error("no key"));
  auto raw = b64::Decode(fields[1], b64::Encoding::Std);
  if (!raw) return Fail(raw.error());
  Blob blob(raw->begin(), raw->end());
  if (SshKeyType(blob) != fields[0]) return Fail(Error("key type mismatch"));
  return blob;
}

// The SHA-256 fingerprint in the form ssh-keygen prints.
std::string SshFingerprint(std::span<const std::uint8_t> blob) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
  return "SHA256:" + b64::Encode(std::string_view(reinterpret_cast<const char*>(md), len), b64::Encoding::RawStd);
}

// What can be checked of a private key before the first connection: PEM
// keys are parsed (and decrypted) here; of the OpenSSH container only its
// shape and whether it needs a passphrase, so a wrong passphrase of such a
// key shows at the first connection.
Result<bool> SshCheckPrivateKey(const std::string& pem, const std::string& passphrase) {
  if (pem.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
    const auto b = pem.find(begin) + begin.size();
    const auto e = pem.find(end, b);
    if (e == std::string::npos) return Fail(Error("ssh: no key found"));
    std::string body;
    for (char c : std::string_view(pem).substr(b, e - b)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    auto raw = b64::Decode(body, b64::Encoding::Std);
    static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (!raw || raw->size() < kMagic.size() + 4 || std::string_view(*raw).substr(0, kMagic.size()) != kMagic) {
      return Fail(Error("ssh: invalid openssh private key format"));
    }
    const Blob rest(raw->begin() + static_cast<std::ptrdiff_t>(kMagic.size()), raw->end());
    const std::string cipher = SshKeyType(rest);
    if (cipher.empty()) return Fail(Error("ssh: invalid openssh private key format"));
    if (cipher != "none" && passphrase.empty()) return Fail(Error("ssh: this private key is passphrase protected"));
    // After the cipher, the KDF name and its options, the key count, the
    // first public key (unencrypted), whose type names the key.
    std::span<const std::uint8_t> at(rest);
    auto skip = [&at] {
      if (at.size() < 4) return false;
      const std::size_t n = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
      if (n > at.size() - 4) return false;
      at = at.subspan(4 + n);
      return true;
    };
    bool rsa = false;
    if (skip() && skip() && skip() && at.size() >= 8) {
      at = at.subspan(4);  // the key count
      if (at.size() >= 4) rsa = SshKeyType(at.subspan(4)) == "ssh-rsa";
    }
    return rsa;
  }
  const bool encrypted = pem.find("ENCRYPTED") != std::string::npos;
  if (encrypted && passphrase.empty()) return Fail(Error("ssh: this private key is passphrase protected"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail(Error("ssh: no key found"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
  BIO_free(bio);
  if (key == nullptr) {
    return Fail(Error(encrypted ? "x509: decryption password incorrect" : "ssh: no key found"));
  }
  const bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  return rsa;
}

// "SSH-2.0-OpenSSH_7.d" or "SSH-2.0-OpenSSH_8.d", half and half.
std::string SshClientVersion() {
  std::random_device rd;
  std::mt19937 rng(rd());
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(rng));
  }
  return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(rng));
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option, SshSessionConfig config, std::vector<Blob> host_keys)
    : Base(std::move(base)),
      option_(std::move(option)),
      config_(std::move(config)),
      host_keys_(std::move(host_keys)) {}

Ssh::~Ssh() { (void)Close(); }

constant::ProxyInfo Ssh::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> Ssh::CheckHostKey(std::span<const std::uint8_t> blob) {
  const std::string_view presented(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto mismatch = [&] {
    return Errorf("host key mismatch, server send :{} {}", SshKeyType(blob),
                  b64::Encode(presented, b64::Encoding::Std));
  };
  if (!host_keys_.empty()) {
    for (const auto& k : host_keys_) {
      if (SshBlobView(k) == presented) return {};
    }
    return Fail(mismatch());
  }
  std::lock_guard lock(seen_mu_);
  if (seen_key_.empty()) {
    seen_key_.assign(blob.begin(), blob.end());
    log::Warnln("[SSH] {} has no host-key: trusting the server's {} key {}", name_, SshKeyType(blob),
                SshFingerprint(blob));
    return {};
  }
  if (SshBlobView(seen_key_) != presented) return Fail(mismatch());
  return {};
}

Task<Result<common::coro::Owned<SshClient>>> Ssh::Connect(const context::Context& ctx, constant::Dialer& dialer) {
  co_await connect_.Acquire();
  struct Permit {
    common::coro::Semaphore& s;
    ~Permit() { s.Release(); }
  } permit{connect_};
  {
    // A connection that has ended is not used again, even before the task
    // that waits for its end has let it go.
    std::lock_guard lock(client_mu_);
    if (client_ && !client_raw_->Ended()) co_return client_;
  }
  const std::string network = "tcp";
  auto c = co_await dialer.DialContext(ctx, network, addr_);
  if (!c) co_return Fail(c.error());
  const SshHostKeyCheck check = [this](std::span<const std::uint8_t> b) { return CheckHostKey(b); };
  auto starting = StartSshClient(ctx, std::move(*c), config_, check);
  auto s = co_await std::move(starting);
  if (!s) co_return Fail(s.error());
  auto ex = co_await asio::this_coro::executor;
  common::coro::Owned<SshClient> owned(ex, *s);
  {
    std::lock_guard lock(client_mu_);
    client_ = owned;
    client_raw_ = s->get();
  }
  // Clears the connection once it has ended, so that the next stream makes a
  // new one.
  std::weak_ptr<ProxyAdapter> weak = weak_from_this();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<SshClient> session, common::coro::Owned<SshClient> mine,
         std::weak_ptr<ProxyAdapter> adapter) -> Task<void> {
        co_await session->WaitEnd();
        session->Close();
        if (auto a = adapter.lock()) {
          auto* self = static_cast<Ssh*>(a.get());
          std::lock_guard lock(self->client_mu_);
          if (self->client_raw_ == session.get()) {
            self->client_ = {};
            self->client_raw_ = nullptr;
          }
        }
        mine.Close();
      }(*s, owned, weak),
      asio::detached);
  co_return owned;
}

Result<void> Ssh::Close() {
  std::lock_guard lock(client_mu_);
  if (client_) client_.Post([](SshClient& s) { s.Close(); });
  return {};
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto base = component::dialer::NewDialer(DialOptions());
  auto d = ServerDialer(base, option_.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  auto client = co_await Connect(ctx, **d);
  if (!client) co_return Fail(client.error());
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
  const std::uint16_t port = m.DstPort;
  // (Named, not a temporary inside co_await: g++ 12 mishandles those.)
  auto open = [host, port](SshClient& s) -> Task<Result<net::ConnPtr>> { return s.OpenDirectTcpip(host, port); };
  auto opening = net::OpenOnOwner(*client, std::move(open));
  auto ch = co_await std::move(opening);
  if (!ch) co_return Fail(ch.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*ch), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o) {
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  SshSessionConfig config;
  config.user = o.UserName;
  config.hostkey_algorithms = o.HostKeyAlgorithms;
  if (!o.PrivateKey.empty()) {
    std::string pem;
    if (o.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      pem = o.PrivateKey;
    } else {
      auto& paths = constant::GetPath();
      const std::string path = paths.Resolve(o.PrivateKey);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
      auto text = component::safefile::ReadFile(paths, path, kSshMaxKeyFile);
      if (!text) return Fail(text.error());
      pem = std::move(*text);
    }
    auto ok = SshCheckPrivateKey(pem, o.PrivateKeyPassphrase);
    if (!ok) return Fail(ok.error());
    config.rsa_key = *ok;
    config.private_key = std::move(pem);
    config.passphrase = o.PrivateKeyPassphrase;
  }
  config.password = o.Password;
  std::vector<Blob> keys;
  for (const auto& line : o.HostKey) {
    auto k = SshParseAuthorizedKey(line);
    if (!k) return Fail(Errorf("parse host key :{}", line));
    keys.push_back(std::move(*k));
  }
  config.banner = SshClientVersion();
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Ssh, false, o.Server, o.Port, o.Basic);
  return std::make_shared<Ssh>(std::move(base), o, std::move(config), std::move(keys));
}

}  // namespace zentra::adapter::outbound
