/*
 * Presents one UDP association as a packet connection. Reads pop received commands from the
 * association's input and decode them until a datagram is whole, while writes check size and
 * closed state before they go to the send callback. The first `Close` shuts the input, sends the
 * `Dissociate` and runs the close hook, and later calls return its stored result. The state has no
 * lock, so calls belong on the connection's executor.
 */
#include "transport/tuic/common/association.h"

#include <cstring>

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::tuic {

namespace {

class AssociationConn final : public net::packet::EnhancePacketConn {
 public:
  explicit AssociationConn(AssociationOptions o) : o_(std::move(o)) {}
  ~AssociationConn() override { (void)Close(); }

  // A buffer smaller than the datagram truncates it: 1500 bytes read into 1000 give n = 1000, and
  // the other 500 are lost.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto d = co_await Next();
    if (!d) co_return Fail(d.error());
    const std::size_t n = std::min(into.size(), d->data.size());
    // An empty span may hold a null pointer, which `memcpy` must not get even for zero bytes.
    if (n) std::memcpy(into.data(), d->data.data(), n);
    co_return net::Received{n, ToNetAddr(d->addr)};
  }

  Task<net::packet::WaitRead> WaitReadFrom() override {
    auto d = co_await Next();
    net::packet::WaitRead out;
    if (!d) {
      out.err = d.error();
      co_return out;
    }
    // `out.data` is only a view, so the bytes live in a shared holder that the put action keeps
    // until it is run. An empty datagram gets neither view nor action, just its address.
    auto data = std::make_shared<Bytes>(std::move(d->data));
    out.addr = ToNetAddr(d->addr);
    if (!data->empty()) {
      out.data = std::span(*data);
      out.put = net::packet::PutFunc(std::function<void()>([data]() mutable { data.reset(); }));
    }
    co_return out;
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    if (from.size() > o_.limit) co_return Fail(DatagramTooLarge(o_.limit));
    if (closed_) co_return Fail(net::ErrClosed);
    // The flag is looked at on each write, so the first write after the client has dissociated
    // closes this side, and later ones stop at `closed_`.
    if (o_.write_closed && o_.write_closed->load()) {
      (void)Close();
      co_return Fail(net::ErrClosed);
    }
    const Address addr = NewAddressFromAddr(to);
    auto sending = o_.send(*o_.conn, from, addr);
    auto sent = co_await std::move(sending);
    if (o_.on_result) o_.on_result(sent ? std::nullopt : std::optional<Error>(sent.error()));
    if (!sent) co_return Fail(sent.error());
    co_return from.size();
  }

  Result<void> Close() override {
    if (closed_) return close_result_;
    // Set before any callback runs, so a `Close` made from within one returns at once.
    closed_ = true;
    // Taking the input out makes later reads fail with `ErrClosed`. A read already waiting holds
    // its own reference.
    if (auto input = std::exchange(o_.input, nullptr)) {
      input->Close();
      // The `Dissociate` goes on a stream of its own in either mode. The
      // stream is opened without waiting for credit and the command fits an
      // empty stream's buffer, so on the connection's executor the send ends
      // before `co_spawn` returns and its outcome is the close's.
      auto done = std::make_shared<std::optional<Result<void>>>();
      // The coroutine captures what it needs and not `this`, so it may outlive this object.
      asio::co_spawn(
          input->Executor(),
          [conn = o_.conn, wire = std::move(o_.dissociate), on_result = o_.on_result,
           on_close = std::exchange(o_.on_close, nullptr), done]() -> Task<void> {
            auto sent = co_await SendOnUniStream(*conn, wire);
            *done = sent;
            if (on_result) on_result(sent ? std::nullopt : std::optional<Error>(sent.error()));
            if (on_close) on_close();
          },
          asio::detached);
      // Still empty if the send has suspended, and the stored result then stays a success.
      if (*done) close_result_ = std::move(**done);
    } else if (auto on_close = std::exchange(o_.on_close, nullptr)) {
      on_close();
    }
    return close_result_;
  }

  net::Addr LocalAddr() const override { return o_.conn->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override {
    if (!o_.deadline_sets_read) return {};
    return SetReadDeadline(at);
  }
  Result<void> SetReadDeadline(net::Deadline at) override {
    if (o_.input) o_.input->SetReadDeadline(at);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // The next complete datagram of the input.
  Task<Result<Datagram>> Next() {
    // With three fragments, the first two decode to nothing and loop, and the third returns the
    // datagram.
    for (;;) {
      auto input = o_.input;
      if (!input) co_return Fail(net::ErrClosed);
      auto wire = co_await input->Pop();
      if (!wire) co_return Fail(wire.error());
      auto d = co_await o_.decode(std::move(*wire));
      if (!d) co_return Fail(d.error());
      if (*d) co_return std::move(**d);
    }
  }

  AssociationOptions o_;
  bool closed_ = false;
  Result<void> close_result_;
};

}  // namespace

Error DatagramTooLarge(std::size_t limit) {
  const std::string text = "datagram too large";
  return Error::WrapAll(text, {quic::ErrDatagramTooLarge, Error::WithDetail(text, quic::DatagramLimit{limit})});
}

Task<Result<void>> SendOnUniStream(quic::Connection& conn, const Bytes& wire) {
  auto s = co_await conn.OpenUniStream(false);
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(wire);
  // The stream is ended even after a failed write, whose error then takes precedence over this
  // result.
  auto closed = (*s)->CloseWrite();
  if (!w) co_return Fail(w.error());
  co_return closed;
}

net::packet::EnhancePacketConnPtr NewAssociationConn(AssociationOptions o) {
  return std::make_unique<AssociationConn>(std::move(o));
}

}  // namespace zentra::transport::tuic
