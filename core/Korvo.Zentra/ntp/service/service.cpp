/*
 * Measures how far the system clock is from an NTP server's and publishes the difference as the
 * engine clock's offset, optionally setting the system time too. ReCreateNTPService stops the
 * running service and starts its replacement, whose loop calls Update once per interval; Update in
 * turn tries Query up to three times. Each service holds an identity from BeginService, so a
 * stopped one that is still finishing a round cannot move the clock. Cancelling the service's
 * context is what ends its loop.
 */
#include "ntp/service/service.h"

#include <sys/time.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/coro/io_pool.h"
#include "common/format/format.h"
#include "common/netip/addr.h"
#include "component/dialer/dialer.h"
#include "log/log.h"

namespace zentra::ntp::service {
namespace {

using namespace std::chrono_literals;
namespace buf = common::buf;

constexpr auto kQueryTimeout = 5s;
constexpr int kAttempts = 3;
// Seconds from the NTP era (1900) to the Unix epoch.
constexpr std::int64_t kEraOffset = 2208988800LL;
constexpr std::size_t kPacketSize = 48;

std::int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Big-endian seconds since 1900, then the fraction in units of 1/2^32 s: half a second, 500000000
// ns, becomes 0x80000000. The remainder is below 2^30, so the shift by 32 fits in 64 bits. Expects
// a time not before 1970.
void PutTimestamp(std::span<std::uint8_t, 8> out, std::int64_t unix_ns) {
  const std::uint64_t secs = static_cast<std::uint64_t>(unix_ns / 1000000000 + kEraOffset);
  const std::uint64_t frac = (static_cast<std::uint64_t>(unix_ns % 1000000000) << 32) / 1000000000;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(frac >> (24 - 8 * i));
}

std::uint64_t RawTimestamp(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// An NTP timestamp as nanoseconds since the Unix epoch (era 0).
std::int64_t TimestampNanos(std::uint64_t raw) {
  const auto secs = static_cast<std::int64_t>(raw >> 32) - kEraOffset;
  const auto frac = static_cast<std::int64_t>(((raw & 0xffffffffULL) * 1000000000ULL) >> 32);
  return secs * 1000000000 + frac;
}

Result<void> SetTimeOfDay(TimePoint t) {
  const std::int64_t ns = UnixNanos(t);
  std::int64_t sec = ns / 1000000000;
  std::int64_t usec = (ns % 1000000000) / 1000;
  // Division truncates toward zero, but tv_usec must not be negative: -1500 ns gives sec 0 and
  // usec -1, which becomes sec -1 and usec 999999.
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(usec);
  if (::settimeofday(&tv, nullptr) != 0) return Fail(Error(std::strerror(errno)));
  return {};
}

std::mutex setter_mu;
SystemTimeSetter setter;

Result<void> SetSystemTime(TimePoint t) {
  SystemTimeSetter s;
  {
    // Only the copy is made under the lock; the setter itself runs without it, so a slow one does
    // not block SetSystemTimeSetter.
    std::lock_guard lock(setter_mu);
    s = setter;
  }
  return s ? s(t) : SetTimeOfDay(t);
}

std::mutex recreate_mu;
std::shared_ptr<Service> current;

}  // namespace

void SetSystemTimeSetter(SystemTimeSetter s) {
  std::lock_guard lock(setter_mu);
  setter = std::move(s);
}

Task<Result<Reply>> Query(const context::Context& ctx, component::proxydialer::SingDialer& dialer,
                          const buf::SocksAddr& server) {
  auto ex = co_await asio::this_coro::executor;
  // Made before dialling, so the time spent connecting counts against the same 5 s.
  auto [qctx, cancel] = context::WithTimeout(ex, ctx, kQueryTimeout);
  auto conn = co_await dialer.DialContext(qctx, "udp", server);
  if (!conn) {
    cancel();
    co_return Fail(conn.error());
  }
  auto& c = **conn;
  (void)c.SetDeadline(common::net::Clock::now() + kQueryTimeout);
  // The cancelled context ends a wait that the deadline would end later.
  auto stop = qctx.AfterFunc([&c] { (void)c.SetDeadline(common::net::Clock::now()); });

  std::array<std::uint8_t, kPacketSize> req{};
  req[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  const std::int64_t t1 = UnixNanos(std::chrono::system_clock::now());
  PutTimestamp(std::span<std::uint8_t, 8>(req.data() + 40, 8), t1);
  // Kept in wire form because a server echoes these eight bytes as the origin time; comparing
  // nanoseconds instead could fail, as the conversion rounds down.
  const std::uint64_t sent = RawTimestamp(req.data() + 40);

  // Every return below goes through here. The callback holds a reference to `c`, so it is
  // withdrawn before the context is cancelled and the connection closed.
  auto finish = [&](auto result) {
    stop();
    cancel();
    (void)c.Close();
    return result;
  };
  if (auto w = co_await c.Write(std::as_bytes(std::span(req))); !w) co_return finish(Result<Reply>(Fail(w.error())));
  std::array<std::uint8_t, 512> resp{};
  for (;;) {
    auto n = co_await c.Read(std::as_writable_bytes(std::span(resp)));
    if (!n) co_return finish(Result<Reply>(Fail(n.error())));
    // Taken straight after the read, before any checks, so that their cost does not count as
    // network delay.
    const std::int64_t t4 = UnixNanos(std::chrono::system_clock::now());
    if (*n < kPacketSize) co_return finish(Result<Reply>(Fail(Error("invalid NTP response: short packet"))));
    // A late reply to an earlier query carries another origin time: wait on.
    if (RawTimestamp(resp.data() + 24) != sent) continue;
    // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4,
    // mode 4, a server's reply.
    const int mode = resp[0] & 7;
    const int leap = resp[0] >> 6;
    const int stratum = resp[1];
    if (mode != 4) co_return finish(Result<Reply>(Fail(Errorf("invalid NTP response: mode {}", mode))));
    if (stratum == 0) co_return finish(Result<Reply>(Fail(Error("invalid NTP response: kiss of death"))));
    if (leap == 3) co_return finish(Result<Reply>(Fail(Error("invalid NTP response: server clock not synchronized"))));
    const std::int64_t t2 = TimestampNanos(RawTimestamp(resp.data() + 32));
    const std::int64_t t3 = TimestampNanos(RawTimestamp(resp.data() + 40));
    Reply r;
    r.time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(t3)));
    // Averaging both directions cancels equal travel times. With a server 100 ms ahead, 20 ms each
    // way and 10 ms of processing: t1=0, t2=120, t3=130, t4=50, so (120 + 80) / 2 = 100. A
    // positive offset means the system clock is behind.
    r.offset = std::chrono::nanoseconds(((t2 - t1) + (t3 - t4)) / 2);
    co_return finish(Result<Reply>(r));
  }
}

Service::Service(buf::SocksAddr server, std::chrono::minutes interval, std::string dialer_proxy, bool sync)
    : server_(std::move(server)),
      interval_(interval),
      dialer_(component::proxydialer::NewByNameSingDialer(
          std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer({})), std::move(dialer_proxy))),
      ctx_(context::Context::Background()),
      sync_system_time_(sync) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
}

// Needs a shared_ptr owner, since the spawned lambda keeps the service alive through
// shared_from_this. The identity is taken before the loop is spawned because Update publishes with
// it.
void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", sync_system_time_ ? "true" : "false");
  clock_id_ = BeginService();
  asio::co_spawn(common::coro::IoPool::Get().Next(), [self = shared_from_this()]() { return self->LoopUpdate(); },
                 asio::detached);
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
  // `Now` stops following this service at once, not only when its loop ends.
  EndService(clock_id_);
}

// A cancelled service reports success, so stopping it logs no failure; otherwise the last
// attempt's error is returned.
Task<Result<void>> Service::Update() {
  Result<Reply> reply = Fail(Error("no attempt"));
  for (int i = 0; i < kAttempts && !ctx_.Done(); ++i) {
    reply = co_await Query(ctx_, *dialer_, server_);
    if (reply) break;
    if (ctx_.Done()) co_return Result<void>{};
  }
  if (ctx_.Done()) co_return Result<void>{};
  if (!reply) co_return Fail(reply.error());
  const auto offset = reply->offset;
  // Published before it is logged: whoever reads the line sees `Now` moved.
  offset_.store(offset.count());
  PublishOffset(clock_id_, offset);
  if (offset.count() > 0) {
    log::Infoln("System clock is behind NTP time by {}", common::format::Duration(offset));
  } else if (offset.count() < 0) {
    log::Infoln("System clock is ahead of NTP time by {}", common::format::Duration(-offset));
  }
  if (sync_system_time_) {
    if (auto set = SetSystemTime(reply->time); !set) {
      log::Errorln("Write time to system: {}", set.error().Text());
      // Later rounds no longer try to set the system time, so the error is logged once. The round
      // still succeeds, as the offset is already published.
      sync_system_time_ = false;
      co_return Result<void>{};
    }
    log::Infoln("Sync system time success: {}", common::format::DateTimeZone(reply->time));
  }
  co_return Result<void>{};
}

Task<void> Service::LoopUpdate() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (auto r = co_await Update(); !r) log::Warnln("Sync time failed: {}", r.error().Text());
    // Counted from the previous due time, so the length of an update does not add up: with a 10
    // minute interval, a 15 s update still leaves the next one due 10 minutes after the last.
    next += interval_;
    timer->expires_at(next);
    // Stop may run on another thread, so the cancel is posted to the timer's own executor. The
    // callback shares the timer, which therefore outlives a late post.
    auto stop = ctx_.AfterFunc([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(kAwait);
    stop();
    if (ctx_.Done()) break;
  }
  offset_.store(0);
  // Does nothing after Stop, which has already ended this identity, so a newer service keeps its
  // offset.
  EndService(clock_id_);
}

void ReCreateNTPService(const std::string& address, std::int64_t interval_minutes, const std::string& dialer_proxy,
                        bool write_to_system) {
  std::lock_guard lock(recreate_mu);
  // The old service is stopped before the arguments are checked, so an empty address, a
  // non-positive interval or an unusable port leaves none running.
  if (auto old = std::exchange(current, nullptr)) old->Stop();
  if (address.empty() || interval_minutes <= 0) return;
  auto split = common::netip::SplitHostPort(address);
  if (!split) {
    log::Warnln("Sync time failed: {}", split.error().Text());
    return;
  }
  std::uint16_t port = 0;
  const auto& p = split->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole text must be a number that fits 16 bits: "123x" stops early and "70000" is out of
  // range.
  if (ec != std::errc() || end != p.data() + p.size()) {
    log::Warnln("Sync time failed: invalid port {}", p);
    return;
  }
  auto s = std::make_shared<Service>(buf::SocksAddr::Parse(split->first, port), std::chrono::minutes(interval_minutes),
                                     dialer_proxy, write_to_system);
  s->Start();
  current = std::move(s);
}

}  // namespace zentra::ntp::service
