/*
 * Runs one TLS connection over an inner one: TLS 1.3 as client or server, and TLS 1.2 as client
 * when the server picks it. BuildHandshakeState makes the hello from a template; Handshake runs
 * RunClient or RunServer once and keeps the outcome, and Read and Write start it when needed.
 * Messages pass through hs_buf_ into the transcript in Secrets, and keys come from its hash at set
 * points, so the order of adding, deriving and switching keys matters throughout. Record layer and
 * inner connection sit in a shared object that background sends keep alive after the UConn is
 * gone.
 */
#include "component/tls/uconn.h"

#include <algorithm>
#include <array>
#include <random>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include "common/netip/addr.h"
#include "component/tls/ech.h"
#include "component/tls/keyshare.h"
#include "component/tls/signature.h"
#include "component/tls/suite.h"
#include "component/tls/wire.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::component::tls {

namespace net = common::net;
using core::Suite;

namespace {

enum HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

enum AlertDesc : std::uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertMissingExtension = 109,
  kAlertCertificateRequired = 116,
};

// The ServerHello random that marks a HelloRetryRequest.
const std::string kHelloRetryRandom(
    "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2"
    "\xC8\xA8\x33\x9C",
    32);
constexpr std::size_t kMaxHandshakeMessage = 1 << 24;
constexpr std::size_t kMaxDecompressedCertificate = 1 << 24;
// Bounds how long a closed connection may stay open for an alert or key update still being sent.
constexpr auto kUCloseNotifyTimeout = std::chrono::seconds(5);

// Sent in this order in the server's CertificateRequest. Each entry must be known to Describe in
// signature.cpp, or a client's signature under it would be refused.
const std::vector<std::uint16_t> kServerSigalgs = {0x0403, 0x0804, 0x0503, 0x0805, 0x0603, 0x0806, 0x0807,
                                                   0x0809, 0x080a, 0x080b, 0x0401, 0x0501, 0x0601};

// Puts the handshake header before a body: one type byte and a 3-byte length. A 32-byte Finished
// becomes 14 00 00 20 and the 32 bytes.
std::string Message(std::uint8_t type, std::string_view body) {
  core::wire::Writer w;
  w.U8(type).Vec(3, body);
  return w.Take();
}

// Covers more codes than AlertDesc, since a peer may send alerts that we do not; an unknown one is
// shown by number.
std::string AlertName(std::uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return fmt::format("alert({})", d);
  }
}

std::string SignedContent(bool server, std::string_view transcript_hash) {
  // The text signed in TLS 1.3: 64 spaces, a label naming the role, a zero byte, then the
  // transcript hash. With SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes. The label keeps a client's
  // signature from passing as a server's.
  std::string s(64, ' ');
  s += server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  s.push_back('\0');
  s.append(transcript_hash);
  return s;
}

std::string RandomString(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

std::mt19937_64& ConnRng() {
  // One generator per thread, seeded once from OpenSSL, so connections on different threads need
  // no lock. BuildHandshakeState passes it to BuildClientHello.
  thread_local std::mt19937_64 rng([] {
    std::uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed;
  }());
  return rng;
}

std::shared_ptr<EVP_PKEY> LeafKey(std::string_view der) {
  auto cert = ParseCertificateDER(der);
  if (!cert) return nullptr;
  // X509_get_pubkey hands over a reference of its own, so the key outlives the parsed certificate
  // and is released by the shared pointer.
  return std::shared_ptr<EVP_PKEY>(X509_get_pubkey(cert->get()), EVP_PKEY_free);
}

// The Certificate message body of TLS 1.3 for our chain.
std::string CertificateBody13(const std::vector<X509Ptr>& chain, std::string_view context) {
  // An empty chain is valid and gives an empty list, which is how the client answers a request it
  // has no certificate for.
  core::wire::Writer w;
  w.Vec(1, context);
  const auto list = w.Open(3);
  for (const auto& c : chain) {
    w.Vec(3, CertificateDER(c.get()));
    // Each entry ends with its extensions; a zero length says there are none.
    w.U16(0);
  }
  w.Close(list);
  return w.Take();
}

}  // namespace

// The TLS 1.3 key schedule and the transcript it reads. Init comes first, then HandshakeSecrets
// once the ServerHello is in the transcript, then ApplicationSecrets once the server's Finished
// is. TLS 1.2 uses just the suite, the digest, `master` and the transcript.
struct UConn::Secrets {
  const Suite* suite = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t hl = 0;
  std::string handshake;
  std::string client_hs, server_hs;
  std::string client_ap, server_ap;
  std::string master;
  core::Transcript transcript;

  void Init(const Suite* s) {
    suite = s;
    md = s->md();
    hl = static_cast<std::size_t>(EVP_MD_get_size(md));
  }
  std::string Zeros() const { return std::string(hl, '\0'); }
  std::string EmptyHash() const { return core::Hash(md, ""); }
  // Runs the schedule from a zero input (no pre-shared key is used) through the early secret to
  // the handshake secret, then splits that by direction. The transcript must end with the
  // ServerHello, as the peer hashes exactly that far.
  void HandshakeSecrets(std::string_view shared) {
    const std::string early = core::HkdfExtract(md, "", Zeros());
    const std::string derived = core::ExpandLabel(md, early, "derived", EmptyHash(), hl);
    handshake = core::HkdfExtract(md, derived, shared);
    const std::string th = transcript.Sum();
    client_hs = core::ExpandLabel(md, handshake, "c hs traffic", th, hl);
    server_hs = core::ExpandLabel(md, handshake, "s hs traffic", th, hl);
  }
  // The transcript must end with the server's Finished: adding a client message before this call
  // would give keys the peer does not have.
  void ApplicationSecrets() {
    const std::string derived = core::ExpandLabel(md, handshake, "derived", EmptyHash(), hl);
    master = core::HkdfExtract(md, derived, Zeros());
    const std::string th = transcript.Sum();
    client_ap = core::ExpandLabel(md, master, "c ap traffic", th, hl);
    server_ap = core::ExpandLabel(md, master, "s ap traffic", th, hl);
  }
  // Computes the Finished value over the transcript as it stands, so it has to be called before
  // that Finished is added.
  std::string FinishedMac(std::string_view base) const {
    const std::string key = core::ExpandLabel(md, base, "finished", "", hl);
    return core::Hmac(md, key, transcript.Sum());
  }
  ~Secrets() {
    for (auto* s : {&handshake, &client_hs, &server_hs, &client_ap, &server_ap, &master})
      OPENSSL_cleanse(s->data(), s->size());
  }
};

// The inner connection goes into a shared object because SendLater and FlushLater may still run
// when this object is destroyed.
UConn::UConn(net::ConnPtr inner, const Config& config, Side side, core::HelloSpec spec)
    : shared_(std::make_shared<Shared>(std::move(inner))),
      config_(config),
      side_(side),
      spec_(std::move(spec)),
      secrets_(std::make_unique<Secrets>()) {}

UConn::~UConn() {
  // With a send still in flight, the last one closes the inner connection. The read deadline of
  // now ends a waiting read, and the write deadline keeps a stalled peer from holding the socket
  // for more than 5 seconds.
  if (!closed_ && shared_->sending > 0) {
    shared_->close_when_sent = true;
    (void)shared_->inner->SetReadDeadline(net::Clock::now());
    (void)shared_->inner->SetWriteDeadline(net::Clock::now() + kUCloseNotifyTimeout);
  }
}

// Works before and after the hello is built, but not once the handshake has an outcome or the
// record layer reports write protection.
Result<void> UConn::SetOfferedAlpn(std::vector<std::string> protos) {
  if (handshake_result_ || shared_->records.WriteProtected()) return Fail(Error("tls: handshake already started"));
  const bool had = std::any_of(spec_.extensions.begin(), spec_.extensions.end(),
                               [](const core::ExtensionSpec& e) { return e.type == core::kExtAlpn; });
  // A template without ALPN gains the extension at its end.
  if (!had && !protos.empty()) spec_.extensions.push_back({core::kExtAlpn, ""});
  spec_.alpn = std::move(protos);
  if (hello_built_ && ech_inner_) {
    // The sealed inner hello is bound to the outer one: build both again.
    hello_built_ = false;
    ech_inner_.reset();
    return BuildHandshakeState();
  }
  if (hello_built_) {
    core::wire::Writer w;
    w.Vec(2, core::AlpnList(spec_.alpn));
    // Changes the built hello in place, which keeps its random and key shares. An ALPN extension
    // already there stays even for an empty list; one is added only for a non-empty list.
    if (auto* e = hello_.Find(core::kExtAlpn))
      e->body = w.Take();
    else if (!spec_.alpn.empty())
      hello_.extensions.push_back({core::kExtAlpn, w.Take()});
    hello_.Marshal();
    // The session ID may be computed over the whole hello, so it is made again after the change.
    return SignSessionId();
  }
  return {};
}

// Does nothing when the hello exists, so a caller may build it early, look at it and then run the
// handshake with the same one.
Result<void> UConn::BuildHandshakeState() {
  if (side_ != Side::kClient) return Fail(Error("tls: not a client"));
  if (hello_built_) return {};
  // Without a name the server certificate could not be matched to a host, so that is accepted only
  // when verification was turned off on purpose.
  if (config_.server_name.empty() && !config_.insecure_skip_verify)
    return Fail(Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  auto h = core::BuildClientHello(spec_, config_.server_name, ConnRng());
  if (!h) return Fail(h.error());
  hello_ = std::move(*h);
  if (auto r = SignSessionId(); !r) return r;
  if (!config_.encrypted_client_hello_config_list.empty()) {
    // Comes after the session ID is settled, because sealing covers the inner hello. From here
    // `hello_` is the outer hello, which goes on the wire, and `ech_inner_` the one that counts
    // once the server accepts.
    auto offer = core::OfferEch(std::move(hello_), config_.encrypted_client_hello_config_list, config_.server_name);
    if (!offer) return Fail(offer.error());
    ech_inner_ = std::move(offer->inner);
    hello_ = std::move(offer->outer);
  }
  hello_built_ = true;
  return {};
}

net::ConnPtr UConn::ReleaseInner() {
  // Marks the connection closed so that Read, Write and Close no longer touch the inner one. The
  // caller owns it from here on.
  closed_ = true;
  return std::move(shared_->inner);
}

Result<void> UConn::SignSessionId() {
  if (!config_.session_id_generator) return {};
  // The generator signs the final hello: everything else is settled first.
  hello_.session_id = RandomString(28) + std::string(4, '\0');
  hello_.Marshal();
  std::string sid = config_.session_id_generator(hello_.raw);
  if (sid.size() != 32) return Fail(Error("tls: session ID generator gave a wrong length"));
  hello_.session_id = std::move(sid);
  // Marshalled again, since `raw` still holds the placeholder.
  hello_.Marshal();
  return {};
}

// Returns one whole message with its 4-byte header, joining messages split over records and
// keeping what follows for the next call. It does not touch the transcript: callers add the
// message themselves, as some need the hash from before it.
Task<Result<std::string>> UConn::ReadAnyHandshake() {
  for (;;) {
    if (hs_buf_.size() >= 4) {
      core::wire::Reader r(hs_buf_);
      r.U8();
      const std::size_t len = r.U24();
      if (len > kMaxHandshakeMessage) co_return Fail(Error("tls: handshake message too large"));
      // For 08 00 00 02 and two body bytes, the length is 2 and 6 bytes are taken; with 5
      // buffered, another record is read first.
      if (hs_buf_.size() >= 4 + len) {
        std::string msg = hs_buf_.substr(0, 4 + len);
        hs_buf_.erase(0, 4 + len);
        co_return msg;
      }
    }
    auto rec = co_await shared_->records.Read();
    if (!rec) co_return Fail(rec.error());
    switch (rec->type) {
      case core::kHandshake: hs_buf_ += rec->payload; break;
      case core::kChangeCipherSpec:
        // The compatibility record of TLS 1.3; TLS 1.2 handles it in place.
        if (rec->payload != std::string(1, '\x01')) co_return Fail(Error("tls: bad change_cipher_spec"));
        // In TLS 1.2 this record switches the read keys, so RunClient12 reads it itself; meeting
        // it here means it came in the middle of the messages. In TLS 1.3 it is skipped.
        if (state_.version == kVersionTLS12) co_return Fail(Error("tls: unexpected change_cipher_spec"));
        break;
      case core::kAlert: {
        const std::uint8_t desc = rec->payload.size() >= 2 ? static_cast<std::uint8_t>(rec->payload[1]) : 0;
        co_return Fail(Error("remote error: tls: " + AlertName(desc)));
      }
      default: co_return Fail(Error("tls: unexpected record during the handshake"));
    }
  }
}

// Reads the next message and insists on its type, since the handshake order is fixed. A wrong one
// is answered with an alert before the error is returned.
Task<Result<std::string>> UConn::ReadHandshake(std::uint8_t want) {
  auto msg = co_await ReadAnyHandshake();
  if (!msg) co_return msg;
  if (static_cast<std::uint8_t>((*msg)[0]) != want) {
    co_await SendAlert(kAlertUnexpectedMessage);
    co_return Fail(Error(fmt::format("tls: unexpected handshake message {} (want {})",
                                     static_cast<std::uint8_t>((*msg)[0]), want)));
  }
  co_return msg;
}

Task<Result<void>> UConn::SendHandshake(std::string_view msg) {
  // Added before the write, so a value over the transcript must be computed before this call if it
  // is not to cover `msg`.
  secrets_->transcript.Add(msg);
  co_return co_await shared_->records.Write(core::kHandshake, msg);
}

Task<Result<void>> UConn::SendAlert(std::uint8_t desc) {
  // Level 1 is a warning and used for close_notify; other alerts go out as level 2, fatal.
  const std::string body{static_cast<char>(desc == kAlertCloseNotify ? 1 : 2), static_cast<char>(desc)};
  co_return co_await shared_->records.Write(core::kAlert, body);
}

Result<void> UConn::CheckPeer(const RawCerts& certs) {
  // Stored before the checks, so the certificates can be inspected even when they are refused.
  state_.peer_certificates = certs;
  // Replaces the whole check: neither the chain nor `verify_peer_certificate` is looked at when it
  // is set.
  if (verify_override) return verify_override(certs);
  const bool client = side_ == Side::kClient;
  // A client verifies unless told not to; a server verifies just in the two modes that ask for it.
  // In kRequireAnyClientCert a certificate must come, but its chain is not checked here.
  const bool verify = client ? !config_.insecure_skip_verify
                             : (config_.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
                                config_.client_auth == ClientAuthType::kRequireAndVerifyClientCert);
  if (verify) {
    const auto* roots = client ? config_.root_cas.get() : config_.client_cas.get();
    if (auto r = VerifyChain(certs, roots, client ? config_.server_name : std::string_view(),
                             std::chrono::system_clock::to_time_t(config_.Now()));
        !r)
      return r;
  }
  // Runs after the chain check, and also when that was skipped, so it can add to or stand in for
  // it.
  if (config_.verify_peer_certificate) return config_.verify_peer_certificate(certs);
  return {};
}

// Checks first that the peer holds the leaf's private key, then the certificates themselves.
// `certs` must not be empty, as the leaf is read from the front; both callers make sure of that.
Task<Result<void>> UConn::ReadCertificateVerify(const RawCerts& certs, bool by_server) {
  auto& s = *secrets_;
  // Taken before the message is read: the signature covers the transcript up to and including
  // Certificate, not itself.
  const std::string th = s.transcript.Sum();
  auto cv = co_await ReadHandshake(kCertificateVerify);
  if (!cv) co_return Fail(cv.error());
  core::wire::Reader r(std::string_view(*cv).substr(4));
  const auto scheme = r.U16();
  const auto sig = r.VecBytes(2);
  std::shared_ptr<EVP_PKEY> key;
  // The override may supply the key for a server leaf; when it returns none, the key comes from
  // the certificate.
  if (by_server && leaf_key_override) key = leaf_key_override(certs.front());
  if (!key) key = LeafKey(certs.front());
  if (!r.Ok() || !key || !core::VerifySignature(key.get(), scheme, SignedContent(by_server, th), sig)) {
    co_await SendAlert(kAlertDecryptError);
    co_return Fail(Errorf("tls: invalid signature by the {} certificate", by_server ? "server" : "client"));
  }
  // (Kept out of an if's own scope: g++ 12 frees such a value early when
  // the body suspends.)
  Result<void> checked = CheckPeer(certs);
  if (!checked) {
    co_await SendAlert(kAlertBadCertificate);
    co_return checked;
  }
  // Added after the checks so that the Finished that follows covers it.
  s.transcript.Add(*cv);
  co_return Result<void>{};
}

Task<Result<void>> UConn::ReadFinished(const std::string& secret, bool by_server) {
  auto& s = *secrets_;
  auto fin = co_await ReadHandshake(kFinished);
  if (!fin) co_return Fail(fin.error());
  // Computed before the message is added, because the sender's value covers the transcript without
  // its own Finished.
  const std::string want = s.FinishedMac(secret);
  // The length test comes first and keeps the comparison inside the message. CRYPTO_memcmp takes
  // the same time wherever the bytes differ, so timing tells nothing about the expected value.
  if (fin->size() != 4 + want.size() || CRYPTO_memcmp(fin->data() + 4, want.data(), want.size()) != 0) {
    co_await SendAlert(kAlertDecryptError);
    co_return Fail(Errorf("tls: invalid {} finished hash", by_server ? "server" : "client"));
  }
  s.transcript.Add(*fin);
  co_return Result<void>{};
}

// Takes the body without header, as the compressed form yields just that. An empty list is no
// error here: the client refuses it, while the server decides by its client_auth mode.
Result<RawCerts> UConn::ParseCertificate13(std::string_view body, std::string& context) {
  core::wire::Reader r(body);
  context.assign(r.VecBytes(1));
  core::wire::Reader list = r.Vec(3);
  RawCerts certs;
  while (list.Ok() && !list.Empty()) {
    certs.emplace_back(list.VecBytes(3));
    list.VecBytes(2);  // per-certificate extensions (OCSP, SCT): not used
  }
  if (!list.Ok() || !r.Ok() || !r.Empty()) return Fail(Error("tls: malformed Certificate message"));
  return certs;
}

// Returns the expanded Certificate body without a handshake header. The message holds the
// algorithm, the expanded size and the packed bytes, and nothing may follow them.
Result<std::string> UConn::DecompressCertificate(std::string_view msg) {
  core::wire::Reader r(msg.substr(4));
  const std::uint16_t alg = r.U16();
  const std::size_t declared = r.U24();
  const std::string_view packed = r.VecBytes(3);
  if (!r.Ok() || !r.Empty()) return Fail(Error("tls: malformed CompressedCertificate message"));
  // The declared size is checked before anything is allocated for it.
  if (declared == 0 || declared > kMaxDecompressedCertificate)
    return Fail(Error("tls: compressed certificate declares an invalid size"));
  // An algorithm missing from our hello is refused even if the code below could expand it.
  if (std::find(spec_.cert_compression.begin(), spec_.cert_compression.end(), alg) == spec_.cert_compression.end())
    return Fail(Error("tls: server used a certificate compression we did not offer"));
  std::string out(declared, '\0');
  std::size_t got = 0;
  bool ok = false;
  switch (alg) {
    case 1: {  // zlib
      uLongf n = static_cast<uLongf>(declared);
      ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(packed.data()),
                      static_cast<uLong>(packed.size())) == Z_OK;
      got = n;
      break;
    }
    case 2: {  // brotli
      std::size_t n = declared;
      ok = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &n,
                                   reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS;
      got = n;
      break;
    }
    case 3: {  // zstd
      const std::size_t n = ZSTD_decompress(out.data(), declared, packed.data(), packed.size());
      ok = ZSTD_isError(n) == 0;
      got = ok ? n : 0;
      break;
    }
    default: return Fail(Error("tls: unknown certificate compression"));
  }
  // Exact equality is required: a body declared as 3000 bytes that expands to 2900 would otherwise
  // keep 100 zero bytes at its end.
  if (!ok || got != declared) return Fail(Error("tls: compressed certificate does not expand to its declared size"));
  return out;
}

// Callers may overlap: one runs the handshake and the others wait for the lock and get the same
// result. A failure is kept too, so a failed connection is not tried again.
Task<Result<void>> UConn::Handshake() {
  if (handshake_result_) co_return *handshake_result_;
  executor_ = co_await asio::this_coro::executor;
  co_await handshake_mu_.Acquire();
  // Checked again under the lock, since another caller may have finished while this one waited.
  if (!handshake_result_) {
    // What remains when the connection was closed before the handshake could start.
    Result<void> r = Fail(net::ErrClosed);
    if (!closed_) {
      if (side_ == Side::kClient)
        r = co_await RunClient();
      else
        r = co_await RunServer();
    }
    handshake_result_ = r;
    state_.handshake_complete = static_cast<bool>(r);
  }
  handshake_mu_.Release();
  co_return *handshake_result_;
}

// ---- client ----

Task<Result<void>> UConn::RunClient() {
  // Runs the client side: send the hello, settle version and suite from the ServerHello, derive
  // keys, check the server's flight and send our own. A TLS 1.2 answer leaves for RunClient12. A
  // hello built earlier is used as it is.
  if (auto r = BuildHandshakeState(); !r) co_return r;
  auto& rec = shared_->records;
  auto& s = *secrets_;
  state_.server_name = config_.server_name;

  // The first record carries 0x0301 for old middleboxes and later plain ones 0x0303; the version
  // really offered is inside the hello.
  rec.SetPlainVersion(0x0301);
  // No digest is chosen yet, so the transcript just keeps the bytes until the suite is known.
  s.transcript.Add(hello_.raw);
  if (auto w = co_await rec.Write(core::kHandshake, hello_.raw); !w) co_return w;
  rec.SetPlainVersion(0x0303);

  auto sh = co_await ReadHandshake(kServerHello);
  if (!sh) co_return Fail(sh.error());

  struct ServerHelloFields {
    std::uint16_t version = 0;
    std::string random, session_id;
    std::uint16_t suite = 0;
    std::uint16_t selected_version = 0;
    std::uint16_t group = 0;
    std::string share;
    std::string cookie;
    bool ok = false;
  };
  // Reads a ServerHello or a HelloRetryRequest, which share one message type and differ by the
  // random. `ok` turns true just at the end, so each early return counts as malformed.
  auto parse = [](std::string_view msg) {
    ServerHelloFields f;
    core::wire::Reader r(msg.substr(4));
    f.version = r.U16();
    f.random.assign(r.Bytes(32));
    f.session_id.assign(r.VecBytes(1));
    f.suite = r.U16();
    r.U8();
    const bool hrr = f.random == kHelloRetryRandom;
    if (!r.Empty()) {
      core::wire::Reader exts = r.Vec(2);
      while (exts.Ok() && !exts.Empty()) {
        const auto type = exts.U16();
        core::wire::Reader body(exts.VecBytes(2));
        if (type == core::kExtSupportedVersions) f.selected_version = body.U16();
        if (type == core::kExtKeyShare) {
          f.group = body.U16();
          // A HelloRetryRequest names a group without a key, so reading a share there would fail
          // on a valid message.
          if (!hrr) f.share.assign(body.VecBytes(2));
        }
        if (type == core::kExtCookie) f.cookie.assign(body.VecBytes(2));
        if (!body.Ok()) return f;
      }
      if (!exts.Ok()) return f;
    }
    f.ok = r.Ok();
    return f;
  };
  ServerHelloFields f = parse(*sh);
  if (!f.ok) co_return Fail(Error("tls: malformed ServerHello"));

  const bool offered13 = std::find(spec_.versions.begin(), spec_.versions.end(), kVersionTLS13) != spec_.versions.end();
  // Both cases would go on with the outer hello, so they end the handshake. A missing
  // supported_versions extension, read as version 0, means TLS 1.2 or older.
  if (ech_inner_ && (f.selected_version == 0 || f.random == kHelloRetryRandom)) {
    co_await SendAlert(121);
    co_return Fail(Error(f.selected_version == 0 ? "tls: server chose TLS 1.2 after an ECH offer"
                                                 : "tls: HelloRetryRequest after an ECH offer is not supported"));
  }
  if (f.selected_version == 0) {
    server_random_ = f.random;
    // The hook sees the raw ServerHello and can stop the handshake. It gets the message that
    // settles the connection, not a HelloRetryRequest before it.
    if (on_server_hello) {
      Result<void> seen = on_server_hello(*sh);
      if (!seen) co_return seen;
    }
    co_return co_await RunClient12(*sh);
  }
  if (f.selected_version != kVersionTLS13 || !offered13) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(Error("tls: server selected an unsupported protocol version"));
  }

  auto pick_suite = [&](std::uint16_t id) -> Result<const Suite*> {
    // Two separate tests: the hello may list suites that cannot be run here, so the offered list
    // alone is not enough.
    if (std::find(hello_.suites.begin(), hello_.suites.end(), id) == hello_.suites.end())
      return Fail(Error("tls: server chose an unconfigured cipher suite"));
    const Suite* suite = core::FindSuite(id);
    if (suite == nullptr || !suite->tls13)
      return Fail(Error("tls: server selected unsupported cipher suite " + core::SuiteName(id)));
    return suite;
  };

  if (f.random == kHelloRetryRandom) {
    auto suite = pick_suite(f.suite);
    if (!suite) co_return Fail(suite.error());
    // Setting the suite also tells the code after this block that the digest is already chosen and
    // must not be started again.
    s.Init(*suite);
    s.transcript.SetHash(s.md);
    // TLS 1.3 puts a hash of the first hello in its place. It has to happen before the retry
    // message is added, so that message stays in full.
    s.transcript.ReplaceWithMessageHash();
    s.transcript.Add(*sh);
    const bool offered_group = std::find(spec_.groups.begin(), spec_.groups.end(), f.group) != spec_.groups.end();
    const bool had_share = std::any_of(hello_.key_shares.begin(), hello_.key_shares.end(),
                                       [&](const core::KeyShare& k) { return k.group == f.group; });
    // A retry must name a group we listed but sent no share for. Otherwise it would change nothing
    // or ask for something never offered.
    if (!offered_group || had_share || !core::GroupSupported(f.group)) {
      co_await SendAlert(kAlertIllegalParameter);
      co_return Fail(Error("tls: server selected unsupported group"));
    }
    auto ks = core::GenerateKeyShare(f.group);
    if (!ks) co_return Fail(ks.error());
    core::wire::Writer w;
    const auto l = w.Open(2);
    w.U16(f.group).Vec(2, ks->public_share);
    w.Close(l);
    // The new share replaces the old ones, both here and in the extension body, so the search for
    // our private key below finds the one the server answers.
    hello_.key_shares = {std::move(*ks)};
    for (auto it = hello_.extensions.begin(); it != hello_.extensions.end(); ++it) {
      if (it->type != core::kExtKeyShare) continue;
      it->body = w.Take();
      // The server's cookie goes back unchanged, right after key_share. The insert invalidates
      // `it`, so the loop has to end here.
      if (!f.cookie.empty()) hello_.extensions.insert(it + 1, {core::kExtCookie, core::wire::Writer().Vec(2, f.cookie).Take()});
      break;
    }
    std::erase_if(hello_.extensions, [](const core::Extension& e) { return e.type == 42; });  // early_data
    hello_.Marshal();
    // The compatibility change_cipher_spec goes before the second hello.
    if (!hello_.session_id.empty())
      if (auto c = co_await rec.Write(core::kChangeCipherSpec, std::string(1, '\x01')); !c) co_return c;
    if (auto c = co_await SendHandshake(hello_.raw); !c) co_return c;
    sh = co_await ReadHandshake(kServerHello);
    if (!sh) co_return Fail(sh.error());
    const auto suite_before = f.suite;
    f = parse(*sh);
    if (!f.ok) co_return Fail(Error("tls: malformed ServerHello"));
    if (f.random == kHelloRetryRandom) co_return Fail(Error("tls: server sent two HelloRetryRequest messages"));
    // The transcript already uses the first suite's hash, so a change now would break every later
    // derivation.
    if (f.suite != suite_before) co_return Fail(Error("tls: server changed cipher suite after a HelloRetryRequest"));
    if (f.selected_version != kVersionTLS13) co_return Fail(Error("tls: server selected an unsupported protocol version"));
  }

  server_random_ = f.random;
  if (on_server_hello)
    if (auto r = on_server_hello(*sh); !r) co_return r;
  // TLS 1.3 servers return the session ID of the hello unchanged, though no session is resumed.
  // With ECH the comparison uses the outer hello's ID.
  if (f.session_id != hello_.session_id) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(Error("tls: server did not echo the legacy session ID"));
  }
  auto suite = pick_suite(f.suite);
  if (!suite) {
    co_await SendAlert(kAlertHandshakeFailure);
    co_return Fail(suite.error());
  }
  // Skipped after a HelloRetryRequest, where suite and hash were set earlier. ECH needs no
  // handling in that case, since a retry after an ECH offer has already failed.
  if (s.suite == nullptr) {
    s.Init(*suite);
    if (ech_inner_) {
      // Accepted: the last 8 bytes of the random confirm it, and the
      // handshake goes on with the inner hello. Rejected: no data ever goes
      // under the outer hello.
      std::string zeroed = *sh;
      // The confirmation covers the ServerHello with its own 8 bytes zeroed. They start at 4
      // header + 2 version + 24 random bytes, offset 30.
      zeroed.replace(4 + 2 + 24, 8, 8, '\0');
      const std::string conf =
          core::EchAcceptConfirmation(s.md, ech_inner_->random, core::Hash(s.md, ech_inner_->raw + zeroed));
      if (f.random.substr(24) != conf) {
        co_await SendAlert(121);
        co_return Fail(Error("tls: server rejected ECH"));
      }
      // The server hashed the inner hello, so the outer one is dropped first. Reset clears just
      // the kept bytes, which is why this precedes SetHash.
      s.transcript.Reset();
      s.transcript.Add(ech_inner_->raw);
      state_.ech_accepted = true;
    }
    s.transcript.SetHash(s.md);
  }
  s.transcript.Add(*sh);
  const core::KeyShare* mine = nullptr;
  // Finds the private half for the group the server chose; a group we sent no share for has none
  // and ends the handshake.
  for (const auto& k : hello_.key_shares)
    if (k.group == f.group) mine = &k;
  if (mine == nullptr) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(Error("tls: server selected unsupported group"));
  }
  auto shared = core::FinishKeyShare(*mine, f.share);
  if (!shared) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(shared.error());
  }
  s.HandshakeSecrets(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  // Only reading switches now. Our next record is the plain change_cipher_spec, so writing stays
  // as it is until that has gone out.
  rec.SetReadSecret13(*s.suite, s.server_hs);
  state_.version = kVersionTLS13;
  state_.cipher_suite = s.suite->name;

  // EncryptedExtensions.
  auto ee = co_await ReadHandshake(kEncryptedExtensions);
  if (!ee) co_return Fail(ee.error());
  s.transcript.Add(*ee);
  {
    core::wire::Reader r(std::string_view(*ee).substr(4));
    core::wire::Reader exts = r.Vec(2);
    while (exts.Ok() && !exts.Empty()) {
      const auto type = exts.U16();
      core::wire::Reader body(exts.VecBytes(2));
      if (type == core::kExtAlpn) {
        core::wire::Reader list = body.Vec(2);
        const std::string proto(list.VecBytes(1));
        // The answer must hold exactly one protocol, and one from our list.
        if (!list.Ok() || !list.Empty() ||
            std::find(spec_.alpn.begin(), spec_.alpn.end(), proto) == spec_.alpn.end())
          co_return Fail(Error("tls: server selected unadvertised ALPN protocol"));
        state_.negotiated_protocol = proto;
      } else if (type == core::kExtRecordSizeLimit) {
        const std::size_t limit = body.U16();
        if (limit < 64) co_return Fail(Error("tls: invalid record_size_limit"));
        // The limit counts the inner content type byte.
        rec.SetWriteLimit(std::min(core::kMaxPlaintext, limit - 1));
      }
    }
    if (!exts.Ok() || !r.Ok()) co_return Fail(Error("tls: malformed EncryptedExtensions"));
  }

  // CertificateRequest, Certificate, CertificateVerify, Finished.
  auto next = co_await ReadAnyHandshake();
  if (!next) co_return Fail(next.error());
  bool cert_requested = false;
  std::string request_context;
  std::vector<std::uint16_t> request_sigalgs;
  // The request is optional. Its context is kept because our Certificate has to return it, and its
  // schemes decide which of our certificates can be used.
  if (static_cast<std::uint8_t>((*next)[0]) == kCertificateRequest) {
    cert_requested = true;
    s.transcript.Add(*next);
    core::wire::Reader r(std::string_view(*next).substr(4));
    request_context.assign(r.VecBytes(1));
    core::wire::Reader exts = r.Vec(2);
    while (exts.Ok() && !exts.Empty()) {
      const auto type = exts.U16();
      core::wire::Reader body(exts.VecBytes(2));
      if (type == core::kExtSignatureAlgorithms) {
        core::wire::Reader list = body.Vec(2);
        while (list.Ok() && !list.Empty()) request_sigalgs.push_back(list.U16());
      }
    }
    next = co_await ReadAnyHandshake();
    if (!next) co_return Fail(next.error());
  }
  std::string cert_body;
  const auto cert_type = static_cast<std::uint8_t>((*next)[0]);
  if (cert_type == kCompressedCertificate) {
    auto plain = DecompressCertificate(*next);
    if (!plain) {
      co_await SendAlert(kAlertBadCertificate);
      co_return Fail(plain.error());
    }
    cert_body = std::move(*plain);
  } else if (cert_type == kCertificate) {
    cert_body = next->substr(4);
  } else {
    co_await SendAlert(kAlertUnexpectedMessage);
    co_return Fail(Error("tls: server sent no certificate"));
  }
  // The message is added as received, so a compressed certificate is hashed in its compressed
  // form, as the server did.
  s.transcript.Add(*next);
  std::string ctx_unused;
  auto certs = ParseCertificate13(cert_body, ctx_unused);
  if (!certs) co_return Fail(certs.error());
  if (certs->empty()) {
    co_await SendAlert(kAlertDecodeError);
    co_return Fail(Error("tls: received empty certificates message"));
  }
  // Certificate first, Finished second: the first shows who the server is, the second that nobody
  // changed the messages.
  Result<void> verified = co_await ReadCertificateVerify(*certs, true);
  if (!verified) co_return verified;
  Result<void> finished = co_await ReadFinished(s.server_hs, true);
  if (!finished) co_return finished;
  // Derived here, before our own flight enters the transcript; the keys are put to use at the very
  // end.
  s.ApplicationSecrets();

  // Our flight: change_cipher_spec (compatibility), then under the handshake keys.
  if (!hello_.session_id.empty())
    if (auto c = co_await rec.Write(core::kChangeCipherSpec, std::string(1, '\x01')); !c) co_return c;
  // Follows the change_cipher_spec, which goes out in the clear; what follows is sealed under the
  // handshake keys.
  rec.SetWriteSecret13(*s.suite, s.client_hs);
  if (cert_requested) {
    const Certificate* mine_cert = nullptr;
    std::uint16_t scheme = 0;
    for (const auto& c : config_.certificates) {
      // Takes the first certificate that has a key and a scheme the server accepts; entries
      // missing either part are passed over.
      if (c.certificate.empty() || !c.private_key) continue;
      scheme = core::PickScheme(c.private_key.get(), request_sigalgs, true);
      if (scheme != 0) {
        mine_cert = &c;
        break;
      }
    }
    std::vector<X509Ptr> none;
    // Without a match an empty Certificate is sent, as the server asked and must get an answer.
    // CertificateVerify is then left out, having no key to prove.
    const auto body = CertificateBody13(mine_cert != nullptr ? mine_cert->certificate : none, request_context);
    if (auto c = co_await SendHandshake(Message(kCertificate, body)); !c) co_return c;
    if (mine_cert != nullptr) {
      // SendHandshake has just added our Certificate, so the signature covers it as the protocol
      // demands.
      auto sig = core::Sign(mine_cert->private_key.get(), scheme, SignedContent(false, s.transcript.Sum()));
      if (!sig) co_return Fail(sig.error());
      core::wire::Writer w;
      w.U16(scheme).Vec(2, *sig);
      if (auto c = co_await SendHandshake(Message(kCertificateVerify, w.Out())); !c) co_return c;
    }
  }
  // The value is computed before SendHandshake adds the message, so our Finished does not cover
  // itself.
  if (auto c = co_await SendHandshake(Message(kFinished, s.FinishedMac(s.client_hs))); !c) co_return c;
  // Both directions move to the application keys only after our Finished was written, which still
  // belongs under the handshake keys.
  rec.SetReadSecret13(*s.suite, s.server_ap);
  rec.SetWriteSecret13(*s.suite, s.client_ap);
  co_return Result<void>{};
}

// TLS 1.2 with ECDHE and an AEAD, for servers that pick it from a browser
// hello: extended master secret when the server agrees, no renegotiation.
Task<Result<void>> UConn::RunClient12(std::string_view sh) {
  // Takes the ServerHello that RunClient has read and parses it again, because TLS 1.2 carries
  // ALPN and the master secret choice in it. The order differs from TLS 1.3: certificates are
  // checked before any signature, and keys switch at change_cipher_spec.
  auto& rec = shared_->records;
  auto& s = *secrets_;
  // Set before any further reading, because ReadAnyHandshake looks at it to refuse a
  // change_cipher_spec among the messages.
  state_.version = kVersionTLS12;
  // A template with no version list counts as a plain TLS 1.2 hello.
  const bool offered12 = std::find(spec_.versions.begin(), spec_.versions.end(), kVersionTLS12) != spec_.versions.end() ||
                         spec_.versions.empty();
  core::wire::Reader r(sh.substr(4));
  const auto version = r.U16();
  r.Bytes(32);
  const std::string session_id(r.VecBytes(1));
  const auto suite_id = r.U16();
  r.U8();
  bool ems = false;
  if (!r.Empty()) {
    core::wire::Reader exts = r.Vec(2);
    while (exts.Ok() && !exts.Empty()) {
      const auto type = exts.U16();
      core::wire::Reader body(exts.VecBytes(2));
      if (type == core::kExtExtendedMasterSecret) ems = true;
      if (type == core::kExtAlpn) {
        core::wire::Reader list = body.Vec(2);
        const std::string proto(list.VecBytes(1));
        if (std::find(spec_.alpn.begin(), spec_.alpn.end(), proto) == spec_.alpn.end())
          co_return Fail(Error("tls: server selected unadvertised ALPN protocol"));
        state_.negotiated_protocol = proto;
      }
    }
  }
  if (!r.Ok()) co_return Fail(Error("tls: malformed ServerHello"));
  if (version != kVersionTLS12 || !offered12 || (config_.min_version != 0 && config_.min_version > kVersionTLS12)) {
    co_await SendAlert(kAlertProtocolVersion);
    co_return Fail(Error(fmt::format("tls: server selected unsupported protocol version {:x}", version)));
  }
  // A TLS 1.3 client told "TLS 1.2" by a server that could do 1.3 is being downgraded.
  if (std::find(spec_.versions.begin(), spec_.versions.end(), kVersionTLS13) != spec_.versions.end() &&
      server_random_.substr(24) == std::string("DOWNGRD\x01", 8)) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(Error("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  }
  if (std::find(hello_.suites.begin(), hello_.suites.end(), suite_id) == hello_.suites.end())
    co_return Fail(Error("tls: server chose an unconfigured cipher suite"));
  const Suite* suite = core::FindSuite(suite_id);
  if (suite == nullptr || suite->tls13) {
    co_await SendAlert(kAlertHandshakeFailure);
    co_return Fail(Error("tls: server selected unsupported cipher suite " + core::SuiteName(suite_id)));
  }
  s.Init(suite);
  // Hashes the hello kept so far; the ServerHello comes next to keep the wire order.
  s.transcript.SetHash(s.md);
  s.transcript.Add(sh);
  state_.cipher_suite = suite->name;

  // Certificate.
  auto cm = co_await ReadHandshake(kCertificate);
  if (!cm) co_return Fail(cm.error());
  s.transcript.Add(*cm);
  RawCerts certs;
  {
    core::wire::Reader c(std::string_view(*cm).substr(4));
    core::wire::Reader list = c.Vec(3);
    while (list.Ok() && !list.Empty()) certs.emplace_back(list.VecBytes(3));
    if (!list.Ok() || !c.Ok() || certs.empty()) co_return Fail(Error("tls: malformed Certificate message"));
  }
  Result<void> checked = CheckPeer(certs);
  if (!checked) {
    co_await SendAlert(kAlertBadCertificate);
    co_return checked;
  }
  auto next = co_await ReadAnyHandshake();
  if (!next) co_return Fail(next.error());
  // A stapled status may come between Certificate and ServerKeyExchange. It is added to the
  // transcript and otherwise ignored.
  if (static_cast<std::uint8_t>((*next)[0]) == kCertificateStatus) {
    s.transcript.Add(*next);
    next = co_await ReadAnyHandshake();
    if (!next) co_return Fail(next.error());
  }
  if (static_cast<std::uint8_t>((*next)[0]) != kServerKeyExchange) co_return Fail(Error("tls: missing ServerKeyExchange"));
  s.transcript.Add(*next);
  std::uint16_t group = 0;
  std::string server_pub;
  {
    core::wire::Reader k(std::string_view(*next).substr(4));
    if (k.U8() != 3) co_return Fail(Error("tls: server selected unsupported curve"));
    group = k.U16();
    server_pub.assign(k.VecBytes(1));
    // The signed parameters are curve type (1), group (2), length (1) and the key: 4 + 32 = 36
    // bytes for X25519.
    const std::size_t params_len = 4 + server_pub.size();
    const auto scheme = k.U16();
    const auto sig = k.VecBytes(2);
    if (!k.Ok()) co_return Fail(Error("tls: malformed ServerKeyExchange"));
    // The hybrid groups are left out here because the step below is a plain ECDH, and they are
    // defined for TLS 1.3.
    if (std::find(spec_.groups.begin(), spec_.groups.end(), group) == spec_.groups.end() ||
        group == core::kGroupX25519MLKEM768 || group == core::kGroupX25519Kyber768Draft00 || !core::GroupSupported(group))
      co_return Fail(Error("tls: server selected unsupported curve"));
    // Both randoms are part of the signed data, so a signature from another connection does not
    // fit this one.
    const std::string signed_data = hello_.random + server_random_ + next->substr(4, params_len);
    auto key = LeafKey(certs.front());
    if (!key || !core::VerifySignature(key.get(), scheme, signed_data, sig)) {
      co_await SendAlert(kAlertDecryptError);
      co_return Fail(Error("tls: invalid signature by the server certificate"));
    }
    // The key type must match the suite's.
    if ((EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) != suite->ecdsa)
      co_return Fail(Error("tls: server's certificate does not match the cipher suite"));
  }
  bool cert_requested = false;
  // Accepts certificate requests until ServerHelloDone ends the server's turn; other message types
  // stop the handshake.
  for (;;) {
    auto m = co_await ReadAnyHandshake();
    if (!m) co_return Fail(m.error());
    s.transcript.Add(*m);
    const auto type = static_cast<std::uint8_t>((*m)[0]);
    if (type == kCertificateRequest) {
      cert_requested = true;
      continue;
    }
    if (type == kServerHelloDone) break;
    co_return Fail(Error("tls: unexpected handshake message"));
  }

  // Our flight: (empty) Certificate, ClientKeyExchange, change_cipher_spec, Finished.
  std::string flight;
  // Hashes each message at once but collects the bytes, so the master secret can cover
  // ClientKeyExchange before anything is sent.
  auto add = [&](std::uint8_t type, std::string_view body) {
    const std::string m = Message(type, body);
    s.transcript.Add(m);
    flight += m;
  };
  // A zero list length means we have no certificate; configured ones are not used in TLS 1.2.
  if (cert_requested) add(kCertificate, core::wire::Writer().U24(0).Take());
  // A key made before the hello (whose session ID may depend on it) serves
  // when the server picked its curve.
  if (tls12_share && tls12_share->group != group)
    co_return Fail(Error("tls: server chose another curve than the one prepared"));
  auto mine = tls12_share ? Result<core::KeyShare>(*tls12_share) : core::GenerateKeyShare(group);
  if (!mine) co_return Fail(mine.error());
  // Must precede the master secret, since the extended form hashes the transcript up to and
  // including this message.
  add(kClientKeyExchange, core::wire::Writer().Vec(1, mine->public_share).Take());
  auto pms = core::Ecdh(mine->ecdh.get(), group, server_pub);
  if (!pms) co_return Fail(pms.error());
  std::string& master = s.master;
  // The extended form binds the secret to the whole handshake so far; the older one covers just
  // the two randoms. Both give 48 bytes.
  master = ems ? core::Prf12(s.md, *pms, "extended master secret", s.transcript.Sum(), 48)
               : core::Prf12(s.md, *pms, "master secret", hello_.random + server_random_, 48);
  OPENSSL_cleanse(pms->data(), pms->size());
  const std::size_t kl = suite->key_len, il = suite->iv_len;
  // The block holds client key, server key, client IV, server IV. With AES-128-GCM (16 and 4) it
  // is 40 bytes: keys at 0 and 16, IVs at 32 and 36. The randoms are in reverse order to the
  // master secret's, as TLS 1.2 lays down.
  const std::string block = core::Prf12(s.md, master, "key expansion", server_random_ + hello_.random, 2 * kl + 2 * il);
  if (auto w = co_await rec.Write(core::kHandshake, flight); !w) co_return w;
  if (auto w = co_await rec.Write(core::kChangeCipherSpec, std::string(1, '\x01')); !w) co_return w;
  // Switched right after change_cipher_spec, so that record goes out in the clear and our Finished
  // is the first sealed one.
  rec.SetWriteKeys12(*suite, block.substr(0, kl), block.substr(2 * kl, il));
  {
    const std::string fin = Message(kFinished, core::Prf12(s.md, master, "client finished", s.transcript.Sum(), 12));
    // Our Finished is added, since the server's covers it; the value above was computed without
    // it.
    s.transcript.Add(fin);
    if (auto w = co_await rec.Write(core::kHandshake, fin); !w) co_return w;
  }
  // The server's NewSessionTicket (kept out of use), then its change_cipher_spec.
  for (;;) {
    // Records are read directly once no handshake bytes are left over. Leftover bytes are
    // completed to a whole message first, so the key change cannot fall inside one.
    if (!hs_buf_.empty()) {
      auto m = co_await ReadAnyHandshake();
      if (!m) co_return Fail(m.error());
      if (static_cast<std::uint8_t>((*m)[0]) != kNewSessionTicket) co_return Fail(Error("tls: unexpected handshake message"));
      s.transcript.Add(*m);
      continue;
    }
    auto got = co_await rec.Read();
    if (!got) co_return Fail(got.error());
    if (got->type == core::kChangeCipherSpec) break;
    if (got->type == core::kAlert) {
      const std::uint8_t desc = got->payload.size() >= 2 ? static_cast<std::uint8_t>(got->payload[1]) : 0;
      co_return Fail(Error("remote error: tls: " + AlertName(desc)));
    }
    if (got->type != core::kHandshake) co_return Fail(Error("tls: unexpected record during the handshake"));
    hs_buf_ += got->payload;
  }
  rec.SetReadKeys12(*suite, block.substr(kl, kl), block.substr(2 * kl + il, il));
  // Computed before the server's Finished is read; a NewSessionTicket received above is already
  // part of it.
  const std::string want = core::Prf12(s.md, master, "server finished", s.transcript.Sum(), 12);
  auto fin = co_await ReadHandshake(kFinished);
  if (!fin) co_return Fail(fin.error());
  // 16 is the 4-byte header and 12 bytes of verify data; the length check keeps the comparison in
  // range.
  if (fin->size() != 16 || CRYPTO_memcmp(fin->data() + 4, want.data(), 12) != 0) {
    co_await SendAlert(kAlertDecryptError);
    co_return Fail(Error("tls: server's Finished message was incorrect"));
  }
  co_return Result<void>{};
}

// ---- server ----

Task<Result<void>> UConn::RunServer() {
  auto& rec = shared_->records;
  auto& s = *secrets_;
  // The server uses the first configured certificate and does not choose by name, so its chain and
  // key must both be there.
  if (config_.certificates.empty() || config_.certificates.front().certificate.empty() ||
      !config_.certificates.front().private_key)
    co_return Fail(Error("tls: no certificates configured"));
  const Certificate& cert = config_.certificates.front();

  auto ch = co_await ReadHandshake(kClientHello);
  if (!ch) co_return Fail(ch.error());
  auto parsed = core::ParseClientHello(*ch);
  if (!parsed) {
    co_await SendAlert(kAlertDecodeError);
    co_return Fail(parsed.error());
  }
  if (!config_.encrypted_client_hello_keys.empty()) {
    auto inner = core::OpenEch(parsed->hello, config_.encrypted_client_hello_keys);
    if (!inner) {
      co_await SendAlert(kAlertDecodeError);
      co_return Fail(inner.error());
    }
    // An empty result means there was no inner hello to open, and the handshake goes on with the
    // outer one. With one, the parsed fields and the raw message are both replaced, so the
    // transcript hashes the inner hello as the client does.
    if (*inner) {
      auto p = core::ParseClientHello(**inner);
      if (!p) co_return Fail(p.error());
      parsed = std::move(p);
      *ch = std::move(**inner);
      state_.ech_accepted = true;
    }
  }
  hello_ = parsed->hello;
  peer_alpn_ = parsed->alpn;
  state_.server_name = parsed->server_name;
  if (std::find(parsed->versions.begin(), parsed->versions.end(), kVersionTLS13) == parsed->versions.end()) {
    co_await SendAlert(kAlertProtocolVersion);
    co_return Fail(Error("tls: client offered only unsupported versions"));
  }
  const Suite* suite = nullptr;
  // A preset suite wins if the client offers it and it is a TLS 1.3 one; otherwise it is passed
  // over without an error.
  if (server_suite != 0 && std::find(hello_.suites.begin(), hello_.suites.end(), server_suite) != hello_.suites.end()) {
    const Suite* c = core::FindSuite(server_suite);
    if (c != nullptr && c->tls13) suite = c;
  }
  // Without a preset, the client's order decides: its first suite that we know as TLS 1.3 is
  // taken.
  for (auto id : hello_.suites) {
    if (suite != nullptr) break;
    const Suite* c = core::FindSuite(id);
    if (c != nullptr && c->tls13) {
      suite = c;
      break;
    }
  }
  if (suite == nullptr) {
    co_await SendAlert(kAlertHandshakeFailure);
    co_return Fail(Error("tls: no cipher suite supported by both client and server"));
  }
  s.Init(suite);
  s.transcript.SetHash(s.md);
  s.transcript.Add(*ch);

  std::vector<std::uint16_t> prefs;
  for (auto c : config_.curve_preferences) prefs.push_back(static_cast<std::uint16_t>(c));
  if (prefs.empty())
    prefs = {core::kGroupX25519MLKEM768, core::kGroupX25519, core::kGroupP256, core::kGroupP384, core::kGroupP521};
  // Goes through our groups first, so our preference wins over the order of the client's shares.
  // The pointer leads into `p`, which must outlive its use.
  auto find_share = [&](const core::ParsedClientHello& p) -> const std::pair<std::uint16_t, std::string>* {
    for (auto g : prefs)
      for (const auto& ks : p.key_shares)
        if (ks.first == g) return &ks;
    return nullptr;
  };
  const auto* share = find_share(*parsed);
  std::optional<core::ParsedClientHello> second;
  // Stops before a retry is sent, matching the client side, which ends the handshake when it gets
  // one after an ECH offer.
  if (share == nullptr && state_.ech_accepted) {
    co_await SendAlert(kAlertHandshakeFailure);
    co_return Fail(Error("tls: HelloRetryRequest after an ECH offer is not supported"));
  }
  if (share == nullptr) {
    // HelloRetryRequest for our first group the client supports.
    std::uint16_t group = 0;
    for (auto g : prefs)
      if (std::find(parsed->groups.begin(), parsed->groups.end(), g) != parsed->groups.end()) {
        group = g;
        break;
      }
    if (group == 0) {
      co_await SendAlert(kAlertHandshakeFailure);
      co_return Fail(Error("tls: no ECDHE curve supported by both client and server"));
    }
    // The first hello is already hashed; its digest takes its place before the retry is added by
    // SendHandshake.
    s.transcript.ReplaceWithMessageHash();
    core::wire::Writer w;
    w.U16(0x0303).Raw(kHelloRetryRandom).Vec(1, hello_.session_id).U16(suite->id).U8(0);
    const auto exts = w.Open(2);
    w.U16(core::kExtSupportedVersions).Vec(2, core::wire::Writer().U16(kVersionTLS13).Take());
    w.U16(core::kExtKeyShare).Vec(2, core::wire::Writer().U16(group).Take());
    w.Close(exts);
    if (auto c = co_await SendHandshake(Message(kServerHello, w.Out())); !c) co_return c;
    if (!hello_.session_id.empty())
      if (auto c = co_await rec.Write(core::kChangeCipherSpec, std::string(1, '\x01')); !c) co_return c;
    auto ch2 = co_await ReadHandshake(kClientHello);
    if (!ch2) co_return Fail(ch2.error());
    auto p2 = core::ParseClientHello(*ch2);
    if (!p2) co_return Fail(p2.error());
    s.transcript.Add(*ch2);
    second = std::move(*p2);
    share = nullptr;
    // `share` now points into `second`, declared outside this block so that the pointer stays
    // valid for the key exchange below.
    for (const auto& ks : second->key_shares)
      if (ks.first == group) share = &ks;
    // The second hello must carry exactly one share, for the group we asked for; more than one
    // would mean the client ignored the retry.
    if (share == nullptr || second->key_shares.size() != 1) {
      co_await SendAlert(kAlertIllegalParameter);
      co_return Fail(Error("tls: client sent invalid key share in second ClientHello"));
    }
  }
  auto kex = core::RespondKeyShare(share->first, share->second);
  if (!kex) {
    co_await SendAlert(kAlertIllegalParameter);
    co_return Fail(kex.error());
  }

  // ALPN: our preference decides; no common protocol means none.
  for (const auto& mine : config_.next_protos)
    if (std::find(peer_alpn_.begin(), peer_alpn_.end(), mine) != peer_alpn_.end()) {
      state_.negotiated_protocol = mine;
      break;
    }

  server_random_ = RandomString(32);
  {
    // The confirmation is computed over a ServerHello whose last 8 random bytes are zero, so they
    // are cleared before the message is built.
    if (state_.ech_accepted) server_random_.replace(24, 8, 8, '\0');
    core::wire::Writer w;
    w.U16(0x0303).Raw(server_random_).Vec(1, hello_.session_id).U16(suite->id).U8(0);
    const auto exts = w.Open(2);
    w.U16(core::kExtSupportedVersions).Vec(2, core::wire::Writer().U16(kVersionTLS13).Take());
    core::wire::Writer ks;
    ks.U16(share->first).Vec(2, kex->public_share);
    w.U16(core::kExtKeyShare).Vec(2, ks.Out());
    w.Close(exts);
    std::string msg = Message(kServerHello, w.Out());
    if (state_.ech_accepted) {
      // The accepted offer is confirmed in the random's last 8 bytes.
      const std::string conf = core::EchAcceptConfirmation(s.md, hello_.random, core::Hash(s.md, *ch + msg));
      // Offset 30 is header, version and the first 24 random bytes. Message and stored random are
      // both changed before sending, so the transcript gets the final bytes.
      msg.replace(4 + 2 + 24, 8, conf);
      server_random_.replace(24, 8, conf);
    }
    if (auto c = co_await SendHandshake(msg); !c) co_return c;
  }
  // After a retry this record has already gone out, so it is not sent twice.
  if (!hello_.session_id.empty() && !second)
    if (auto c = co_await rec.Write(core::kChangeCipherSpec, std::string(1, '\x01')); !c) co_return c;
  s.HandshakeSecrets(kex->secret);
  OPENSSL_cleanse(kex->secret.data(), kex->secret.size());
  // Comes after the plain change_cipher_spec. From here the server's flight is sealed, and the
  // client's answer is expected under its handshake key.
  rec.SetWriteSecret13(*suite, s.server_hs);
  rec.SetReadSecret13(*suite, s.client_hs);
  state_.version = kVersionTLS13;
  state_.cipher_suite = suite->name;

  std::string flight;
  // Adds to the transcript at once and sends later: signature and Finished below need the hash up
  // to their own place.
  auto add = [&](std::uint8_t type, std::string_view body) {
    const std::string m = Message(type, body);
    s.transcript.Add(m);
    flight += m;
  };
  {
    core::wire::Writer w;
    const auto exts = w.Open(2);
    // With no common protocol the extension is left out and the handshake goes on.
    if (!state_.negotiated_protocol.empty())
      w.U16(core::kExtAlpn).Vec(2, core::wire::Writer().Vec(2, core::AlpnList({state_.negotiated_protocol})).Take());
    w.Close(exts);
    add(kEncryptedExtensions, w.Out());
  }
  const bool request = config_.client_auth != ClientAuthType::kNoClientCert;
  if (request) {
    core::wire::Writer w;
    w.Vec(1, "");
    const auto exts = w.Open(2);
    core::wire::Writer algs;
    const auto l = algs.Open(2);
    for (auto a : kServerSigalgs) algs.U16(a);
    algs.Close(l);
    w.U16(core::kExtSignatureAlgorithms).Vec(2, algs.Out());
    w.Close(exts);
    add(kCertificateRequest, w.Out());
  }
  // A given leaf is sent alone in place of the configured chain, while the signature still comes
  // from the configured key.
  if (server_leaf_der.empty()) {
    add(kCertificate, CertificateBody13(cert.certificate, ""));
  } else {
    core::wire::Writer w;
    w.Vec(1, "");
    const auto list = w.Open(3);
    w.Vec(3, server_leaf_der);
    w.U16(0);
    w.Close(list);
    add(kCertificate, w.Out());
  }
  // After a retry the schemes come from the second hello, the one the client is now bound to.
  const auto& offered_algs = second ? second->signature_algorithms : parsed->signature_algorithms;
  const std::uint16_t scheme = server_signature_scheme != 0
                                    ? server_signature_scheme
                                    : core::PickScheme(cert.private_key.get(), offered_algs, true);
  if (scheme == 0) {
    co_await SendAlert(kAlertHandshakeFailure);
    co_return Fail(Error("tls: peer doesn't support any of the certificate's signature algorithms"));
  }
  {
    // The transcript ends with our Certificate at this point, as the client will hash it.
    auto sig = core::Sign(cert.private_key.get(), scheme, SignedContent(true, s.transcript.Sum()));
    if (!sig) co_return Fail(sig.error());
    core::wire::Writer w;
    w.U16(scheme).Vec(2, *sig);
    add(kCertificateVerify, w.Out());
  }
  add(kFinished, s.FinishedMac(s.server_hs));
  // The whole flight goes out in one call, with record sizes guided by `server_flight_sizes`.
  if (auto c = co_await rec.WriteShaped(core::kHandshake, flight, server_flight_sizes); !c) co_return c;
  // Called while the transcript still ends with our Finished; the client messages read below would
  // change the result.
  s.ApplicationSecrets();
  rec.SetWriteSecret13(*suite, s.server_ap);

  // The client's messages still arrive under its handshake keys, so just the write side has moved
  // on.
  if (request) {
    auto cm = co_await ReadHandshake(kCertificate);
    if (!cm) co_return Fail(cm.error());
    s.transcript.Add(*cm);
    std::string context;
    auto certs = ParseCertificate13(cm->substr(4), context);
    if (!certs) co_return Fail(certs.error());
    if (certs->empty()) {
      // The two modes that require a certificate end here; the others go on without one, and no
      // CertificateVerify follows an empty list.
      if (config_.client_auth == ClientAuthType::kRequireAnyClientCert ||
          config_.client_auth == ClientAuthType::kRequireAndVerifyClientCert) {
        co_await SendAlert(kAlertCertificateRequired);
        co_return Fail(Error("tls: client didn't provide a certificate"));
      }
    } else {
      Result<void> verified = co_await ReadCertificateVerify(*certs, false);
      if (!verified) co_return verified;
    }
  }
  Result<void> finished = co_await ReadFinished(s.client_hs, false);
  if (!finished) co_return finished;
  // The client changes keys right after its Finished, so reading changes here and not earlier.
  rec.SetReadSecret13(*suite, s.client_ap);
  co_return Result<void>{};
}

// ---- data ----

Task<Result<void>> UConn::HandlePostHandshake(std::string_view msg) {
  // Handles one complete message that arrives after the handshake, called by Read; an error from
  // here becomes the lasting read error.
  const auto type = static_cast<std::uint8_t>(msg[0]);
  auto& s = *secrets_;
  if (type == kNewSessionTicket && side_ == Side::kClient) co_return Result<void>{};  // no resumption kept
  if (type == 0 && state_.version == kVersionTLS12 && side_ == Side::kClient) co_return Result<void>{};  // renegotiation refused
  if (type == kKeyUpdate && state_.version == kVersionTLS13) {
    // Four header bytes and one request byte.
    if (msg.size() != 5) co_return Fail(Error("tls: malformed KeyUpdate"));
    std::string& peer = side_ == Side::kClient ? s.server_ap : s.client_ap;
    // The peer already uses its next key after this message, so reading moves on at once. The new
    // secret replaces the old and is the base for the next update.
    peer = core::ExpandLabel(s.md, peer, "traffic upd", "", s.hl);
    shared_->records.SetReadSecret13(*s.suite, peer);
    // A value of 1 asks us to change too. After close_notify nothing more may be written, so the
    // request is then left unanswered.
    if (msg[4] == '\x01' && !write_shut_) {
      // Our answer is sealed under the old keys behind every record sealed
      // so far, and ours change right after. It goes out from a task of its
      // own: a writer may be waiting for the peer to read, and this read
      // must go on meanwhile.
      std::string& mine = side_ == Side::kClient ? s.client_ap : s.server_ap;
      shared_->records.Queue(core::kHandshake, Message(kKeyUpdate, std::string(1, '\0')));
      mine = core::ExpandLabel(s.md, mine, "traffic upd", "", s.hl);
      shared_->records.SetWriteSecret13(*s.suite, mine);
      // Counted before the task starts, so a close in between sees the pending send and leaves the
      // socket open for it.
      ++shared_->sending;
      asio::co_spawn(*executor_, FlushLater(shared_), asio::detached);
    }
    co_return Result<void>{};
  }
  co_return Fail(Error("tls: unexpected post-handshake message"));
}

// Hands out decrypted bytes, reading records until some arrive or an error stands. Besides data it
// handles alerts and key updates, which yield no bytes, hence the loop. A lock lets one reader in
// at a time.
Task<Result<std::size_t>> UConn::Read(std::span<std::byte> into) {
  if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  if (into.empty()) co_return std::size_t{0};
  co_await read_mu_.Acquire();
  Result<std::size_t> result = std::size_t{0};
  for (;;) {
    if (closed_) {
      result = Fail(net::ErrClosed);
      break;
    }
    // Data comes before the error check, so bytes received ahead of a close or failure are still
    // delivered. A 100-byte record read into 60 bytes gives 60 now and 40 next time.
    if (app_pos_ < app_buf_.size()) {
      const std::size_t n = std::min(into.size(), app_buf_.size() - app_pos_);
      std::memcpy(into.data(), app_buf_.data() + app_pos_, n);
      app_pos_ += n;
      result = n;
      break;
    }
    // Stays set, so later reads fail the same way without touching the record layer.
    if (read_error_) {
      result = Fail(*read_error_);
      break;
    }
    auto rec = co_await shared_->records.Read();
    if (!rec) {
      // A read deadline that passed fails this read only: the record layer
      // keeps what it had received, and a later read under a new deadline
      // goes on from there, as on the socket beneath.
      if (!closed_ && net::IsTimeout(rec.error())) {
        result = Fail(rec.error());
        break;
      }
      read_error_ = closed_ ? net::ErrClosed : rec.error();
      continue;
    }
    switch (rec->type) {
      case core::kApplicationData:
        // The old buffer is used up whenever a record is read, so it can be replaced without
        // losing bytes.
        app_buf_ = std::move(rec->payload);
        app_pos_ = 0;
        break;
      case core::kAlert: {
        const std::uint8_t desc = rec->payload.size() >= 2 ? static_cast<std::uint8_t>(rec->payload[1]) : 255;
        // close_notify is the orderly end and read as end of file. An alert too short to hold a
        // code gets 255 and counts as an error.
        read_error_ = desc == kAlertCloseNotify ? net::ErrEof : Error("remote error: tls: " + AlertName(desc));
        break;
      }
      case core::kHandshake: {
        hs_buf_ += rec->payload;
        // One record may hold several messages or part of one; a part stays in `hs_buf_` for the
        // next record. Each break leaves just this inner loop, and the outer one then sees any
        // error set.
        while (hs_buf_.size() >= 4) {
          core::wire::Reader r(hs_buf_);
          r.U8();
          const std::size_t len = r.U24();
          if (len > 1 << 16) {
            read_error_ = Error("tls: handshake message too large");
            break;
          }
          if (hs_buf_.size() < 4 + len) break;
          const std::string msg = hs_buf_.substr(0, 4 + len);
          hs_buf_.erase(0, 4 + len);
          if (auto p = co_await HandlePostHandshake(msg); !p) {
            read_error_ = p.error();
            break;
          }
        }
        break;
      }
      default: read_error_ = Error("tls: unexpected record"); break;
    }
  }
  read_mu_.Release();
  co_return result;
}

Task<Result<std::size_t>> UConn::Write(std::span<const std::byte> from) {
  if (auto h = co_await Handshake(); !h) co_return Fail(h.error());
  if (closed_) co_return Fail(net::ErrClosed);
  if (write_shut_) co_return Fail(ErrShutdown);
  // The record layer reports success for the whole span, so the result is either the full size or
  // an error, not a part.
  auto w = co_await shared_->records.Write(
      core::kApplicationData, std::string_view(reinterpret_cast<const char*>(from.data()), from.size()));
  if (!w) co_return Fail(w.error());
  co_return from.size();
}

// Sends close_notify and waits for it to be written. Without a completed handshake there is
// nothing to end, and a repeated call does nothing.
Task<Result<void>> UConn::Shutdown() {
  if (!handshake_result_ || !*handshake_result_) co_return Result<void>{};
  if (closed_) co_return Fail(net::ErrClosed);
  if (write_shut_) co_return Result<void>{};
  // Set before the alert is awaited, so no new Write or key update answer starts behind it.
  write_shut_ = true;
  co_return co_await SendAlert(kAlertCloseNotify);
}

// Does the same as Shutdown without waiting: the alert goes out from a task of its own, so success
// means it was started, not that it arrived.
Result<void> UConn::CloseWrite() {
  if (closed_) return Fail(net::ErrClosed);
  if (!handshake_result_ || !*handshake_result_) return Fail(ErrEarlyCloseWrite);
  if (write_shut_) return {};
  write_shut_ = true;
  ++shared_->sending;
  // The two bytes are level 1 and code 0, close_notify. The task holds the shared part, not this
  // object, which may be gone by then.
  asio::co_spawn(*executor_, SendLater(shared_, std::string("\x01\x00", 2)), asio::detached);
  return {};
}

Task<void> UConn::SendLater(std::shared_ptr<Shared> shared, std::string alert) {
  (void)co_await shared->records.Write(core::kAlert, alert);
  // Whichever send ends last closes the inner connection if a close was asked for meanwhile; the
  // count keeps two pending sends from closing it under each other.
  if (--shared->sending == 0 && shared->close_when_sent) (void)shared->inner->Close();
}

Task<void> UConn::FlushLater(std::shared_ptr<Shared> shared) {
  (void)co_await shared->records.Flush();
  if (--shared->sending == 0 && shared->close_when_sent) (void)shared->inner->Close();
}

// Copies out decrypted bytes that no Read has taken yet, without reading from the network or
// waiting; 0 means none are left.
std::size_t UConn::DrainDecrypted(std::span<std::byte> into) {
  const std::size_t n = std::min(into.size(), app_buf_.size() - app_pos_);
  std::memcpy(into.data(), app_buf_.data() + app_pos_, n);
  app_pos_ += n;
  return n;
}

// Gives back received bytes still held by the record layer, and drops what was copied so that it
// is not processed again. A buffer smaller than what is held calls for further calls until 0 comes
// back.
std::size_t UConn::DrainReceived(std::span<std::byte> into) {
  const auto held = shared_->records.Buffered();
  const std::size_t n = std::min(into.size(), held.size());
  std::memcpy(into.data(), held.data(), n);
  shared_->records.DropBuffered(n);
  return n;
}

// Sends no close_notify itself; callers who want one use Shutdown or CloseWrite first. A second
// call returns ErrClosed.
Result<void> UConn::Close() {
  if (closed_) return Fail(net::ErrClosed);
  closed_ = true;
  // Returns at once while a send is pending and leaves the closing to that task. The immediate
  // read deadline ends a waiting Read, which then reports the connection as closed.
  if (shared_->sending > 0) {
    shared_->close_when_sent = true;
    (void)shared_->inner->SetReadDeadline(net::Clock::now());
    (void)shared_->inner->SetWriteDeadline(net::Clock::now() + kUCloseNotifyTimeout);
    return {};
  }
  return shared_->inner->Close();
}

std::unique_ptr<UConn> NewUClient(net::ConnPtr inner, const Config& config, core::HelloSpec spec) {
  return std::make_unique<UConn>(std::move(inner), config, Conn::Side::kClient, std::move(spec));
}

// Takes no template: a server has no hello to build, and its answers come from the configuration
// and the client's hello.
std::unique_ptr<UConn> NewUServer(net::ConnPtr inner, const Config& config) {
  return std::make_unique<UConn>(std::move(inner), config, Conn::Side::kServer);
}

}  // namespace zentra::component::tls
