/*
 * Builds encrypted request streams to a proxy server and reuses them from request to request.
 * `StreamConn` puts a cipher stream over a carrier, a header writer sends the request, and the
 * first `Snell::Read` takes the server's reply byte before handing out payload; `PacketConn`
 * frames datagrams over the same stream. With a pool, `PoolConn` shares its `Lease` with the
 * detached `EndRequest` and, on `Close`, passes it to `Pool::Return`. That waits until `busy` is
 * 0, ends the request, reads the reply to its end mark and only then stores the stream.
 */
#include "transport/snell/snell.h"

#include "transport/shadowsocks/shadowaead/conn.h"

#include <argon2.h>

#include <cstring>


// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::snell {

namespace net = common::net;
namespace packet = common::net::packet;
namespace aead = shadowsocks::shadowaead;

namespace {

// The largest payload of one datagram packet (one AEAD chunk with its header).
constexpr std::size_t kSnellMaxPacket = 16383;
// Draining the end of a pooled request: at most this long and this much.
constexpr auto kSnellDrainTime = std::chrono::seconds(2);
constexpr std::size_t kSnellDrainBytes = 1u << 20;

class SnellCipher final : public aead::Cipher {
 public:
  SnellCipher(std::span<const std::uint8_t> psk, bool chacha) : psk_(psk.begin(), psk.end()), chacha_(chacha) {}
  Result<aead::AEADPtr> Decrypter(std::span<const std::uint8_t> salt) const override { return Make(salt); }
  Result<aead::AEADPtr> Encrypter(std::span<const std::uint8_t> salt) const override { return Make(salt); }
  std::size_t KeySize() const override { return chacha_ ? 32 : 16; }
  std::size_t SaltSize() const override { return 16; }

 private:
  Result<aead::AEADPtr> Make(std::span<const std::uint8_t> salt) const {
    auto key = SnellKDF(psk_, salt, KeySize());
    if (!key) return Fail(key.error());
    return chacha_ ? aead::Chacha20Poly1305WithKey(*key) : aead::AESGCMWithKey(*key);
  }
  Bytes psk_;
  bool chacha_;
};

Task<Result<Bytes>> SnellReadN(net::Conn& c, std::size_t n) {
  Bytes b(n);
  if (n > 0) {
    auto r = co_await socks5::ReadFull(c, b);
    if (!r) co_return Fail(r.error());
  }
  co_return b;
}

class SnellPacketConn final : public packet::EnhancePacketConn {
 public:
  explicit SnellPacketConn(std::unique_ptr<Snell> c) : c_(std::move(c)) {}
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    co_await rmu_.Acquire();
    struct Permit {
      common::coro::Semaphore& s;
      ~Permit() { s.Release(); }
    } permit{rmu_};
    auto r = co_await ReadPacket(*c_, into);
    if (!r) co_return Fail(r.error());
    co_return net::Received{r->second, std::move(r->first)};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    co_await wmu_.Acquire();
    struct Permit {
      common::coro::Semaphore& s;
      ~Permit() { s.Release(); }
    } permit{wmu_};
    auto addr = socks5::ParseAddr(to.String());
    // A destination with no SOCKS form has nothing to be sent to.
    if (!addr) co_return Fail(Errorf("snell: invalid destination {}", to.String()));
    co_return co_await WritePacket(*c_, *addr,
                                   std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
  }
  Task<packet::WaitRead> WaitReadFrom() override { return packet::WaitReadWithReadFrom(*this); }
  Result<void> Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<Snell> c_;
  // One permit per direction: two reads cannot split a packet between them, nor two writes mix
  // their pieces, while a read and a write may overlap.
  common::coro::Semaphore rmu_{1}, wmu_{1};
};

}  // namespace

Result<Bytes> SnellKDF(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt, std::size_t size) {
  // Argon2 mixes the output length into its result, so a 16-byte key must be cut from the 32
  // bytes; asking for 16 would give another key. `size` must not exceed 32, as `resize` would fill
  // the rest with zeros.
  Bytes out(32);
  const int rc = argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(Errorf("snell: argon2: {}", argon2_error_message(rc)));
  out.resize(size);
  return out;
}

aead::CipherPtr NewChacha20Poly1305(std::span<const std::uint8_t> psk) {
  return std::make_shared<SnellCipher>(psk, true);
}
aead::CipherPtr NewAES128GCM(std::span<const std::uint8_t> psk) { return std::make_shared<SnellCipher>(psk, false); }

std::unique_ptr<Snell> StreamConn(net::ConnPtr c, std::span<const std::uint8_t> psk, int version) {
  auto cipher = version == 1 ? NewChacha20Poly1305(psk) : NewAES128GCM(psk);
  return std::make_unique<Snell>(std::make_unique<aead::Conn>(std::move(c), std::move(cipher)));
}

Task<Result<std::size_t>> Snell::Read(std::span<std::byte> into) {
  if (reply_) co_return co_await inner().Read(into);
  reply_ = true;
  auto b = co_await SnellReadN(inner(), 1);
  if (!b) co_return Fail(b.error());
  if ((*b)[0] == 0) co_return co_await inner().Read(into);
  if ((*b)[0] != 2) co_return Fail(ErrCommandNotSupport);
  // After a 2 come a code, a length and the text: the bytes 2, 1, 3, 'b', 'a', 'd' give "server
  // reported code: 1, message: bad".
  auto head = co_await SnellReadN(inner(), 2);
  if (!head) co_return Fail(head.error());
  auto msg = co_await SnellReadN(inner(), (*head)[1]);
  if (!msg) co_return Fail(msg.error());
  co_return Fail(Errorf("server reported code: {}, message: {}", (*head)[0], std::string(msg->begin(), msg->end())));
}

Task<Result<void>> WriteHeader(net::Conn& c, const std::string& host, std::uint16_t port, int version) {
  if (host.size() > 255) co_return Fail(ErrHostTooLong);
  // The host length must fit its single byte, hence the limit above. For example.com, port 443 and
  // version 2 this makes 1, 5, 0, 11, the name, then the port high byte first as 1, 187.
  Bytes b{1, static_cast<std::uint8_t>(version == 2 ? 5 : 1), 0, static_cast<std::uint8_t>(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  auto w = co_await c.Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteUDPHeader(net::Conn& c, int version) {
  if (version < 3) co_return Fail(ErrUnsupportUDPVersion);
  const Bytes b{1, 6, 0};
  auto w = co_await c.Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> HalfClose(Snell& c) {
  auto w = co_await c.Stream().Write({});
  if (!w) co_return Fail(w.error());
  c.ResetReply();
  co_return Result<void>{};
}

Task<Result<std::size_t>> WritePacket(net::Conn& c, std::span<const std::uint8_t> addr,
                                      std::span<const std::uint8_t> payload) {
  if (addr.empty()) co_return Fail(Error("snell: no destination"));
  std::size_t sent = 0;
  // Each piece carries the address again and travels as a packet of its own: 20000 bytes go out as
  // 16383 and 3617. The loop tests its condition last so that an empty payload still sends one
  // packet.
  do {
    const auto piece = payload.subspan(sent, std::min(kSnellMaxPacket, payload.size() - sent));
    Bytes b{1};
    // The SOCKS type byte is dropped in each case. A domain then starts with its own length byte;
    // the IP forms put 0 in that place, followed by 4 or 6 to name the family.
    switch (addr[0]) {
      case socks5::kAtypDomainName: b.insert(b.end(), addr.begin() + 1, addr.end()); break;
      case socks5::kAtypIPv4:
        b.insert(b.end(), {0, 4});
        b.insert(b.end(), addr.begin() + 1, addr.end());
        break;
      default:
        b.insert(b.end(), {0, 6});
        b.insert(b.end(), addr.begin() + 1, addr.end());
    }
    b.insert(b.end(), piece.begin(), piece.end());
    auto w = co_await c.Write(std::as_bytes(std::span(b)));
    if (!w) co_return Fail(w.error());
    sent += piece.size();
  } while (sent < payload.size());
  co_return payload.size();
}

Task<Result<std::pair<net::Addr, std::size_t>>> ReadPacket(net::Conn& c, std::span<std::byte> into) {
  std::vector<std::uint8_t> buf(16384);
  // One read is taken as one whole datagram, which relies on `PacketConn` having set one chunk per
  // read.
  auto n = co_await c.Read(std::as_writable_bytes(std::span(buf)));
  if (!n) co_return Fail(n.error());
  if (*n == 0) co_return Fail(ErrInsufficientUDP);
  std::size_t head = 0;
  Bytes addr;
  if (buf[0] == 4) {
    if (*n < 7) co_return Fail(ErrInsufficientUDP);
    // 1 byte of version, 4 of address and 2 of port; for IPv6 the 16-byte address makes it 19. A
    // packet of exactly this length is a datagram with no payload.
    head = 7;
    addr.push_back(socks5::kAtypIPv4);
  } else if (buf[0] == 6) {
    if (*n < 19) co_return Fail(ErrInsufficientUDP);
    head = 19;
    addr.push_back(socks5::kAtypIPv6);
  } else {
    co_return Fail(ErrIPVersionInvalid);
  }
  addr.insert(addr.end(), buf.begin() + 1, buf.begin() + static_cast<std::ptrdiff_t>(head));
  auto from = socks5::UDPAddr(addr);
  if (!from) co_return Fail(ErrIPVersionInvalid);
  const std::size_t m = std::min(into.size(), *n - head);
  std::memcpy(into.data(), buf.data() + head, m);
  co_return std::pair{std::move(*from), m};
}

packet::EnhancePacketConnPtr PacketConn(std::unique_ptr<Snell> c) {
  // One chunk is one datagram.
  if (auto* a = dynamic_cast<aead::Conn*>(&c->Stream())) a->SetOneChunkPerRead(true);
  return std::make_unique<SnellPacketConn>(std::move(c));
}

Pool::~Pool() {
  // No `Return` can still be running here, because each one holds a shared pointer to its pool.
  for (auto& i : idle_) (void)i.s->Close();
}

std::size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Task<Result<std::unique_ptr<Snell>>> Pool::Get() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Snell>> stale;
  std::unique_ptr<Snell> found;
  {
    std::lock_guard lock(mu_);
    // Streams join at the back, so the front has been idle longest. With ages of 20000, 16000 and
    // 3000 ms the first two go stale and the third is returned; exactly 15000 ms still qualifies.
    while (!idle_.empty() && !found) {
      auto& oldest = idle_.front();
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.since).count();
      if (age > kMaxAgeMs) {
        stale.push_back(std::move(oldest.s));
      } else {
        found = std::move(oldest.s);
      }
      idle_.pop_front();
    }
  }
  for (auto& s : stale) (void)s->Close();
  if (found) co_return std::move(found);
  co_return co_await factory_();
}

void Pool::Put(std::shared_ptr<Lease> lease, const asio::any_io_executor& ex) {
  (void)lease->s->SetReadDeadline({});
  // The coroutine owns the pool and the lease, so both outlive the caller. `shared_from_this`
  // needs a pool that is held by a shared pointer.
  asio::co_spawn(ex, Return(shared_from_this(), std::move(lease)), asio::detached);
}

Task<void> Pool::Return(std::shared_ptr<Pool> self, std::shared_ptr<Lease> lease) {
  auto ex = co_await asio::this_coro::executor;
  // `PoolConn::Close` has moved the lease out of the connection, so no new operation can start on
  // it and `busy` only falls.
  if (lease->busy > 0) {
    // A read or write still under way (the other half of a relay that
    // failed, or the end mark on its way) ends first, within the drain time.
    const auto bound = net::Clock::now() + kSnellDrainTime;
    (void)lease->s->Stream().SetDeadline(bound);
    net::deadline::Parker parker(ex, {&lease->idle});
    while (lease->busy > 0) co_await parker.Park();
    (void)lease->s->Stream().SetDeadline({});
    // One cut off by the bound may have left a chunk half read.
    if (net::Clock::now() >= bound && !lease->reply_ended) {
      (void)lease->s->Close();
      co_return;
    }
  }
  auto s = std::move(lease->s);
  // A request already ended must not get a second zero chunk, so `HalfClose` runs only when
  // `CloseWrite` did not; if either mark failed, the stream is closed.
  if (lease->end_failed || (!lease->request_ended && !co_await HalfClose(*s))) {
    (void)s->Close();
    co_return;
  }
  // Only a stream whose last reply was read to the server's end mark may
  // carry the next request; anything left over would be read as its reply.
  if (!lease->reply_ended) {
    (void)s->Stream().SetReadDeadline(net::Clock::now() + kSnellDrainTime);
    std::vector<std::byte> buf(16384);
    std::size_t drained = 0;
    bool ended = false;
    // Reads go below `Snell`, so a reply byte is drained like the rest. The limit is tested before
    // each read, which lets the total pass it by one buffer, at most 16384 bytes.
    while (drained <= kSnellDrainBytes) {
      auto n = co_await s->Stream().Read(buf);
      if (!n) {
        ended = n.error().Is(aead::ErrZeroChunk);
        break;
      }
      drained += *n;
    }
    (void)s->Stream().SetReadDeadline({});
    if (!ended) {
      (void)s->Close();
      co_return;
    }
  }
  // `EndRequest` can leave the reply state set, and without this the next request's reply byte
  // would then reach its reader as payload.
  s->ResetReply();
  std::unique_ptr<Snell> evicted;
  {
    std::lock_guard lock(self->mu_);
    if (self->idle_.size() < kSize) {
      self->idle_.push_back(Idle{std::move(s), std::chrono::steady_clock::now()});
    } else {
      evicted = std::move(s);
    }
  }
  if (evicted) (void)evicted->Close();
}

namespace {

// Counts a read or write on a leased stream while it runs.
struct Busy {
  // The copy keeps the lease alive when `PoolConn::Close` moves `lease_` away during the wait, so
  // code after an await uses `busy.lease` only.
  explicit Busy(std::shared_ptr<Lease> l) : lease(std::move(l)) { ++lease->busy; }
  ~Busy() {
    if (--lease->busy == 0) lease->idle.NotifyAll();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  std::shared_ptr<Lease> lease;
};

}  // namespace

Task<Result<std::size_t>> PoolConn::Read(std::span<std::byte> into) {
  if (!s()) co_return Fail(net::ErrClosed);
  const Busy busy(lease_);
  auto& lease = *busy.lease;
  // Taken before the read, since `Snell::Read` itself sets the flag.
  const bool replied = lease.s->replied();
  auto r = co_await lease.s->Read(into);
  if (!r && r.error().Is(aead::ErrZeroChunk)) {
    if (!replied) {
      // The end mark of the request before on this stream.
      lease.s->ResetReply();
      // A second zero chunk here belongs to the current request and falls through to set
      // `reply_ended`; anything else is returned as it came.
      r = co_await lease.s->Read(into);
      if (r || !r.error().Is(aead::ErrZeroChunk)) co_return r;
    }
    lease.reply_ended = true;
  }
  co_return r;
}

Task<Result<std::size_t>> PoolConn::Write(std::span<const std::byte> from) {
  if (!s() || lease_->request_ended) co_return Fail(net::ErrClosed);
  const Busy busy(lease_);
  co_return co_await busy.lease->s->Stream().Write(from);
}

Result<void> PoolConn::CloseWrite() {
  if (!s() || lease_->request_ended) return {};
  // Set at once and not when the mark is sent, so later writes are refused and a second call does
  // nothing. Raising `busy` here likewise makes a `Close` that follows wait for the mark.
  lease_->request_ended = true;
  ++lease_->busy;
  asio::co_spawn(ex_, EndRequest(lease_), asio::detached);
  return {};
}

Task<void> PoolConn::EndRequest(std::shared_ptr<Lease> lease) {
  // The zero chunk alone: the reply is still being read, so the stream stays
  // in its replied state.
  auto w = co_await lease->s->Stream().Write({});
  // The failure has no caller to go to; it is recorded before `busy` falls, as `Return` reads it
  // once the count is 0.
  if (!w) lease->end_failed = true;
  if (--lease->busy == 0) lease->idle.NotifyAll();
}

Result<void> PoolConn::Close() {
  if (!s()) return Fail(net::ErrClosed);
  // The move empties `lease_`, so a second `Close`, or the destructor's, fails with ErrClosed and
  // the stream is handed back just once.
  pool_->Put(std::move(lease_), ex_);
  return {};
}

}  // namespace zentra::transport::snell
