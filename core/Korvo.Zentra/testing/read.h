#pragma once
// Reads the engine's tests share: a count of bytes, or everything until the
// stream ends, from a connection (any type with the `Conn::Read` shape, such
// as a QUIC stream), and the same from a blocking socket descriptor.
//
// The counted reads never ask for more than the bytes still wanted, so what
// the peer sends after them stays unread for the next read.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"

namespace zentra::testing {

template <class C>
concept ByteReader = requires(C& c, std::span<std::byte> into) { c.Read(into); };

/// Reads until `n` bytes came or a read fails (the end of the stream
/// included) and gives what came: fewer than `n` bytes only after a failure.
/// Each read asks for at most `piece` bytes. `Out` is `std::string` or a
/// vector of bytes.
template <class Out = std::string, ByteReader C>
Task<Out> ReadUpTo(C& c, std::size_t n, std::size_t piece = 65536) {
  Out out;
  while (out.size() < n) {
    const std::size_t at = out.size();
    out.resize(at + std::min(piece, n - at));
    auto r = co_await c.Read(std::as_writable_bytes(std::span(out.data() + at, out.size() - at)));
    out.resize(at + (r ? *r : 0));
    if (!r) break;
  }
  co_return out;
}

/// Exactly `n` bytes, or the failure of the read that came short.
template <class Out = std::string, ByteReader C>
Task<Result<Out>> ReadExactly(C& c, std::size_t n) {
  Out out(n, {});
  for (std::size_t got = 0; got < n;) {
    auto r = co_await c.Read(std::as_writable_bytes(std::span(out.data() + got, n - got)));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return out;
}

/// Everything `c` gives until a read fails, and that failure (`ErrEof` at the
/// end of the stream).
template <ByteReader C>
Task<std::pair<std::string, Error>> ReadUntilFailure(C& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return std::pair{std::move(out), r.error()};
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
}

/// Everything until the stream ends or a read fails, whichever comes first.
template <ByteReader C>
Task<std::string> ReadAll(C& c) {
  auto got = co_await ReadUntilFailure(c);
  co_return std::move(got.first);
}

/// Everything until the end of the stream; a read that fails otherwise fails
/// the whole.
template <ByteReader C>
Task<Result<std::string>> ReadToEnd(C& c) {
  auto [got, end] = co_await ReadUntilFailure(c);
  if (!end.Is(common::net::ErrEof)) co_return Fail(std::move(end));
  co_return std::move(got);
}

/// Blocking `ReadUpTo` on a socket: until `n` bytes came, the peer closed or
/// a read failed (its receive time-out included).
inline std::string ReadUpTo(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

/// Blocking: everything until the peer closes or a read fails.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  return out;
}

}  // namespace zentra::testing
