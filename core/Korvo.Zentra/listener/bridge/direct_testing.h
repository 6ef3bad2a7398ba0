#pragma once
// A tunnel for inbound tests: records every connection's and datagram's
// record and carries them straight to their destination on loopback (or
// answers itself, when the test gives an answer).

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "constant/tunnel.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::bridge::testing {

class DirectTestTunnel final : public constant::Tunnel {
 public:
  /// When set, streams get these bytes and are closed instead of being dialled.
  std::string stream_answer;
  /// When set, datagrams are answered with this instead of being sent on.
  std::function<std::vector<std::byte>(std::span<const std::byte>)> packet_answer;

  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m);
    if (!stream_answer.empty()) {
      auto answer = stream_answer;
      (void)co_await conn->Write(std::as_bytes(std::span(answer)));
      (void)conn->Close();
      co_return;
    }
    const common::net::Addr to{"tcp", Host(*m), m->DstPort};
    auto up = co_await common::net::socket::TcpConn::Dial(to);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(*conn, **up);
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(*m);
    asio::co_spawn(inbound::IoContext(), Answer(packet, m, packet_answer), asio::detached);
  }
  constant::NatTable& NatTable() override { std::abort(); }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  /// Empty when datagrams to `port` came and each record's `InsideStream`
  /// is `inside_stream`; else what was wrong.
  std::string CheckUdpTo(std::uint16_t port, bool inside_stream) {
    std::lock_guard lock(mu_);
    int flows = 0;
    for (const auto& m : seen_) {
      if (m.NetWork != constant::NetWork::UDP || m.DstPort != port) continue;
      ++flows;
      if (m.InsideStream != inside_stream)
        return std::string("a datagram to the port is ") + (inside_stream ? "not " : "") + "marked as inside a stream";
    }
    return flows == 0 ? "no datagram to the port" : "";
  }

 private:
  static std::string Host(const constant::Metadata& m) {
    if (m.DstIP.IsValid()) return m.DstIP.String();
    return m.Host == "localhost" ? "127.0.0.1" : m.Host;
  }
  static Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m,
                           std::function<std::vector<std::byte>(std::span<const std::byte>)> answer) {
    const common::net::Addr dst{"udp", Host(*m), m->DstPort};
    std::vector<std::byte> reply;
    if (answer) {
      reply = answer(p->Data());
    } else {
      auto ex = co_await asio::this_coro::executor;
      const common::net::Addr any{"udp", "127.0.0.1", 0};
      auto s = common::net::socket::UdpConn::Listen(ex, any);
      if (!s) co_return;
      (void)co_await (*s)->WriteTo(p->Data(), dst);
      (void)(*s)->SetReadDeadline(common::net::Clock::now() + std::chrono::seconds(3));
      reply.resize(65536);
      auto got = co_await (*s)->ReadFrom(reply);
      (void)(*s)->Close();
      if (!got) co_return;
      reply.resize(got->size);
    }
    p->Drop();
    (void)co_await p->WriteBackTo(reply, dst);
  }
  void Record(const constant::Metadata& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

}  // namespace zentra::listener::bridge::testing
