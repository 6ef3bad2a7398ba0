#include "component/ca/ca.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/coro/asio.h"
#include "common/net/socket/tcp_conn.h"
#include "component/tls/conn.h"
#include "testing/peer.h"
#include "ntp/ntp.h"

namespace zentra::component::ca {
namespace {

namespace fs = std::filesystem;
using tls::X509Ptr;
using zentra::testing::FreePort;
using zentra::testing::Peer;

// ---- certificates made for the tests

struct Issued {
  X509Ptr cert;
  tls::KeyPtr key;
  std::string Pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(b.get(), cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  std::string KeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  std::string Der() const { return tls::CertificateDER(cert.get()); }
};

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate named `cn`, valid from `from` to `to` seconds around now,
// signed by `issuer` (itself when null).
Issued Make(const char* cn, const Issued* issuer, bool is_ca, long from, long to) {
  static long serial = 1;
  Issued out{tls::AdoptX509(X509_new()), tls::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))};
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), from);
  X509_gmtime_adj(X509_getm_notAfter(c), to);
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  AddExt(c, signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  else
    AddExt(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

constexpr long kDay = 86400;

struct Chain {
  Issued root = Make("Test Root", nullptr, true, -kDay, 30 * kDay);
  Issued inter = Make("Test Intermediate", &root, true, -kDay, 30 * kDay);
  Issued leaf = Make("localhost", &inter, false, -kDay, 30 * kDay);
  Issued expired = Make("localhost", &inter, false, -3 * kDay, -2 * kDay);
};

const Chain& TestChain() {
  static const Chain chain;
  return chain;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("ca_test_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// ---- real TLS servers on loopback

// Serves `leaf` and `inter` with openssl s_server, or with gnutls-serv.
Peer Serve(bool gnutls, const TempDir& dir, const Issued& leaf, const Issued& inter) {
  const auto cert = dir.Write("leaf.pem", leaf.Pem());
  const auto chain = dir.Write("chain.pem", leaf.Pem() + inter.Pem());
  const auto inter_file = dir.Write("inter.pem", inter.Pem());
  const auto key = dir.Write("leaf.key", leaf.KeyPem());
  const auto port = FreePort();
  if (gnutls)
    return Peer({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", chain, "--x509keyfile", key}, port);
  return Peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
               "-cert_chain", inter_file, "-www", "-naccept", "20"},
              port);
}

Task<Result<void>> DialAndHandshake(std::uint16_t port, tls::Config config) {
  const common::net::Addr at{"tcp", "127.0.0.1", port};
  auto tcp = co_await common::net::socket::TcpConn::Dial(at);
  if (!tcp) co_return Fail(tcp.error());
  auto conn = tls::Client(std::move(*tcp), config);
  auto done = co_await conn->Handshake();
  co_return done;
}

Result<void> Handshake(std::uint16_t port, const tls::Config& config) {
  asio::io_context io;
  std::optional<Result<void>> out;
  asio::co_spawn(io, DialAndHandshake(port, config), [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
  io.run();
  return *out;
}

Option Pinned(std::shared_ptr<tls::Config> config, std::string pin) {
  Option o;
  o.TLSConfig = std::move(config);
  o.Fingerprint = std::move(pin);
  return o;
}

std::shared_ptr<tls::Config> ConfigFor(const std::string& pin) {
  auto c = std::make_shared<tls::Config>();
  c->server_name = "localhost";
  auto done = GetTLSConfig(Pinned(c, pin));
  EXPECT_TRUE(done) << done.error().Text();
  return c;
}

// ---- tests

TEST(Switches, OnlyGoTruthsCount) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(detail::ParseBool(yes)) << yes;
  for (const char* no : {"0", "f", "false", "yes", "on", "", " 1"}) EXPECT_FALSE(detail::ParseBool(no)) << no;
  EXPECT_FALSE(detail::ParseBool(nullptr));
}

class GlobalPool : public ::testing::Test {
 protected:
  void TearDown() override {
    detail::StartupSwitches() = {};
    ResetCertificate();
  }
};

TEST_F(GlobalPool, SystemRootsUnlessDisabled) {
  ResetCertificate();
  EXPECT_GT(GetCertPool()->Len(), 0u);
  detail::StartupSwitches().disable_system_ca = true;
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Len(), 0u);
}

TEST_F(GlobalPool, AddAndReset) {
  const auto& chain = TestChain();
  EXPECT_EQ(AddCertificate("").error().Text(), "certificate is empty");
  EXPECT_EQ(AddCertificate("not a certificate").error().Text(), "add certificate failed");
  ASSERT_TRUE(AddCertificate(chain.root.Pem()));
  ASSERT_TRUE(AddCertificate(chain.inter.Der()));  // one DER certificate
  auto before = GetCertPool();
  EXPECT_TRUE(before->Contains(chain.root.cert.get()));
  EXPECT_TRUE(before->Contains(chain.inter.cert.get()));
  ResetCertificate();
  EXPECT_FALSE(GetCertPool()->Contains(chain.root.cert.get()));
  EXPECT_TRUE(before->Contains(chain.root.cert.get()));  // earlier holders keep their pool
}

TEST(FingerprintVerifier, PinForms) {
  const auto& chain = TestChain();
  const std::string plain = CalculateFingerprint(chain.leaf.Der());
  ASSERT_EQ(plain.size(), 64u);
  std::string colons;
  for (std::size_t i = 0; i < plain.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(plain[i]));
    colons += static_cast<char>(std::toupper(plain[i + 1]));
  }
  for (const auto& pin : {plain, colons, "  " + colons + "\n"}) {
    auto v = NewFingerprintVerifier(pin, nullptr);
    ASSERT_TRUE(v) << pin;
    EXPECT_TRUE((*v)({chain.leaf.Der()})) << pin;
    EXPECT_EQ((*v)({}).error().Text(), "certificate fingerprints do not match");
    EXPECT_EQ((*v)({chain.inter.Der()}).error().Text(), "certificate fingerprints do not match");
  }
}

TEST(FingerprintVerifier, Refusals) {
  const std::string browser =
      "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
      "`client-fingerprint`";
  const std::string length = "fingerprint string length error,need sha256 fingerprint";
  const std::pair<std::string, std::string> cases[] = {
      {"chrome", browser},
      {"randomized", browser},
      {std::string(62, 'a'), length},
      {std::string(66, 'a'), length},
      {"zz", "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "fingerprint string decode error: encoding/hex: odd length hex string"},
  };
  for (const auto& [pin, want] : cases) {
    auto v = NewFingerprintVerifier(pin, nullptr);
    ASSERT_FALSE(v) << pin;
    EXPECT_EQ(v.error().Text(), want) << pin;
  }
  EXPECT_TRUE(NewFingerprintVerifier("Chrome", nullptr).error().Text().starts_with("fingerprint string decode error"));
}

class AgainstPeers : public ::testing::TestWithParam<bool> {};

TEST_P(AgainstPeers, LeafPinAcceptsExpiredCertificate) {
  const auto& chain = TestChain();
  TempDir dir;
  auto peer = Serve(GetParam(), dir, chain.expired, chain.inter);
  ASSERT_TRUE(peer.Ready());
  EXPECT_TRUE(Handshake(peer.Port(), *ConfigFor(CalculateFingerprint(chain.expired.Der()))));
  // Pinned further up, the expired leaf must verify at the corrected clock.
  auto up = Handshake(peer.Port(), *ConfigFor(CalculateFingerprint(chain.inter.Der())));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "x509: certificate has expired");
  auto other = Handshake(peer.Port(), *ConfigFor(CalculateFingerprint(chain.root.Der())));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "certificate fingerprints do not match");
}

TEST_P(AgainstPeers, IntermediatePinVerifiesLeaf) {
  const auto& chain = TestChain();
  TempDir dir;
  auto peer = Serve(GetParam(), dir, chain.leaf, chain.inter);
  ASSERT_TRUE(peer.Ready());
  auto r = Handshake(peer.Port(), *ConfigFor(CalculateFingerprint(chain.inter.Der())));
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_P(AgainstPeers, CustomRootsTrusted) {
  const auto& chain = TestChain();
  TempDir dir;
  auto peer = Serve(GetParam(), dir, chain.leaf, chain.inter);
  ASSERT_TRUE(peer.Ready());
  ResetCertificate();
  EXPECT_FALSE(Handshake(peer.Port(), *ConfigFor("")));
  ASSERT_TRUE(AddCertificate(chain.root.Pem()));
  auto trusted = ConfigFor("");
  auto r = Handshake(peer.Port(), *trusted);
  EXPECT_TRUE(r) << r.error().Text();
  ResetCertificate();
  EXPECT_FALSE(Handshake(peer.Port(), *ConfigFor("")));
  EXPECT_TRUE(Handshake(peer.Port(), *trusted));  // made before the reset

  detail::StartupSwitches().disable_system_ca = true;
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(chain.root.Pem()));
  EXPECT_TRUE(Handshake(peer.Port(), *ConfigFor("")));
  detail::StartupSwitches() = {};
  ResetCertificate();
}

INSTANTIATE_TEST_SUITE_P(Servers, AgainstPeers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gnutls" : "openssl"; });

TEST(GetTLSConfig, CompletesSettings) {
  auto given = std::make_shared<tls::Config>();
  given->time = [] { return tls::SystemTime{}; };
  auto c = GetTLSConfig(Pinned(given, ""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), given.get());
  EXPECT_GT(given->time(), tls::SystemTime{});  // the corrected clock replaced the caller's
  EXPECT_EQ(given->root_cas, GetCertPool());
  EXPECT_FALSE(given->insecure_skip_verify);

  Option zero;
  zero.ZeroTrust = true;
  auto fresh = GetTLSConfig(zero);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->root_cas, nullptr);  // the compiled-in bundle is empty

  auto bad = GetTLSConfig(Pinned(nullptr, "chrome"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().find("`client-fingerprint`") != std::string::npos);

  auto pair = NewRandomTLSKeyPair("p256");
  Option client;
  client.Certificate = pair->certificate_pem;
  client.PrivateKey = pair->private_key_pem;
  auto with_cert = GetTLSConfig(client);
  ASSERT_TRUE(with_cert);
  ASSERT_EQ((*with_cert)->certificates.size(), 1u);
}

TEST(NewRandomTLSKeyPair, KeyKinds) {
  const std::pair<const char*, int> cases[] = {
      {"rsa", EVP_PKEY_RSA}, {"ed25519", EVP_PKEY_ED25519}, {"p256", EVP_PKEY_EC},
      {"p384", EVP_PKEY_EC}, {"P256", EVP_PKEY_RSA},        {"", EVP_PKEY_RSA},
  };
  for (const auto& [kind, want] : cases) {
    auto pem = NewRandomTLSKeyPair(kind);
    ASSERT_TRUE(pem) << kind;
    auto pair = tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem);
    ASSERT_TRUE(pair) << kind;
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->private_key.get()), want) << kind;
    EXPECT_EQ(pem->fingerprint, CalculateFingerprint(tls::CertificateDER(pair->leaf.get()))) << kind;
    EXPECT_TRUE(pem->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----")) << kind;
    if (want == EVP_PKEY_RSA) {
      EXPECT_EQ(EVP_PKEY_get_bits(pair->private_key.get()), 2048) << kind;
    }
  }
  auto p384 = tls::X509KeyPair(NewRandomTLSKeyPair("p384")->certificate_pem, NewRandomTLSKeyPair("p384")->private_key_pem);
  EXPECT_FALSE(p384);  // two fresh pairs never match
}

TEST(LoadTLSKeyPair, Sources) {
  TempDir dir;
  constant::Path path(dir.path.string(), {}, false);
  auto pem = NewRandomTLSKeyPair("p256");
  dir.Write("c.pem", pem->certificate_pem);
  dir.Write("k.pem", pem->private_key_pem);

  auto a = LoadTLSKeyPair("", "", nullptr);
  auto b = LoadTLSKeyPair("", "", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EVP_PKEY_get_base_id(a->private_key.get()), EVP_PKEY_RSA);
  EXPECT_NE(X509_cmp(a->leaf.get(), b->leaf.get()), 0);

  EXPECT_TRUE(LoadTLSKeyPair(pem->certificate_pem, pem->private_key_pem, nullptr));
  EXPECT_TRUE(LoadTLSKeyPair("c.pem", "k.pem", &path));  // relative to home
  EXPECT_TRUE(LoadTLSKeyPair((dir.path / "c.pem").string(), "k.pem", &path));

  auto no_path = LoadTLSKeyPair("c.pem", "k.pem", nullptr);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Text(), "tls: failed to find any PEM data in certificate input");

  auto unsafe = LoadTLSKeyPair("/etc/c.pem", "k.pem", &path);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Text(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, "
            "or path error: " +
                path.ErrNotSafePath("/etc/c.pem").Text());
  auto unsafe_key = LoadTLSKeyPair("c.pem", "/etc/k.pem", &path);
  ASSERT_FALSE(unsafe_key);
  EXPECT_TRUE(unsafe_key.error().Text().ends_with(path.ErrNotSafePath("/etc/k.pem").Text()));
}

TEST(LoadCertificates, Sources) {
  TempDir dir;
  constant::Path path(dir.path.string(), {}, false);
  const auto& chain = TestChain();
  dir.Write("roots.pem", chain.root.Pem() + chain.inter.Pem());
  dir.Write("empty.pem", "nothing here\n");

  auto text = LoadCertificates(chain.root.Pem(), nullptr);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->Len(), 1u);
  auto file = LoadCertificates("roots.pem", &path);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Len(), 2u);

  EXPECT_EQ(LoadCertificates("roots.pem", nullptr).error().Text(), "invalid certificate: roots.pem");
  auto empty = LoadCertificates("empty.pem", &path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "parse certificate failed, maybe format error:invalid certificate: empty.pem, "
                                  "or path error: invalid certificate: " + (dir.path / "empty.pem").string());
  auto missing = LoadCertificates("missing.pem", &path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with(
      "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open "));
  auto unsafe = LoadCertificates("/etc/passwd", &path);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Text().ends_with(path.ErrNotSafePath("/etc/passwd").Text()));
}

}  // namespace
}  // namespace zentra::component::ca
