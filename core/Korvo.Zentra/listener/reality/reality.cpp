/*
 * Turns an accepted connection into either an authenticated TLS 1.3 connection or a relay to a
 * decoy site. Build checks the settings once and prepares the keys and a certificate template that
 * later handshakes read. Handshake guards Unguarded, which dials the decoy, forwards the client's
 * first flight while collecting it, and tests the hello inside. A hello that fails a test goes to
 * Relay, which joins the two connections; one that passes goes to TakeOver, which measures the
 * decoy's answer and then handshakes itself. The bytes already read travel along to TakeOver,
 * because our own TLS server has to read them again.
 */
#include "listener/reality/reality.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "common/base64/base64.h"
#include "common/errors/stack.h"
#include "common/coro/owned.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/owned_conn.h"
#include "component/tls/hello.h"
#include "component/tls/keyshare.h"
#include "component/tls/reality.h"
#include "component/tls/record.h"
#include "component/tls/uconn.h"
#include "log/log.h"
#include "ntp/ntp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::reality {

namespace tls = component::tls;

namespace {

// A client's first flight that does not hold its hello within this is not ours.
constexpr std::size_t kFirstFlightLimit = 16 * 1024;
// How long the decoy's first flight is waited for once its ServerHello came.
constexpr auto kDecoyFlightWait = std::chrono::seconds(1);
// Upper bound for one read in a relay direction; a rate-limited direction may read less.
constexpr std::size_t kRelayChunk = 16 * 1024;

std::span<const std::byte> RealityBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

Task<Result<void>> RealityWriteAll(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write(RealityBytes(s));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// The handshake messages in a run of plaintext handshake records; `complete`
// once the first message is whole. `ours` is false for anything that is not
// a TLS handshake record.
struct FirstFlight {
  // Starts true so that an empty or half-arrived flight means "read more" and not "foreign".
  bool ours = true;
  bool complete = false;
  // One whole message with its 4-byte header; bytes that follow it in the records are cut off.
  std::string message;
};

// Keeps no state between calls: the caller passes the whole flight again after each read. A flight
// that ends inside a record comes back with `ours` true and `complete` false.
FirstFlight ScanFirstFlight(std::string_view raw) {
  FirstFlight f;
  std::string hs;
  std::size_t pos = 0;
  // A record header is five bytes: type, two version bytes (not checked here) and length. `pos`
  // only moves past bytes that are present, so the subtraction cannot wrap.
  while (raw.size() - pos >= 5) {
    const auto type = static_cast<std::uint8_t>(raw[pos]);
    // Big-endian length: bytes 02 05 give 2 * 256 + 5 = 517.
    const std::size_t len = static_cast<std::uint8_t>(raw[pos + 3]) << 8 | static_cast<std::uint8_t>(raw[pos + 4]);
    if (type != tls::core::kHandshake || len > tls::core::kMaxPlaintext) {
      f.ours = false;
      return f;
    }
    if (raw.size() - pos - 5 < len) break;
    // Payloads are joined before the message is looked at, since a hello may be split over several
    // records.
    hs.append(raw.substr(pos + 5, len));
    pos += 5 + len;
    if (hs.size() >= 4) {
      // Header plus 24-bit length: 00 01 FC is 508, so 512 bytes are wanted.
      const std::size_t want = 4 + (static_cast<std::uint8_t>(hs[1]) << 16 | static_cast<std::uint8_t>(hs[2]) << 8 |
                                    static_cast<std::uint8_t>(hs[3]));
      // Type 1 is a ClientHello. An oversized one is refused from its header alone, as the caller
      // stops reading at the same limit.
      if (static_cast<std::uint8_t>(hs[0]) != 1 || want > kFirstFlightLimit) {
        f.ours = false;
        return f;
      }
      if (hs.size() >= want) {
        f.complete = true;
        f.message = hs.substr(0, want);
        return f;
      }
    }
  }
  return f;
}

// One direction of the relay to the decoy, under its rate limit.
Task<void> RealityCopy(std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to, LimitFallback limit) {
  // Both connections are held by value, so they outlive whichever direction ends first. Closing
  // both at the end is what also stops the opposite copy.
  std::vector<std::byte> buf(kRelayChunk);
  std::uint64_t passed = 0;
  const bool limited = limit.BytesPerSec != 0;
  const double rate = static_cast<double>(limit.BytesPerSec);
  const double burst = static_cast<double>(std::max(limit.BurstBytesPerSec, limit.BytesPerSec));
  double tokens = burst;
  auto last = std::chrono::steady_clock::now();
  // A limited read never exceeds the burst, so one chunk can be charged against a full bucket: a
  // burst of 4000 reads at most 4000 bytes at a time, a burst of 1000000 the full 16384.
  const std::size_t chunk = limited ? std::clamp<std::size_t>(static_cast<std::size_t>(burst), 1, kRelayChunk) : kRelayChunk;
  for (;;) {
    auto r = co_await from->Read(std::span(buf.data(), chunk));
    if (!r || *r == 0) break;
    const std::size_t n = *r;
    if (limited && passed + n > limit.AfterBytes) {
      // Only bytes beyond the free allowance are charged: with AfterBytes 10000, 9000 passed and
      // 4000 read, 3000 are charged. Later chunks are charged whole.
      const double charged = static_cast<double>(passed >= limit.AfterBytes ? n : passed + n - limit.AfterBytes);
      const auto now = std::chrono::steady_clock::now();
      // Refills for the time since the last charge, capped at the burst. The bucket starts full,
      // so the free phase earns no extra credit.
      tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
      last = now;
      tokens -= charged;
      // A negative balance is slept off before the chunk is written: -500 at 1000 bytes per second
      // waits half a second. `tokens` stays negative, because the next refill counts the slept
      // time from `last`.
      if (tokens < 0) {
        asio::steady_timer t(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(-tokens / rate)));
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
    passed += n;
    auto w = co_await to->Write(std::span(buf.data(), n));
    if (!w) break;
  }
  (void)from->Close();
  (void)to->Close();
}

}  // namespace

// A coroutine that takes its arguments by reference: the tunnel and both strings must stay alive
// until it finishes.
Task<Result<net::ConnPtr>> DialInner(constant::Tunnel& tunnel, const std::string& address, const std::string& proxy) {
  auto meta = std::make_shared<constant::Metadata>();
  meta->NetWork = constant::NetWork::TCP;
  meta->Type = constant::Type::INNER;
  meta->DNSMode = constant::DNSMode::DNSNormal;
  meta->Process = "halvex";
  if (!proxy.empty()) meta->SpecialProxy = proxy;
  // Fails before the pipe exists, so there is nothing to close.
  if (auto r = meta->SetRemoteAddress(address); !r) co_return Fail(r.error());
  // Both ends of the pipe live on one single-threaded executor. A caller on
  // one (an I/O context, a strand) uses its end in place; a caller on an
  // executor of several threads (the worker pool) would use its end while the
  // tunnel serves the other on another thread, so both go on a strand of it
  // and the caller reaches its end through that.
  auto ex = co_await asio::this_coro::executor;
  const bool in_place = common::coro::RunningIn(ex);
  const asio::any_io_executor owner = in_place ? ex : asio::any_io_executor(asio::make_strand(ex));
  auto [near, far] = net::deadline::Pipe(owner);
  // Detached: the near end is returned without waiting for the tunnel, so success here says only
  // that the pipe exists, not that the address was reached.
  asio::co_spawn(owner, tunnel.HandleTCPConn(std::move(far), std::move(meta)), asio::detached);
  if (in_place) co_return std::move(near);
  co_return net::NewOwnedConn(owner, std::move(near));
}

Result<std::shared_ptr<Builder>> Builder::Build(const Config& config, constant::Tunnel& tunnel) {
  // The tunnel is kept as a plain pointer and not owned, so it must outlive the builder and its
  // dials. `proxy` is copied into the closure because DialInner refers to it while it runs.
  auto* t = &tunnel;
  const std::string proxy = config.Proxy;
  return Build(config, [t, proxy](const std::string& address) { return DialInner(*t, address, proxy); });
}

Result<std::shared_ptr<Builder>> Builder::Build(const Config& config, DialFunc dial) {
  auto b = std::shared_ptr<Builder>(new Builder());
  b->config_ = config;
  b->dial_ = std::move(dial);
  b->Now = ntp::Now;
  // Matched exactly. With no names configured, the name test in Unguarded fails and the client is
  // relayed.
  b->names_.insert(config.ServerNames.begin(), config.ServerNames.end());
  auto key = common::base64::Decode(config.PrivateKey, common::base64::Encoding::RawURL);
  if (!key) return Fail(Error::Wrap("decode private key: " + key.error().Text(), key.error()));
  if (key->size() != 32) return Fail(Error("invalid private key"));
  b->private_key_ = tls::AdoptKey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  // OpenSSL has its own copy of the key by now; the decoded bytes are wiped before the null check
  // so that a failure clears them too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!b->private_key_) return Fail(Error("invalid private key"));
  // Microseconds to nanoseconds: 60000000 becomes one minute.
  b->max_time_difference_ = std::chrono::nanoseconds(config.MaxTimeDifference * 1000);
  for (std::size_t i = 0; i < config.ShortID.size(); ++i) {
    const std::string& text = config.ShortID[i];
    // At most 16 hex digits. 17 digits still pass here, as 17 / 2 is 8, and are caught by the
    // odd-length test below.
    if (text.size() / 2 > 8) return Fail(Errorf("invalid short_id[{}]: {}", i, text));
    // Short IDs are padded with zero bytes on the right, so "01" and "0100" give the same entry
    // and the set keeps one.
    std::array<std::uint8_t, 8> id{};
    std::optional<Error> bad;
    if (text.size() % 2 != 0) bad = Error("encoding/hex: odd length hex string");
    for (std::size_t j = 0; !bad && j < text.size(); ++j) {
      if (!std::isxdigit(static_cast<unsigned char>(text[j])))
        bad = Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text[j]), text[j]);
    }
    if (bad) return Fail(Error::Wrap(fmt::format("decode short_id[{}] '{}': {}", i, text, bad->Text()), *bad));
    // The digits were checked above, so std::stoi cannot throw here; "1a2b" gives the bytes 1a,
    // 2b.
    for (std::size_t j = 0; j < text.size(); j += 2)
      id[j / 2] = static_cast<std::uint8_t>(std::stoi(text.substr(j, 2), nullptr, 16));
    b->short_ids_.insert(id);
  }

  // The throw-away certificate: one Ed25519 key; each connection puts its
  // own proof in the signature field of a copy.
  b->cert_key_ = tls::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  tls::X509Ptr x = tls::AdoptX509(X509_new());
  if (!b->cert_key_ || !x) return Fail(Error("REALITY: cannot make the certificate key"));
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(x.get(), b->cert_key_.get());
  // Signing only fixes the algorithm fields; the bytes are replaced per connection.
  if (X509_sign(x.get(), b->cert_key_.get(), nullptr) <= 0) return Fail(Error("REALITY: cannot make the certificate"));
  b->cert_der_ = tls::CertificateDER(x.get());
  b->cert_ = std::move(x);
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(b->cert_key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &n);
  b->cert_public_ = pub;
  // An Ed25519 signature ends the DER as a BIT STRING: tag 03, length 41 (65), a zero count of
  // unused bits, then 64 bytes, 67 in all. TakeOver overwrites the last 64 bytes and relies on
  // this layout.
  const std::size_t d = b->cert_der_.size();
  if (d < 67 || b->cert_der_[d - 67] != '\x03' || b->cert_der_[d - 66] != '\x41' || b->cert_der_[d - 65] != '\0')
    return Fail(Error("REALITY: unexpected certificate layout"));
  return b;
}

Task<Result<net::ConnPtr>> Builder::Handshake(net::ConnPtr raw) const {
  // A fault inside one handshake costs that connection only: it is logged
  // with its stack, the connection closes with the handshake's frame, and
  // the listener goes on accepting.
  std::string fault;
  try {
    // The await has to sit inside the try: an exception from the task surfaces here. Ordinary
    // errors pass through in the Result and are not logged as faults.
    co_return co_await Unguarded(std::move(raw));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  log::Errorln("reality server panic: {}\n{}", fault, common::errors::StackText());
  co_return Fail(Errorf("reality server panic: {}", fault));
}

Task<Result<net::ConnPtr>> Builder::Unguarded(net::ConnPtr raw) const {
  // Dialed before anything is read from the client, so that each piece can be forwarded at once;
  // without a decoy the client is closed.
  auto decoy = co_await dial_(config_.Dest);
  if (!decoy) {
    (void)raw->Close();
    co_return Fail(decoy.error());
  }
  // The client's first flight goes to the decoy as it arrives.
  std::string flight;
  FirstFlight scanned;
  std::vector<std::byte> buf(4096);
  // The limit is tested before each read, so the flight can end up to 4095 bytes above it.
  while (scanned.ours && !scanned.complete && flight.size() < kFirstFlightLimit) {
    auto r = co_await raw->Read(buf);
    if (!r || *r == 0) {
      (void)raw->Close();
      (void)(*decoy)->Close();
      co_return Fail(r ? Error("REALITY: the client closed") : r.error());
    }
    const std::string_view got(reinterpret_cast<const char*>(buf.data()), *r);
    flight.append(got);
    if (auto w = co_await RealityWriteAll(**decoy, got); !w) {
      (void)raw->Close();
      (void)(*decoy)->Close();
      co_return Fail(w.error());
    }
    scanned = ScanFirstFlight(flight);
  }
  // The decoy already has everything in `flight`, so the relay only needs to carry on with the
  // bytes that follow.
  if (!scanned.complete) co_return co_await Relay(std::move(raw), std::move(*decoy));

  // Authentication: name, the sealed session ID, short ID and time.
  auto parsed = tls::core::ParseClientHello(scanned.message);
  // The session ID carries the client's sealed proof and must fill all 32 bytes.
  if (!parsed || !names_.contains(parsed->server_name) || parsed->hello.session_id.size() != 32)
    co_return co_await Relay(std::move(raw), std::move(*decoy));
  // A view into `parsed`, which must outlive its use. A plain X25519 share wins wherever it stands
  // in the list.
  std::string_view peer;
  for (const auto& [group, share] : parsed->key_shares) {
    if (group == tls::core::kGroupX25519 && share.size() == 32) {
      peer = share;
      break;
    }
    // The hybrid share ends with its X25519 part: of 1216 bytes, the last 32 from offset 1184 are
    // taken.
    if (group == tls::core::kGroupX25519MLKEM768 && share.size() > 32 && peer.empty())
      peer = std::string_view(share).substr(share.size() - 32);
  }
  if (peer.empty()) co_return co_await Relay(std::move(raw), std::move(*decoy));
  auto secret = tls::core::Ecdh(private_key_.get(), tls::core::kGroupX25519, peer);
  if (!secret) co_return co_await Relay(std::move(raw), std::move(*decoy));
  std::string auth_key = tls::RealityAuthKey(*secret, parsed->hello.random);
  // The sealed ID is opened against the hello with the ID's own 32 bytes zeroed, since a seal
  // cannot cover itself.
  std::string zeroed = scanned.message;
  zeroed.replace(tls::kRealitySessionIdOffset, 32, 32, '\0');
  auto plain = tls::RealityOpen(auth_key, parsed->hello.random, parsed->hello.session_id, zeroed);
  if (!plain) co_return co_await Relay(std::move(raw), std::move(*decoy));
  // The opened text holds the time in bytes 3 to 7 and the short ID from byte 8. It must not
  // exceed 16 bytes, as `sid` has room for eight.
  std::array<std::uint8_t, 8> sid{};
  std::copy(plain->begin() + 8, plain->end(), sid.begin());
  if (!short_ids_.contains(sid)) co_return co_await Relay(std::move(raw), std::move(*decoy));
  if (max_time_difference_.count() != 0) {
    std::uint64_t secs = 0;
    // Big-endian seconds since the epoch: 00 65 00 00 00 is 1694498816.
    for (int i = 3; i < 8; ++i) secs = secs << 8 | static_cast<std::uint8_t>((*plain)[static_cast<std::size_t>(i)]);
    const auto client_time = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
    const auto diff = Now() - client_time;
    // A client clock that is ahead counts like one that is behind; a difference equal to the
    // maximum still passes.
    if (std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(diff)) > max_time_difference_)
      co_return co_await Relay(std::move(raw), std::move(*decoy));
  }
  log::Debugln("REALITY remoteAddr: {} authenticated, server name {}", raw->RemoteAddr().String(),
               parsed->server_name);
  co_return co_await TakeOver(std::move(raw), std::move(*decoy), std::move(flight), std::move(auth_key));
}

Task<Result<net::ConnPtr>> Builder::Relay(net::ConnPtr raw, net::ConnPtr decoy) const {
  // Shared because each of the two copies uses both connections.
  std::shared_ptr<net::Conn> client(std::move(raw));
  std::shared_ptr<net::Conn> site(std::move(decoy));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, RealityCopy(client, site, config_.LimitFallbackUpload), asio::detached);
  // Only the download is awaited; when it ends it closes both sides, which ends the detached
  // upload.
  co_await RealityCopy(site, client, config_.LimitFallbackDownload);
  // An error even after an orderly relay, as the caller gets no connection to serve.
  co_return Fail(Error("REALITY: the client was relayed to the decoy"));
}

// The client receives nothing from us until the decoy's flight has been measured and the decoy
// closed. The failure paths close both connections.
Task<Result<net::ConnPtr>> Builder::TakeOver(net::ConnPtr raw, net::ConnPtr decoy, std::string first_flight,
                                             std::string auth_key) const {
  // The decoy's ServerHello names the suite and group we answer with; the
  // sizes of its encrypted records shape ours.
  tls::core::RecordLayer records(*decoy);
  std::optional<tls::ServerHelloChoice> choice;
  std::vector<std::size_t> sizes;
  std::string hs;
  // A break leaves `choice` empty, which the test after the loop turns into a failure.
  while (!choice) {
    auto rec = co_await records.Read();
    if (!rec || rec->type != tls::core::kHandshake) break;
    hs += rec->payload;
    if (hs.size() >= 4 &&
        hs.size() >= 4 + static_cast<std::size_t>(static_cast<std::uint8_t>(hs[1]) << 16 |
                                                  static_cast<std::uint8_t>(hs[2]) << 8 | static_cast<std::uint8_t>(hs[3]))) {
      auto c = tls::ParseServerHelloChoice(hs);
      if (!c) break;
      choice = *c;
    }
  }
  if (!choice || tls::core::FindSuite(choice->suite) == nullptr || !tls::core::FindSuite(choice->suite)->tls13 ||
      choice->group == 0) {
    (void)raw->Close();
    (void)decoy->Close();
    co_return Fail(Error("REALITY: the decoy did not answer with TLS 1.3"));
  }
  (void)decoy->SetReadDeadline(net::Clock::now() + kDecoyFlightWait);
  // Room for the hash, the inner content type byte and the AEAD tag. A SHA-384 Finished takes 4 +
  // 48 + 1 + 16 = 69 bytes, within the 81 allowed.
  constexpr std::size_t kFinishedRecord = 64 + 1 + 16;
  bool larger_seen = false;
  // Payloads of 30, 3000, 281 and 53 bytes are all recorded: 30 comes before a larger one and does
  // not end the loop, 53 does. A timeout or read error also just ends it, and the sizes so far are
  // used.
  for (;;) {
    auto rec = co_await records.Read();
    if (!rec) break;
    // Sent in the clear for compatibility, so it is not one of the encrypted records to imitate.
    if (rec->type == tls::core::kChangeCipherSpec) continue;
    if (rec->type != tls::core::kApplicationData) break;
    sizes.push_back(rec->payload.size());
    // A record the size of a Finished message after a larger one (the
    // certificate's) ends the decoy's flight; the EncryptedExtensions
    // record ahead of the certificate is often as small.
    if (rec->payload.size() > kFinishedRecord) {
      larger_seen = true;
    } else if (larger_seen) {
      break;
    }
  }
  (void)decoy->Close();
  log::Debugln("REALITY: decoy chose suite {:#06x}, group {:#06x}; its flight had {} encrypted records", choice->suite,
               choice->group, sizes.size());

  // Works on a copy, because `cert_der_` is shared by concurrent handshakes. The proof ties the
  // certificate to this client's `auth_key`.
  std::string der = cert_der_;
  der.replace(der.size() - 64, 64, tls::RealityCertSignature(auth_key, cert_public_));
  tls::Config cfg;
  cfg.time = Now;
  cfg.session_tickets_disabled = true;
  cfg.next_protos = NextProtos;
  // Our server may use only the group the decoy chose, so both answers agree.
  cfg.curve_preferences = {static_cast<tls::CurveID>(choice->group)};
  tls::Certificate cert;
  // This certificate still has its original signature; the DER with the proof is handed over
  // separately as `server_leaf_der`.
  cert.certificate.push_back(cert_);
  cert.private_key = cert_key_;
  cfg.certificates.push_back(std::move(cert));
  std::vector<std::byte> head(first_flight.size());
  std::memcpy(head.data(), first_flight.data(), first_flight.size());
  // CachedConn hands out the first flight before reading on from the client, so the TLS server
  // sees the hello that Unguarded already consumed.
  auto server = tls::NewUServer(std::make_unique<net::CachedConn>(std::move(raw), std::move(head)), cfg);
  server->server_suite = choice->suite;
  server->server_signature_scheme = 0x0807;  // Ed25519
  server->server_flight_sizes = std::move(sizes);
  server->server_leaf_der = std::move(der);
  auto done = co_await server->Handshake();
  if (!done) {
    (void)server->Close();
    co_return Fail(done.error());
  }
  co_return net::ConnPtr(std::move(server));
}

}  // namespace zentra::listener::reality
