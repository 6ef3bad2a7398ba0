// The 2022 stream, both sides.

#include <cstring>
#include <optional>

#include "common/buf/conn.h"
#include "common/utils/crypto_rand.h"
#include "transport/shadowsocks/ss2022/method.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::shadowsocks::ss2022 {
namespace {

namespace net = common::net;
using shadowaead::AEAD;
using shadowaead::AEADPtr;

constexpr std::size_t kTag2022 = AEAD::kTagSize;
// The length of a chunk is sealed by itself, so it comes with a tag of its own.
constexpr std::size_t kLenPart2022 = 2 + kTag2022;
// Read-ahead room: at least one whole largest chunk.
constexpr std::size_t kRoom2022 = 2 * (kLenPart2022 + kMaxChunk + kTag2022);

std::uint8_t* U8p(std::byte* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* U8p(const std::byte* p) { return reinterpret_cast<const std::uint8_t*>(p); }

// Returned when a side acts before the request exists: a server writing before it has read one, or
// a client reading before it has sent one.
const Error ErrNoRequest{"shadowsocks 2022: write before the request"};

// Either end of the stream, told apart by `server_`. The first Write sends a salt and header and
// sets `enc_`; the first Read checks the peer's and sets `dec_`. After that, data travel as chunks
// of a sealed 2-byte length and a sealed payload. A client has to write first and a server to read
// first, since the response repeats the request's salt. Apart from those salts, reading and
// writing keep separate state.
class Stream2022 final : public common::buf::ConnWrapper {
 public:
  Stream2022(net::ConnPtr inner, MethodPtr method, bool server)
      : ConnWrapper(std::move(inner)), m_(std::move(method)), server_(server) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (pending_off_ < pending_.size()) co_return Give(into);
    // A header failure is final. `dec_` may already be set by then, so without this check the next
    // call would go on to read chunks.
    if (err_) co_return Fail(*err_);
    if (!dec_) {
      // Not one conditional expression over both awaits: g++ 12 destroys
      // the result of such an expression twice.
      Result<void> r;
      if (server_) {
        r = co_await ReadRequest();
      } else {
        r = co_await ReadResponse();
      }
      if (!r) {
        err_ = r.error();
        // The refusal is reported only after the peer's stream has ended or failed.
        if (server_) co_await Drain();
        co_return Fail(r.error());
      }
      // A response header may come with an empty payload; then the loop below waits for the first
      // chunk.
      if (pending_off_ < pending_.size()) co_return Give(into);
    }
    for (;;) {
      if (auto r = co_await Need(kLenPart2022); !r) co_return Fail(r.error());
      std::uint8_t len[2];
      if (auto r = Open(len, std::span(in_.data() + start_, kLenPart2022)); !r) co_return Fail(r.error());
      start_ += kLenPart2022;
      const std::size_t n = GetU16(len);
      // Need may move the read-ahead bytes, so the span is taken only after it returns.
      if (auto r = co_await Need(n + kTag2022); !r) co_return Fail(r.error());
      auto sealed = std::span(in_.data() + start_, n + kTag2022);
      start_ += n + kTag2022;
      // An empty chunk still has a tag to check and a nonce to use up. Reading goes on, so the
      // caller does not get a count of 0 for it.
      if (n == 0) {
        if (auto r = Open(nullptr, sealed); !r) co_return Fail(r.error());
        continue;
      }
      // With enough room the chunk is opened straight into the caller's buffer, saving a copy.
      if (into.size() >= n) {
        if (auto r = Open(U8p(into.data()), sealed); !r) co_return Fail(r.error());
        co_return n;
      }
      pending_.resize(n);
      pending_off_ = 0;
      if (auto r = Open(pending_.data(), sealed); !r) co_return Fail(r.error());
      co_return Give(into);
    }
  }

  // Collects the header, if due, and the sealed chunks in `out_`, so that small data leave in a
  // single write. The first call on the client must begin with the whole target address.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto bytes = std::span(U8p(from.data()), from.size());
    out_.clear();
    if (!enc_) {
      auto r = server_ ? StartResponse(bytes) : StartRequest(bytes);
      if (!r) co_return Fail(r.error());
      // The header already carries these bytes; what is left goes into ordinary chunks.
      bytes = bytes.subspan(*r);
    }
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kMaxChunk);
      if (auto r = SealChunk(bytes.first(n)); !r) co_return Fail(r.error());
      bytes = bytes.subspan(n);
      // Sending at this mark keeps `out_` bounded when `from` is large.
      if (out_.size() >= 4 * kMaxChunk) {
        auto w = co_await inner().Write(std::as_bytes(std::span(out_)));
        if (!w) co_return Fail(w.error());
        out_.clear();
      }
    }
    if (!out_.empty()) {
      auto w = co_await inner().Write(std::as_bytes(std::span(out_)));
      if (!w) co_return Fail(w.error());
    }
    co_return from.size();
  }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

 private:
  // Hands out what is kept of an opened chunk. With 1000 bytes pending and room for 400, three
  // calls give 400, 400 and 200, and the last one resets the buffer.
  std::size_t Give(std::span<std::byte> into) {
    const std::size_t n = std::min(into.size(), pending_.size() - pending_off_);
    std::memcpy(into.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    return n;
  }

  // Makes at least `n` read-ahead bytes available at `start_`.
  Task<Result<void>> Need(std::size_t n) {
    if (in_.empty()) in_.resize(kRoom2022);
    while (end_ - start_ < n) {
      // Unused bytes move to the front to free room behind them: with `start_` 100 and `end_` 130,
      // the 30 bytes go to 0 and reading continues at 30. Spans into `in_` do not survive this.
      if (start_ > 0) {
        std::memmove(in_.data(), in_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto got = co_await inner().Read(std::as_writable_bytes(std::span(in_.data() + end_, in_.size() - end_)));
      if (!got) {
        if (got.error().Is(net::ErrEof) && end_ > start_) co_return Fail(net::ErrUnexpectedEOF);
        co_return Fail(got.error());
      }
      end_ += *got;
    }
    co_return Result<void>{};
  }

  // Opens the next sealed piece. A null `out` is for pieces without plain bytes, where only the
  // tag counts. The nonce moves on by one per piece, in step with the sender's.
  Result<void> Open(std::uint8_t* out, std::span<const std::uint8_t> sealed) {
    std::uint8_t scratch[kTag2022];
    auto r = dec_->Open(out != nullptr ? out : scratch, std::span(rnonce_, 12), sealed);
    shadowaead::Increment(rnonce_);
    return r;
  }

  // Appends one chunk to `out_`, using two nonces: after a header has used 0 and 1, the first
  // chunk takes 2 and 3. `payload` may hold at most kMaxChunk bytes, as Write ensures, and must
  // not lie in `out_`, which can be reallocated here.
  Result<void> SealChunk(std::span<const std::uint8_t> payload) {
    const std::size_t off = out_.size();
    out_.resize(off + kLenPart2022 + payload.size() + kTag2022);
    std::uint8_t len[2];
    PutU16(len, static_cast<std::uint16_t>(payload.size()));
    if (auto r = enc_->Seal(out_.data() + off, std::span(wnonce_, 12), len); !r) return r;
    shadowaead::Increment(wnonce_);
    if (auto r = enc_->Seal(out_.data() + off + kLenPart2022, std::span(wnonce_, 12), payload); !r) return r;
    shadowaead::Increment(wnonce_);
    return {};
  }

  // Client: salt, identity headers and both header chunks in one write; the
  // count of `bytes` the header took.
  Result<std::size_t> StartRequest(std::span<const std::uint8_t> bytes) {
    auto addr = socks5::SplitAddr(bytes);
    if (!addr) return Fail(ErrBadAddress);
    auto rest = bytes.subspan(addr->size());
    // The address, the 2-byte padding length and the payload share one header chunk. For
    // example.com the address takes 1 + 1 + 11 + 2 = 15 bytes, which leaves kMaxChunk - 17.
    const std::size_t room = kMaxChunk - addr->size() - 2;
    auto payload = rest.first(std::min(rest.size(), room));
    Bytes padding;
    if (payload.empty()) {
      // Without a payload yet, random padding hides the header's length.
      std::uint8_t r[2];
      if (auto ok = common::utils::CryptoRandom(r); !ok) return Fail(ok.error());
      // Gives 1 to kMaxPadding bytes and never 0, because ReadRequest refuses a header with
      // neither payload nor padding.
      padding.resize(1 + GetU16(r) % kMaxPadding);
      if (auto ok = common::utils::CryptoRandom(padding); !ok) return Fail(ok.error());
    }
    // Kept after sending, as ReadResponse compares the salt the server repeats with it.
    salt_.resize(m_->KeySize());
    if (auto ok = common::utils::CryptoRandom(salt_); !ok) return Fail(ok.error());
    auto sealed = m_->SealRequest(salt_, *addr, payload, padding, m_->NowUnix(), &enc_);
    if (!sealed) return Fail(sealed.error());
    out_ = std::move(*sealed);
    // The header used nonces 0 and 1.
    wnonce_[0] = 2;
    // Counts plain bytes of the caller, address included and padding not, so that Write can skip
    // them.
    return addr->size() + payload.size();
  }

  // Server: salt and the response header carrying the first payload chunk.
  Result<std::size_t> StartResponse(std::span<const std::uint8_t> bytes) {
    // ReadRequest fills this only after the whole request has passed its checks.
    if (request_salt_.empty()) return Fail(ErrNoRequest);
    Bytes salt(m_->KeySize());
    if (auto ok = common::utils::CryptoRandom(salt); !ok) return Fail(ok.error());
    // The fresh salt gives this direction its own session key, so its nonces can start at 0.
    auto a = m_->StreamAEAD(m_->SessionKey(m_->UserKey(), salt));
    if (!a) return Fail(a.error());
    enc_ = std::move(*a);
    const auto payload = bytes.first(std::min(bytes.size(), kMaxChunk));
    // Type, timestamp, request salt and payload length. With a 32-byte salt that is 1 + 8 + 32 + 2
    // = 43 bytes, and the length sits at offset 41.
    Bytes header(1 + 8 + request_salt_.size() + 2);
    header[0] = 1;
    PutU64(header.data() + 1, static_cast<std::uint64_t>(m_->NowUnix()));
    std::memcpy(header.data() + 9, request_salt_.data(), request_salt_.size());
    PutU16(header.data() + 9 + request_salt_.size(), static_cast<std::uint16_t>(payload.size()));
    out_ = std::move(salt);
    std::size_t off = out_.size();
    out_.resize(off + header.size() + kTag2022 + payload.size() + kTag2022);
    if (auto r = enc_->Seal(out_.data() + off, std::span(wnonce_, 12), header); !r) return Fail(r.error());
    shadowaead::Increment(wnonce_);
    off += header.size() + kTag2022;
    // Sealed even when empty, since the client expects a tag here in any case.
    if (auto r = enc_->Seal(out_.data() + off, std::span(wnonce_, 12), payload); !r) return Fail(r.error());
    shadowaead::Increment(wnonce_);
    return payload.size();
  }

  Task<Result<void>> ReadRequest() {
    const std::size_t ks = m_->KeySize();
    // Salt and fixed header come first; the 11 bytes are a type, an 8-byte timestamp and the
    // 2-byte length of the variable part.
    if (auto r = co_await Need(ks + 11 + kTag2022); !r) co_return Fail(r.error());
    // Copied out, because the later Need may overwrite this place in `in_`.
    Bytes salt(in_.data() + start_, in_.data() + start_ + ks);
    auto a = m_->StreamAEAD(m_->SessionKey(m_->UserKey(), salt));
    if (!a) co_return Fail(a.error());
    dec_ = std::move(*a);
    start_ += ks;
    std::uint8_t fixed[11];
    if (auto r = Open(fixed, std::span(in_.data() + start_, 11 + kTag2022)); !r) co_return Fail(r.error());
    start_ += 11 + kTag2022;
    if (fixed[0] != 0) co_return Fail(ErrBadHeaderType);
    if (!m_->Fresh(static_cast<std::int64_t>(GetU64(fixed + 1)))) co_return Fail(ErrBadTimestamp);
    // The salt is recorded only after the header has opened and its time was accepted, so data
    // made without the key cannot fill the pool.
    if (auto pool = m_->salts(); pool && !pool->CheckAndAdd(salt, m_->Now())) {
      co_return Fail(ErrSaltNotUnique);
    }
    const std::size_t var_len = GetU16(fixed + 9);
    if (auto r = co_await Need(var_len + kTag2022); !r) co_return Fail(r.error());
    Bytes var(var_len);
    if (auto r = Open(var.data(), std::span(in_.data() + start_, var_len + kTag2022)); !r) co_return Fail(r.error());
    start_ += var_len + kTag2022;
    auto addr = socks5::SplitAddr(var);
    if (!addr) co_return Fail(ErrBadAddress);
    std::size_t off = addr->size();
    // The variable part is address, 2-byte padding length, padding and payload. Each length is
    // compared with what is left before it is used.
    if (var.size() - off < 2) co_return Fail(ErrBadPadding);
    const std::size_t pad = GetU16(var.data() + off);
    off += 2;
    if (pad > kMaxPadding || var.size() - off < pad) co_return Fail(ErrBadPadding);
    off += pad;
    if (pad == 0 && off == var.size()) co_return Fail(ErrNoPadding);
    // The reader gets the address first and then the early payload, the same bytes the client
    // passed to its first Write. A 15-byte address with 18 bytes of payload makes 33 pending
    // bytes.
    pending_ = std::move(*addr);
    pending_.insert(pending_.end(), var.begin() + static_cast<std::ptrdiff_t>(off), var.end());
    pending_off_ = 0;
    // Set last, as it is what allows StartResponse to run.
    request_salt_ = std::move(salt);
    co_return Result<void>{};
  }

  Task<Result<void>> ReadResponse() {
    if (salt_.empty()) co_return Fail(ErrNoRequest);
    const std::size_t ks = m_->KeySize();
    const std::size_t header = 1 + 8 + ks + 2;
    if (auto r = co_await Need(ks + header + kTag2022); !r) co_return Fail(r.error());
    auto a = m_->StreamAEAD(m_->SessionKey(m_->UserKey(), std::span(in_.data() + start_, ks)));
    if (!a) co_return Fail(a.error());
    dec_ = std::move(*a);
    start_ += ks;
    Bytes h(header);
    if (auto r = Open(h.data(), std::span(in_.data() + start_, header + kTag2022)); !r) co_return Fail(r.error());
    start_ += header + kTag2022;
    if (h[0] != 1) co_return Fail(ErrBadHeaderType);
    if (!m_->Fresh(static_cast<std::int64_t>(GetU64(h.data() + 1)))) co_return Fail(ErrBadTimestamp);
    // Ties the response to this very request; one recorded from another connection repeats a
    // different salt.
    if (std::memcmp(h.data() + 9, salt_.data(), ks) != 0) co_return Fail(ErrBadRequestSalt);
    const std::size_t n = GetU16(h.data() + 9 + ks);
    if (auto r = co_await Need(n + kTag2022); !r) co_return Fail(r.error());
    pending_.resize(n);
    pending_off_ = 0;
    if (auto r = Open(n > 0 ? pending_.data() : nullptr, std::span(in_.data() + start_, n + kTag2022)); !r) {
      co_return Fail(r.error());
    }
    start_ += n + kTag2022;
    co_return Result<void>{};
  }

  // A refused request reads on to the end (or the caller's deadline), so
  // that how much of it was read tells a prober nothing.
  Task<void> Drain() {
    std::vector<std::byte> sink(4096);
    for (;;) {
      auto got = co_await inner().Read(sink);
      if (!got) co_return;
    }
  }

  // Shared ownership keeps the method alive for as long as the connection uses it.
  MethodPtr m_;
  bool server_;
  Bytes salt_;          // the client's request salt
  Bytes request_salt_;  // the server's copy of it
  AEADPtr enc_, dec_;
  // One counter per direction, raised after each sealing or opening so that no nonce is used twice
  // under a key.
  std::uint8_t wnonce_[12] = {}, rnonce_[12] = {};
  Bytes in_;
  // The bytes of `in_` read but not yet used lie from `start_` up to `end_`.
  std::size_t start_ = 0, end_ = 0;
  Bytes pending_;
  std::size_t pending_off_ = 0;
  Bytes out_;
  std::optional<Error> err_;
};

}  // namespace

// shared_from_this needs the Method to be owned by a shared_ptr already.
net::ConnPtr Method::ClientConn(net::ConnPtr c) const {
  return std::make_unique<Stream2022>(std::move(c), shared_from_this(), false);
}

net::ConnPtr Method::ServerConn(net::ConnPtr c) const {
  return std::make_unique<Stream2022>(std::move(c), shared_from_this(), true);
}

}  // namespace zentra::transport::shadowsocks::ss2022
