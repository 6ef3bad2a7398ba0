#pragma once
// The engine's connection contracts: an awaitable stream connection `Conn`, a
// packet connection `PacketConn`, and the small optional capabilities a layer
// may offer (half-close, the layer below, copy bypass, cached bytes, pending
// handshake), found by walking the layers with `FindCapability`.
//
// Threading: a connection belongs to the executor that made it. One `Read` and
// one `Write` (or one `ReadFrom` and one `WriteTo`) may be pending at the same
// time; `Close` and the deadline setters may be called from any task on that
// executor and affect the pending calls.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/errors/error.h"

namespace zentra::common::net {

template <class T = void>
using Task = boost::asio::awaitable<T>;

/// End of stream: the peer finished sending and every byte has been read.
inline const Error ErrEof{"EOF"};
/// The stream ended before a whole unit (a frame, a header, a reply) arrived.
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
/// A deadline passed; the call, and every later one until the deadline is moved
/// or cleared, fails with this error.
inline const Error ErrDeadlineExceeded{"i/o timeout"};
/// The connection was closed by our side; pending and later calls fail with it.
inline const Error ErrClosed{"use of closed network connection"};

/// Whether `err` is, or wraps, a passed deadline.
inline bool IsTimeout(const Error& err) { return err.Is(ErrDeadlineExceeded); }

/// A point in time after which calls fail with `ErrDeadlineExceeded`. The zero
/// value (`kNoDeadline`) means none.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

/// A light endpoint: a network name ("tcp", "udp", "unix", or whatever its maker
/// chooses), a host (an IP literal or a domain name, without brackets) and a
/// port. The zero value is "no address".
struct Addr {
  std::string network;
  std::string host;
  std::uint16_t port = 0;

  bool Empty() const { return host.empty() && port == 0; }
  /// "host:port", with an IPv6 host in brackets; empty for the zero value.
  std::string String() const {
    if (Empty()) return {};
    std::string out;
    const bool v6 = host.find(':') != std::string::npos;
    out.reserve(host.size() + 8);
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
  }
  friend bool operator==(const Addr&, const Addr&) = default;
};

/// Anything that can sit in a stack of connection layers. Capabilities are
/// looked for on a `Layer` and the layers it wraps.
class Layer {
 public:
  virtual ~Layer() = default;
};

/// A stream connection of the engine. Closing it closes everything it wraps.
class Conn : public Layer {
 public:
  /// Reads at least one byte into `into` (a non-empty view), waiting until some
  /// arrive. End of stream is an error equal to `ErrEof`; a passed read deadline
  /// fails with `ErrDeadlineExceeded`; a closed connection with `ErrClosed`.
  virtual Task<Result<std::size_t>> Read(std::span<std::byte> into) = 0;
  /// Writes all of `from`; returns its size, or an error with nothing promised
  /// about how much was sent. A passed write deadline fails with
  /// `ErrDeadlineExceeded`.
  virtual Task<Result<std::size_t>> Write(std::span<const std::byte> from) = 0;
  /// Closes the connection and what it wraps; pending calls complete with an
  /// error. A second call returns `ErrClosed` or nothing, never faults.
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  /// Sets both deadlines (see `SetReadDeadline`).
  virtual Result<void> SetDeadline(Deadline at) = 0;
  /// Reads after `at` fail with `ErrDeadlineExceeded`, a pending one included
  /// (it completes at `at`). `kNoDeadline` removes the deadline; a later
  /// deadline re-enables reading.
  virtual Result<void> SetReadDeadline(Deadline at) = 0;
  /// As `SetReadDeadline`, for writes.
  virtual Result<void> SetWriteDeadline(Deadline at) = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

/// One datagram received by `PacketConn::ReadFrom`.
struct Received {
  std::size_t size = 0;  ///< bytes stored in the caller's view
  Addr from;             ///< its source
};

/// A packet connection: one datagram per call. Closing it closes what it wraps.
class PacketConn : public Layer {
 public:
  /// Receives the next datagram into `into`; a datagram larger than the view is
  /// cut to it. Deadlines and closing fail it as for `Conn::Read`.
  virtual Task<Result<Received>> ReadFrom(std::span<std::byte> into) = 0;
  /// Sends `from` as one datagram to `to`; returns its size. `to` must outlive
  /// the call.
  virtual Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(Deadline at) = 0;
  virtual Result<void> SetReadDeadline(Deadline at) = 0;
  virtual Result<void> SetWriteDeadline(Deadline at) = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

// ---- Capabilities: optional interfaces a layer implements beside Conn or
// PacketConn. Callers find them with FindCapability.

/// A wrapper: gives the layer it wraps (and still owns). A TLS layer answers
/// the plain connection below it, so searches reach the socket.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  /// The wrapped layer, or null when there is none (yet).
  virtual Layer* Upstream() const = 0;
};

/// Can end our sending side while the peer still delivers what it sends.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  /// Ends our sending side; the peer reads end of stream after what was sent.
  virtual Result<void> CloseWrite() = 0;
};

/// A read-side layer that a copy routine may skip, reading `Upstream()` directly.
class ReplaceableReader {
 public:
  virtual ~ReplaceableReader() = default;
  /// True when reading the wrapped layer gives the same bytes as reading this.
  virtual bool ReaderReplaceable() const = 0;
  /// True when `ReaderReplaceable` may become true later: a copy routine then
  /// copies through this layer in chunks and asks again after each.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
};

/// A write-side layer that a copy routine may skip, writing `Upstream()`
/// directly. A layer that must see every write (a counter) does not offer it.
class ReplaceableWriter {
 public:
  virtual ~ReplaceableWriter() = default;
  virtual bool WriterReplaceable() const = 0;
};

/// A layer that holds bytes already read from below (a read-ahead buffer).
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  /// Hands over the held unread bytes, which stay valid until the next call on
  /// this connection; afterwards the layer no longer holds them. Empty when
  /// there are none. A copy routine writes them first and asks again.
  virtual std::span<const std::byte> ReadCached() = 0;
};

/// A connection whose first write carries its handshake (nothing is sent, or
/// even dialled, before it).
class HandshakeWaiter {
 public:
  virtual ~HandshakeWaiter() = default;
  /// True until the first write went out.
  virtual bool NeedHandshake() const = 0;
  /// True while a relay must enforce read deadlines itself.
  virtual bool NeedAdditionalReadDeadline() const { return false; }
};

/// Can wait until a read would find data without taking any, so that a copy
/// routine holds no buffer while its source is idle. End of stream, errors,
/// deadlines and closing end the wait with the error a read would give.
class ReadinessWaiter {
 public:
  /// What a wait calls when it ends. Move-only, so that a handler holding a
  /// shared owner of what it works on (a relay's state) is kept in place
  /// rather than on the heap.
  template <class R>
  using Done = std::move_only_function<void(Result<R>)>;

  virtual ~ReadinessWaiter() = default;
  virtual Task<Result<void>> WaitReadable() = 0;
  /// Whether `WhenReadable` is offered.
  virtual bool NotifiesReadable() const { return false; }
  /// `WaitReadable` without a task: `done` is called, on the connection's
  /// executor, with what the wait would have returned. Holds no frame while
  /// it waits, so an idle copy can end its task and start a fresh one when
  /// data comes. The connection must outlive the call of `done`.
  virtual void WhenReadable(Done<void> done) { (void)done; }
  /// Whether `WhenReceived` is offered.
  virtual bool ReceivesWhenReady() const { return false; }
  /// `WhenReadable` that ends with a read: once data comes, up to
  /// `into.size()` bytes of it are read into `into` and `done` is called with
  /// their number (never 0); end of stream, errors, deadlines and closing fail
  /// as a read would. `into` must stay valid until `done` is called.
  virtual void WhenReceived(std::span<std::byte> into, Done<std::size_t> done) {
    (void)into;
    (void)done;
  }
  /// The caller has just read the connection dry itself, below it (a read
  /// that would block, or one shorter than it asked for), on the
  /// connection's executor: the next wait need not look before it waits,
  /// unless readiness is reported in between.
  virtual void NoteDrained() {}
  /// Takes what has arrived already, up to `into.size()` bytes, without
  /// waiting, on the connection's executor: 0 when nothing has (or when the
  /// layer cannot tell); end of stream, errors, deadlines and closing as a
  /// read gives them, and as the next read gives them again.
  virtual Result<std::size_t> ReadNow(std::span<std::byte> into) {
    (void)into;
    return std::size_t{0};
  }
};

/// A counting layer: it gives and takes exactly the bytes of the layer it
/// wraps and holds none, but must see every byte. A copy routine that moves
/// bytes below it (waiting for readiness there, or splicing) tells it what
/// passed, on the executor the connection belongs to.
class PassThrough {
 public:
  virtual ~PassThrough() = default;
  /// `n` bytes were read from (`read`) or written to the layer below.
  virtual void Passed(std::size_t n, bool read, const boost::asio::any_io_executor& on) = 0;
};

/// A stream socket that a copy routine may move bytes into and out of
/// without a copy in user space (Linux splice). The connection's executor
/// must be single-threaded: a readiness edge cannot then slip between a
/// failed splice and the wait that follows it.
class SpliceEndpoint {
 public:
  virtual ~SpliceEndpoint() = default;
  /// The socket's descriptor, or -1 once the connection is closed.
  virtual int SpliceDescriptor() = 0;
  /// Completes when a write would not block; write deadlines and closing end
  /// it with the error a write would give.
  virtual Task<Result<void>> WaitWritable() = 0;
};

/// `dynamic_cast<T*>(layer)`, remembered per dynamic type and thread. A cross
/// cast in these classes of many bases costs about a thousand instructions;
/// the answer (where `T` lies inside the whole object, or that it is not
/// there) is the same for every object of one dynamic type, so a copy routine
/// asking the same few questions of every layer pays for each question once.
template <class T>
T* CapabilityCast(Layer* layer) {
  if (layer == nullptr) return nullptr;
  struct Entry {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = 0;
  };
  static constexpr std::ptrdiff_t kAbsent = PTRDIFF_MIN;
  thread_local std::array<Entry, 16> cache{};
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(*layer);
  auto* whole = static_cast<char*>(dynamic_cast<void*>(layer));
  for (const Entry& e : cache) {
    if (e.type != type) continue;
    return e.offset == kAbsent ? nullptr : reinterpret_cast<T*>(whole + e.offset);
  }
  T* found = dynamic_cast<T*>(layer);
  cache[next++ % cache.size()] = {type, found != nullptr ? reinterpret_cast<char*>(found) - whole : kAbsent};
  return found;
}

/// The first layer, starting at `layer` itself and going down through
/// `Wrapper::Upstream`, that offers capability `T`; null when none does.
template <class T>
T* FindCapability(Layer* layer) {
  // Layers own what they wrap, so the walk ends; the bound only guards against
  // a wrapper that wrongly answers itself.
  for (int depth = 0; layer != nullptr && depth < 64; ++depth) {
    if (auto* found = CapabilityCast<T>(layer)) return found;
    auto* wrapper = CapabilityCast<Wrapper>(layer);
    if (wrapper == nullptr) return nullptr;
    layer = wrapper->Upstream();
  }
  return nullptr;
}
template <class T>
T* FindCapability(Layer& layer) {
  return FindCapability<T>(&layer);
}

/// The layer that writing `c` reaches with capability `T`: `c` itself, or one
/// below it reached only through layers of kind `L` (stream or packet) that
/// may be skipped for writing (`ReplaceableWriter`). Null when there is none.
template <class T, class L>
T* FindWriteCapability(L* c) {
  for (int depth = 0; c != nullptr && depth < 64; ++depth) {
    if (auto* found = CapabilityCast<T>(c)) return found;
    auto* r = CapabilityCast<ReplaceableWriter>(c);
    if (r == nullptr || !r->WriterReplaceable()) return nullptr;
    auto* w = CapabilityCast<Wrapper>(c);
    c = w != nullptr ? CapabilityCast<L>(w->Upstream()) : nullptr;
  }
  return nullptr;
}

}  // namespace zentra::common::net
