/*
 * Carries a byte stream over WebSocket frames, or over the bare connection once an HTTP upgrade is
 * answered, for both client and server. Clients enter through StreamWebsocketConn, which runs
 * Handshake at once or leaves it to the first write so that early data can ride in the request;
 * servers enter through AcceptWebsocket or StreamUpgradedWebsocketConn. Where frames are used,
 * WebsocketConn sits on a buffered connection: NextFrame parses headers and answers control frames
 * from inside a read, and Read then unmasks payload in the caller's memory. Data, pongs and closes
 * take the same write lock, so their frames do not interleave.
 */
#include "transport/ws/websocket.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/sha.h>

#include "common/base64/base64.h"
#include "common/http/query.h"
#include "common/net/buffered_conn.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/signal.h"
#include "common/net/read_full.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "common/pool/buffer_pool.h"
#include "common/strings/strings.h"
#include "common/utils/crypto_rand.h"
#include "common/utils/uuid.h"
#include "log/log.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::ws {

namespace {

// Fixed by the WebSocket standard and hashed by both ends; any other value makes the accept keys
// of the two sides differ.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bit 0x8 separates control frames from data frames, and NextFrame relies on that when it tests
// for opcodes from 0x8 up.
constexpr std::uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                       kOpPong = 0xA;
// 1005 means that a close frame carried no code. It is not written to the wire: Control answers it
// with an empty close body.
constexpr std::uint16_t kCloseNormal = 1000, kCloseNoStatus = 1005;
// Largest response head the client reads.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
// The framed connection's read-ahead: room for the many small frames that
// arrive together, read out in one go.
constexpr std::size_t kFramedReadAhead = 32 * 1024;
// Largest frame a write builds: header and payload in one pooled block.
constexpr std::size_t kMaxFramePayload = 65536 - kFrontHeadroom;
// The user agent of the upgrade request when the headers give none.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

const Error ErrFrameTooLong{"websocket: frame length out of range"};
const Error ErrControlTooLong{"websocket: control frame too long"};

std::uint32_t FastRandom32() {
  std::byte b[4] = {};
  common::utils::UnsafeRandRead(b);
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

// The masking key as `MaskWebSocket` takes it, starting at byte `pos` of `mask`.
std::uint32_t KeyAt(const std::uint8_t* mask, std::size_t pos) {
  // Byte 0 of the key applies to the next payload byte, so a frame read in pieces needs the mask
  // rotated by what was already unmasked. With mask 01 02 03 04 and pos 1 the bytes are taken as
  // 02 03 04 01, which gives 0x01040302. Building the value by shifts keeps it independent of the
  // host's byte order.
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) key |= static_cast<std::uint32_t>(mask[(pos + j) % 4]) << (8 * j);
  return key;
}

std::string_view AsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What the peer's close frame means for our reads.
Error CloseError(std::uint16_t code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (!reason.empty()) text += fmt::format(" {}", reason);
  // A normal close, or one without a code, wraps ErrEof so that callers testing for end of stream
  // see an ordinary end. Other codes stay plain errors.
  if (code == kCloseNormal || code == kCloseNoStatus) return Error::Wrap(std::move(text), net::ErrEof);
  return Error(std::move(text));
}

}  // namespace

// Hashes the 24 characters of the key followed by the 36 of kGUID, hence the 60-byte block. A
// longer key is cut at 24 and a shorter one is filled up with zero bytes, because the GUID sits at
// a fixed offset. The 20-byte digest becomes 28 base64 characters, the length Handshake checks
// for.
std::string AcceptKey(std::string_view key) {
  unsigned char in[60] = {};
  std::memcpy(in, key.data(), std::min<std::size_t>(key.size(), 24));
  std::memcpy(in + 24, kGUID.data(), kGUID.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(in, sizeof in, digest);
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                                common::base64::Encoding::Std);
}

// ---- the framed connection

WebsocketConn::WebsocketConn(const asio::any_io_executor& ex, net::ConnPtr inner, Side side)
    : ex_(ex), link_(std::make_shared<Link>()), side_(side) {
  // The inner connection and the write lock live in a shared Link, because the coroutine spawned
  // by Close may still be writing after this object is gone.
  link_->inner = std::move(inner);
}

WebsocketConn::~WebsocketConn() = default;

// Writes the header into `out` and returns its length, from 2 to 14 bytes: 2 fixed, up to 8 of
// extended length and 4 of mask. A null `mask` means an unmasked frame. For an unmasked binary
// payload of 300 bytes the result is 82 7E 01 2C, with a length of 4.
std::size_t WebsocketConn::FrameHeader(std::span<std::byte, kFrontHeadroom> out, std::uint8_t opcode,
                                       std::uint64_t size, const std::uint8_t* mask) {
  // 0x80 is the final-fragment bit. It is set on each frame, so a long write becomes several
  // complete messages and not one fragmented message.
  out[0] = static_cast<std::byte>(0x80 | opcode);
  const std::uint8_t masked = mask != nullptr ? 0x80 : 0x00;
  std::size_t n = 2;
  if (size <= 125) {
    out[1] = static_cast<std::byte>(masked | size);
  } else if (size <= 65535) {
    out[1] = static_cast<std::byte>(masked | 126);
    out[2] = static_cast<std::byte>(size >> 8);
    out[3] = static_cast<std::byte>(size);
    n = 4;
  } else {
    out[1] = static_cast<std::byte>(masked | 127);
    // The eight length bytes go out most significant first, as the shift runs from 56 down to 0.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::byte>(size >> (56 - 8 * i));
    n = 10;
  }
  if (mask != nullptr) {
    std::memcpy(out.data() + n, mask, 4);
    n += 4;
  }
  return n;
}

// Reads headers until a data frame with payload turns up, and leaves its length and mask in
// remain_, masked_, mask_ and mask_pos_ for Read to consume. Control frames are handled on the
// way, so pings are answered only while someone is reading. It must be called only when remain_ is
// 0, otherwise payload would be parsed as a header.
Task<Result<void>> WebsocketConn::NextFrame() {
  for (;;) {
    std::byte h[2];
    if (auto r = co_await net::ReadFull(*link_->inner, h); !r) co_return Fail(r.error());
    const auto opcode = static_cast<std::uint8_t>(h[0]) & 0x0f;
    const bool masked = (static_cast<std::uint8_t>(h[1]) & 0x80) != 0;
    // The low seven bits are the length itself up to 125; 126 and 127 announce a 2-byte or 8-byte
    // length behind them. The header 82 FE 01 2C, for example, is a masked binary frame of 300
    // bytes, with its four mask bytes still to come.
    std::uint64_t size = static_cast<std::uint8_t>(h[1]) & 0x7f;
    if (size == 126) {
      std::byte ext[2];
      if (auto r = co_await net::ReadFull(*link_->inner, ext); !r) co_return Fail(r.error());
      size = (static_cast<std::uint64_t>(ext[0]) << 8) | static_cast<std::uint64_t>(ext[1]);
    } else if (size == 127) {
      std::byte ext[8];
      if (auto r = co_await net::ReadFull(*link_->inner, ext); !r) co_return Fail(r.error());
      size = 0;
      for (auto b : ext) size = (size << 8) | static_cast<std::uint64_t>(b);
      // The protocol reserves the top bit of the 64-bit length as zero, so a larger value is
      // refused as malformed.
      if (size >> 63) co_return Fail(ErrFrameTooLong);
    }
    std::uint8_t mask[4] = {};
    if (masked) {
      if (auto r = co_await net::ReadFull(*link_->inner, std::as_writable_bytes(std::span(mask))); !r) co_return Fail(r.error());
    }
    if (opcode >= 0x8) {
      // Control frames are small by definition; anything longer is refused
      // before a byte of it is read.
      if (size > 125) co_return Fail(ErrControlTooLong);
      // Sized to the limit checked above; the span over it depends on that check having run first.
      std::byte payload[125];
      const auto body = std::span(payload, size);
      if (auto r = co_await net::ReadFull(*link_->inner, body); !r) co_return Fail(r.error());
      if (masked)
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= static_cast<std::byte>(mask[i % 4]);
      if (auto r = co_await Control(opcode, body); !r) co_return Fail(r.error());
      continue;
    }
    // The three data kinds are treated alike and the final-fragment bit is not looked at: the
    // reader gets one byte stream, without message boundaries.
    if (opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary) {
      if (size == 0) continue;  // nothing to hand out: on to the next frame
      remain_ = size;
      masked_ = masked;
      std::memcpy(mask_, mask, 4);
      mask_pos_ = 0;
      co_return Result<void>{};
    }
    // A frame of an unknown kind: its payload is skipped.
    std::byte skip[512];
    // The payload has to be consumed even though nobody wants it, or the next loop would take its
    // bytes for a frame header.
    while (size > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof skip));
      if (auto r = co_await net::ReadFull(*link_->inner, std::span(skip, n)); !r) co_return Fail(r.error());
      size -= n;
    }
  }
}

// Acts on one control frame whose payload is already unmasked. A ping is answered with its own
// payload, a pong or reserved kind is ignored, and a close is returned as an error, which ends
// NextFrame and is then kept by Read.
Task<Result<void>> WebsocketConn::Control(std::uint8_t opcode, std::span<std::byte> payload) {
  if (opcode == kOpPing) co_return co_await WriteFrame(kOpPong, payload);
  if (opcode != kOpClose) co_return Result<void>{};  // a pong, or a reserved kind
  std::uint16_t code = kCloseNoStatus;
  std::string_view reason;
  // A code takes two bytes, so an empty or one-byte payload counts as having no status. The bytes
  // 03 E8 give 1000, and whatever follows is the reason text.
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<unsigned>(payload[0]) << 8) | static_cast<unsigned>(payload[1]));
    reason = AsText(payload.subspan(2));
  }
  if (!close_sent_) {
    // Set before the write suspends, so that a Close running in the meantime sees it and sends no
    // second close frame.
    close_sent_ = true;
    std::byte echo[2] = {static_cast<std::byte>(code >> 8), static_cast<std::byte>(code)};
    (void)co_await WriteFrame(kOpClose, code == kCloseNoStatus ? std::span<const std::byte>() : std::span(echo));
  }
  co_return Fail(CloseError(code, reason));
}

// Tells whether the read-ahead already holds the whole header of a data frame with payload,
// without consuming anything. Read asks this before it moves on to another frame once it has bytes
// to return; a control frame or an incomplete header gives false and is left for the next call.
Task<bool> WebsocketConn::DataHeaderBuffered() {
  auto* b = dynamic_cast<net::BufferedConn*>(link_->inner.get());
  if (b == nullptr || b->Buffered() < 2) co_return false;
  // 14 is the longest possible header, and the request is capped at what is buffered so that the
  // peek asks for nothing from the network.
  const auto peeked = co_await b->Peek(std::min<std::size_t>(b->Buffered(), 14));
  const auto ahead = peeked.bytes;
  if (ahead.size() < 2) co_return false;
  const auto opcode = static_cast<std::uint8_t>(ahead[0]) & 0x0f;
  if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) co_return false;
  const auto size = static_cast<std::uint8_t>(ahead[1]) & 0x7f;
  if (size == 0) co_return false;  // passed over, and the one after may not be here
  // For a masked frame with a 2-byte extended length this is 2 + 2 + 4 = 8 bytes.
  const std::size_t header = 2 + (size == 126 ? 2 : size == 127 ? 8 : 0) +
                             ((static_cast<std::uint8_t>(ahead[1]) & 0x80) != 0 ? 4 : 0);
  co_return ahead.size() >= header;
}

Task<Result<std::size_t>> WebsocketConn::Read(std::span<std::byte> into) {
  if (closed_) co_return Fail(net::ErrClosed);
  if (read_err_) co_return Fail(*read_err_);
  // An empty target returns at once; below, it would otherwise wait for a frame before there was
  // anything to copy.
  if (into.empty()) co_return 0;
  // A read never returns zero bytes: empty frames are passed over here. After
  // the first bytes, frames already read ahead join the same read (peers send
  // many small frames), but nothing more waits for the connection.
  std::size_t got = 0;
  for (;;) {
    while (remain_ == 0) {
      if (auto r = co_await NextFrame(); !r) {
        // Every failure here is kept, timeouts included: part of a header may already be consumed,
        // so the position in the frame stream is lost and parsing cannot resume.
        read_err_ = r.error();
        co_return Fail(r.error());
      }
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, remain_));
    const auto part = into.subspan(got, want);
    auto n = co_await link_->inner->Read(part);
    if (!n) {
      // The connection ended inside a payload that its header had announced, so a plain end of
      // stream is reported as an unexpected one.
      auto err = n.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : n.error();
      // A timeout is not kept at this point, since remain_ and mask_pos_ still describe the exact
      // place in the payload and a later read can go on from there.
      if (!net::IsTimeout(err)) read_err_ = err;
      co_return Fail(err);
    }
    if (masked_) {
      net::MaskWebSocket(KeyAt(mask_, mask_pos_), part.first(*n));
      // The mask position follows the bytes really received. After a read of 6 bytes from position
      // 0 the next piece starts at mask byte 2.
      mask_pos_ = (mask_pos_ + *n) % 4;
    }
    remain_ -= *n;
    got += *n;
    if (got == into.size()) break;
    if (remain_ > 0) {
      auto* b = dynamic_cast<net::BufferedConn*>(link_->inner.get());
      if (b == nullptr || b->Buffered() == 0) break;
    } else if (!co_await DataHeaderBuffered()) {
      break;
    }
  }
  co_return got;
}

// Sends one finished frame under the lock shared by data writes, pongs sent from the reading side
// and the close frame. The caller passes whole frames only, because the lock is given up after
// each call.
Task<Result<void>> WebsocketConn::WriteLocked(std::span<const std::byte> bytes) {
  auto& mu = link_->write_mu;
  if (!mu.TryAcquire()) co_await mu.Acquire();
  auto w = co_await link_->inner->Write(bytes);
  mu.Release();
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Builds header and payload in one block, so a frame goes out in a single write and the caller's
// payload is left unmasked and unchanged. Only the client side masks, as the protocol demands.
Task<Result<void>> WebsocketConn::WriteFrame(std::uint8_t opcode, std::span<const std::byte> payload) {
  common::pool::PooledBuffer block(kFrontHeadroom + payload.size());
  std::uint8_t mask[4];
  const bool client = side_ == Side::kClient;
  if (client) {
    const auto key = FastRandom32();
    std::memcpy(mask, &key, 4);
  }
  const auto hl = FrameHeader(std::span<std::byte, kFrontHeadroom>(block.data(), kFrontHeadroom), opcode,
                              payload.size(), client ? mask : nullptr);
  // The body starts right behind the actual header, not behind the full headroom, which leaves
  // header and payload adjacent. The block is sized for the longest header, so a shorter one just
  // leaves its tail unused.
  std::byte* body = block.data() + hl;
  if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
  if (client) net::MaskWebSocket(KeyAt(mask, 0), std::span(body, payload.size()));
  co_return co_await WriteLocked(std::span(block.data(), hl + payload.size()));
}

Task<Result<std::size_t>> WebsocketConn::Write(std::span<const std::byte> from) {
  if (closed_) co_return Fail(net::ErrClosed);
  std::size_t off = 0;
  // The loop runs at least once, so an empty write still sends an empty frame. Longer input is cut
  // into frames of at most kMaxFramePayload bytes, and a failure part-way reports the error
  // without the count already sent.
  do {
    const auto n = std::min(from.size() - off, kMaxFramePayload);
    if (auto r = co_await WriteFrame(data_opcode_, from.subspan(off, n)); !r) co_return Fail(r.error());
    off += n;
  } while (off < from.size());
  co_return from.size();
}

// Avoids the copy made by WriteFrame: the payload is masked where it lies and the header goes into
// the free room before it. That works because the buffer is owned here. With too little headroom
// it falls back to Write, which copies.
Task<Result<void>> WebsocketConn::WriteBuffer(buf::Buffer b) {
  if (closed_) co_return Fail(net::ErrClosed);
  if (b.Start() < kFrontHeadroom) {
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  const bool client = side_ == Side::kClient;
  std::uint8_t mask[4];
  std::uint32_t key = 0;
  if (client) {
    std::byte r[8] = {};
    common::utils::UnsafeRandRead(r);
    std::uint64_t v;
    std::memcpy(&v, r, 8);
    key = static_cast<std::uint32_t>(v >> 32);
    // The mask bytes are taken from the key lowest first, the same order KeyAt uses, so the header
    // carries the very key the payload was masked with.
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(key >> (8 * i));
    net::MaskWebSocket(key, b.Bytes());
  }
  std::byte header[kFrontHeadroom];
  const auto hl = FrameHeader(std::span<std::byte, kFrontHeadroom>(header), data_opcode_, b.Len(),
                              client ? mask : nullptr);
  // The header is prepared aside because its length is known only afterwards; the buffer then
  // grows to the front by exactly that much.
  std::memcpy(b.ExtendHeader(hl).data(), header, hl);
  co_return co_await WriteLocked(b.Bytes());
}

// Runs detached from Close and uses only its arguments, which keep the Link alive. The inner
// connection is closed even when the frame could not be written.
Task<void> WebsocketConn::SendClose(std::shared_ptr<Link> link, std::vector<std::byte> frame) {
  (void)link->inner->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  // The deadline is already fixed by now, so time spent waiting behind another writer counts
  // against the same five seconds.
  if (!link->write_mu.TryAcquire()) co_await link->write_mu.Acquire();
  (void)co_await link->inner->Write(frame);
  link->write_mu.Release();
  (void)link->inner->Close();
}

// Returns at once: the close frame is sent by a spawned coroutine, which then closes the inner
// connection. If a close frame went out earlier, as an answer to the peer's, the inner connection
// is closed directly. Repeated calls do nothing.
Result<void> WebsocketConn::Close() {
  if (closed_) return {};
  closed_ = true;
  if (close_sent_) {
    (void)link_->inner->Close();
    return {};
  }
  close_sent_ = true;
  std::uint8_t mask[4];
  const bool client = side_ == Side::kClient;
  if (client) {
    const auto key = FastRandom32();
    std::memcpy(mask, &key, 4);
  }
  std::byte header[kFrontHeadroom];
  // The payload length is 2, the status code alone. A client frame has 2 + 4 header bytes and 8 in
  // total; a server frame has 4. The code 1000 goes out as 03 E8, before masking.
  const auto hl = FrameHeader(std::span<std::byte, kFrontHeadroom>(header), kOpClose, 2, client ? mask : nullptr);
  std::vector<std::byte> frame(header, header + hl);
  frame.push_back(static_cast<std::byte>(kCloseNormal >> 8));
  frame.push_back(static_cast<std::byte>(kCloseNormal & 0xff));
  if (client)
    for (std::size_t i = 0; i < 2; ++i) frame[hl + i] ^= static_cast<std::byte>(mask[i]);
  asio::co_spawn(ex_, SendClose(link_, std::move(frame)), asio::detached);
  return {};
}

Result<void> WebsocketConn::CloseWrite() {
  if (closed_ || close_sent_) return {};
  // A WebSocket has no half-close of its own: the client half-closes the
  // connection below, which our server takes for the end of the request.
  if (side_ == Side::kClient) {
    // Neither closed_ nor close_sent_ is set on this path, so reading goes on and a later Close
    // still sends its close frame.
    if (auto* half = net::FindCapability<net::HalfCloser>(link_->inner.get())) return half->CloseWrite();
    return Close();
  }
  // The server leaves the end to the client, which closes once it has what
  // it wanted; a close frame now would make some clients drop what they
  // have read but not yet handed on. After a grace period it closes anyway.
  if (!grace_) {
    grace_ = std::make_unique<asio::steady_timer>(ex_, std::chrono::seconds(3));
    grace_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) (void)Close();
    });
  }
  return {};
}

// ---- the client handshake

namespace {

// The HTTP-upgrade stream that reads the server's response at its first read
// (the request went out without waiting for it).
class FastOpenConn final : public buf::ConnWrapper {
 public:
  explicit FastOpenConn(net::ConnPtr inner) : ConnWrapper(std::move(inner)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  // Goes past ConnWrapper's own version. A read that reached the inner connection directly would
  // deliver the response head as if it were data.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }

 private:
  bool checked_ = false;
  std::optional<Error> err_;
  std::string ahead_;
  std::size_t off_ = 0;
};

Result<void> CheckResponse(const http::ResponseHead& r) {
  if (r.code != 101 || !common::strings::EqualFold(r.headers.Get("Connection"), "upgrade") ||
      !common::strings::EqualFold(r.headers.Get("Upgrade"), "websocket")) {
    std::string status = std::to_string(r.code);
    if (!r.reason.empty()) status += " " + r.reason;
    return Fail(Errorf("unexpected status: {}", status));
  }
  return {};
}

// Reads the response head; the bytes read past it land in `ahead`.
Task<Result<http::ResponseHead>> ReadResponse(net::Conn& conn, std::string& ahead) {
  // The reader may take in more than the head in one read. Those bytes already belong to the
  // stream and would be lost with the reader, which is why they are handed out through `ahead`.
  http::Reader reader(conn, kMaxResponseHead);
  auto head = co_await reader.ReadHead();
  if (!head) co_return Fail(head.error());
  auto parsed = http::ParseResponseHead(*head);
  if (!parsed) co_return Fail(parsed.error());
  ahead = reader.TakeAhead();
  co_return std::move(*parsed);
}

Task<Result<std::size_t>> FastOpenConn::Read(std::span<std::byte> into) {
  if (!checked_) {
    // Set before the first wait, so the response is read only once. Whatever error comes of it is
    // kept in err_ and returned by each later read.
    checked_ = true;
    auto r = co_await ReadResponse(inner(), ahead_);
    if (!r) {
      err_ = r.error();
    } else if (auto c = CheckResponse(*r); !c) {
      err_ = c.error();
    }
  }
  if (err_) co_return Fail(*err_);
  if (off_ < ahead_.size()) {
    const auto n = std::min(into.size(), ahead_.size() - off_);
    std::memcpy(into.data(), ahead_.data() + off_, n);
    off_ += n;
    // Frees the leftover bytes once they are used up; from then on reads go straight to the inner
    // connection.
    if (off_ == ahead_.size()) ahead_ = {}, off_ = 0;
    co_return n;
  }
  co_return co_await inner().Read(into);
}

// `conn` with `ahead` delivered first.
net::ConnPtr WithAhead(net::ConnPtr conn, std::string ahead) {
  if (ahead.empty()) return conn;
  std::vector<std::byte> bytes(ahead.size());
  std::memcpy(bytes.data(), ahead.data(), ahead.size());
  return std::make_unique<net::CachedConn>(std::move(conn), std::move(bytes));
}

// The request and response of the upgrade, over `conn` (closed on failure).
Task<Result<net::ConnPtr>> Handshake(const context::Context& ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                     const std::optional<std::string>& early) {
  auto fail = [&](Error e) -> Result<net::ConnPtr> {
    if (conn) (void)conn->Close();
    return Fail(std::move(e));
  };
  auto ref = http::ParsePathRef(cfg.Path);
  if (!ref) co_return fail(Errorf("parse url {} error: {}", cfg.Path, ref.error()));
  std::string path = ref->path;
  if (!path.starts_with('/')) path.insert(0, "/");

  if (cfg.TLS) {
    component::tls::Config settings;
    if (cfg.TLSConfig) {
      settings = *cfg.TLSConfig;
    } else {
      // The upgrade is an HTTP/1.1 mechanism, so no other protocol is offered when the
      // configuration leaves the choice open.
      settings.next_protos = {"http/1.1"};
    }
    if (settings.server_name.empty() && !settings.insecure_skip_verify) settings.server_name = cfg.Host;
    const stream_tls::HandshakeOptions options{
        .client_fingerprint = cfg.ClientFingerprint, .ech = cfg.ECHConfig.get(), .websocket = true};
    auto t = co_await stream_tls::ClientHandshake(ctx, std::move(conn), std::move(settings), options);
    // `conn` has been handed to the TLS handshake by now, so `fail` has nothing left to close.
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }

  http::Headers headers = cfg.Headers;
  // Set after the configured headers are copied, so that a configured value cannot replace what
  // the upgrade needs.
  headers.Set("Connection", "Upgrade");
  headers.Set("Upgrade", "websocket");
  std::string host = cfg.Host;
  if (headers.Has("Host")) {
    host = headers.Get("Host");
    // Host and User-Agent are written by hand in the request below; left in the set, they would
    // appear twice.
    headers.Del("Host");
  }
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    // 16 random bytes encode to the 24 characters that AcceptKey expects.
    std::uint8_t raw[16];
    if (auto r = common::utils::CryptoRandom(raw); !r) co_return fail(Errorf("rand read error: {}", r.error()));
    key = common::base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw),
                                 common::base64::Encoding::Std);
    headers.Set("Sec-WebSocket-Version", "13");
    headers.Set("Sec-WebSocket-Key", key);
  }
  std::string target = path;
  if (ref->has_query && !ref->query.empty()) target += "?" + ref->query;
  if (early) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      headers.Set(http::CanonicalHeaderKey(cfg.EarlyDataHeaderName), *early);
    } else {
      // Behind the whole configured path, its query included, where the
      // server cuts it off by the path's length.
      target += *early;
    }
  }
  std::string agent(kUserAgent);
  if (headers.Has("User-Agent")) {
    agent = headers.Get("User-Agent");
    headers.Del("User-Agent");
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent + "\r\n" + headers.Write() + "\r\n";

  auto guard = co_await net::SetupContextForConn(ctx, *conn);
  std::optional<Error> err;
  if (auto w = co_await http::WriteAll(*conn, request); !w) err = w.error();
  if (!err && cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    // Done gets `err` by address and may fill it in, so the error is looked at only afterwards. It
    // also has to come before `conn` moves into its new owner.
    co_await guard.Done(&err);
    if (err) co_return fail(*err);
    co_return net::ConnPtr(std::make_unique<FastOpenConn>(std::move(conn)));
  }
  std::string ahead;
  std::optional<http::ResponseHead> response;
  if (!err) {
    auto r = co_await ReadResponse(*conn, ahead);
    if (r) {
      response = std::move(*r);
    } else {
      err = r.error();
    }
  }
  co_await guard.Done(&err);
  if (err) co_return fail(*err);
  if (auto c = CheckResponse(*response); !c) co_return fail(c.error());
  // Bytes that arrived together with the response head go in front of the connection, so the first
  // frame or the first raw data is not lost.
  auto buffered = net::NewBufferedConn(WithAhead(std::move(conn), std::move(ahead)), kFramedReadAhead);
  if (cfg.V2rayHttpUpgrade) co_return net::ConnPtr(std::move(buffered));
  if (log::Level() == log::LogLevel::Debug) {
    const auto accept = response->headers.Get("Sec-Websocket-Accept");
    if (accept.size() != 28) {
      (void)buffered->Close();
      co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
    }
    if (accept != AcceptKey(key)) {
      (void)buffered->Close();
      co_return Fail(Error("unexpected Sec-Websocket-Accept"));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto framed = std::make_unique<WebsocketConn>(ex, std::move(buffered), WebsocketConn::Side::kClient);
  co_return net::ConnPtr(net::NewDeadlineConn(ex, std::move(framed)));
}

// The client connection that holds its handshake back until the first write,
// whose first bytes then ride in the request.
class EarlyDataConn final : public buf::ExtendedConn, public net::Wrapper, public net::HandshakeWaiter {
 public:
  EarlyDataConn(const asio::any_io_executor& ex, net::ConnPtr underlay, WebsocketConfig config)
      : ex_(ex),
        underlay_(std::move(underlay)),
        local_(underlay_->LocalAddr()),
        remote_(underlay_->RemoteAddr()),
        config_(std::move(config)) {
    // The handshake runs inside a later Write, after the call that created this object has
    // returned, so it gets a context of its own, cancelled by Close, by the destructor or by a
    // failed dial.
    auto [c, cancel] = context::WithCancel(context::Context::Background());
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
  }
  ~EarlyDataConn() override { cancel_(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::deadline::ErrClosedPipe);
    if (!conn_) {
      // Before the first write there is no connection to read from, so the reader parks until Dial
      // or Close notifies it. The conditions are tested again after each wakeup, and without a
      // connection the read ends in an error.
      net::deadline::Parker parker(ex_, {&dialed_});
      while (!conn_ && !closed_ && !failed_) co_await parker.Park();
      if (!conn_) co_return Fail(net::ErrUnexpectedEOF);
    }
    co_return co_await conn_->Read(into);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (closed_) co_return Fail(net::deadline::ErrClosedPipe);
    if (conn_) co_return co_await conn_->Write(from);
    // With MaxEarlyData at 2048, a first write of 3000 bytes puts 2048 into the request and sends
    // the other 952 over the new connection once the handshake is done.
    const auto early = std::min<std::size_t>(from.size(), static_cast<std::size_t>(config_.MaxEarlyData));
    if (auto r = co_await Dial(from.first(early)); !r) co_return Fail(r.error());
    if (early < from.size()) {
      if (auto w = co_await conn_->Write(from.subspan(early)); !w) co_return Fail(w.error());
    }
    co_return from.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (conn_ && !closed_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return co_await ExtendedConn::WriteBuffer(std::move(b));
  }
  Result<void> Close() override {
    // Set before the notification, so that a parked Read finds it when it wakes and does not park
    // again.
    closed_ = true;
    cancel_();
    dialed_.NotifyAll();
    if (conn_) return conn_->Close();
    if (underlay_) return underlay_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : local_; }
  net::Addr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : remote_; }
  Result<void> SetDeadline(net::Deadline at) override { return conn_ ? conn_->SetDeadline(at) : Result<void>{}; }
  Result<void> SetReadDeadline(net::Deadline at) override {
    return conn_ ? conn_->SetReadDeadline(at) : Result<void>{};
  }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    return conn_ ? conn_->SetWriteDeadline(at) : Result<void>{};
  }
  net::Layer* Upstream() const override { return conn_ ? static_cast<net::Layer*>(conn_.get()) : underlay_.get(); }
  bool NeedHandshake() const override { return !conn_; }

 private:
  // Runs the handshake with the first bytes in unpadded URL-safe base64, a form that fits both a
  // header value and a path. On success conn_ must be set before the readers are woken; on failure
  // the object counts as closed for good.
  Task<Result<void>> Dial(std::span<const std::byte> early) {
    const auto text = common::base64::Encode(AsText(early), common::base64::Encoding::RawURL);
    auto c = co_await Handshake(ctx_, std::move(underlay_), config_, text);
    if (!c) {
      failed_ = true;
      closed_ = true;
      cancel_();
      dialed_.NotifyAll();
      co_return Fail(Errorf("failed to dial WebSocket: {}", c.error()));
    }
    conn_ = buf::NewExtendedConn(std::move(*c));
    dialed_.NotifyAll();
    co_return Result<void>{};
  }

  asio::any_io_executor ex_;
  net::ConnPtr underlay_;  // until the handshake takes it
  // Kept separately because underlay_ is given away by Dial. They are declared after underlay_
  // since their initialisers read from it.
  net::Addr local_, remote_;
  buf::ExtendedConnPtr conn_;
  WebsocketConfig config_;
  context::Context ctx_ = context::Context::Background();
  context::CancelFunc cancel_;
  net::deadline::Notifier dialed_;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace

// An `ed` parameter in the path switches early data on and is removed from what the server sees:
// "/ws?ed=2048" becomes the path "/ws" with MaxEarlyData 2048. This changes the caller's `cfg`, so
// later calls with it find the early data settings already in place.
Task<Result<net::ConnPtr>> StreamWebsocketConn(const context::Context& ctx, net::ConnPtr conn, WebsocketConfig& cfg) {
  if (auto ref = http::ParsePathRef(cfg.Path); ref && ref->has_query) {
    auto values = http::ParseQuery(ref->query);
    auto ed = std::find_if(values.begin(), values.end(), [](const auto& kv) { return kv.first == "ed"; });
    if (ed != values.end() && !ed->second.empty()) {
      int n = 0;
      const auto& v = ed->second;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value has to be a number. For "2048x" the parse stops early, and the path and
      // settings stay as they were.
      if (ec == std::errc() && end == v.data() + v.size()) {
        cfg.MaxEarlyData = n;
        cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
        std::erase_if(values, [](const auto& kv) { return kv.first == "ed"; });
        const auto query = http::EncodeQuery(std::move(values));
        cfg.Path = ref->path + (query.empty() ? "" : "?" + query);
      }
    }
  }
  if (cfg.MaxEarlyData <= 0) co_return co_await Handshake(ctx, std::move(conn), cfg, std::nullopt);
  auto ex = co_await asio::this_coro::executor;
  // The connection gets its own copy of the configuration, because the handshake may run long
  // after this call.
  auto early = std::make_unique<EarlyDataConn>(ex, std::move(conn), cfg);
  co_return net::ConnPtr(net::NewDeadlineConn(ex, std::move(early)));
}

// An upgrade without a WebSocket key asks for the raw stream after the 101 answer, with no frames
// on it.
bool IsV2rayHttpUpdate(const http::RequestHead& request) {
  return request.headers.Get("Upgrade") == "websocket" && request.headers.Get("Sec-WebSocket-Key").empty();
}

// Checks the opening request, answers it and returns the server side of the framed connection. An
// invalid opening is answered with 400, and `conn` is closed on either kind of failure. `extra`
// goes into the head unchanged, so it must be empty or hold complete header lines, each ending in
// CRLF.
Task<Result<std::unique_ptr<WebsocketConn>>> AcceptWebsocket(const http::RequestHead& request, net::ConnPtr conn,
                                                             std::string_view extra) {
  const std::string key = request.headers.Get("Sec-WebSocket-Key");
  const bool opening = request.method == "GET" && request.headers.HasToken("Connection", "upgrade") &&
                       request.headers.HasToken("Upgrade", "websocket") && !key.empty() &&
                       request.headers.Get("Sec-WebSocket-Version") == "13";
  std::string response =
      opening ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " +
                    AcceptKey(key) + "\r\n" + std::string(extra) + "\r\n"
              : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto w = co_await http::WriteAll(*conn, response);
  if (!opening || !w) {
    (void)conn->Close();
    co_return Fail(opening ? Errorf("flush response: {}", w.error()) : Error("bad WebSocket opening"));
  }
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_unique<WebsocketConn>(ex, net::NewBufferedConn(std::move(conn), kFramedReadAhead),
                                            WebsocketConn::Side::kServer);
}

// Answers the upgrade, then adds framing and deadlines only if the client sent a WebSocket key.
// Early data from the Sec-WebSocket-Protocol header is put in front of the resulting stream.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(const http::RequestHead& request, net::ConnPtr conn) {
  if (!request.headers.HasToken("Upgrade", "websocket")) {
    Error err("websocket: the request asks for no upgrade to websocket");
    const std::string body = err.Text() + "\n";
    const std::string answer =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)co_await http::WriteAll(*conn, answer);
    (void)conn->Close();
    co_return Fail(std::move(err));
  }
  const bool raw = IsV2rayHttpUpdate(request);
  std::string response = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!raw) response += "Sec-Websocket-Accept: " + AcceptKey(request.headers.Get("Sec-WebSocket-Key")) + "\r\n";
  response += "\r\n";
  if (auto w = co_await http::WriteAll(*conn, response); !w) {
    (void)conn->Close();
    co_return Fail(Errorf("flush response: {}", w.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  net::ConnPtr stream = std::move(conn);
  if (!raw) {
    auto framed = std::make_unique<WebsocketConn>(ex, net::NewBufferedConn(std::move(stream), kFramedReadAhead),
                                                  WebsocketConn::Side::kServer);
    stream = net::NewDeadlineConn(ex, std::move(framed));
  }
  if (auto protocol = request.headers.Get("Sec-WebSocket-Protocol"); !protocol.empty()) {
    std::string text;
    for (char c : protocol) {
      // Padding is dropped and the standard alphabet is mapped to the URL-safe one, so one decoder
      // serves both forms: "aGk=" becomes "aGk" and decodes to "hi". A value that does not decode
      // is ignored, and the stream is returned without early data.
      if (c == '=') continue;
      text += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    if (auto data = common::base64::Decode(text, common::base64::Encoding::RawURL); data && !data->empty()) {
      std::vector<std::byte> bytes(data->size());
      std::memcpy(bytes.data(), data->data(), data->size());
      // Wrapped outside the framing, because the early data is already plain payload and must not
      // be parsed as frames.
      stream = std::make_unique<net::CachedConn>(std::move(stream), std::move(bytes));
    }
  }
  co_return stream;
}

}  // namespace zentra::transport::ws
