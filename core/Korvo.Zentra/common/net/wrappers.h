#pragma once
// Small stream wrappers: a connection whose server response is read at the
// first read (so the first write goes out at once), one that keeps an owner
// alive, a non-owning view, an address with a maker-chosen network name and text, and read
// deadline emulation for connections that lack it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/net/deadline/signal.h"

namespace zentra::common::net {

/// Reads the server's response lazily, at the first read; writes go out at once.
class EarlyConn final : public buf::ConnWrapper, public ReplaceableReader, public ReplaceableWriter {
 public:
  using ResponseFunc = std::function<Task<Result<void>>()>;
  EarlyConn(const asio::any_io_executor& ex, ConnPtr inner, ResponseFunc response)
      : ConnWrapper(std::move(inner)), ex_(ex), response_(std::move(response)) {}

  /// Runs the response function once; concurrent callers wait for it; every
  /// call returns its stored result.
  Task<Result<void>> Response();
  /// The response has been read without error.
  bool Success() const { return done_ && !err_; }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  asio::any_io_executor ex_;
  ResponseFunc response_;
  bool running_ = false;
  bool done_ = false;
  std::optional<Error> err_;
  deadline::Notifier finished_;
};

/// Keeps `owner` alive for as long as the wrapper exists; closing does not
/// release it.
class RefConn final : public buf::ConnWrapper, public ReplaceableReader, public ReplaceableWriter {
 public:
  RefConn(ConnPtr inner, std::shared_ptr<const void> owner) : ConnWrapper(std::move(inner)), owner_(std::move(owner)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> owner_;
};

/// Uses a connection without owning it: closing the view leaves the
/// connection open (a handshake run over a view hands the connection back).
class BorrowedConn : public Conn {
 public:
  explicit BorrowedConn(Conn& inner) : inner_(inner) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_.Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_.Write(from); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return inner_.LocalAddr(); }
  Addr RemoteAddr() const override { return inner_.RemoteAddr(); }
  Result<void> SetDeadline(Deadline at) override { return inner_.SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return inner_.SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return inner_.SetWriteDeadline(at); }

 protected:
  Conn& inner_;
};

/// A network address whose network name and text its maker chooses.
class CustomAddr {
 public:
  CustomAddr(std::string network, std::string text, Addr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  const Addr& RawAddr() const { return raw_; }

 private:
  std::string network_;
  std::string text_;
  Addr raw_;
};

/// `c` with read-deadline emulation, unless it (or the layer its replaceable
/// read layers lead to) already is a deadline connection or a pipe end, which
/// enforce deadlines themselves.
buf::ExtendedConnPtr NewDeadlineConn(const asio::any_io_executor& ex, ConnPtr c);

}  // namespace zentra::common::net
