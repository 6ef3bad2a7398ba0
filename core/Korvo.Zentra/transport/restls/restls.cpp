/*
 * Carries a byte stream in TLS-shaped records after a TLS handshake that names the configured
 * host. NewRestls runs that handshake with a password-derived proof in the session id, checks the
 * server's proof, then hands the connection, any bytes read past the handshake and the server
 * random to Conn. Conn seals writes with SealRecord and opens reads with OpenRecord. Each way has
 * its own Direction, whose counter enters every hash, so records must be opened in the order they
 * were sealed. The script shapes the first data records written and can ask the peer for answers.
 */
#include "transport/restls/restls.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/net/ctxguard/context_conn.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/tls/hello.h"
#include "component/tls/keyshare.h"
#include "component/tls/shapes.h"
#include "component/tls/uconn.h"
#include "component/tls/wire.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::restls {

namespace core = tls::core;

namespace {

// 8 bytes of tag plus 4 masked bytes holding the data length and the command; the body starts
// right after them.
constexpr std::size_t kAuthHeader = 12;
// Seal takes at most 16384 - 12 = 16372 data bytes for one record, which leaves room for the
// header.
constexpr std::size_t kMaxFragment = 16384;
// How long a close-notify or an answer still on its way may take once the
// connection is closed.
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomText(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Inclusive at both ends: 3 gives 0, 1, 2 or 3. The early return also keeps -1 from becoming a
// modulo by zero below.
int RandomUpTo(int r) {
  if (r <= 0) return 0;
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return static_cast<int>(v % static_cast<std::uint32_t>(r + 1));
}

}  // namespace

// Reads comma-separated lines of a base length, an optional "?range" or "~range" and an optional
// "<count" of answers to ask for. "300~100,200?50<2" gives a line of base 300 with range 100 still
// to be drawn, then one with a fixed base between 200 and 250 and response 2. An empty script
// gives no lines, and one trailing comma is accepted.
Result<std::vector<ScriptLine>> ParseScript(std::string_view script) {
  std::vector<ScriptLine> out;
  std::size_t i = 0;
  // Fails when no digit is found. It stops once the value reaches 1000000, so at most 9999999
  // results from a number without leading zeros; a further digit stays unread and fails the
  // separator check, and base plus range cannot overflow an int.
  auto number = [&](int& v) {
    const std::size_t start = i;
    v = 0;
    while (i < script.size() && std::isdigit(static_cast<unsigned char>(script[i])) && v < 1000000)
      v = v * 10 + (script[i++] - '0');
    return i > start;
  };
  while (i < script.size()) {
    ScriptLine line;
    if (!number(line.base)) return Fail(Error(fmt::format("invalid restls script: {}", script)));
    if (i < script.size() && (script[i] == '?' || script[i] == '~')) {
      // A "~" range stays in the line, and the Conn constructor draws it anew for each connection.
      line.per_connection = script[i] == '~';
      ++i;
      if (!number(line.range)) return Fail(Error(fmt::format("invalid restls script: {}", script)));
      // "?" ranges are drawn once, here: the process keeps that length.
      if (!line.per_connection) {
        line.base += RandomUpTo(line.range);
        line.range = 0;
      }
    }
    if (i < script.size() && script[i] == '<') {
      ++i;
      if (!number(line.response)) return Fail(Error(fmt::format("invalid restls script: {}", script)));
    }
    if (i < script.size() && script[i] != ',') return Fail(Error(fmt::format("invalid restls script: {}", script)));
    if (i < script.size()) ++i;
    out.push_back(line);
  }
  return out;
}

Result<Config> NewConfig(std::string host, std::string password, std::string_view version_hint, std::string_view script,
                         std::string_view client_fingerprint) {
  Config c;
  c.host = std::move(host);
  c.password = std::move(password);
  std::string hint(version_hint);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (hint == "tls12")
    c.version = VersionHint::kTLS12;
  else if (hint == "tls13")
    c.version = VersionHint::kTLS13;
  else
    return Fail(Error("invalid version hint: should be either tls12 or tls13"));
  auto parsed = ParseScript(script.empty() ? kDefaultScript : script);
  if (!parsed) return Fail(parsed.error());
  c.script = std::move(*parsed);
  // An unknown or empty fingerprint takes the Chrome hello.
  auto [id, found] = tls::GetFingerprint(client_fingerprint.empty() ? "chrome" : client_fingerprint);
  c.hello = found ? id : tls::GetFingerprint("chrome").first;
  return c;
}

// Keyed with the password and run over the server random, the direction's magic, the counter and
// x, so a hash fits one connection, one direction and one record position. It does not advance the
// counter; the caller does so once the record is done.
std::string Direction::H(std::string_view x) const {
  std::string in = server_random;
  in += magic;
  // The counter goes in as 8 bytes, highest first: 258 ends in 01 02.
  for (int i = 7; i >= 0; --i) in.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
  in += x;
  return HmacSha256(password, in);
}

// The record holds tag, masked head, data and padding, in that order. The prefix enters the tag
// but is not sent, so the peer has to supply the same bytes to verify it.
std::string SealRecord(Direction& d, std::string_view data, std::size_t padding, std::uint16_t command,
                       std::string_view prefix, std::uint8_t type) {
  std::string body(data);
  body += RandomText(padding);
  // Taken from the first 32 body bytes, or fewer if the body is shorter, padding included. The
  // receiver can thus rebuild the mask before it knows where the data ends.
  const std::string mask = d.H(std::string_view(body).substr(0, std::min<std::size_t>(32, body.size())));
  const auto n = static_cast<std::uint16_t>(data.size());
  std::string head(4, '\0');
  // Only the data length is stored, not the padding: 300 bytes are 0x012C, so 0x01 and 0x2C are
  // XORed with the first two mask bytes.
  head[0] = static_cast<char>((n >> 8) ^ static_cast<std::uint8_t>(mask[0]));
  head[1] = static_cast<char>((n & 0xFF) ^ static_cast<std::uint8_t>(mask[1]));
  head[2] = static_cast<char>((command >> 8) ^ static_cast<std::uint8_t>(mask[2]));
  head[3] = static_cast<char>((command & 0xFF) ^ static_cast<std::uint8_t>(mask[3]));
  const std::string auth = d.H(std::string(prefix) + head + body).substr(0, 8);
  // Moves only after both the mask and the tag are computed, since both use the same counter
  // value.
  ++d.counter;
  core::wire::Writer w;
  w.U8(type).U16(0x0303).Vec(2, auth + head + body);
  return w.Take();
}

// Reverses SealRecord with the same counter and prefix. The counter advances only when the tag
// matches, so a failed record leaves the direction as it was.
Result<Opened> OpenRecord(Direction& d, std::string_view fragment, std::string_view prefix) {
  const Error bad("restls: bad record");
  if (fragment.size() < kAuthHeader) return Fail(bad);
  const std::string_view auth = fragment.substr(0, 8), head = fragment.substr(8, 4), body = fragment.substr(12);
  const std::string mask = d.H(body.substr(0, std::min<std::size_t>(32, body.size())));
  const std::size_t n = ((static_cast<std::uint8_t>(head[0]) ^ static_cast<std::uint8_t>(mask[0])) << 8) |
                        (static_cast<std::uint8_t>(head[1]) ^ static_cast<std::uint8_t>(mask[1]));
  const std::uint16_t command =
      static_cast<std::uint16_t>(((static_cast<std::uint8_t>(head[2]) ^ static_cast<std::uint8_t>(mask[2])) << 8) |
                                 (static_cast<std::uint8_t>(head[3]) ^ static_cast<std::uint8_t>(mask[3])));
  // Bounds the unmasked length by the body; whatever lies beyond n is padding and is dropped at
  // the end.
  if (n > body.size()) return Fail(bad);
  const std::string want = d.H(std::string(prefix) + std::string(head) + std::string(body)).substr(0, 8);
  // Compares in constant time, so the timing does not show how many tag bytes matched.
  if (CRYPTO_memcmp(want.data(), auth.data(), 8) != 0) return Fail(bad);
  ++d.counter;
  return Opened{std::string(body.substr(0, n)), command};
}

// Hashes each key share as its two-byte group followed by the share, then the offered PSK
// identities, and keeps 16 bytes. The proof is thereby tied to the keys in this very hello.
std::string Tls13SessionProof(std::string_view password, std::string_view hello) {
  auto parsed = core::ParseClientHello(hello);
  std::string material;
  if (parsed) {
    for (const auto& [group, share] : parsed->key_shares) {
      material.push_back(static_cast<char>(group >> 8));
      material.push_back(static_cast<char>(group & 0xFF));
      material += share;
    }
    // Offered PSK identities, raw (none without a stored session).
    if (const auto* psk = parsed->hello.Find(core::kExtPreSharedKey)) {
      core::wire::Reader r(psk->body);
      core::wire::Reader ids = r.Vec(2);
      while (ids.Ok() && !ids.Empty()) {
        material += ids.VecBytes(2);
        // The four age bytes must be consumed, or the next identity would be read from the wrong
        // offset.
        ids.Uint(4);  // obfuscated_ticket_age
      }
    }
  }
  return HmacSha256(password, material).substr(0, 16);
}

// The first half ties the proof to the client's public key. The two 16-byte halves fill the 32
// bytes a TLS session id can hold.
std::string Tls12SessionProof(std::string_view password, std::string_view client_public) {
  return HmacSha256(password, client_public).substr(0, 16) + HmacSha256(password, "").substr(0, 16);
}

std::string ServerProofMask(std::string_view password, std::string_view server_random) {
  return HmacSha256(password, server_random).substr(0, 16);
}

// The directions share password and server random and differ in their magic. The buffered bytes
// seed buf_, so records that arrived along with the end of the handshake are still read first.
Conn::Conn(asio::any_io_executor ex, net::ConnPtr inner, std::string buffered, const Config& config,
           std::string server_random, std::string client_finished, bool tls13)
    : ex_(std::move(ex)),
      out_(std::make_shared<net::SendQueue>()),
      send_{config.password, server_random, kToServerMagic},
      tls13_(tls13),
      buf_(std::move(buffered)),
      recv_{config.password, server_random, kToClientMagic},
      script_(config.script),
      client_finished_(std::move(client_finished)) {
  out_->inner = std::move(inner);
  for (auto& line : script_)
    if (line.per_connection) {
      // Changes this connection's own copy of the script: "300~100" becomes one length from 300 to
      // 400 that stays fixed for the connection.
      line.base += RandomUpTo(line.range);
      line.per_connection = false;
    }
}

// Sealing and queueing happen in one step, so the queue holds the records in
// the order of their counters whoever sends them.
void Conn::Seal(std::string_view data, int extra_responses) {
  std::string out;
  // Records the peer asked for go first, padding only.
  for (int i = 0; i < extra_responses; ++i) out += SealRecord(send_, "", static_cast<std::size_t>(RandomUpTo(64)), 0);
  while (!data.empty()) {
    // Once the script is used up, this limit alone decides the split and no padding is added.
    std::size_t take = std::min(data.size(), kMaxFragment - kAuthHeader);
    std::size_t padding = 0;
    std::uint16_t command = 0;
    if (sent_ < script_.size()) {
      const auto& line = script_[sent_];
      // With a target of 300, 1000 waiting bytes yield a record of 300 without padding, while 100
      // bytes get 200 of padding. The minimum of 1 makes each pass consume data, as a base of 0
      // would loop forever.
      const auto target = static_cast<std::size_t>(std::max(1, line.base));
      take = std::min(take, target);
      padding = target > take ? target - take : 0;
      // The high byte names the kind of command and the low byte carries how many answers are
      // wanted.
      if (line.response > 0) command = static_cast<std::uint16_t>(kResponseCommand | (line.response & 0xFF));
    }
    out += SealRecord(send_, data.substr(0, take), padding, command, client_finished_);
    // The client's Finished goes into the tag of the first data record only; answer records
    // neither use it nor clear it.
    client_finished_.clear();
    data.remove_prefix(take);
    // Counts data records only, so answers do not use up script lines.
    ++sent_;
  }
  out_->Append(out);
}

// Serves opened data left from the last record first, then takes the next complete record from
// buf_, and reads from the connection only when buf_ holds no complete one.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  std::array<std::byte, 16 * 1024> chunk;
  net::Conn& inner = *out_->inner;
  for (;;) {
    if (in_pos_ < in_.size()) {
      const std::size_t n = std::min(into.size(), in_.size() - in_pos_);
      std::memcpy(into.data(), in_.data() + in_pos_, n);
      in_pos_ += n;
      co_return n;
    }
    // The TLS header is one type byte, two version bytes and a two-byte length. An incomplete
    // record stays in buf_ until more bytes arrive.
    if (buf_.size() >= 5) {
      const std::size_t len = (static_cast<std::uint8_t>(buf_[3]) << 8) | static_cast<std::uint8_t>(buf_[4]);
      if (buf_.size() >= 5 + len) {
        const std::string fragment = buf_.substr(5, len);
        const auto type = static_cast<std::uint8_t>(buf_[0]);
        buf_.erase(0, 5 + len);
        if (read_eof_) co_return Fail(net::ErrEof);
        if (type == 0x15) {
          // The peer's close-notify (a TLS 1.2 session's alerts keep their
          // type), or a plain alert: either way the stream ends.
          (void)OpenRecord(recv_, fragment);
          read_eof_ = true;
          co_return Fail(net::ErrEof);
        }
        // Skipping happens before OpenRecord, so these records do not move the receive counter.
        if (type != 0x17) continue;  // the relayed session's late handshake records
        auto opened = OpenRecord(recv_, fragment);
        if (!opened) {
          // A bad record alert, behind the records already queued, then the
          // connection goes.
          out_->Append(std::string_view("\x15\x03\x03\x00\x02\x02\x14", 7));
          net::SendQueue::SendInBackground(out_, ex_);
          // A send in progress gets the grace period to drain the queue, alert included; otherwise
          // the connection is closed at once.
          if (out_->sending > 0)
            out_->CloseAfterSending(kCloseGrace);
          else
            (void)inner.Close();
          co_return Fail(opened.error());
        }
        if ((opened->command & 0xFF00) == kAlertCommand) {
          read_eof_ = true;
          co_return Fail(net::ErrEof);
        }
        if ((opened->command & 0xFF00) == kResponseCommand) {
          // The answer goes out behind the records already sealed, without
          // this read waiting for it: our writer may be waiting for the peer
          // to read, and the peer's writer for us.
          if (out_->write_error) co_return Fail(*out_->write_error);
          // After CloseWrite no answer is sealed, so the close alert stays the last record queued.
          if (!write_shut_) {
            Seal("", opened->command & 0xFF);
            net::SendQueue::SendInBackground(out_, ex_);
          }
        }
        // A padding-only record leaves in_ empty, and the loop goes on to the next record instead
        // of returning zero bytes.
        in_ = std::move(opened->data);
        in_pos_ = 0;
        continue;
      }
    }
    if (read_eof_) co_return Fail(net::ErrEof);
    auto n = co_await inner.Read(chunk);
    if (!n) co_return Fail(n.error());
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// Reports the size of the caller's data, not of the records sent, and only after the send has
// succeeded.
Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> from) {
  if (write_shut_) co_return Fail(tls::ErrShutdown);
  if (from.empty()) co_return std::size_t{0};
  if (out_->write_error) co_return Fail(*out_->write_error);
  Seal(std::string_view(reinterpret_cast<const char*>(from.data()), from.size()), 0);
  auto r = co_await net::SendQueue::Send(out_);
  if (!r) co_return Fail(r.error());
  co_return from.size();
}

// After the records written before it: the alert takes the next counter.
Result<void> Conn::CloseWrite() {
  if (closed_) return Fail(net::ErrClosed);
  // An empty server random means there was no completed handshake to derive record hashes from.
  if (send_.server_random.empty()) return Fail(tls::ErrEarlyCloseWrite);
  if (write_shut_) return {};
  // Set before the alert is queued; a repeated call then returns success without a second alert.
  write_shut_ = true;
  // With TLS 1.3 the alert travels as application data and is known by its command; with TLS 1.2
  // it keeps the alert type, which Read checks before any command.
  out_->Append(SealRecord(send_, kCloseNotify, 0, kAlertCommand, {}, tls13_ ? 0x17 : 0x15));
  net::SendQueue::SendInBackground(out_, ex_);
  return {};
}

Result<void> Conn::Close() {
  if (closed_) return Fail(net::ErrClosed);
  closed_ = true;
  // Lets queued records, such as a close alert, go out for up to kCloseGrace instead of cutting
  // them off.
  if (out_->sending > 0) {
    out_->CloseAfterSending(kCloseGrace);
    return {};
  }
  return out_->inner->Close();
}

Task<Result<net::ConnPtr>> NewRestls(const context::Context& ctx, net::ConnPtr conn, const Config& config) {
  const tls::ClientHelloID hello = config.hello.value_or(tls::ClientHelloID{"Chrome", "106", {}, {}});
  tls::Config settings;
  settings.server_name = config.host;
  // The real server's certificate is the one the handshake server shows;
  // the password proves the Restls server, not the chain.
  settings.insecure_skip_verify = true;
  std::optional<core::KeyShare> tls12_key;
  const std::string pw = config.password;
  if (config.version == VersionHint::kTLS13) {
    // 16 bytes of proof plus 16 random bytes make a 32-byte session id.
    settings.session_id_generator = [pw](std::string_view h) { return Tls13SessionProof(pw, h) + RandomText(16); };
  } else {
    // The key is made before the hello because the session id proof covers its public share. It is
    // handed to the handshake as tls12_share below, so that the key used matches the one proven.
    auto ks = core::GenerateKeyShare(core::kGroupX25519);
    if (!ks) co_return Fail(ks.error());
    tls12_key = *ks;
    const std::string pub = ks->public_share;
    settings.session_id_generator = [pw, pub](std::string_view) { return Tls12SessionProof(pw, pub); };
  }
  auto spec = core::SpecOf(hello);
  if (config.version == VersionHint::kTLS12) {
    // A TLS 1.2 hello offers ECDHE only: the server must take our prepared key.
    std::erase_if(spec.suites, [](std::uint16_t c) { return c == 0x009c || c == 0x009d || c == 0x002f || c == 0x0035 || c == 0x000a; });
  }
  // The handshake only borrows the connection, so destroying the UConn later leaves conn usable
  // for Conn; conn has to outlive it.
  auto u = std::make_unique<tls::UConn>(std::make_unique<net::BorrowedConn>(*conn), settings, tls::Conn::Side::kClient,
                                        std::move(spec));
  u->tls12_share = tls12_key;
  tls::UConn* raw = u.get();
  u->on_server_hello = [raw, pw](std::string_view sh) -> Result<void> {
    // Skips the 4-byte handshake header, then the 2-byte version, to reach the 32-byte server
    // random. The mask depends on that random, so it can be set no earlier than the server hello.
    core::wire::Reader r(sh.substr(4));
    r.U16();
    raw->Records().SetFirstReadMask(ServerProofMask(pw, r.Bytes(32)));
    return {};
  };
  auto guard = co_await net::SetupContextForConn(ctx, *conn);
  auto h = co_await u->Handshake();
  std::optional<Error> err;
  if (!h) err = h.error();
  // Done receives a pointer to the error, so err is examined only after the guard has finished.
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  // Anything but a confirmed match refuses the connection, even though the TLS handshake itself
  // succeeded.
  if (raw->Records().MaskMatched() != true) {
    (void)u->Close();
    co_return Fail(Error("restls: the server did not prove it knows the password"));
  }
  const bool tls13 = u->State().version == tls::kVersionTLS13;
  // Becomes the prefix of the first data record's tag. In a TLS 1.2 session it is empty and adds
  // nothing to the hash.
  std::string finished = tls13 ? raw->Records().LastHandshakeWritten() : std::string();
  std::string buffered(raw->Records().Buffered());
  const std::string sr = raw->ServerRandom();
  // Everything needed from the handshake has been copied out by now; raw dangles after this.
  u.reset();
  auto ex = co_await asio::this_coro::executor;
  co_return net::ConnPtr(
      std::make_unique<Conn>(std::move(ex), std::move(conn), std::move(buffered), config, sr, std::move(finished), tls13));
}

}  // namespace zentra::transport::restls
