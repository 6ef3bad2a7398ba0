// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "testing/log_capture.h"
#include "testing/write_sizes.h"

namespace zentra::transport::anytls::session {
namespace {

using zentra::testing::B;
using zentra::testing::Text;
namespace socket = common::net::socket;

// The peer's view of a frame, parsed from the frame table by hand.
struct RawFrame {
  int cmd = -1;
  std::uint32_t sid = 0;
  std::string data;
};

Task<RawFrame> ReadRaw(net::Conn& c) {
  RawFrame f;
  std::byte h[7];
  if (!co_await net::ReadFull(c, h)) co_return f;
  f.cmd = static_cast<int>(h[0]);
  f.sid = static_cast<std::uint32_t>(h[1]) << 24 | static_cast<std::uint32_t>(h[2]) << 16 |
          static_cast<std::uint32_t>(h[3]) << 8 | static_cast<std::uint32_t>(h[4]);
  const std::size_t n = static_cast<std::size_t>(h[5]) << 8 | static_cast<std::size_t>(h[6]);
  std::vector<std::byte> d(n);
  if (n > 0 && !co_await net::ReadFull(c, d)) {
    f.cmd = -1;
    co_return f;
  }
  f.data = Text(d);
  co_return f;
}

// A frame built byte by byte from the table (not with the code under test).
std::string RawBytes(int cmd, std::uint32_t sid, std::string_view data, int declared = -1) {
  const std::size_t n = declared >= 0 ? static_cast<std::size_t>(declared) : data.size();
  std::string out;
  out += static_cast<char>(cmd);
  out += static_cast<char>(sid >> 24);
  out += static_cast<char>(sid >> 16);
  out += static_cast<char>(sid >> 8);
  out += static_cast<char>(sid);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += data;
  return out;
}

Task<void> SendRaw(net::Conn& c, std::string bytes) { (void)co_await c.Write(B(bytes)); }

TEST(AnyTLSSession, FrameBytesFollowTheTable) {
  EXPECT_EQ(Text(Frame(CmdHeartResponse, 7)), RawBytes(9, 7, ""));
  EXPECT_EQ(Text(Frame(CmdData, 0x01020304, B("abc"))), std::string("\x02\x01\x02\x03\x04\x00\x03" "abc", 10));
}

TEST(AnyTLSSession, PaddedWritePlans) {
  struct Case {
    std::size_t data;
    std::vector<std::int64_t> sizes;
    std::vector<std::size_t> writes;
    int padding_length;  // the length field of the last write's padding frame, -1 for none
  };
  const Case cases[] = {
      // 450 bytes, the check mark passed (150 remain), then 150 bytes and a
      // padding frame of 543 fill 700; the next check mark ends the list.
      {600, {450, padding::kCheckMark, 700, padding::kCheckMark, 800}, {450, 700}, 543},
      // A close frame as write 3: alone (9 - 7 - 7 is not above 0), then a
      // padding frame of the drawn size.
      {7, {9, 517}, {7, 7 + 517}, 517},
      // Frames at least 8 bytes shorter than write 1's size are filled up to it.
      {120, {317}, {317}, 317 - 120 - 7},
      // Frames 7 bytes shorter: no room for a padding frame.
      {310, {317}, {310}, -1},
      // What the list does not cover goes as one more write.
      {1000, {100, 200}, {100, 200, 700}, -1},
      // A drawn size too large for a padding frame is capped.
      {0, {70000}, {7 + 65535}, 65535},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> data(c.data, std::byte{0x41});
    auto writes = PlanPaddedWrite(data, c.sizes);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& w : writes) {
      sizes.push_back(w.size());
      joined += Text(w);
    }
    EXPECT_EQ(sizes, c.writes) << c.data;
    EXPECT_EQ(joined.substr(0, c.data), std::string(c.data, 'A'));
    if (c.padding_length >= 0) {
      const std::string& last = Text(writes.back());
      const std::size_t at = last.size() - static_cast<std::size_t>(c.padding_length) - 7;
      EXPECT_EQ(last[at], '\0');
      EXPECT_EQ(static_cast<unsigned char>(last[at + 5]) << 8 | static_cast<unsigned char>(last[at + 6]),
                c.padding_length);
    }
  }
}

TEST(AnyTLSSession, ClientWritesFollowTheScheme) {
  std::vector<std::size_t> sizes;
  std::vector<RawFrame> frames;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto slot = std::make_shared<padding::Slot>();
    // Every drawn size is its range's lower bound plus 17.
    slot->SetSizeSource([](std::uint64_t bound) { return 17 % bound; });
    auto counted = std::make_unique<testing::WriteSizeRecorder>(std::move(pair->first), sizes);
    auto s = Session::NewClientSession(ex, std::move(counted), slot);
    co_await s->Run();
    EXPECT_TRUE(sizes.empty());  // settings wait for the first stream
    auto st = co_await s->OpenStream();
    EXPECT_TRUE(sizes.empty());
    auto& peer = *pair->second;
    (void)co_await (*st)->Write(B("destination"));                       // write 1
    (void)co_await (*st)->Write(std::vector<std::byte>(600, std::byte{1}));  // write 2
    (void)(*st)->Close();  // write 3: its close frame
    co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
    auto next = co_await s->OpenStream();  // write 4: the open frame
    for (int i = 5; i <= 8; ++i) (void)co_await (*next)->Write(B("0123456789"));
    // Everything the peer got, as frames.
    (void)s->Close();
    for (;;) {
      auto f = co_await ReadRaw(peer);
      if (f.cmd < 0) break;
      frames.push_back(std::move(f));
    }
  });
  // 1: settings, open 1 and the destination filled up to 100 + 17; 2: 417,
  // the check mark passed, then the rest filled to 517; 3: the close frame
  // alone, then padding of 517; 4 to 7 filled to 517; 8 as it is.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{117, 417, 517, 7, 7 + 517, 517, 517, 517, 517, 17}));
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].cmd, CmdSettings);
  const auto settings = padding::StringMapFromBytes(frames[0].data);
  EXPECT_EQ(settings.at("v"), "2");
  EXPECT_EQ(settings.at("client"), "halvex/1.10.0");
  EXPECT_EQ(settings.at("padding-md5"), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(frames[1].cmd, CmdOpenStream);
  EXPECT_EQ(frames[1].sid, 1u);
  EXPECT_EQ(frames[2].cmd, CmdData);
  EXPECT_EQ(frames[2].data, "destination");
  EXPECT_EQ(frames[3].cmd, CmdPadding);
  EXPECT_EQ(frames[3].data, std::string(117 - 7 - frames[0].data.size() - 7 - 7 - 7 - 11, '\0'));
}

// A server session on one end of a loopback pair; the test is the client.
struct ServerRig {
  std::unique_ptr<net::Conn> peer;
  SessionPtr session;
  std::vector<std::uint32_t> opened;
};

Task<ServerRig> StartServer(asio::any_io_executor ex, NewStreamHandler handler) {
  auto pair = co_await socket::LoopbackPair();
  ServerRig rig;
  rig.peer = std::move(pair->first);
  rig.session = Session::NewServerSession(ex, std::move(pair->second), std::move(handler),
                                          std::make_shared<padding::Slot>());
  auto run = [](SessionPtr s) -> Task<void> { co_await s->Run(); };
  asio::co_spawn(ex, run(rig.session), asio::detached);
  co_return rig;
}

// A fault inside the receive task is logged with the stack where it was
// caught, and ends only its session.
TEST(AnyTLSSession, FaultInTheReceiveTaskIsLoggedWithItsStack) {
  class Faulty final : public net::ForwardConn<net::Conn> {
   public:
    using ForwardConn::ForwardConn;
    Task<Result<std::size_t>> Read(std::span<std::byte>) override {
      throw std::runtime_error("fault in read");
      co_return 0;
    }
    Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  };
  zentra::testing::LogCapture log;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto s = Session::NewServerSession(ex, std::make_unique<Faulty>(std::move(pair->second)),
                                       [](std::unique_ptr<StreamConn>) -> Task<void> { co_return; },
                                       std::make_shared<padding::Slot>());
    co_await s->Run();
    (void)co_await zentra::testing::WaitUntilAsync([&] { return s->IsClosed(); }, zentra::testing::kWaitTimeout,
                                                   std::chrono::milliseconds(10));
    EXPECT_TRUE(s->IsClosed());
  });
  ASSERT_TRUE(log.WaitFor("[BUG] fault in read ", 1, std::chrono::seconds(10))) << log.All();
  EXPECT_NE(log.All().find("0# "), std::string::npos) << log.All();
}

TEST(AnyTLSSession, ServerWantsSettingsFirst) {
  RawFrame alert, after;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await StartServer(ex, nullptr);
    co_await SendRaw(*rig.peer, RawBytes(CmdOpenStream, 1, ""));
    alert = co_await ReadRaw(*rig.peer);
    after = co_await ReadRaw(*rig.peer);
  });
  EXPECT_EQ(alert.cmd, CmdAlert);
  EXPECT_EQ(alert.sid, 0u);
  EXPECT_EQ(alert.data, "client did not send its settings");
  EXPECT_EQ(after.cmd, -1);  // and the session closed
}

TEST(AnyTLSSession, ServerSettingsByVersion) {
  struct Case {
    std::string settings;
    std::vector<int> before_heart;  // commands the server sends before answering the heart request
  };
  const std::string md5 = padding::DefaultFactory()->Md5();
  const Case cases[] = {
      {"v=1\npadding-md5=" + md5, {}},
      {"v=2\npadding-md5=" + md5, {CmdServerSettings, CmdStreamAck}},
      {"v=2", {CmdUpdatePaddingScheme, CmdServerSettings, CmdStreamAck}},
      {"v=x\npadding-md5=00", {CmdUpdatePaddingScheme}},
  };
  for (const auto& c : cases) {
    std::vector<RawFrame> got;
    std::string dest;
    socket::RunTask([&](auto ex) -> Task<void> {
      NewStreamHandler h = [&dest](std::unique_ptr<StreamConn> st) -> Task<void> {
        std::byte buf[4];
        if (co_await net::ReadFull(*st, buf)) dest = Text(buf);
        (void)co_await st->Get().HandshakeSuccess();
        (void)co_await st->Get().HandshakeFailure(Error("late"));  // only the first report counts
        (void)st->Close();
      };
      auto rig = co_await StartServer(ex, h);
      co_await SendRaw(*rig.peer, RawBytes(CmdSettings, 0, c.settings) + RawBytes(CmdOpenStream, 1, "") +
                                      RawBytes(CmdData, 1, "dest"));
      for (;;) {
        auto f = co_await ReadRaw(*rig.peer);
        if (f.cmd == CmdCloseStream) break;
        got.push_back(std::move(f));
      }
      co_await SendRaw(*rig.peer, RawBytes(CmdHeartRequest, 7, ""));
      got.push_back(co_await ReadRaw(*rig.peer));
      (void)rig.session->Close();
    });
    std::vector<int> cmds;
    for (const auto& f : got) cmds.push_back(f.cmd);
    auto want = c.before_heart;
    want.push_back(CmdHeartResponse);
    EXPECT_EQ(cmds, want) << c.settings;
    EXPECT_EQ(dest, "dest");
    for (const auto& f : got) {
      if (f.cmd == CmdUpdatePaddingScheme) {
        EXPECT_EQ(f.data, padding::kDefaultScheme);
      }
      if (f.cmd == CmdServerSettings) {
        EXPECT_EQ(f.data, "v=2");
      }
      if (f.cmd == CmdStreamAck) {
        EXPECT_EQ(f.sid, 1u);
      }
      if (f.cmd == CmdStreamAck) {
        EXPECT_EQ(f.data, "");
      }
    }
    EXPECT_EQ(got.back().sid, 7u);
    EXPECT_EQ(got.back().data, "");
  }
}

TEST(AnyTLSSession, DeclaredDataOfEveryCommandIsConsumed) {
  RawFrame answer;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await StartServer(ex, nullptr);
    const std::string md5 = padding::DefaultFactory()->Md5();
    // Unknown command 200 and a heart request with a stray length: their
    // bytes are not taken for frames.
    co_await SendRaw(*rig.peer, RawBytes(CmdSettings, 0, "v=1\npadding-md5=" + md5) + RawBytes(200, 0, "\x08zzzz") +
                                    RawBytes(CmdHeartResponse, 3, "\x08\x00") + RawBytes(CmdHeartRequest, 9, ""));
    answer = co_await ReadRaw(*rig.peer);
    (void)rig.session->Close();
  });
  EXPECT_EQ(answer.cmd, CmdHeartResponse);
  EXPECT_EQ(answer.sid, 9u);
}

// A client session against the test acting as server.
struct ClientRig {
  std::unique_ptr<net::Conn> peer;
  SessionPtr session;
};

Task<ClientRig> StartClient(asio::any_io_executor ex, Timing timing = {}) {
  auto pair = co_await socket::LoopbackPair();
  ClientRig rig;
  rig.peer = std::move(pair->second);
  rig.session = Session::NewClientSession(ex, std::move(pair->first), std::make_shared<padding::Slot>(), timing);
  co_await rig.session->Run();
  co_return rig;
}

TEST(AnyTLSSession, ClientStreamsAndTheirEnds) {
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await StartClient(ex);
    auto st = co_await rig.session->OpenStream();
    EXPECT_TRUE(st);
    auto& s = **st;
    EXPECT_EQ(s.Id(), 1u);
    (void)co_await s.Write(B("hello"));
    for (;;) {  // settings, open, data, padding
      auto f = co_await ReadRaw(*rig.peer);
      if (f.cmd == CmdData) {
        EXPECT_EQ(f.data, "hello");
        break;
      }
    }
    // The first write's padding is of a drawn length: a padding frame may
    // follow the data, or none (when the drawn length was shorter than the
    // write); the reads below step over it.
    // A 25-byte frame read 10 bytes at a time: 10, 10, 5.
    co_await SendRaw(*rig.peer, RawBytes(CmdData, 1, "abcdefghijklmnopqrstuvwxy"));
    std::vector<std::size_t> counts;
    for (int i = 0; i < 3; ++i) {
      std::byte buf[10];
      auto n = co_await s.Read(buf);
      counts.push_back(n ? *n : 0);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{10, 10, 5}));
    // The server acknowledges with a text: the stream fails with it.
    co_await SendRaw(*rig.peer, RawBytes(CmdStreamAck, 1, "dial refused"));
    std::byte buf[4];
    auto failed = co_await s.Read(buf);
    EXPECT_EQ(failed ? "" : failed.error().Text(), "remote: dial refused");
    RawFrame closing;
    do closing = co_await ReadRaw(*rig.peer);
    while (closing.cmd == CmdPadding);
    EXPECT_EQ(closing.cmd, CmdCloseStream);
    EXPECT_EQ(closing.sid, 1u);

    // The peer closes stream 2: reads and writes fail as closed.
    auto st2 = co_await rig.session->OpenStream();
    (void)co_await (*st2)->Write(B("x"));
    co_await SendRaw(*rig.peer, RawBytes(CmdCloseStream, 2, ""));
    auto r = co_await (*st2)->Read(buf);
    EXPECT_EQ(r ? "" : r.error().Text(), "use of closed network connection");
    auto w = co_await (*st2)->Write(B("x"));
    EXPECT_EQ(w ? "" : w.error().Text(), "use of closed network connection");

    // A local close sends one close frame; a second returns the closed-pipe error.
    auto st3 = co_await rig.session->OpenStream();
    EXPECT_TRUE((*st3)->Close());
    auto again = (*st3)->Close();
    EXPECT_EQ(again ? "" : again.error().Text(), "io: read/write on closed pipe");
    auto r3 = co_await (*st3)->Read(buf);
    EXPECT_EQ(r3 ? "" : r3.error().Text(), "io: read/write on closed pipe");
    EXPECT_FALSE((*st3)->SetReadDeadline(net::Clock::now()));

    // The server opens a stream: no handler, so it is closed at once.
    co_await SendRaw(*rig.peer, RawBytes(CmdOpenStream, 77, ""));
    std::vector<RawFrame> seen;
    for (;;) {
      auto f = co_await ReadRaw(*rig.peer);
      if (f.cmd < 0) break;
      seen.push_back(f);
      if (f.cmd == CmdCloseStream && f.sid == 77) break;
    }
    int closes_of_3 = 0;
    for (const auto& f : seen) closes_of_3 += f.cmd == CmdCloseStream && f.sid == 3;
    EXPECT_EQ(closes_of_3, 1);
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().sid, 77u);
    }

    EXPECT_TRUE(rig.session->Close());
    auto second = rig.session->Close();
    EXPECT_EQ(second ? "" : second.error().Text(), "io: read/write on closed pipe");
    auto late = co_await rig.session->OpenStream();
    EXPECT_EQ(late ? "" : late.error().Text(), "io: read/write on closed pipe");
  });
}

TEST(AnyTLSSession, StreamReadsTakeFramesInPlace) {
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await StartClient(ex);
    auto st1 = co_await rig.session->OpenStream();
    (void)co_await (*st1)->Write(B("a"));
    auto st2 = co_await rig.session->OpenStream();
    (void)co_await (*st2)->Write(B("b"));
    auto& s1 = **st1;
    auto& s2 = **st2;
    // A read waiting for a frame ends at its deadline.
    EXPECT_TRUE(s1.SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20)));
    std::byte buf[8];
    auto timed = co_await s1.Read(buf);
    EXPECT_EQ(timed ? "" : timed.error().Text(), "i/o timeout");
    EXPECT_TRUE(!timed && net::IsTimeout(timed.error()));
    EXPECT_TRUE(s1.SetReadDeadline(net::kNoDeadline));
    // Stream 1 reads 3 bytes of a 12-byte frame and closes: the other 9 are
    // dropped, and the frames behind reach stream 2 whole.
    co_await SendRaw(*rig.peer, RawBytes(CmdData, 1, "0123456789ab"));
    co_await SendRaw(*rig.peer, RawBytes(CmdData, 2, "after"));
    co_await SendRaw(*rig.peer, RawBytes(CmdData, 1, "late"));
    co_await SendRaw(*rig.peer, RawBytes(CmdData, 2, "-end"));
    auto n = co_await s1.Read(std::span(buf).first(3));
    EXPECT_EQ(n ? std::string(reinterpret_cast<const char*>(buf), *n) : "", "012");
    EXPECT_TRUE(s1.Close());
    std::string got;
    while (got.size() < 9) {
      auto r = co_await s2.Read(buf);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf), *r);
    }
    EXPECT_EQ(got, "after-end");
    EXPECT_FALSE(rig.session->IsClosed());
    // Session close ends a waiting read as closed.
    auto reader = [](Stream* s, std::string* out) -> Task<void> {
      std::byte b[4];
      auto r = co_await s->Read(b);
      *out = r ? "data" : r.error().Text();
    };
    std::string ended;
    asio::co_spawn(ex, reader(&s2, &ended), asio::detached);
    co_await zentra::testing::Sleep(std::chrono::milliseconds(10));
    (void)rig.session->Close();
    co_await zentra::testing::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, "use of closed network connection");
  });
}

TEST(AnyTLSSession, UnacknowledgedSecondStreamClosesTheSession) {
  socket::RunTask([&](auto ex) -> Task<void> {
    Timing t;
    t.open_watchdog = std::chrono::milliseconds(50);
    auto rig = co_await StartClient(ex, t);
    auto first = co_await rig.session->OpenStream();
    (void)co_await (*first)->Write(B("x"));
    co_await SendRaw(*rig.peer, RawBytes(CmdServerSettings, 0, "v=2"));
    // Stream 1 needs no acknowledgement; wait until the version is known.
    const bool known = co_await zentra::testing::WaitUntilAsync([&] { return rig.session->PeerVersion() == 2; });
    EXPECT_TRUE(known) << "the peer's settings never gave its version";
    (void)(*first)->Close();
    // An acknowledged second stream keeps the session.
    auto second = co_await rig.session->OpenStream();
    co_await SendRaw(*rig.peer, RawBytes(CmdStreamAck, 2, ""));
    co_await zentra::testing::Sleep(std::chrono::milliseconds(150));
    EXPECT_FALSE(rig.session->IsClosed());
    (void)(*second)->Close();
    auto third = co_await rig.session->OpenStream();
    EXPECT_TRUE(third);
    co_await zentra::testing::Sleep(std::chrono::milliseconds(150));
    EXPECT_TRUE(rig.session->IsClosed());
    std::byte buf[4];
    auto r = co_await (*third)->Read(buf);
    EXPECT_EQ(r ? "" : r.error().Text(), "use of closed network connection");
  });
}

TEST(AnyTLSSession, LongWritesSplitIntoFullFrames) {
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto rig = co_await StartClient(ex);
    auto st = co_await rig.session->OpenStream();
    std::vector<std::byte> big(200000, std::byte{7});
    auto writer = [](StreamPtr s, std::vector<std::byte>* b) -> Task<void> { (void)co_await s->Write(*b); };
    asio::co_spawn(ex, writer(*st, &big), asio::detached);
    while (total < big.size()) {
      auto f = co_await ReadRaw(*rig.peer);
      if (f.cmd < 0) break;
      if (f.cmd != CmdData) continue;
      lengths.push_back(f.data.size());
      total += f.data.size();
    }
    (void)rig.session->Close();
  });
  EXPECT_EQ(total, 200000u);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{65535, 65535, 65535, 3395}));
}

}  // namespace
}  // namespace zentra::transport::anytls::session
