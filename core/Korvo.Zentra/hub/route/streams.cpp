// The live streams: /traffic, /memory and /logs, as chunked responses or as
// WebSocket text frames.

#include <ctime>
#include <deque>

#include <fmt/format.h>

#include "hub/route/handlers.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace zentra::hub::route {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// How many log events a slow reader may have waiting; later ones are dropped
// for that reader only.
constexpr std::size_t kLogQueue = 1024;
// How often a log stream picks up what its subscription has gathered.
constexpr auto kLogPoll = 50ms;

Task<bool> Begin(Ctx& ctx) {
  ctx.streamed = true;
  if (ctx.IsWebSocket()) co_return co_await ctx.stream->Upgrade();
  co_return true;
}

Task<bool> SendRecord(Ctx& ctx, const ordered_json& record) {
  auto text = EncodeRecord(record);
  if (!text) co_return false;
  co_return co_await ctx.stream->Send(std::move(*text));
}

// Ticks once a second, first one second after the call.
template <class Make>
Task<void> EverySecond(Ctx& ctx, Make make) {
  if (!co_await Begin(ctx)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += 1s;
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    if (!co_await SendRecord(ctx, make())) co_return;
  }
}

std::string_view LevelName(int level) {
  switch (level) {
    case 0: return "debug";
    case 1: return "info";
    case 2: return "warning";
    case 3: return "error";
    case 4: return "silent";
    default: return "unknown";
  }
}

std::optional<int> LevelNumber(std::string_view name) {
  for (int i = 0; i <= 4; ++i)
    if (LevelName(i) == name) return i;
  return std::nullopt;
}

std::string ClockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Task<void> Traffic(Ctx& ctx) {
  co_await EverySecond(ctx, [] {
    const auto [up, down] = tunnel::statistic::DefaultManager().Now();
    return ordered_json{{"up", up}, {"down", down}};
  });
}

Task<void> Memory(Ctx& ctx) {
  bool first = true;
  co_await EverySecond(ctx, [&first] {
    // The first record reports 0, as the figure of a process just looked at.
    const std::uint64_t inuse = first ? 0 : tunnel::statistic::DefaultManager().Memory();
    first = false;
    return ordered_json{{"inuse", inuse}, {"oslimit", 0}};
  });
}

Task<void> GetLogs(Ctx& ctx) {
  std::string level_text = ctx.Query("level");
  if (level_text.empty()) level_text = "info";
  const auto level = LevelNumber(level_text);
  if (!level) {
    ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
    co_return;
  }
  const bool structured = ctx.Query("format") == "structured";
  if (!co_await Begin(ctx)) co_return;

  auto sub = log::Subscribe();
  struct Unsubscribe {
    log::Subscription s;
    ~Unsubscribe() { log::UnSubscribe(s); }
  } guard{sub};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::deque<log::Event> queue;
  for (;;) {
    // Move what arrived into the bounded queue; beyond it events are dropped.
    while (auto e = sub->NextFor(0ms)) {
      if (queue.size() < kLogQueue) queue.push_back(std::move(*e));
    }
    while (!queue.empty()) {
      auto e = std::move(queue.front());
      queue.pop_front();
      const int n = static_cast<int>(e.level);
      if (n < *level) continue;
      ordered_json record;
      if (structured) {
        const auto name = LevelName(n);
        record = ordered_json{{"time", ClockTime()},
                              {"level", name == "warning" ? std::string_view("warn") : name},
                              {"message", e.payload},
                              {"fields", ordered_json::array()}};
      } else {
        record = ordered_json{{"type", LevelName(n)}, {"payload", e.payload}};
      }
      if (!co_await SendRecord(ctx, record)) co_return;
    }
    if (sub->Closed()) co_return;
    timer.expires_after(kLogPoll);
    co_await timer.async_wait(kAwait);
  }
}

}  // namespace zentra::hub::route
