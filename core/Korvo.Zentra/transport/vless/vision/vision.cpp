/*
 * Wraps a VLESS connection so that its first traffic travels in padded frames while an inner TLS
 * handshake is watched for. NewConn uses FindOuter to locate the layer whose buffers and raw
 * connection are needed, then builds a Conn. Writes pass through FilterTLS, ReshapeBuffer and
 * ApplyPadding; Read parses the frames and feeds their payload to the same FilterTLS. Both
 * directions share filter_, but each leaves the framing on its own, either for the plain VLESS
 * connection or, when the inner session qualifies, for the raw connection.
 */
#include "transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/net/read_full.h"
#include "log/log.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless::vision {

namespace {

// The supported_versions extension as a TLS 1.3 ServerHello carries it: type 0x002b, length 2,
// version 0x0304.
constexpr std::uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr std::uint8_t kTlsServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr std::uint8_t kTlsClientHandshakeStart[] = {0x16, 0x03};
constexpr std::uint8_t kTlsApplicationDataStart[] = {0x17, 0x03, 0x03};
// 21 is the largest frame header: a 16-byte id, the command and two 2-byte lengths. A piece of
// this size still fits 8192 bytes with it.
constexpr std::size_t kReshapeLimit = 8192 - 21;

const char* VisionSuiteName(std::uint16_t c) {
  switch (c) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return nullptr;
  }
}

// The index returned counts from the start of data, not from the offset given, and is -1 when
// nothing matches.
long VisionFind(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pat, std::size_t from = 0) {
  if (data.size() < pat.size()) return -1;
  auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(std::min(from, data.size())), data.end(),
                        pat.begin(), pat.end());
  return it == data.end() ? -1 : static_cast<long>(it - data.begin());
}

int VisionRand(int n) {
  // One generator per thread avoids locking. n must be at least 1, and results run from 0 to n -
  // 1.
  thread_local std::mt19937 g{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(g);
}

std::span<const std::uint8_t> VisionU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

// The id is kept twice: uuid_ stays for checking the peer's first frame, while write_once_uuid_ is
// used up by the first frame written. outer holds bare pointers, so the layers behind them must
// outlive this object.
Conn::Conn(net::ConnPtr vless, Outer outer, const std::array<std::uint8_t, 16>& uuid)
    : vless_(std::move(vless)), outer_(outer), uuid_(uuid), write_once_uuid_(uuid) {}

net::Layer* Conn::Upstream() const {
  if (write_direct_ || read_last_command_ == kCommandPaddingDirect) return outer_.raw;
  return vless_.get();
}

Result<void> Conn::Close() {
  // On the read side the raw connection is closed directly only after the outer layer's buffers
  // were drained, which is when read_process_ is cleared.
  if ((!read_process_ && read_last_command_ == kCommandPaddingDirect) || write_direct_) return outer_.raw->Close();
  return vless_->Close();
}

void Conn::FilterTLS(std::span<const std::uint8_t> data) {
  auto& f = filter_;
  // The packet budget is shared by both directions, as Read and WritePadded both call this on the
  // one filter_. A final verdict sets it to zero early.
  if (f.packets_to_filter <= 0) return;
  --f.packets_to_filter;
  long i = VisionFind(data, kTlsServerHandshakeStart);
  if (i >= 0) {
    if (i == 0 && data.size() > 5) f.is_tls = true;
    // The byte after the 5-byte record header is the handshake type, and 2 is a ServerHello.
    if (data.size() > static_cast<std::size_t>(i) + 5 && data[static_cast<std::size_t>(i) + 5] == 2) {
      const std::size_t at = static_cast<std::size_t>(i);
      // The record length plus its header: length bytes 00 7a give 122 + 5 = 127.
      f.remaining_server_hello = ((data[at + 3] << 8) | data[at + 4]) + 5;
      f.is_tls12_or_above = true;
      if (data.size() >= 79 && f.remaining_server_hello >= 79) {
        // With the record at offset 0, byte 43 follows 5 bytes of record header, 4 of handshake
        // header, 2 of version and 32 of random, and holds the session id length. For a 32-byte id
        // the cipher suite is at 76 and 77.
        const std::size_t sid = data[43];
        if (44 + sid + 1 < data.size()) f.cipher = static_cast<std::uint16_t>((data[43 + sid + 1] << 8) | data[43 + sid + 2]);
      }
    }
  } else {
    // Only two bytes are matched because a ClientHello's record version may be 0x0301. Handshake
    // type 1 confirms it.
    i = VisionFind(data, kTlsClientHandshakeStart);
    if (i >= 0 && data.size() > static_cast<std::size_t>(i) + 5 && data[static_cast<std::size_t>(i) + 5] == 1) {
      f.is_tls = true;
    }
  }
  // A ServerHello may span packets. If 127 bytes are due and 100 arrive, 27 stay pending, and the
  // next packet is searched from its start for that many.
  if (f.remaining_server_hello > 0) {
    const std::size_t start = static_cast<std::size_t>(std::max(i, 0L));
    std::size_t end = start + static_cast<std::size_t>(f.remaining_server_hello);
    if (end > data.size()) {
      f.remaining_server_hello -= static_cast<int>(data.size() - std::min(start, data.size()));
      end = data.size();
    } else {
      f.remaining_server_hello = 0;
    }
    const auto hello = start < end ? data.subspan(start, end - start) : std::span<const std::uint8_t>{};
    if (VisionFind(hello, kTls13SupportedVersions) >= 0) {
      const char* name = VisionSuiteName(f.cipher);
      // TLS 1.3 alone is not enough for direct copy: an unknown suite or 0x1305 leaves enable_xtls
      // unset, so the writer later ends the framing but stays on the VLESS connection.
      if (name != nullptr && f.cipher != 0x1305) f.enable_xtls = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", data.size(), name ? name : "");
      f.packets_to_filter = 0;
      return;
    }
    // The whole ServerHello has passed without the extension, so the session counts as TLS 1.2.
    if (f.remaining_server_hello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", data.size());
      f.packets_to_filter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}",
                 data.size(), f.remaining_server_hello);
  }
  if (f.packets_to_filter <= 0) log::Debugln("XTLS Vision stop filtering");
}

std::vector<std::uint8_t> Conn::ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                                             std::optional<std::array<std::uint8_t, 16>>& id, bool long_padding) {
  const std::size_t n = content.size();
  std::size_t padding = 0;
  // Long padding brings content and padding together to 900 to 1399 bytes; 100 bytes of content
  // get 800 to 1299. Otherwise up to 255 bytes are added, and content of 900 bytes or more gets
  // none. Adding before subtracting keeps the unsigned value from wrapping.
  if (n < 900) padding = long_padding ? static_cast<std::size_t>(VisionRand(500)) + 900 - n : VisionRand(256);
  std::vector<std::uint8_t> out;
  out.reserve(21 + n + padding);
  if (id) {
    out.insert(out.end(), id->begin(), id->end());
    // The caller's optional is cleared through the reference, so the id goes out once, on the
    // first frame.
    id.reset();
  }
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding, 0);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, n, padding);
  return out;
}

// Splits a large write into views of the caller's buffer, preferably where an inner record begins.
// With starts at 0, 5000 and 9000 in 10000 bytes, the cut falls at 5000 and the rest goes whole.
// The views are valid only as long as b's storage.
std::vector<std::span<const std::uint8_t>> Conn::ReshapeBuffer(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  while (b.size() >= kReshapeLimit) {
    // The last start of an inner record in the first piece's reach.
    long p = -1;
    for (long at = 0; (at = VisionFind(b, kTlsApplicationDataStart, static_cast<std::size_t>(at))) >= 0; ++at) {
      if (static_cast<std::size_t>(at) > kReshapeLimit) break;
      p = at;
    }
    // A start below 21, such as 0, is not used, since an empty piece would keep the loop from
    // advancing. The fixed cut is 4096.
    const std::size_t cut = p >= 21 && static_cast<std::size_t>(p) <= kReshapeLimit ? static_cast<std::size_t>(p) : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

Task<Result<void>> Conn::WriteAllTo(net::Conn& c, std::span<const std::uint8_t> b) {
  auto w = co_await c.Write(std::as_bytes(b));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<std::size_t>> Conn::WritePadded(std::span<const std::uint8_t> p) {
  // An empty write still sends a frame made of padding alone, carrying the id if it has not gone
  // out yet, and reports zero bytes.
  if (p.empty()) {
    auto frame = ApplyPadding({}, kCommandPaddingContinue, write_once_uuid_, true);
    if (auto w = co_await WriteAllTo(*vless_, frame); !w) co_return Fail(w.error());
    co_return std::size_t{0};
  }
  FilterTLS(p);
  const auto pieces = ReshapeBuffer(p);
  for (const auto& piece : pieces) {
    // An earlier piece of the same write may have ended the framing, so the remaining pieces go
    // out unframed on whichever connection was chosen.
    if (!write_filter_application_data_) {
      net::Conn& to = write_direct_ ? *outer_.raw : *vless_;
      if (auto w = co_await WriteAllTo(to, piece); !w) co_return Fail(w.error());
      continue;
    }
    std::uint8_t command = kCommandPaddingContinue;
    // An application data record means the inner handshake is over, so this is the last framed
    // piece. Its command tells the peer where the following bytes will travel.
    if (filter_.is_tls && piece.size() > 6 &&
        std::equal(std::begin(kTlsApplicationDataStart), std::end(kTlsApplicationDataStart), piece.begin())) {
      command = filter_.enable_xtls ? kCommandPaddingDirect : kCommandPaddingEnd;
      write_filter_application_data_ = false;
    } else if (!filter_.is_tls12_or_above && filter_.packets_to_filter <= 1) {
      command = kCommandPaddingEnd;
      write_filter_application_data_ = false;
    }
    auto frame = ApplyPadding(piece, command, write_once_uuid_, filter_.is_tls);
    if (auto w = co_await WriteAllTo(*vless_, frame); !w) co_return Fail(w.error());
    if (command == kCommandPaddingDirect) {
      // Set only after the frame with the command has gone through vless_; the peer must read it
      // there before it switches.
      write_direct_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return p.size();
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> from) {
  // Tested first, because write_filter_application_data_ is also false once direct writing has
  // begun.
  if (write_direct_) co_return co_await outer_.raw->Write(from);
  if (!write_filter_application_data_) co_return co_await vless_->Write(from);
  co_return co_await WritePadded(VisionU8(from));
}

// Each pass acts on the state left by the last one: content first, then padding, then the command
// of the finished frame. A command therefore takes effect only after its own frame is consumed.
Task<Result<std::size_t>> Conn::Read(std::span<std::byte> into) {
  if (into.empty()) co_return std::size_t{0};
  for (;;) {
    if (read_direct_) co_return co_await outer_.raw->Read(into);
    if (!read_process_) co_return co_await vless_->Read(into);
    if (read_remaining_content_ > 0) {
      // The limit keeps a read from running into the padding or the next header. A smaller buffer
      // just leaves the rest for later calls.
      const std::size_t limit = std::min(read_remaining_content_, into.size());
      auto n = co_await vless_->Read(into.first(limit));
      if (!n) co_return n;
      read_remaining_content_ -= *n;
      FilterTLS(VisionU8(into.first(*n)));
      co_return *n;
    }
    if (read_remaining_padding_ > 0) {
      std::vector<std::byte> skip(read_remaining_padding_);
      if (auto r = co_await net::ReadFull(*vless_, skip); !r) co_return Fail(r.error());
      read_remaining_padding_ = 0;
      continue;
    }
    switch (read_last_command_) {
      case kCommandPaddingContinue: {
        std::array<std::uint8_t, 21> head{};
        // Only the first frame starts with the 16-byte id; later headers are 5 bytes.
        const std::size_t n = read_filter_uuid_ ? 21 : 5;
        if (auto r = co_await net::ReadFull(*vless_, std::as_writable_bytes(std::span(head).first(n))); !r) {
          co_return Fail(r.error());
        }
        std::size_t at = 0;
        if (read_filter_uuid_) {
          read_filter_uuid_ = false;
          if (!std::equal(uuid_.begin(), uuid_.end(), head.begin())) {
            // Only the first eight hex digits: the id is a credential.
            const std::string shown = fmt::format("{:02x}{:02x}{:02x}{:02x}", head[0], head[1], head[2], head[3]);
            log::Errorln("XTLS Vision server responded unknown UUID: {}", shown);
            co_return Fail(Errorf("XTLS Vision server responded unknown UUID: {}", shown));
          }
          at = 16;
        }
        read_last_command_ = head[at];
        // Lengths are big-endian: 00 64 01 2c after the command means 100 bytes of content and 300
        // of padding.
        read_remaining_content_ = (std::size_t(head[at + 1]) << 8) | head[at + 2];
        read_remaining_padding_ = (std::size_t(head[at + 3]) << 8) | head[at + 4];
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", read_last_command_,
                     read_remaining_content_, read_remaining_padding_);
        continue;
      }
      case kCommandPaddingEnd:
        read_process_ = false;
        continue;
      case kCommandPaddingDirect: {
        // What the outer layer already holds goes first: its decrypted
        // bytes, then what it received but did not decrypt.
        auto* h = outer_.holder;
        // The state stays as it is while a buffer has data, so repeated reads come back here until
        // both are empty. Switching to the raw connection earlier would put newer bytes ahead of
        // these.
        if (h != nullptr && h->HasDecrypted()) co_return h->DrainDecrypted(into);
        if (h != nullptr && h->HasReceived()) co_return h->DrainReceived(into);
        read_process_ = false;
        read_direct_ = true;
        log::Debugln("XTLS Vision direct read start");
        continue;
      }
      default:
        log::Debugln("XTLS Vision read unknown command: {}", read_last_command_);
        co_return Fail(Errorf("XTLS Vision read unknown command: {}", read_last_command_));
    }
  }
}

// Walks down from the carrier and keeps the deepest layer that exposes record buffers. It stops at
// a layer whose reader may not be replaced, and a null carrier gives an empty result.
Outer FindOuter(net::Layer* carrier) {
  Outer found;
  net::Layer* at = carrier;
  while (at != nullptr) {
    if (auto* h = net::CapabilityCast<component::tls::RecordBuffers>(at)) {
      found.holder = h;
      found.raw = h->RawConn();
    }
    auto* r = net::CapabilityCast<net::ReplaceableReader>(at);
    auto* w = net::CapabilityCast<net::Wrapper>(at);
    if (r == nullptr || !r->ReaderReplaceable() || w == nullptr) break;
    at = w->Upstream();
  }
  return found;
}

// Takes ownership of vless and closes it on each refusal, so the caller has nothing left to clean
// up.
Result<net::ConnPtr> NewConn(net::ConnPtr vless, net::Layer* carrier, const std::array<std::uint8_t, 16>& uuid) {
  const Outer outer = FindOuter(carrier);
  if (outer.holder == nullptr || outer.raw == nullptr) {
    log::Warnln("vision: not a valid supported TLS connection: {}", carrier != nullptr ? typeid(*carrier).name() : "nil");
    (void)vless->Close();
    return Fail(Error("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  }
  // The version rule applies only when the holder is TLS, and only after its handshake. An
  // unfinished handshake is logged and let through; a finished one must be 0x0304, TLS 1.3.
  if (outer.holder->IsTLS()) {
    if (!outer.holder->HandshakeComplete()) {
      log::Warnln("vision: TLS connection not handshake complete: {}", typeid(*carrier).name());
    } else if (outer.holder->Version() != 0x0304) {
      (void)vless->Close();
      return Fail(Error("XTLS Vision based on TLS 1.3 outer connection"));
    }
  }
  return net::ConnPtr(std::make_unique<Conn>(std::move(vless), outer, uuid));
}

}  // namespace zentra::transport::vless::vision
