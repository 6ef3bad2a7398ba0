// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/relay.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "dns/client.h"

namespace zentra::dns {
namespace {

using common::net::socket::RunTask;

// Answers every question with `count` A records.
class ManyAnswers final : public component::dnsrelay::LocalServer {
 public:
  explicit ManyAnswers(int count) : count_(count) {}
  Task<Result<Msg>> ServeMsg(const context::Context&, const Msg& q) override {
    Msg m;
    m.SetReply(q);
    m.Hdr.Id = 999;  // the relay puts the query's own header back
    for (int i = 0; i < count_; ++i) {
      msg::RR rr;
      rr.Name = q.Question.front().Name;
      rr.Type = msg::TypeA;
      rr.Ttl = 60;
      rr.Data = msg::AData{common::netip::Addr::From4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})};
      m.Answer.push_back(rr);
    }
    co_return m;
  }

 private:
  int count_;
};

struct WithServer {
  explicit WithServer(std::shared_ptr<component::dnsrelay::LocalServer> s) {
    component::dnsrelay::LocalDnsServerSlot.Store(std::move(s));
  }
  ~WithServer() { component::dnsrelay::LocalDnsServerSlot.Store(nullptr); }
};

msg::Bytes QueryBytes(std::uint16_t id, const std::string& name) {
  Msg q;
  q.SetQuestion(name, msg::TypeA);
  q.Hdr.Id = id;
  q.Hdr.CheckingDisabled = true;
  return *msg::Pack(q);
}

// One answer through the relay into a buffer of `room` bytes; `in_buffer`
// tells where it came back.
Result<Msg> RelayOnce(const msg::Bytes& query, std::size_t limit, std::size_t room = 65535,
                      bool* in_buffer = nullptr) {
  Result<Msg> out = Fail(Error("not run"));
  RunTask([&](asio::any_io_executor) -> Task<void> {
    std::vector<std::byte> answer(room);
    auto n = co_await NewLocalRelay()->RelayDnsPacket(context::Context::Background(), std::as_bytes(std::span(query)),
                                                      answer, limit);
    if (!n) {
      out = Fail(n.error());
      co_return;
    }
    if (in_buffer != nullptr) *in_buffer = n->own.empty();
    out = msg::Unpack(n->Bytes(answer));
  });
  return out;
}

TEST(Relay, PacketsGetTheQueryHeaderOrAServerFailure) {
  auto failed = RelayOnce(QueryBytes(77, "x.test"), 2048);  // no local server
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Hdr.Rcode, msg::RcodeServerFailure);
  EXPECT_EQ(failed->Hdr.Id, 77);
  EXPECT_TRUE(failed->Hdr.Response && failed->Hdr.RecursionDesired && failed->Hdr.CheckingDisabled);
  ASSERT_EQ(failed->Question.size(), 1u);
  EXPECT_EQ(failed->Question[0].Name, "x.test.");

  WithServer server(std::make_shared<ManyAnswers>(200));  // about 3 KB of answer
  auto cut = RelayOnce(QueryBytes(78, "big.test"), 2048);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Hdr.Id, 78);
  EXPECT_TRUE(cut->Hdr.Truncated);
  EXPECT_LT(cut->Answer.size(), 200u);
  // Without a maximum size the whole answer comes back, in the buffer when
  // it fits there and in memory of its own when it does not.
  for (std::size_t room : {65535u, 512u}) {
    bool in_buffer = false;
    auto whole = RelayOnce(QueryBytes(79, "big.test"), 0, room, &in_buffer);
    ASSERT_TRUE(whole) << room;
    EXPECT_EQ(whole->Answer.size(), 200u) << room;
    EXPECT_EQ(in_buffer, room == 65535u);
  }
  EXPECT_FALSE(RelayOnce(msg::Bytes{1, 2, 3}, 2048));
}

TEST(Relay, StreamsAnswerInOrderAndEndOnOversizedLengths) {
  WithServer server(std::make_shared<ManyAnswers>(1));
  RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto pair = co_await common::net::socket::LoopbackPair();
    if (!pair) co_return;
    auto& [client, served] = *pair;
    asio::co_spawn(
        ex,
        [conn = std::move(served)]() mutable -> Task<void> {
          (void)co_await NewLocalRelay()->RelayDnsConn(context::Context::Background(), *conn,
                                                       std::chrono::milliseconds(0));
        },
        asio::detached);
    // Two queries in one write, then a length of 20000.
    msg::Bytes both;
    for (std::uint16_t id : {1, 2}) {
      auto q = QueryBytes(id, "s.test");
      both.push_back(static_cast<std::uint8_t>(q.size() >> 8));
      both.push_back(static_cast<std::uint8_t>(q.size()));
      both.insert(both.end(), q.begin(), q.end());
    }
    both.insert(both.end(), {0x4e, 0x20});
    auto w = co_await client->Write(std::as_bytes(std::span(both)));
    EXPECT_TRUE(w);
    std::vector<std::uint16_t> ids;
    std::vector<std::byte> buf(4096);
    std::vector<std::byte> got;
    while (true) {
      auto n = co_await client->Read(buf);
      if (!n) break;  // the relay closed the stream
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    std::size_t at = 0;
    while (at + 2 <= got.size()) {
      const std::size_t len = std::to_integer<std::size_t>(got[at]) << 8 | std::to_integer<std::size_t>(got[at + 1]);
      auto m = msg::Unpack(std::span<const std::byte>(got.data() + at + 2, len));
      if (m) ids.push_back(m->Hdr.Id);
      at += 2 + len;
    }
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(at, got.size());
    (void)client->Close();
  });
}

}  // namespace
}  // namespace zentra::dns
