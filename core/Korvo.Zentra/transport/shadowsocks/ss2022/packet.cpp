// The 2022 datagrams, both sides.

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/utils/crypto_rand.h"
#include "transport/shadowsocks/ss2022/method.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::shadowsocks::ss2022 {
namespace {

namespace net = common::net;
namespace packet = common::net::packet;
using shadowaead::AEADPtr;

// How long a UDP session is kept without traffic.
constexpr std::chrono::seconds kSessionIdle{300};

std::uint64_t RandomU64() {
  std::uint8_t b[8];
  (void)common::utils::CryptoRandom(b);
  return GetU64(b);
}

// The session key comes from the user key and the id's eight bytes, so either side can derive the
// other's key from the session id a packet carries.
Result<AEADPtr> SessionAEADFor(const Method& m, std::uint64_t sid) {
  std::uint8_t s[8];
  PutU64(s, sid);
  return m.StreamAEAD(m.SessionKey(m.UserKey(), s));
}

// One datagram sealed for session `sid`: its body is the type (0 from the
// client, 1 from the server), the timestamp, the client's session id in a
// reply, no padding, then `from` (address and payload).
Result<Bytes> SealDatagram(const Method& m, std::uint64_t sid, std::uint64_t pid,
                           std::optional<std::uint64_t> client_sid, std::span<const std::byte> from,
                           shadowaead::AEAD* aead) {
  // The head is 1 type byte, 8 of timestamp and 2 of padding length, 11 in all; a reply adds the
  // 8-byte client id, making 19. A 30-byte `from` thus gives a body of 41 or 49 bytes.
  const std::size_t head = client_sid ? 19 : 11;
  Bytes body(head + from.size());
  body[0] = client_sid ? 1 : 0;
  PutU64(body.data() + 1, static_cast<std::uint64_t>(m.NowUnix()));
  if (client_sid) PutU64(body.data() + 9, *client_sid);
  // The padding length fills the last two head bytes, at offset 9 in a request and 17 in a reply.
  PutU16(body.data() + head - 2, 0);
  std::memcpy(body.data() + head, from.data(), from.size());
  std::uint8_t nonce[24];
  if (auto r = common::utils::CryptoRandom(nonce); !r) return Fail(r.error());
  // `!client_sid` is true for client datagrams, so the one optional argument decides the type
  // byte, the layout and the direction passed here.
  return m.SealPacket(sid, pid, body, !client_sid, nonce, aead);
}

// A body's common head: type and timestamp, checked.
Result<std::size_t> CheckHead(const Method& m, std::span<const std::uint8_t> body, std::uint8_t type) {
  // Nine bytes cover the type and the timestamp, so both reads below stay inside the body. The
  // returned 9 is where the padding length starts in a request and the echoed client id in a
  // reply.
  if (body.size() < 9) return Fail(ErrShortPacket2022);
  // The client expects 1 and the server 0, so a datagram sent back to the side that made it is
  // refused here.
  if (body[0] != type) return Fail(ErrBadHeaderType);
  if (!m.Fresh(static_cast<std::int64_t>(GetU64(body.data() + 1)))) return Fail(ErrBadTimestamp);
  return 9;
}

// Skips the padding at `off`; the offset of the SOCKS address.
Result<std::size_t> SkipPadding(std::span<const std::uint8_t> body, std::size_t off) {
  if (body.size() < off + 2) return Fail(ErrShortPacket2022);
  const std::size_t pad = GetU16(body.data() + off);
  off += 2;
  // `off` is at most the body size by now, so the subtraction cannot wrap. With 60 bytes, an
  // offset of 9 and a padding of 5, 49 bytes remain after the length and the address starts at 16.
  if (body.size() - off < pad) return Fail(ErrBadPadding);
  return off + pad;
}

std::span<std::byte> Bytes2022(std::span<std::uint8_t> s) { return std::as_writable_bytes(s); }

// The read side both ends share: each datagram is opened in place by
// `Unwrap`, which leaves the SOCKS address and payload.
class Opening2022 : public packet::ForwardEnhancePacketConn {
 public:
  using ForwardEnhancePacketConn::ForwardEnhancePacketConn;

  Task<packet::WaitRead> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto got = Unwrap(std::span(reinterpret_cast<std::uint8_t*>(r.data.data()), r.data.size()), r.addr);
    if (!got) {
      // The caller gets no data on failure, so the buffer is given back here; the sender's address
      // is still reported with the error.
      r.put();
      co_return packet::WaitRead{{}, {}, std::move(r.addr), got.error()};
    }
    // Only the view is narrowed: the plaintext still lies in the received buffer, so it must not
    // be used after `put` has run.
    r.data = Bytes2022(*got);
    co_return r;
  }

  // The datagram is received and opened in the caller's buffer, so `into` needs room for the whole
  // sealed packet and not just for the payload.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto got = co_await inner_->ReadFrom(into);
    if (!got) co_return Fail(got.error());
    auto plain = Unwrap(std::span(reinterpret_cast<std::uint8_t*>(into.data()), got->size), got->from);
    if (!plain) co_return Fail(plain.error());
    // The plaintext starts further on in the same buffer and may overlap its destination, which
    // rules out memcpy.
    std::memmove(into.data(), plain->data(), plain->size());
    co_return net::Received{plain->size(), std::move(got->from)};
  }

 protected:
  // The result is a view into `pkt`, valid only as long as that memory is. Implementations take
  // their own lock, as the read methods hold none.
  virtual Result<std::span<std::uint8_t>> Unwrap(std::span<std::uint8_t> pkt, const net::Addr& from) = 0;
};

// Client side: one session to the server.
class ClientPacket2022 final : public Opening2022 {
 public:
  ClientPacket2022(packet::EnhancePacketConnPtr inner, MethodPtr m)
      : Opening2022(std::move(inner)), m_(std::move(m)), sid_(RandomU64()) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    Bytes pkt;
    {
      // The lock covers the lazy AEAD and the packet counter, and its block ends before the
      // co_await: a std::mutex must not stay held while the coroutine is suspended, since it may
      // resume on another thread.
      std::lock_guard lock(wmu_);
      if (!enc_ && m_->family() != Family::Chacha20 && m_->family() != Family::Chacha8) {
        auto a = SessionAEADFor(*m_, sid_);
        if (!a) co_return Fail(a.error());
        enc_ = std::move(*a);
      }
      // The counter moves on even when sealing fails, so a packet id is skipped rather than used
      // twice in the session.
      auto sealed = SealDatagram(*m_, sid_, pid_++, std::nullopt, from, enc_.get());
      if (!sealed) co_return Fail(sealed.error());
      pkt = std::move(*sealed);
    }
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(pkt)), to);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

 private:
  // What is kept for one server session id: its opening AEAD, the packet ids already taken and the
  // time of the last accepted packet, by which idle entries are dropped.
  struct Remote {
    AEADPtr aead;
    ReplayWindow window;
    std::chrono::steady_clock::time_point seen;
  };

  // Opens a server packet in place: the SOCKS address and payload.
  Result<std::span<std::uint8_t>> Unwrap(std::span<std::uint8_t> pkt, const net::Addr&) override {
    std::lock_guard lock(rmu_);
    auto opened = m_->OpenPacket(pkt, [this](std::uint64_t sid) -> shadowaead::AEAD* {
      auto& r = remotes_[sid];
      // The AEAD is derived once per server session and then reused. A failed derivation leaves
      // the entry without one, so the next packet tries again.
      if (!r.aead) {
        auto a = SessionAEADFor(*m_, sid);
        if (!a) return nullptr;
        r.aead = std::move(*a);
      }
      return r.aead.get();
    });
    if (!opened) return Fail(opened.error());
    auto& remote = remotes_[opened->session_id];
    // The id is only checked here and is added after the remaining checks, so a packet refused for
    // its head, session or padding does not use up its id.
    if (!remote.window.Check(opened->packet_id)) return Fail(ErrPacketReplay);
    auto body = opened->body;
    auto off = CheckHead(*m_, body, 1);
    if (!off) return Fail(off.error());
    if (body.size() < *off + 8) return Fail(ErrShortPacket2022);
    // A reply names the client session it answers, at offset 9 to 16; one meant for another
    // session, such as an earlier one on the same port, is refused.
    if (GetU64(body.data() + *off) != sid_) return Fail(ErrBadSession);
    auto addr_at = SkipPadding(body, *off + 8);
    if (!addr_at) return Fail(addr_at.error());
    remote.window.Add(opened->packet_id);
    const auto now = std::chrono::steady_clock::now();
    // The time must be set before the sweep below: this session then has an age of zero, and the
    // entry `remote` refers to is not erased.
    remote.seen = now;
    // A client takes replies of several server sessions (a restarted server
    // has a new one); old ones go after a while.
    if (remotes_.size() > 8) std::erase_if(remotes_, [&](auto& kv) { return now - kv.second.seen > kSessionIdle; });
    return body.subspan(*addr_at);
  }

  MethodPtr m_;
  std::uint64_t sid_;
  std::uint64_t pid_ = 0;
  // `wmu_` guards `pid_` and `enc_`, `rmu_` guards `remotes_`; sending and receiving share no
  // changing state, so neither waits for the other.
  std::mutex wmu_, rmu_;
  AEADPtr enc_;
  std::map<std::uint64_t, Remote> remotes_;
};

// Server side: sessions by client session id; replies go to the session the
// client address last used.
class ServerPacket2022 final : public Opening2022 {
 public:
  ServerPacket2022(packet::EnhancePacketConnPtr inner, MethodPtr m) : Opening2022(std::move(inner)), m_(std::move(m)) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    Bytes pkt;
    {
      std::lock_guard lock(mu_);
      // The lookup takes two steps, from address text to client session id to session. An address
      // that has sent no accepted packet has no session to seal under, so the write fails.
      auto by = by_addr_.find(to.String());
      if (by == by_addr_.end()) co_return Fail(ErrBadSession);
      auto it = sessions_.find(by->second);
      if (it == sessions_.end()) co_return Fail(ErrBadSession);
      auto& s = it->second;
      // Replies are sealed under the server's own session id, not the client's, and the AEAD is
      // made at the first reply.
      if (!s.enc && (m_->family() == Family::AesGcm || m_->family() == Family::AesCcm)) {
        auto a = SessionAEADFor(*m_, s.server_sid);
        if (!a) co_return Fail(a.error());
        s.enc = std::move(*a);
      }
      // `it->first` is the client's session id; it goes into the reply body, where the client
      // compares it with its own.
      auto sealed = SealDatagram(*m_, s.server_sid, s.pid++, it->first, from, s.enc.get());
      if (!sealed) co_return Fail(sealed.error());
      pkt = std::move(*sealed);
    }
    auto w = co_await inner_->WriteTo(std::as_bytes(std::span(pkt)), to);
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

 private:
  // `dec` belongs to the client's session id and `enc` to `server_sid`. `pid` counts the replies,
  // and `addr` is the last sender address, kept so that Prune can find the matching entry in
  // `by_addr_`.
  struct Session {
    AEADPtr dec, enc;
    ReplayWindow window;
    std::uint64_t server_sid = 0;
    std::uint64_t pid = 0;
    std::chrono::steady_clock::time_point seen;
    std::string addr;
  };

  Result<std::span<std::uint8_t>> Unwrap(std::span<std::uint8_t> pkt, const net::Addr& from) override {
    std::lock_guard lock(mu_);
    auto opened = m_->OpenPacket(pkt, [&](std::uint64_t sid) -> shadowaead::AEAD* {
      auto it = sessions_.find(sid);
      if (it != sessions_.end()) return it->second.dec.get();
      auto a = SessionAEADFor(*m_, sid);
      if (!a) return nullptr;
      // The AEAD of an unknown session waits outside the map until the packet has passed its
      // checks. The lock is held throughout, so no other packet can replace it in between.
      pending_ = std::move(*a);
      return pending_.get();
    });
    if (!opened) return Fail(opened.error());
    auto body = opened->body;
    auto off = CheckHead(*m_, body, 0);
    if (!off) return Fail(off.error());
    auto addr_at = SkipPadding(body, *off);
    if (!addr_at) return Fail(addr_at.error());
    auto it = sessions_.find(opened->session_id);
    if (it == sessions_.end()) {
      // Only a packet that validated opens a session.
      Prune();
      // The new session is added after Prune has run, because its `seen` is not set yet and could
      // count as long idle.
      Session s;
      s.dec = std::move(pending_);
      s.server_sid = RandomU64();
      it = sessions_.emplace(opened->session_id, std::move(s)).first;
    }
    auto& s = it->second;
    if (!s.window.Check(opened->packet_id)) return Fail(ErrPacketReplay);
    s.window.Add(opened->packet_id);
    s.seen = std::chrono::steady_clock::now();
    // The address is taken from each accepted packet, so replies follow a client whose address
    // changes in mid-session. If two sessions use one address, the later packet decides which of
    // them gets the replies.
    s.addr = from.String();
    by_addr_[s.addr] = opened->session_id;
    return body.subspan(*addr_at);
  }

  // It runs only when a new session is opened, so idle sessions stay until then. The caller holds
  // `mu_`.
  void Prune() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second.seen > kSessionIdle) {
        // The address may have passed to a newer session since; its entry is erased only while it
        // still names the one being dropped.
        if (auto b = by_addr_.find(it->second.addr); b != by_addr_.end() && b->second == it->first) by_addr_.erase(b);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  MethodPtr m_;
  // One mutex guards all the fields below, since reads create the sessions that writes look up and
  // count in.
  std::mutex mu_;
  AEADPtr pending_;
  std::map<std::uint64_t, Session> sessions_;
  std::map<std::string, std::uint64_t> by_addr_;
};

}  // namespace

// The connection shares ownership of the method and may outlive the caller's pointer;
// `shared_from_this` requires the method to be held by a shared_ptr already.
packet::EnhancePacketConnPtr Method::ClientPacketConn(packet::EnhancePacketConnPtr pc) const {
  return std::make_unique<ClientPacket2022>(std::move(pc), shared_from_this());
}

packet::EnhancePacketConnPtr Method::ServerPacketConn(packet::EnhancePacketConnPtr pc) const {
  return std::make_unique<ServerPacket2022>(std::move(pc), shared_from_this());
}

}  // namespace zentra::transport::shadowsocks::ss2022
