/*
 * Pins the address conversions, the UDP packet framing and both SOCKS5 handshakes to exact bytes.
 * Serve, ServeBuffered and Dial run one side of a handshake against a fixed script of peer bytes
 * and give back its result together with what it wrote, so a test can check the decision and the
 * wire traffic at once. The script does not react to replies, so it must already hold what the
 * peer would send later. The last test uses no script and joins the client and the server through
 * a pipe.
 */
#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "common/net/buffered_conn.h"
#include "common/net/deadline/play_testing.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::socks5 {
namespace {
using common::net::socket::RunTask;
using common::net::deadline::testing::Bytes;
using common::net::deadline::testing::Play;

// The encoded form is a type byte, the address and a big-endian port: 443 is 1, 187 (1*256 + 187)
// and 8443 is 0x20, 0xfb. An IPv4 address written in mapped IPv6 form must come out as type 1.
TEST(Addr, ParseAndStringKnownAnswers) {
  struct Case {
    const char* in;
    std::optional<Bytes> out;
  } cases[] = {
      {"1.2.3.4:80", Bytes{1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:10.0.0.1]:443", Bytes{1, 10, 0, 0, 1, 1, 187}},
      {"[2001:db8::1]:8443", Bytes{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xfb}},
      {"ab.c:65535", Bytes{3, 4, 'a', 'b', '.', 'c', 255, 255}},
      {"host", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddr(c.in), c.out) << c.in;
  // The length of a name travels in one byte, so 256 cannot be expressed and must be refused
  // rather than cut.
  EXPECT_EQ(ParseAddr(std::string(256, 'a') + ":1"), std::nullopt);
  EXPECT_EQ(AddrString(*ParseAddr("[2001:db8::1]:8443")), "[2001:db8::1]:8443");
  EXPECT_EQ(AddrString(*ParseAddr("ab.c:1")), "ab.c:1");
}

TEST(Addr, EdgeForms) {
  // An empty name is a 4-byte address; 255 bytes fit, 256 do not.
  EXPECT_EQ(ParseAddr(":80"), (Bytes{3, 0, 0, 80}));
  // 259 is one type byte, one length byte, 255 name bytes and two port bytes.
  EXPECT_EQ(ParseAddr(std::string(255, 'a') + ":1")->size(), 259u);
  // A zoned host travels as a name.
  EXPECT_EQ((*ParseAddr("[fe80::1%eth0]:1"))[0], kAtypDomainName);
  // A sign or a missing number is a parse failure, not port 0.
  EXPECT_EQ(ParseAddr("h:-1"), std::nullopt);
  EXPECT_EQ(ParseAddr("h:"), std::nullopt);
  // Type 4 with ten zero bytes, ff ff and the four IPv4 bytes. ParseAddr yields type 1 for such a
  // host, so this form has to be written by hand.
  const Bytes mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 80};
  // The text drops the mapping, so parsing it again would give a type 1 address and not these
  // bytes.
  EXPECT_EQ(AddrString(mapped), "192.0.2.1:80");
  // A name with a colon is bracketed, which keeps the port separator unambiguous.
  EXPECT_EQ(AddrString(Bytes{3, 3, 'a', ':', 'b', 0, 1}), "[a:b]:1");
  // Type 9 is unknown: the text has an empty host and an empty port instead of a failure.
  EXPECT_EQ(AddrString(Bytes{9, 1, 2}), ":");
  // The same mapped value as a plain address-and-port stays type 4.
  auto ip = *common::netip::ParseAddr("::ffff:192.0.2.1");
  EXPECT_EQ(AddrFromStdAddrPort(common::netip::AddrPort(ip, 80)), mapped);
  EXPECT_EQ(AddrFromStdAddrPort(common::netip::AddrPort(*common::netip::ParseAddr("1.2.3.4"), 1)),
            (Bytes{1, 1, 2, 3, 4, 0, 1}));
  // A default address-and-port still encodes at the IPv6 size: 1 + 16 + 2 bytes.
  EXPECT_EQ(AddrFromStdAddrPort({}).size(), 19u);
  EXPECT_EQ(UDPAddr(*ParseAddr("1.2.3.4:5"))->String(), "1.2.3.4:5");
  EXPECT_EQ(UDPAddr(*ParseAddr("[2001:db8::1]:5"))->String(), "[2001:db8::1]:5");
  // A name holds no IP address, so there is nothing to convert.
  EXPECT_FALSE(UDPAddr(*ParseAddr("a.b:5")));
}

TEST(UDPPacket, DecodeAndEncode) {
  const Bytes good{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'};
  auto d = DecodeUDPPacket(good);
  ASSERT_TRUE(d);
  EXPECT_EQ(AddrString(d->first), "127.0.0.1:53");
  EXPECT_EQ(Bytes(d->second.begin(), d->second.end()), (Bytes{'h', 'i'}));
  const Bytes payload{'h', 'i'};
  EXPECT_EQ(*EncodeUDPPacket(d->first, payload), good);
  // An empty address has no type byte to put on the wire, so encoding must fail.
  EXPECT_EQ(EncodeUDPPacket({}, payload).error().Text(), "address is invalid");
  struct Case {
    Bytes in;
    // The checks are told apart by their text. A cut address (three of the four IPv4 bytes) and an
    // unknown type share one message.
    const char* err;
  } bad[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 1}, "discarding fragmented payload"},
      {{0, 0, 0, 1, 1, 2, 3}, "failed to read UDP header"},
      {{0, 0, 0, 9, 1, 2, 3, 4}, "failed to read UDP header"},
  };
  for (const auto& c : bad) EXPECT_EQ(DecodeUDPPacket(c.in).error().Text(), c.err);
}

// Plays `client` bytes against the server handshake.
std::pair<Result<ServerRequest>, Bytes> Serve(Bytes client, component::auth::AuthenticatorPtr auth) {
  // Starts as a failure, so a handshake that never ran to its end cannot pass for a success.
  Result<ServerRequest> result = Fail(Error("not run"));
  auto written = Play(client, [&](common::net::Conn& c) -> Task<void> { result = co_await ServerHandshake(c, auth); });
  return {std::move(result), std::move(written)};
}

// The script is the greeting 5, 1, 0 (one method, no login) and then a CONNECT for the three-byte
// name "ab." on port 80. The trailing dot must survive.
TEST(ServerHandshake, NoAuthConnect) {
  auto [r, out] = Serve({5, 1, 0, 5, 1, 0, 3, 3, 'a', 'b', '.', 0, 80}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(AddrString(r->target), "ab.:80");
  EXPECT_EQ(r->command, Command::Connect);
  // The method answer 5, 0 and the first three bytes of the reply; the address after them is not
  // compared.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{5, 0, 5, 0, 0}));
}

// Method 2 is the sole offer, so the login exchange runs even with no authenticator to ask. The
// answer 1, 0 accepts it, and the user name still reaches the request.
TEST(ServerHandshake, OnlyUserPassWithoutAuthenticatorAcceptsAnything) {
  auto [r, out] = Serve({5, 1, 2, 1, 1, 'u', 1, 'x', 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->user, "u");
  EXPECT_EQ(r->command, Command::UDPAssociate);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{5, 2, 1, 0}));
}

// The greeting offers just method 0, yet with an authenticator the server answers 5, 2 and reads a
// login. The offered list does not let a client skip it.
TEST(ServerHandshake, AuthenticatorDecides) {
  auto auth = component::auth::NewAuthenticator({{"u", "p"}});
  auto [ok, out_ok] = Serve({5, 1, 0, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 1, 2, 3, 4, 0, 1}, auth);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "u");
  // The script stops after the wrong password, as the handshake ends with 1, 1 and no request is
  // read.
  auto [bad, out_bad] = Serve({5, 1, 0, 1, 1, 'u', 1, 'q'}, auth);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "auth failed");
  EXPECT_EQ(out_bad, (Bytes{5, 2, 1, 1}));
}

// The authenticator would accept anything, so these refusals come from the handshake itself. The
// first script ends at the zero name length: the refusal must not wait for a password.
TEST(ServerHandshake, EmptyUserOrPasswordIsRefused) {
  auto accept_all = component::auth::AlwaysValid();
  auto [no_user, o1] = Serve({5, 1, 2, 1, 0}, accept_all);
  EXPECT_EQ(no_user.error().Text(), "auth failed");
  EXPECT_EQ(o1, (Bytes{5, 2, 1, 1}));
  auto [no_pass, o2] = Serve({5, 1, 2, 1, 1, 'u', 0}, accept_all);
  EXPECT_EQ(no_pass.error().Text(), "auth failed");
  EXPECT_EQ(o2, (Bytes{5, 2, 1, 1}));
}

TEST(ServerHandshake, BindIsRefusedWithoutReply) {
  auto [r, out] = Serve({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "SOCKS error: 7");
  // Just the method answer was written; the refused BIND gets no reply of its own.
  EXPECT_EQ(out, (Bytes{5, 0}));
}

// A connection that only lends another one.
class Borrowed : public common::net::Conn {
 public:
  // The lent connection must outlive this object. Destroying this object does not close it; an
  // explicit Close does reach it.
  explicit Borrowed(common::net::Conn& c) : c_(c) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_.Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return c_.Write(b); }
  Result<void> Close() override { return c_.Close(); }
  common::net::Addr LocalAddr() const override { return c_.LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return c_.RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return c_.SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return c_.SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return c_.SetWriteDeadline(at); }

 private:
  common::net::Conn& c_;
};

// The handshake over a read-ahead buffer, as the inbounds run it: `client`
// arrives in writes of `chunk` bytes (0: one write), followed by `early`,
// bytes the client sends before it reads the reply. Gives the result, what
// the server wrote and the bytes the buffer still holds for the relay.
struct Buffered {
  Result<ServerRequest> result = Fail(Error("not run"));
  Bytes written;
  Bytes left;
};
Buffered ServeBuffered(const Bytes& client, const Bytes& early, std::size_t chunk,
                       component::auth::AuthenticatorPtr auth) {
  Buffered out;
  // The early bytes follow the request directly, so one arrival can carry the end of the request
  // and the start of the relay's data.
  Bytes all = client;
  all.insert(all.end(), early.begin(), early.end());
  out.written = Play(
      all,
      [&](common::net::Conn& c) -> Task<void> {
        // The buffered connection owns what it is given. It gets a Borrowed, so that `c` itself
        // stays with Play.
        auto bc = common::net::NewBufferedConn(std::make_unique<Borrowed>(c));
        out.result = co_await ServerHandshake(*bc, auth);
        // What came after the request is the relay's: it is still to be read.
        while (out.result && out.left.size() < early.size()) {
          std::array<std::byte, 64> buf{};
          // Asks for no more than is still missing: with 2 of 5 bytes read, the limit is 3. The
          // array bounds `early` to 64 bytes, as a longer one would make first() exceed the span.
          auto n = co_await bc->Read(std::span(buf).first(early.size() - out.left.size()));
          // Stopping here leaves `left` short, which the caller sees when it compares it with
          // `early`.
          if (!n) break;
          for (std::size_t i = 0; i < *n; ++i) out.left.push_back(static_cast<std::uint8_t>(buf[i]));
        }
      },
      chunk);
  return out;
}

// Whether the client's bytes come at once (taken from the buffer without
// reads) or a byte or a few at a time (read as they come), the handshake
// gives the same request, writes the same replies and leaves the bytes after
// the request unread.
TEST(ServerHandshake, BufferedArrivalsAgree) {
  auto auth = component::auth::NewAuthenticator({{"u", "p"}});
  const Bytes early{'G', 'E', 'T', ' ', '/'};
  struct Case {
    const char* name;
    Bytes client;
    component::auth::AuthenticatorPtr auth;
  } cases[] = {
      {"domain", {5, 1, 0, 5, 1, 0, 3, 3, 'a', 'b', '.', 0, 80}, nullptr},
      {"ipv4", {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}, nullptr},
      {"ipv6", {5, 2, 0, 1, 5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}, nullptr},
      {"login", {5, 1, 0, 1, 1, 'u', 1, 'p', 5, 1, 0, 1, 1, 2, 3, 4, 0, 1}, auth},
      {"bad login", {5, 1, 0, 1, 1, 'u', 1, 'q'}, auth},
      {"udp associate", {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, nullptr},
      {"bind", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 1}, nullptr},
      {"unknown address type", {5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4, 0, 1}, nullptr},
      {"empty name", {5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, nullptr},
  };
  for (const auto& c : cases) {
    // The run without a read-ahead buffer sets what the buffered runs must match.
    auto [want, want_out] = Serve(c.client, c.auth);
    // The sizes cut the fields at different places: for "domain", 3 splits the port in half and 7
    // parts the address type from the name length.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // Early bytes are sent just for requests that succeed, since after a refusal nothing reads
      // on.
      auto got = ServeBuffered(c.client, want ? early : Bytes{}, chunk, c.auth);
      // Must stop the test on a mismatch, because the lines below read the value or the error
      // according to `want`.
      ASSERT_EQ(got.result.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got.result->target, want->target);
        EXPECT_EQ(got.result->command, want->command);
        EXPECT_EQ(got.result->user, want->user);
        EXPECT_EQ(got.left, early);
      } else {
        EXPECT_EQ(got.result.error().Text(), want.error().Text());
      }
      EXPECT_EQ(got.written, want_out);
    }
  }
}

// A connection that cannot tell its local address: the request fails with
// code 8 and no reply goes out.
TEST(ServerHandshake, NoLocalAddressFailsWithoutReply) {
  class Nameless final : public Borrowed {
   public:
    using Borrowed::Borrowed;
    common::net::Addr LocalAddr() const override { return {}; }
  };
  // CONNECT and UDP ASSOCIATE both depend on the local address, so both must fail alike.
  for (const std::uint8_t cmd : {1, 3}) {
    Result<ServerRequest> result = Fail(Error("not run"));
    auto out = Play({5, 1, 0, 5, cmd, 0, 1, 1, 2, 3, 4, 0, 1}, [&](common::net::Conn& c) -> Task<void> {
      Nameless n(c);
      result = co_await ServerHandshake(n, nullptr);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "SOCKS error: 8");
    EXPECT_EQ(out, (Bytes{5, 0}));
  }
}

// Plays `server` bytes against the client handshake for a CONNECT to
// example.com:443.
std::pair<Result<Addr>, Bytes> Dial(Bytes server, std::optional<User> user) {
  Result<Addr> result = Fail(Error("not run"));
  auto written = Play(server, [&](common::net::Conn& c) -> Task<void> {
    // Kept in the coroutine's own frame, so it stays alive while the handshake is suspended.
    const auto target = *ParseAddr("example.com:443");
    result = co_await ClientHandshake(c, target, Command::Connect, user);
  });
  return {std::move(result), std::move(written)};
}

TEST(ClientHandshake, KnownAnswers) {
  // 11 is the length of "example.com", and 1, 187 is port 443.
  const Bytes request{5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187};
  const Bytes reply{5, 0, 0, 1, 10, 0, 0, 1, 0, 80};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::optional<User> alice = User{"alice", "pw"};
  // An empty password still counts as credentials: method 2 is offered and the login carries a
  // zero length.
  const std::optional<User> empty_pass = User{"bob", ""};
  const Bytes alice_login{1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'};
  struct Case {
    const char* name;
    Bytes server;
    std::optional<User> user;
    // Empty for a handshake that must succeed.
    std::string err;
    Bytes written;  // everything the client sent
  } cases[] = {
      {"no auth", cat({{5, 0}, reply}), std::nullopt, "", cat({{5, 1, 0}, request})},
      {"user and password", cat({{5, 2, 1, 0}, reply}), alice, "", cat({{5, 1, 2}, alice_login, request})},
      {"empty password", cat({{5, 2, 1, 0}, reply}), empty_pass, "", cat({{5, 1, 2}, {1, 3, 'b', 'o', 'b', 0}, request})},
      {"rejected login", {5, 2, 1, 1}, alice, "rejected username/password", cat({{5, 1, 2}, alice_login})},
      {"method 2 without credentials", {5, 2}, std::nullopt, "auth failed", {5, 1, 0}},
      {"no acceptable method", {5, 0xFF}, alice, "SOCKS need auth", {5, 1, 2}},
      {"wrong version", {4, 0}, std::nullopt, "SOCKS version error", {5, 1, 0}},
      {"refused request", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, "SOCKS error: 5", cat({{5, 1, 0}, request})},
  };
  for (const auto& c : cases) {
    auto [r, out] = Dial(c.server, c.user);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.err) << c.name;
    EXPECT_EQ(out, c.written) << c.name;
    if (r) {
      // The address given back is the one in the server's reply, not the target asked for.
      EXPECT_EQ(AddrString(*r), "10.0.0.1:80") << c.name;
    }
  }
}

TEST(ClientHandshake, TalksToServer) {
  Result<ServerRequest> served = Fail(Error("x"));
  RunTask([&served](auto ex) -> Task<void> {
    auto [a, b] = common::net::deadline::Pipe(ex);
    auto auth = component::auth::NewAuthenticator({{"user", "pass"}});
    // The server coroutine only refers to this end; `b` keeps the ownership and must stay in place
    // until the wait below is over.
    auto* server = b.get();
    common::batch::WaitGroup serving;  // done before its end goes away
    serving.Add();
    // The lambda takes its inputs as parameters, not captures: parameters are kept in the
    // coroutine frame, while captures would go away with the temporary lambda.
    asio::co_spawn(
        ex,
        [](common::net::Conn& c, component::auth::AuthenticatorPtr au, Result<ServerRequest>& out) -> Task<void> {
          out = co_await ServerHandshake(c, au);
        }(*server, auth, served),
        [&serving](std::exception_ptr) { serving.Done(); });
    auto target = *ParseAddr("example.com:443");
    std::optional<User> user = User{"user", "pass"};
    auto bound = co_await ClientHandshake(*a, target, Command::Connect, user);
    EXPECT_TRUE(bound);
    // Both ends are closed before the wait, so that a server still blocked on the pipe after a
    // failed handshake can finish instead of hanging the test.
    a->Close();
    b->Close();
    co_await serving.Wait();
  });
  ASSERT_TRUE(served);
  EXPECT_EQ(AddrString(served->target), "example.com:443");
  EXPECT_EQ(served->user, "user");
}

}  // namespace
}  // namespace zentra::transport::socks5
