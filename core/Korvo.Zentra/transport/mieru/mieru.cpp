/*
 * Multiplexes proxied streams over AES-GCM sealed TCP connections. Client::Open takes a connection
 * with room or dials a new one, then puts a session on it whose open request carries a SOCKS5
 * style destination. Writes from the sessions of a connection pass through Underlay::Send, which
 * seals and writes under one permit because they share a running nonce. In the other direction one
 * read loop opens segments and sorts their payloads by session id into buffers that the sessions'
 * reads drain. UDP travels as framed datagrams inside such a session.
 */
#include "transport/mieru/mieru.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "common/net/deadline/signal.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mieru {

namespace net = common::net;
namespace packet = common::net::packet;
namespace aead = shadowsocks::shadowaead;

namespace {

// Limit on the plaintext of one segment, without its tag. Writes are split to it and Opener::Next
// refuses more; it also fits the 16-bit length fields of the metadata.
constexpr std::size_t kMieruMaxPayload = 32768;
constexpr std::size_t kMieruTag = 16;

std::uint32_t MieruNowMinutes() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void MieruPut32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void MieruPut16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Treats the nonce as one big-endian number and adds one. A byte that wraps to zero carries into
// the byte before it, so 00 FF becomes 01 00; the first byte that does not wrap ends the loop.
void MieruIncrement(Bytes& nonce) {
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) break;
  }
}

// Returns the ciphertext followed by its tag, so 32 bytes of metadata become 48. The nonce is left
// as it was: the caller must advance it after each use, or two messages would go out under the
// same key and nonce.
Result<Bytes> MieruSeal(const Bytes& key, const Bytes& nonce, std::span<const std::uint8_t> plain) {
  auto a = aead::AESGCMWithKey(key);
  if (!a) return Fail(a.error());
  Bytes out(plain.size() + kMieruTag);
  if (auto r = (*a)->Seal(out.data(), nonce, plain); !r) return Fail(r.error());
  return out;
}

// `sealed` must hold at least a tag, since the size below is an unsigned subtraction. Opener::Next
// keeps to this by reading the tag length on top of the plaintext length.
Result<Bytes> MieruOpen(const Bytes& key, const Bytes& nonce, std::span<const std::uint8_t> sealed) {
  auto a = aead::AESGCMWithKey(key);
  if (!a) return Fail(a.error());
  Bytes out(sealed.size() - kMieruTag);
  if (auto r = (*a)->Open(out.data(), nonce, sealed); !r) return Fail(r.error());
  return out;
}

// A count of zero yields empty bytes without touching the connection, so absent padding needs no
// special case in the callers.
Task<Result<Bytes>> MieruReadN(net::Conn& c, std::size_t n) {
  Bytes b(n);
  if (n > 0) {
    auto r = co_await socks5::ReadFull(c, b);
    if (!r) co_return Fail(r.error());
  }
  co_return b;
}

// Gives 0 to 31, which fits the single metadata byte that announces a padding length.
std::size_t MieruRandPad() {
  std::uint8_t b = 0;
  RAND_bytes(&b, 1);
  return b % 32;
}

std::uint32_t MieruBe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Server data held for the sessions of one underlay beyond this stops its
// reading until they take some.
constexpr std::size_t kMieruMaxBacklog = 4u << 20;

}  // namespace

// One TCP connection to the server and the sessions it carries, told apart
// by their session ids. It lives on the executor that dialled it: only
// sessions of that executor share it. It closes with its last session.
class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  // What the read loop and a session's connection share. Both reach it through a shared pointer,
  // so a reader can still use it after the session has left the map.
  struct Session {
    Bytes in;
    // Bytes of `in` already handed out; the unread part is `in` from here to its end.
    std::size_t off = 0;
    bool answered = false;  // the open response came
    bool ended = false;     // the server closed the session
    std::optional<Error> err;
    // Notified after the fields above change, so a parked coroutine looks at them again.
    net::deadline::Notifier changed;
  };

  // The sealer copies the key before the opener moves it away. That relies on sealer_ being
  // declared before opener_, because members are initialised in declaration order.
  Underlay(net::ConnPtr tcp, Bytes key, asio::any_io_executor ex)
      : tcp_(std::move(tcp)), sealer_(key), opener_(std::move(key)), ex_(std::move(ex)) {}

  // Needs an object already owned by a shared_ptr, so it cannot move into the constructor. The
  // loop's own reference keeps the underlay alive until the loop ends.
  void Start() { asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached); }
  const asio::any_io_executor& Executor() const { return ex_; }
  bool Dead() const { return dead_; }
  std::size_t Sessions() const { return sessions_.size(); }
  bool Has(std::uint32_t id) const { return sessions_.contains(id); }
  net::Conn& Tcp() const { return *tcp_; }

  // On a dead connection the new session starts with its error set, so reads fail instead of
  // waiting for data that cannot come. An id already in use would have its entry replaced; callers
  // check `Has` first.
  std::shared_ptr<Session> Attach(std::uint32_t id) {
    auto s = std::make_shared<Session>();
    if (dead_) s->err = Error("mieru: connection closed");
    sessions_[id] = s;
    return s;
  }
  // Removing the last session ends the whole connection. If it is already dead, End returns
  // without doing anything.
  void Detach(std::uint32_t id) {
    sessions_.erase(id);
    if (sessions_.empty()) End(Error("mieru: connection closed"));
  }
  // Clamped so that the unsigned count cannot wrap below zero. The notification wakes the read
  // loop when it is parked on a full backlog.
  void Consumed(std::size_t n) {
    backlog_ -= std::min(backlog_, n);
    room_.NotifyAll();
  }

  // Seals what `make` builds and writes it in one write: segments leave in
  // the order their nonces were taken.
  Task<Result<void>> Send(std::function<Bytes(Sealer&)> make) {
    // Sealing takes nonces and the peer opens segments with the same counter, so both sealing and
    // writing happen under this permit. Otherwise a segment with a later nonce could overtake an
    // earlier one and the peer could open neither.
    co_await wmu_.Acquire();
    // Gives the permit back on every way out, including the early returns below.
    struct Permit {
      common::coro::Semaphore& s;
      ~Permit() { s.Release(); }
    } permit{wmu_};
    // Checked only after the wait, because the connection may have ended while another writer held
    // the permit.
    if (dead_) co_return Fail(Error("mieru: connection closed"));
    const Bytes out = make(sealer_);
    // Nothing was built, as for an empty write once the open request has gone.
    if (out.empty()) co_return Result<void>{};
    auto w = co_await tcp_->Write(std::as_bytes(std::span(out)));
    // A failed write may have left part of a segment on the wire and its nonces are spent, so the
    // stream is over for all sessions and not just for this one.
    if (!w) {
      End(w.error());
      co_return Fail(w.error());
    }
    co_return Result<void>{};
  }

 private:
  // The first error wins, since later calls return at once. A session the server already closed
  // gets no error, so its reader still sees a normal end of stream; the others receive `err`.
  void End(Error err) {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, s] : sessions_) {
      if (!s->err && !s->ended) s->err = err;
      s->changed.NotifyAll();
    }
    room_.NotifyAll();
    (void)tcp_->Close();
  }

  // Takes the underlay as a shared pointer parameter, which lives in the coroutine frame and so
  // holds the object across every suspension.
  static Task<void> ReadLoop(std::shared_ptr<Underlay> self) {
    net::deadline::Parker p(self->ex_, {&self->room_});
    // The backlog is tested before a segment is read, not after, so it can pass the limit by one
    // payload: 4194304 bytes still allows a read, which may bring it to 4227072.
    while (!self->dead_) {
      while (!self->dead_ && self->backlog_ > kMieruMaxBacklog) co_await p.Park();
      // End also notifies room_, so the park above may have finished because the connection died.
      if (self->dead_) break;
      auto got = co_await self->opener_.Next(*self->tcp_);
      // After a failed read or a failed decryption neither the position in the stream nor the
      // nonce can be recovered, so every session ends.
      if (!got) {
        self->End(got.error().Is(net::ErrEof) ? Error("mieru: connection closed by the server") : got.error());
        break;
      }
      const auto& m = got->first;
      // The id sits at bytes 6 to 9 in both metadata layouts, so it can be read before the type is
      // known.
      auto it = self->sessions_.find(MieruBe32(m.data() + 6));
      if (it == self->sessions_.end()) continue;  // a session closed meanwhile
      Session& s = *it->second;
      const auto type = m[0];
      if (type == kOpenResponse) {
        // Set even for a refusal, which is why OpenSession looks at `err` before it looks at
        // `answered`.
        s.answered = true;
        if (m[14] != 0) s.err = Errorf("mieru: session refused, status {}", m[14]);
      } else if (type == kCloseRequest || type == kCloseResponse) {
        s.ended = true;
      } else if (type != kServerData) {
        continue;  // acknowledgements and the like
      }
      // Open responses and close segments may carry data too, so this runs for them as well. Data
      // that came with a close is queued and read before the end of stream is reported.
      if (!got->second.empty() && !s.err) {
        s.in.insert(s.in.end(), got->second.begin(), got->second.end());
        self->backlog_ += got->second.size();
      }
      s.changed.NotifyAll();
    }
  }

  net::ConnPtr tcp_;
  Sealer sealer_;
  Opener opener_;
  asio::any_io_executor ex_;
  std::map<std::uint32_t, std::shared_ptr<Session>> sessions_;
  std::size_t backlog_ = 0;
  bool dead_ = false;
  // A single permit: one writer at a time seals and sends.
  common::coro::Semaphore wmu_{1};
  net::deadline::Notifier room_;
};

namespace {

// One session on an underlay: an open request carrying the destination,
// then data segments both ways, a close request at the end.
class MieruSessionConn final : public net::Conn {
 public:
  // Attaches through u_, since `u` has been moved from; u_ must stay declared before st_. The
  // session is in the map before its request leaves, so the answer finds it.
  MieruSessionConn(std::shared_ptr<Underlay> u, std::uint32_t session)
      : u_(std::move(u)), session_(session), st_(u_->Attach(session)) {}
  ~MieruSessionConn() override { (void)Close(); }

  /// Sends the open request and waits for the server's answer; without
  /// `wait` the request goes out with the first write (or before the first
  /// read) and the answer is read before the first data.
  Task<Result<void>> OpenSession(Bytes request, bool wait) {
    request_ = std::move(request);
    if (!wait) co_return Result<void>{};
    const std::span<const std::uint8_t> none;
    // An empty payload makes SendSegments send the open request alone.
    if (auto sent = co_await SendSegments(none); !sent) co_return sent;
    net::deadline::Parker p(u_->Executor(), {&st_->changed});
    while (!st_->answered && !st_->err && !st_->ended) co_await p.Park();
    if (st_->err) co_return Fail(*st_->err);
    // Reached when the server closed the session without ever answering the request.
    if (!st_->answered) co_return Fail(Error("mieru: session closed before its answer"));
    co_return Result<void>{};
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::ErrClosed);
    // After an open without waiting, a caller that reads first has sent nothing yet. The server
    // must learn of the session before any data can arrive.
    if (request_) {
      const std::span<const std::uint8_t> none;
      if (auto sent = co_await SendSegments(none); !sent) co_return Fail(sent.error());
    }
    // Watches closing_ as well, so Close wakes a reader that is parked here.
    net::deadline::Parker p(u_->Executor(), {&st_->changed, &closing_});
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed);
      // Buffered bytes come before errors and the end of stream, so what arrived earlier is still
      // delivered. With 10 bytes buffered, reads into 4 bytes return 4, 4 and 2, and the last one
      // resets the buffer.
      if (st_->off < st_->in.size()) {
        const std::size_t n = std::min(into.size(), st_->in.size() - st_->off);
        std::memcpy(into.data(), st_->in.data() + st_->off, n);
        st_->off += n;
        if (st_->off == st_->in.size()) {
          st_->in.clear();
          st_->off = 0;
        }
        u_->Consumed(n);
        co_return n;
      }
      if (st_->err) co_return Fail(*st_->err);
      if (st_->ended) co_return Fail(net::ErrEof);
      co_await p.Park();
    }
  }

  // `from` must stay valid until this completes, because the bytes are only sealed once the write
  // permit is held. On success the full size is returned, however many segments it took.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (closed_) co_return Fail(net::ErrClosed);
    if (st_->err) co_return Fail(*st_->err);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(from.data()), from.size());
    auto sent = co_await SendSegments(payload);
    if (!sent) co_return Fail(sent.error());
    co_return from.size();
  }

  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    closed_ = true;
    closing_.NotifyAll();
    // The last session sends no close request, since Detach ends the TCP connection itself. The
    // goodbye gets its own reference to the underlay and copies of the numbers, because this
    // object may be gone before that coroutine runs.
    if (u_->Sessions() > 1 && !u_->Dead()) {
      // The connection goes on for the other sessions: this one says goodbye.
      asio::co_spawn(u_->Executor(), SayClose(u_, session_, seq_++), asio::detached);
    }
    u_->Detach(session_);
    return {};
  }
  net::Addr LocalAddr() const override { return u_->Tcp().LocalAddr(); }
  net::Addr RemoteAddr() const override { return u_->Tcp().RemoteAddr(); }
  // Read deadlines come from the wrapper every handed-out connection gets;
  // the shared connection keeps none of a session's.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // The open request when it has not gone yet, then `payload` as data
  // segments: one write.
  Task<Result<void>> SendSegments(std::span<const std::uint8_t> payload) {
    // Runs inside Send while the permit is held, so sequence numbers follow the order on the wire.
    // Testing request_ here rather than earlier means that of two waiting writers only the first
    // sends the request.
    std::function<Bytes(Sealer&)> make = [this, payload](Sealer& sealer) {
      Bytes out;
      if (request_) {
        // Session metadata has no field for a prefix length, so the request gets padding only
        // after its payload.
        const auto suffix = MieruRandPad();
        auto md = SessionMetadata(kOpenRequest, session_, seq_++, 0, request_->size(), suffix);
        out = sealer.Segment(md, *request_, 0, suffix);
        request_.reset();
      }
      // A write of 70000 bytes becomes pieces of 32768, 32768 and 4464, each with its own sequence
      // number and padding. An empty payload adds no segment.
      for (std::size_t off = 0; off < payload.size(); off += kMieruMaxPayload) {
        const auto piece = payload.subspan(off, std::min(kMieruMaxPayload, payload.size() - off));
        const auto prefix = MieruRandPad(), suffix = MieruRandPad();
        auto md = DataMetadata(kClientData, session_, seq_++, prefix, piece.size(), suffix);
        const auto seg = sealer.Segment(md, piece, prefix, suffix);
        out.insert(out.end(), seg.begin(), seg.end());
      }
      return out;
    };
    co_return co_await u_->Send(std::move(make));
  }
  static Task<void> SayClose(std::shared_ptr<Underlay> u, std::uint32_t session, std::uint32_t seq) {
    std::function<Bytes(Sealer&)> make = [session, seq](Sealer& sealer) {
      const auto suffix = MieruRandPad();
      return sealer.Segment(SessionMetadata(kCloseRequest, session, seq, 0, 0, suffix), {}, 0, suffix);
    };
    (void)co_await u->Send(std::move(make));
  }

  std::shared_ptr<Underlay> u_;
  std::uint32_t session_;
  std::shared_ptr<Underlay::Session> st_;
  // One counter for the open request, the data segments and the close request.
  std::uint32_t seq_ = 0;
  std::optional<Bytes> request_;  // the open request, until it is sent
  bool closed_ = false;
  net::deadline::Notifier closing_;
};

// Datagrams inside a session: 0x00, length, the datagram in the SOCKS5 UDP
// form, 0xFF.
class MieruUDPConn final : public packet::EnhancePacketConn {
 public:
  MieruUDPConn(net::ConnPtr stream, net::Addr to) : s_(std::move(stream)), to_(std::move(to)) {}
  // Reads one frame in several steps, so only one call may run at a time. A wrong marker means the
  // stream is out of step with the frames.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto head = co_await MieruReadN(*s_, 3);
    if (!head) co_return Fail(head.error());
    if ((*head)[0] != 0x00) co_return Fail(Error("mieru: bad datagram frame"));
    // The length is big-endian: bytes 01 2C announce a body of 300.
    auto body = co_await MieruReadN(*s_, (std::size_t{(*head)[1]} << 8) | (*head)[2]);
    if (!body) co_return Fail(body.error());
    auto end = co_await MieruReadN(*s_, 1);
    if (!end) co_return Fail(end.error());
    if ((*end)[0] != 0xFF) co_return Fail(Error("mieru: bad datagram frame"));
    // The whole frame has been consumed by now, so a datagram that fails to decode leaves the
    // stream at the start of the next frame.
    auto d = socks5::DecodeUDPPacket(*body);
    if (!d) co_return Fail(d.error());
    auto from = socks5::UDPAddr(d->first);
    if (!from) co_return Fail(Error("mieru: datagram from a name"));
    // A datagram larger than the buffer is cut to fit and its remainder is dropped, not kept for
    // the next read.
    const std::size_t n = std::min(into.size(), d->second.size());
    std::memcpy(into.data(), d->second.data(), n);
    co_return net::Received{n, std::move(*from)};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(Error("mieru: invalid destination"));
    auto pkt = socks5::EncodeUDPPacket(*addr, std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
    if (!pkt) co_return Fail(pkt.error());
    // The frame's length field has 16 bits, and it covers the SOCKS5 header as well as the
    // caller's data.
    if (pkt->size() > 0xFFFF) co_return Fail(Error("mieru: datagram too large"));
    Bytes frame{0x00, static_cast<std::uint8_t>(pkt->size() >> 8), static_cast<std::uint8_t>(pkt->size())};
    frame.insert(frame.end(), pkt->begin(), pkt->end());
    frame.push_back(0xFF);
    // Header, body and end marker go in one write. The count returned below is the caller's bytes,
    // without the framing.
    auto w = co_await s_->Write(std::as_bytes(std::span(frame)));
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }
  Task<packet::WaitRead> WaitReadFrom() override { return packet::WaitReadWithReadFrom(*this); }
  Result<void> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  net::ConnPtr s_;
  net::Addr to_;
};

}  // namespace

// Hashes password and user, then stretches the hash with PBKDF2, salted by the current minute.
// Both ends must arrive at the same minute to get the same key.
Bytes DeriveKey(const std::string& user, const std::string& password, std::int64_t unix_seconds) {
  Bytes hashed(32);
  std::string in = password;
  // The zero byte marks where the password ends: without it, password "ab" with user "c" would
  // hash the same as "a" with "bc".
  in.push_back('\0');
  in += user;
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), hashed.data(), &len, EVP_sha256(), nullptr);
  // Rounds to the nearest minute: 149 gives 179 / 60 * 60 = 120, while 150 gives 180.
  const std::uint64_t rounded = static_cast<std::uint64_t>((unix_seconds + 30) / 60 * 60);
  std::uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(rounded >> (56 - 8 * i));
  std::uint8_t salt[32];
  EVP_Digest(t, 8, salt, &len, EVP_sha256(), nullptr);
  Bytes key(32);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), static_cast<int>(hashed.size()), salt, 32, 4096,
                    EVP_sha256(), 32, key.data());
  return key;
}

// Layout for opening and closing sessions. The size is fixed at 32 because the opener reads
// exactly that plus a tag; bytes not set here stay zero. `payload_len` is the plaintext length,
// without the tag.
Bytes SessionMetadata(std::uint8_t type, std::uint32_t session, std::uint32_t seq, std::uint8_t status,
                      std::size_t payload_len, std::size_t suffix) {
  Bytes m(32, 0);
  m[0] = type;
  MieruPut32(m, 2, MieruNowMinutes());
  MieruPut32(m, 6, session);
  MieruPut32(m, 10, seq);
  m[14] = status;
  MieruPut16(m, 15, payload_len);
  m[17] = static_cast<std::uint8_t>(suffix);
  return m;
}

// Shares the type, time, session and sequence positions with SessionMetadata but keeps its lengths
// elsewhere, so a reader must look at the type before it can tell the sizes.
Bytes DataMetadata(std::uint8_t type, std::uint32_t session, std::uint32_t seq, std::size_t prefix,
                   std::size_t payload_len, std::size_t suffix) {
  Bytes m(32, 0);
  m[0] = type;
  MieruPut32(m, 2, MieruNowMinutes());
  MieruPut32(m, 6, session);
  MieruPut32(m, 10, seq);
  MieruPut16(m, 18, 256);  // window
  m[21] = static_cast<std::uint8_t>(prefix);
  MieruPut16(m, 22, payload_len);
  m[24] = static_cast<std::uint8_t>(suffix);
  return m;
}

// Connections of one user dialled within the same minute derive the same key, so the random start
// is what keeps their nonces apart.
Sealer::Sealer(Bytes key) : key_(std::move(key)), nonce_(12) { RAND_bytes(nonce_.data(), 12); }

// Wire order is sealed metadata, prefix padding, sealed payload, suffix padding, with the starting
// nonce in front of the first segment only. With 100 payload bytes, prefix 5 and suffix 7 the
// first segment takes 12 + 48 + 5 + 116 + 7 = 188 bytes and a later one 176.
Bytes Sealer::Segment(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> payload,
                      std::size_t prefix, std::size_t suffix) {
  Bytes out;
  if (!sent_nonce_) {
    out = nonce_;
    sent_nonce_ = true;
  }
  auto m = MieruSeal(key_, nonce_, metadata);
  MieruIncrement(nonce_);
  out.insert(out.end(), m->begin(), m->end());
  Bytes pad(prefix + suffix);
  if (!pad.empty()) RAND_bytes(pad.data(), static_cast<int>(pad.size()));
  out.insert(out.end(), pad.begin(), pad.begin() + static_cast<std::ptrdiff_t>(prefix));
  // An empty payload produces no tag and uses no nonce. Opener::Next makes the same choice from
  // the length, which keeps both counters equal.
  if (!payload.empty()) {
    auto p = MieruSeal(key_, nonce_, payload);
    MieruIncrement(nonce_);
    out.insert(out.end(), p->begin(), p->end());
  }
  out.insert(out.end(), pad.begin() + static_cast<std::ptrdiff_t>(prefix), pad.end());
  return out;
}

// Reads one segment in the order Sealer::Segment writes it and returns its metadata and payload.
// After a failure it must not be called again on the same stream, as position and nonce no longer
// match.
Task<Result<std::pair<Bytes, Bytes>>> Opener::Next(net::Conn& c) {
  // An empty nonce means that nothing has been read yet; the peer sends its starting value once
  // per connection.
  if (nonce_.empty()) {
    auto n = co_await MieruReadN(c, 12);
    if (!n) co_return Fail(n.error());
    nonce_ = std::move(*n);
  }
  auto sealed = co_await MieruReadN(c, 32 + kMieruTag);
  if (!sealed) co_return Fail(sealed.error());
  auto md = MieruOpen(key_, nonce_, *sealed);
  if (!md) co_return Fail(Errorf("mieru: {}", md.error()));
  MieruIncrement(nonce_);
  const auto& m = *md;
  // Relies on the data types being numbered from kClientData upwards and the session types below
  // it.
  const bool data = m[0] >= kClientData;
  const std::size_t prefix = data ? m[21] : 0;
  const std::size_t len = data ? (std::size_t{m[22]} << 8 | m[23]) : (std::size_t{m[15]} << 8 | m[16]);
  const std::size_t suffix = data ? m[24] : m[17];
  if (len > kMieruMaxPayload) co_return Fail(Error("mieru: payload too large"));
  // Padding is thrown away but still has to be read, or the next bytes would be taken for the
  // sealed payload.
  if (auto skip = co_await MieruReadN(c, prefix); !skip) co_return Fail(skip.error());
  Bytes payload;
  if (len > 0) {
    auto sp = co_await MieruReadN(c, len + kMieruTag);
    if (!sp) co_return Fail(sp.error());
    auto p = MieruOpen(key_, nonce_, *sp);
    if (!p) co_return Fail(Errorf("mieru: {}", p.error()));
    MieruIncrement(nonce_);
    payload = std::move(*p);
  }
  if (auto skip = co_await MieruReadN(c, suffix); !skip) co_return Fail(skip.error());
  co_return std::pair{std::move(*md), std::move(payload)};
}

Result<void> Client::Store(Profile p) {
  std::lock_guard lock(mu_);
  profile_ = std::move(p);
  return {};
}

// Returns a copy, so Open can use the profile across its suspensions without holding the lock.
Result<Profile> Client::Load() const {
  std::lock_guard lock(mu_);
  if (!profile_) return Fail(Error("mieru: no client config"));
  return *profile_;
}

// Only checks the profile and sets the flag; connections are dialled by Open when they are needed.
Result<void> Client::Start() {
  std::lock_guard lock(mu_);
  if (!profile_ || !profile_->dialer) return Fail(Error("no socket dialer"));
  if (profile_->server.bindings.empty()) return Fail(Error("no server port"));
  running_ = true;
  return {};
}

Result<void> Client::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  underlays_.clear();  // a restarted client dials afresh; live sessions keep theirs
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

namespace {

// How many sessions one connection carries at a multiplexing level.
std::size_t SessionsPerConnection(std::optional<int> level) {
  // At a limit of 4, a fifth session that finds no other connection with room dials a new one. A
  // limit of 1 keeps Open from sharing at all.
  switch (level.value_or(kMultiplexingDefault)) {
    case kMultiplexingOff: return 1;
    case kMultiplexingMiddle: return 16;
    case kMultiplexingHigh: return 64;
    default: return 4;  // the default level is the low one
  }
}

}  // namespace

Task<Result<net::ConnPtr>> Client::Open(const context::Context& ctx, Bytes request) {
  auto p = Load();
  if (!p) co_return Fail(p.error());
  if (!IsRunning()) co_return Fail(Error("mieru client is not running"));
  auto ex = co_await asio::this_coro::executor;
  const std::size_t limit = SessionsPerConnection(p->multiplexing);
  std::shared_ptr<Underlay> u;
  if (limit > 1) {
    // Only connections of this executor are looked at: the others belong
    // to other threads.
    std::lock_guard lock(mu_);
    std::erase_if(underlays_, [](const std::weak_ptr<Underlay>& w) { return w.expired(); });
    for (const auto& w : underlays_) {
      auto c = w.lock();
      // The executor is compared first, so the state of a connection that runs on another one is
      // never read here.
      if (c && c->Executor() == ex && !c->Dead() && c->Sessions() < limit) {
        u = std::move(c);
        break;
      }
    }
  }
  if (!u) {
    const auto& b = p->server.bindings.front();
    int port = b.port.value_or(0);
    // atoi stops at the first character that is not a digit, so "2000-2010" gives 2000.
    if (!b.port) port = std::atoi(b.port_range.c_str());  // a range's begin
    const std::string host = !p->server.ip_address.empty() ? p->server.ip_address : p->server.domain_name;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 443
    // becomes "[::1]:443".
    const std::string addr =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    auto tcp = co_await p->dialer(ctx, addr);
    if (!tcp) co_return Fail(tcp.error());
    // Taken after the dial, so that a slow connect does not tie the key to an earlier minute.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    u = std::make_shared<Underlay>(std::move(*tcp), DeriveKey(p->user, p->password, now), ex);
    u->Start();
    if (limit > 1) {
      // The lock is taken again because it must not be held while the dialer is awaited. The list
      // holds weak pointers, so it does not keep an idle connection alive.
      std::lock_guard lock(mu_);
      underlays_.push_back(u);
    }
  }
  std::uint32_t session = 0;
  // Draws again while the id is taken on this connection. Nothing suspends between this check and
  // the attach in the next statement, so the id stays free.
  do {
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&session), 4);
  } while (u->Has(session));
  auto s = std::make_unique<MieruSessionConn>(std::move(u), session);
  // HANDSHAKE_NO_WAIT: data goes out without waiting for the server's answer.
  const bool wait = p->handshake.value_or(0) != kHandshakeNoWait;
  // On failure `s` is destroyed, which detaches the session and, if it was the only one, closes
  // the connection.
  if (auto r = co_await s->OpenSession(std::move(request), wait); !r) co_return Fail(r.error());
  net::ConnPtr out = std::move(s);
  co_return out;
}

// A host name takes precedence over `ip`. For "example.com" and port 443 the length byte is 0B and
// the request ends in 01 BB.
Task<Result<net::ConnPtr>> Client::DialStream(const context::Context& ctx, const std::string& host,
                                              std::span<const std::uint8_t> ip, std::uint16_t port) {
  // The destination as a SOCKS5 connect request.
  Bytes req{5, 1, 0};
  if (!host.empty()) {
    if (host.size() > 255) co_return Fail(Error("host name too long"));
    req.push_back(socks5::kAtypDomainName);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  } else {
    // Any length other than 4 is marked as IPv6, so callers must pass 4 or 16 bytes when `host` is
    // empty.
    req.push_back(ip.size() == 4 ? socks5::kAtypIPv4 : socks5::kAtypIPv6);
    req.insert(req.end(), ip.begin(), ip.end());
  }
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port));
  co_return co_await Open(ctx, std::move(req));
}

// Differs from a stream by command 3 in place of 1. The result is still a byte stream;
// NewUDPAssociate puts the datagram framing on it.
Task<Result<net::ConnPtr>> Client::DialUDP(const context::Context& ctx, const net::Addr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(Error("mieru: invalid destination"));
  Bytes req{5, 3, 0};
  req.insert(req.end(), addr->begin(), addr->end());
  co_return co_await Open(ctx, std::move(req));
}

// Takes over the stream, so closing the packet connection closes its session.
packet::EnhancePacketConnPtr NewUDPAssociate(net::ConnPtr stream, net::Addr to) {
  return std::make_unique<MieruUDPConn>(std::move(stream), std::move(to));
}

}  // namespace zentra::transport::mieru
