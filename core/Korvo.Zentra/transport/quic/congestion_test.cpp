// The engine's controllers in front of the endpoint's send path, against the Go peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "common/net/socket/udp_conn.h"
#include "testing/io_loop.h"
#include "testing/quic_peer.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/quic/quic.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace zentra::transport::quic {
namespace {

namespace cc = common::congestion;
namespace net = common::net;
using namespace std::chrono_literals;

// Counts what the endpoint reports, then forwards it.
class CcProbe final : public cc::CongestionControl {
 public:
  explicit CcProbe(cc::CongestionControlPtr inner) : inner_(std::move(inner)) {}
  struct Counts {
    std::int64_t sent = 0, sent_bytes = 0, acked = 0, lost = 0, events = 0, held = 0;
  };
  // Shared, so the test can still read the numbers after the probe itself has been moved into the
  // connection.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  void SetRTTStatsProvider(const cc::RTTStats* s) override { inner_->SetRTTStatsProvider(s); }
  cc::Time TimeUntilSend(cc::ByteCount b) override { return inner_->TimeUntilSend(b); }
  // `held` counts refusals, not packets: one packet that is refused three times adds three.
  bool HasPacingBudget(cc::Time now) override {
    const bool ok = inner_->HasPacingBudget(now);
    if (!ok) ++counts->held;
    return ok;
  }
  // A packet with `r` false adds to `sent` but not to `sent_bytes`.
  void OnPacketSent(cc::Time t, cc::ByteCount f, cc::PacketNumber n, cc::ByteCount b, bool r) override {
    ++counts->sent;
    if (r) counts->sent_bytes += b;
    inner_->OnPacketSent(t, f, n, b, r);
  }
  bool CanSend(cc::ByteCount b) override { return inner_->CanSend(b); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  // Not counted here: the totals for acked and lost packets come from the batches in
  // OnCongestionEventEx, and adding them in both places could count a packet twice.
  void OnPacketAcked(cc::PacketNumber n, cc::ByteCount a, cc::ByteCount p, cc::Time t) override {
    inner_->OnPacketAcked(n, a, p, t);
  }
  void OnCongestionEvent(cc::PacketNumber n, cc::ByteCount l, cc::ByteCount p) override {
    inner_->OnCongestionEvent(n, l, p);
  }
  void OnCongestionEventEx(cc::ByteCount p, cc::Time t, std::span<const cc::AckedPacketInfo> a,
                           std::span<const cc::LostPacketInfo> l) override {
    ++counts->events;
    counts->acked += static_cast<std::int64_t>(a.size());
    counts->lost += static_cast<std::int64_t>(l.size());
    inner_->OnCongestionEventEx(p, t, a, l);
  }
  void SetMaxDatagramSize(cc::ByteCount s) override { inner_->SetMaxDatagramSize(s); }
  cc::ByteCount GetCongestionWindow() override { return inner_->GetCongestionWindow(); }

 private:
  cc::CongestionControlPtr inner_;
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string CcRandom(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sends `data` on a new stream and collects the echo until EOF. Writing and reading run side by
// side: if the whole write came first, an echo that nobody reads could fill the flow-control
// windows and stall both ends. `data` must outlive the detached writer, which holds a plain
// pointer to it.
Task<Result<std::string>> CcEcho(Connection& c, const std::string& data) {
  auto s = co_await c.OpenStream();
  if (!s) co_return Fail(s.error());
  // Reader and writer both hold the stream, as either may finish first.
  std::shared_ptr<Stream> st(std::move(*s));
  // The stream and data come in as parameters, not captures. Parameters are kept in the coroutine
  // frame, while captures would live in the lambda object, which is gone once CcEcho returns.
  auto writer = [](std::shared_ptr<Stream> st, const std::string* d) -> Task<void> {
    (void)co_await st->Write(std::as_bytes(std::span(*d)));
    (void)st->CloseWrite();
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(st, &data), asio::detached);
  std::string out;
  std::array<std::byte, 65536> buf;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      // EOF is the normal end and yields what was collected; another error is passed on even if
      // some bytes have arrived.
      if (n.error().Is(net::ErrEof)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// One controller under test. `make` may return null, which leaves the connection on the algorithm
// chosen in its config.
struct CcCase {
  const char* name;
  std::function<cc::CongestionControlPtr(const cc::Clock*)> make;
  /// Bytes per second the controller holds the upload to, 0 for none.
  double rate = 0;
};

class QuicCongestion : public ::testing::TestWithParam<CcCase> {};

TEST_P(QuicCongestion, BulkEchoArrivesWholeUnderTheController) {
  testing::GoPeer peer({"-role", "echo"});
  ASSERT_NE(peer.Port(), 0);
  testing::IoLoop loop;
  DialOptions o;
  o.remote = {"udp", "127.0.0.1", peer.Port()};
  o.tls.server_name = "localhost";
  o.tls.next_protos = {"quarn-test"};
  // Trusts the peer's own certificate, so the dial goes through real chain and host name checks
  // instead of skipping them.
  auto pool = std::make_shared<component::tls::CertPool>();
  pool->AppendCertsFromPEM(peer.CertPem());
  o.tls.root_cas = pool;
  o.config.enable_datagrams = true;
  // Chosen for the dial itself. The "library" case stays on it; the other cases replace it once
  // the connection is up.
  o.config.congestion = CongestionAlgo::kBbr;
  const std::string data = CcRandom(2 << 20);
  // Static because the controllers keep being used inside the connection, and the clock they are
  // given has to outlive them.
  static cc::DefaultClock clock;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    auto c = co_await DialSingle(std::move(*pc), o);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      co_return;
    }
    auto inner = GetParam().make(&clock);
    // Must be read before `inner` is moved into the probe on the next line, after which it would
    // be null in each case.
    const bool named = inner != nullptr;
    auto probe = std::make_unique<CcProbe>(std::move(inner));
    // Taken before the probe moves into the connection, as `probe` is null afterwards.
    auto counts = probe->counts;
    if (named) (*c)->SetCongestionControl(std::move(probe));
    // The clock covers the echo alone; the handshake is over and the controller is in place.
    const auto start = std::chrono::steady_clock::now();
    auto back = co_await CcEcho(**c, data);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!back) {
      ADD_FAILURE() << back.error().Text();
      co_return;
    }
    EXPECT_TRUE(*back == data);
    std::printf("%s: %.1f Mbit/s each way\n", GetParam().name, 8.0 * static_cast<double>(data.size()) / secs / 1e6);
    if (!named) {
      (*c)->CloseWithError(0, "");
      co_return;
    }
    // The 2 MiB upload needs about 1675 packets of 1252 bytes, so 1000 leaves room for larger
    // packets.
    EXPECT_GT(counts->sent, 1000);
    EXPECT_GT(counts->acked, 1000);
    // Packet sizes include headers and repeated data, so their sum cannot be below the size of the
    // data.
    EXPECT_GE(counts->sent_bytes, static_cast<std::int64_t>(data.size()));
    EXPECT_GT(counts->events, 10);
    // A paced upload cannot finish sooner than its rate allows (minus the first burst).
    if (GetParam().rate > 0) {
      // A paced sender that was not refused even once did not have its pacing consulted or was not
      // limited by it.
      EXPECT_GT(counts->held, 0);
      // 2097152 bytes at 4000000 per second take about 0.52 s; the factor 0.8 lowers the bound to
      // about 0.42 s.
      EXPECT_GT(secs, 0.8 * static_cast<double>(data.size()) / GetParam().rate);
    }
    (*c)->CloseWithError(0, "");
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, QuicCongestion,
    ::testing::Values(
        // The library's own controller alone, for comparison.
        CcCase{"library", [](const cc::Clock*) -> cc::CongestionControlPtr { return nullptr; }},
        CcCase{"brutal",
               [](const cc::Clock*) -> cc::CongestionControlPtr {
                 // Must stay equal to the `rate` given below, from which the test works out its
                 // minimum time.
                 return std::make_unique<hysteria::congestion::BrutalSender>(4'000'000);
               },
               4'000'000},
        CcCase{"cubic",
               [](const cc::Clock* c) -> cc::CongestionControlPtr {
                 return std::make_unique<tuic::congestion::CubicSender>(c, false, 1252, 32 * 1252, 20000 * 1252);
               }},
        CcCase{"bbr2",
               [](const cc::Clock* c) -> cc::CongestionControlPtr {
                 return std::make_unique<tuic::congestion_v2::BbrSender>(c, 1252, 32 * 1252, 20000 * 1252);
               }},
        CcCase{"bbr1",
               [](const cc::Clock* c) -> cc::CongestionControlPtr {
                 return std::make_unique<tuic::congestion::BbrSender>(c, 1252, 32 * 1280, 12'800'000);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentra::transport::quic
