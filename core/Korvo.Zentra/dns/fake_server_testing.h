/*
 * Start binds the socket and spawns a receive loop that records each query it can decode, asks the
 * handler for an answer and leaves the sending to a separate coroutine. Both coroutines hold the
 * server alive through a shared pointer. The loop ends when Stop closes the socket; until then its
 * pending receive keeps the io_context from running out of work.
 */
#pragma once
// Test helper: a UDP nameserver on a loopback port whose answers the test
// writes, each after an optional delay; it keeps every query it received.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/coro/asio.h"
#include "dns/msg/msg.h"

namespace zentra::dns::dnstest {

struct FakeAnswer {
  msg::Msg msg;
  std::chrono::milliseconds delay{0};
};

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  using Handler = std::function<std::optional<FakeAnswer>(const msg::Msg& query)>;

  static std::shared_ptr<FakeServer> Start(const asio::any_io_executor& ex, Handler h) {
    // The constructor is private, which rules out make_shared. A shared_ptr must own the object
    // before Serve runs, as that calls shared_from_this().
    auto s = std::shared_ptr<FakeServer>(new FakeServer(ex, std::move(h)));
    asio::co_spawn(ex, s->Serve(), asio::detached);
    return s;
  }
  // Needs an open socket: local_endpoint() throws after Stop, so take the address before.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  std::uint16_t Port() const { return sock_.local_endpoint().port(); }
  std::vector<msg::Msg> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  void Stop() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
  FakeServer(const asio::any_io_executor& ex, Handler h)
      : sock_(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {}

  Task<void> Serve() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65535);
    while (sock_.is_open()) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, kAwait);
      // Closing the socket completes the receive with an error, which ends the loop.
      if (ec) co_return;
      auto q = msg::Unpack(std::span<const std::uint8_t>(buf.data(), n));
      if (!q) continue;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a query left unanswered on purpose is still
        // counted.
        queries_.push_back(*q);
      }
      auto a = handler_(*q);
      if (!a) continue;
      // Each reply runs on its own, so a delayed one does not hold up the loop: with delays of 200
      // ms and 0 ms, the second answer leaves first.
      asio::co_spawn(sock_.get_executor(), Reply(self, std::move(*a), from), asio::detached);
    }
  }

  static Task<void> Reply(std::shared_ptr<FakeServer> self, FakeAnswer a, asio::ip::udp::endpoint to) {
    if (a.delay.count() > 0) {
      asio::steady_timer t(self->sock_.get_executor(), a.delay);
      co_await t.async_wait(kAwait);
    }
    auto wire = msg::Pack(a.msg);
    // Stop may have been called during the delay, so the socket is checked again after it.
    if (!wire || !self->sock_.is_open()) co_return;
    co_await self->sock_.async_send_to(asio::buffer(*wire), to, kAwait);
  }

  asio::ip::udp::socket sock_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<msg::Msg> queries_;
};

/// An answer to `q` with one A or AAAA record per address.
inline msg::Msg AnswerWith(const msg::Msg& q, const std::vector<std::string>& ips, std::uint32_t ttl = 60) {
  msg::Msg m;
  m.SetReply(q);
  for (const auto& ip : ips) {
    // The strings must be valid address literals, and the query needs a question to take the name
    // from. The record type follows the address, not the question; an empty list gives a reply
    // without answers.
    auto a = *common::netip::ParseAddr(ip);
    msg::RR rr;
    rr.Name = q.Question.front().Name;
    rr.Ttl = ttl;
    if (a.Is4()) {
      rr.Type = msg::TypeA;
      rr.Data = msg::AData{a};
    } else {
      rr.Type = msg::TypeAAAA;
      rr.Data = msg::AAAAData{a};
    }
    m.Answer.push_back(rr);
  }
  return m;
}

}  // namespace zentra::dns::dnstest
