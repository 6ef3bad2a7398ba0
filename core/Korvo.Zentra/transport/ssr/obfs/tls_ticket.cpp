// tls1.2_ticket_auth: the connection dressed as a TLS 1.2 session
// resumption. The ClientHello's random carries a time stamp and a keyed
// digest, its session ID the proxy's client id; the server's first flight is
// checked with the same digest; afterwards every byte travels in
// application-data records.

#include <algorithm>
#include <cstring>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "transport/ssr/obfs/obfs.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::ssr::obfs {

namespace net = common::net;

namespace {

// Gives the permit back on every exit, early failures included. It must be created after Acquire
// has returned, or it would release a permit nobody took.
struct TicketPermit {
  common::coro::Semaphore& s;
  ~TicketPermit() { s.Release(); }
};

void TicketAppend(Bytes& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }

// One application-data record per piece: pieces of 100 to 4195 bytes while
// more than 2048 remain, then the rest.
void TicketPackRecords(Bytes& out, std::span<const std::uint8_t> p) {
  auto one = [&](std::span<const std::uint8_t> piece) {
    TicketAppend(out, {0x17, 0x03, 0x03});
    tools::PutU16BE(out, static_cast<std::uint16_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  };
  while (p.size() > 2048) {
    // The random size may exceed what is left, hence the minimum. From 3000 bytes a draw of 900
    // takes 1000, and the remaining 2000 go out as one record.
    const std::size_t n = std::min<std::size_t>(100 + tools::RandIntn(4096), p.size());
    one(p.first(n));
    p = p.subspan(n);
  }
  if (!p.empty()) one(p);
}

class TLS12Ticket final : public Obfs, public std::enable_shared_from_this<TLS12Ticket> {
 public:
  // The client id is drawn once per object, so all connections made from it present the same one.
  explicit TLS12Ticket(const Base& base) : base_(base), client_id_(32) { tools::RandBytes(client_id_); }
  net::ConnPtr StreamConn(net::ConnPtr c) override;

  Bytes D(std::span<const std::uint8_t> data) const { return TLS12TicketDigest(base_.Key, client_id_, data); }
  std::string Host() const {
    std::string text = base_.Param.empty() ? base_.Host : base_.Param;
    // A text ending in a digit, as an IPv4 address does, yields an empty name. The test looks at
    // the last character of the whole comma-separated list, before one entry is picked.
    if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto at = text.find(',', start);
      parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    return parts[tools::RandIntn(parts.size())];
  }
  const Bytes& ClientID() const { return client_id_; }

 private:
  Base base_;
  Bytes client_id_;
};

// `status_` drives the connection: 0 before anything was sent, 1 once the ClientHello is out and
// data is held back, 8 when records flow. The step to 8 is made from Read, after the server's
// flight passed its check.
class TLS12TicketConn final : public common::buf::ConnWrapper {
 public:
  TLS12TicketConn(net::ConnPtr c, std::shared_ptr<const TLS12Ticket> o) : ConnWrapper(std::move(c)), o_(std::move(o)) {}

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // Read also writes, to finish the handshake, so the lock keeps the two from mixing their
    // output and the state.
    co_await lock_.Acquire();
    TicketPermit permit{lock_};
    co_return co_await WriteLocked(from);
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // Goes round until there is decoded data or a failure; a partial record or the handshake
    // itself yields nothing to return.
    for (;;) {
      if (off_ < decoded_.size()) {
        const std::size_t n = std::min(into.size(), decoded_.size() - off_);
        std::memcpy(into.data(), decoded_.data() + off_, n);
        off_ += n;
        if (off_ == decoded_.size()) {
          decoded_.clear();
          off_ = 0;
        }
        co_return n;
      }
      std::vector<std::uint8_t> buf(32768);
      auto n = co_await inner().Read(std::as_writable_bytes(std::span(buf)));
      if (!n) co_return Fail(n.error());
      buf.resize(*n);
      if (status_ == 8) {
        under_.insert(under_.end(), buf.begin(), buf.end());
        std::size_t at = 0;
        // Six bytes are a five-byte record header and at least one byte of content.
        while (under_.size() - at >= 6) {
          const std::uint8_t* r = under_.data() + at;
          if (r[0] != 0x17 || r[1] != 0x03 || r[2] != 0x03) {
            under_.clear();
            co_return Fail(Error("tls1.2_ticket_auth incorrect magic number"));
          }
          const std::size_t len = tools::U16BE(r + 3);
          // The record is not complete yet. With 600 of 1005 bytes present it stays in `under_`
          // until a later read brings the rest.
          if (under_.size() - at < len + 5) break;
          decoded_.insert(decoded_.end(), r + 5, r + 5 + len);
          at += len + 5;
        }
        // Removes the decoded records in one step and keeps the unfinished tail.
        under_.erase(under_.begin(), under_.begin() + static_cast<std::ptrdiff_t>(at));
        continue;
      }
      // The server's first flight.
      if (buf.size() < 76) co_return Fail(Error("tls1.2_ticket_auth too short data"));
      // Eleven bytes in, behind the record header (5), the handshake header (4) and the version
      // (2), the server's random begins: 22 bytes, then their 10-byte digest at 33. The second
      // digest covers everything before the last 10 bytes.
      const auto d1 = o_->D(std::span(buf).subspan(11, 22));
      const auto d2 = o_->D(std::span(buf).first(buf.size() - 10));
      if (!std::equal(d1.begin(), d1.end(), buf.begin() + 33) || !std::equal(d2.begin(), d2.end(), buf.end() - 10)) {
        co_return Fail(Error("tls1.2_ticket_auth hmac verifying failed"));
      }
      // The empty write below is the signal to send the finishing flight and the held data. The
      // permit ends with this pass of the loop, so the lock is free before the next read waits.
      co_await lock_.Acquire();
      TicketPermit permit{lock_};
      (void)co_await WriteLocked({});
    }
  }

  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

 private:
  // Held records before the handshake: one record when it fits its length
  // field, else pieces as after the handshake.
  void Hold(std::span<const std::uint8_t> p) {
    // 65535 is the most the two-byte length field can state.
    if (p.size() <= 65535) {
      TicketAppend(send_buf_, {0x17, 0x03, 0x03});
      tools::PutU16BE(send_buf_, static_cast<std::uint16_t>(p.size()));
      send_buf_.insert(send_buf_.end(), p.begin(), p.end());
    } else {
      TicketPackRecords(send_buf_, p);
    }
  }

  Task<Result<std::size_t>> WriteLocked(std::span<const std::byte> from) {
    const auto p = std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size());
    Bytes out;
    if (status_ == 8) {
      TicketPackRecords(out, p);
      auto w = co_await inner().Write(std::as_bytes(std::span(out)));
      if (!w) co_return Fail(w.error());
      co_return from.size();
    }
    // The first write sends the ClientHello in place of the data, which is held until the server
    // answered. The caller is still told that all its bytes were taken.
    if (status_ == 0) {
      if (!p.empty()) Hold(p);
      status_ = 1;
      out = ClientHello();
      auto w = co_await inner().Write(std::as_bytes(std::span(out)));
      if (!w) co_return Fail(w.error());
      co_return from.size();
    }
    // Data written while the server's flight is awaited is held as well; an empty write goes on to
    // finish the handshake.
    if (!p.empty()) {
      Hold(p);
      co_return from.size();
    }
    // The finishing flight, then what was held.
    TicketAppend(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    // 22 random bytes and the 10-byte digest fill the announced length 0x20. The digest covers all
    // bytes of `out` up to here.
    tools::AppendRandBytes(out, 22);
    const auto d = o_->D(out);
    out.insert(out.end(), d.begin(), d.end());
    // Already packed into records by Hold, so it is appended as it is.
    out.insert(out.end(), send_buf_.begin(), send_buf_.end());
    send_buf_.clear();
    status_ = 8;
    auto w = co_await inner().Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return 0;
  }

  // Built from the inside out, because each length field needs the size of what it encloses: the
  // body, the extensions, then the two headers.
  Bytes ClientHello() const {
    Bytes body;
    TicketAppend(body, {0x03, 0x03});
    const auto now = static_cast<std::uint32_t>(tools::NowSeconds());
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
    tools::AppendRandBytes(body, 18);
    // Skips the two version bytes and covers the time (4) and the random bytes (18). With the
    // digest this makes the 32 bytes of a TLS random.
    const auto d = o_->D(std::span(body).subspan(2, 22));
    body.insert(body.end(), d.begin(), d.end());
    body.push_back(0x20);
    body.insert(body.end(), o_->ClientID().begin(), o_->ClientID().end());
    // The leading 0x001c counts 28 bytes, which are 14 cipher suites of two bytes.
    TicketAppend(body, {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a,
                        0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
    TicketAppend(body, {0x01, 0x00});
    Bytes ext;
    TicketAppend(ext, {0xff, 0x01, 0x00, 0x01, 0x00});
    const std::string host = o_->Host();
    const auto h = static_cast<std::uint16_t>(host.size());
    TicketAppend(ext, {0x00, 0x00});
    // The name is wrapped in nested lengths: for 11 characters the extension holds 16 bytes (list
    // length 2, type 1, name length 2, name) and the list 14.
    tools::PutU16BE(ext, static_cast<std::uint16_t>(h + 5));
    tools::PutU16BE(ext, static_cast<std::uint16_t>(h + 3));
    ext.push_back(0x00);
    tools::PutU16BE(ext, h);
    ext.insert(ext.end(), host.begin(), host.end());
    TicketAppend(ext, {0x00, 0x17, 0x00, 0x00});
    // A multiple of 16 between 128 and 384.
    const auto t = static_cast<std::uint16_t>(16 * (8 + tools::RandIntn(17)));
    TicketAppend(ext, {0x00, 0x23});
    tools::PutU16BE(ext, t);
    tools::AppendRandBytes(ext, t);
    TicketAppend(ext, {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                       0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    TicketAppend(ext, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    TicketAppend(ext, {0x00, 0x12, 0x00, 0x00});
    TicketAppend(ext, {0x75, 0x50, 0x00, 0x00});
    TicketAppend(ext, {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    TicketAppend(ext, {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    tools::PutU16BE(body, static_cast<std::uint16_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes out;
    TicketAppend(out, {0x16, 0x03, 0x01});
    // The 4 extra bytes are the handshake type and its three-byte length. The high byte of that
    // length is written as zero, so the body must stay below 65536 bytes.
    tools::PutU16BE(out, static_cast<std::uint16_t>(body.size() + 4));
    out.push_back(0x01);
    out.push_back(0x00);
    tools::PutU16BE(out, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  std::shared_ptr<const TLS12Ticket> o_;
  common::coro::Semaphore lock_{1};
  int status_ = 0;
  // `decoded_` is content ready for the caller, read from `off_` on; `under_` is raw input not yet
  // split into records; `send_buf_` holds finished records waiting for the handshake.
  Bytes decoded_, under_, send_buf_;
  std::size_t off_ = 0;
};

net::ConnPtr TLS12Ticket::StreamConn(net::ConnPtr c) {
  return std::make_unique<TLS12TicketConn>(std::move(c), shared_from_this());
}

}  // namespace

Bytes TLS12TicketDigest(std::span<const std::uint8_t> key, std::span<const std::uint8_t> client_id,
                        std::span<const std::uint8_t> data) {
  // The order matters: the key first, then the client id.
  Bytes k(key.begin(), key.end());
  k.insert(k.end(), client_id.begin(), client_id.end());
  auto d = tools::HmacSHA1(k, data);
  d.resize(10);
  return d;
}

Bytes TLS12TicketClientID(const Obfs& o) {
  const auto* t = dynamic_cast<const TLS12Ticket*>(&o);
  return t != nullptr ? t->ClientID() : Bytes{};
}

ObfsPtr NewTLS12Ticket(const Base& base) { return std::make_shared<TLS12Ticket>(base); }

}  // namespace zentra::transport::ssr::obfs
