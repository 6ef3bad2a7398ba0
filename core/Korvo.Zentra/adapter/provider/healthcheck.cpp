/*
 * Tests a list of proxies against one main URL and any number of extra URLs, on a timer or on
 * demand. Process() runs the timer and calls Check(), which passes Body() through single_; Body()
 * takes the URLs one after another, and Execute() starts a TestOne() for each proxy that fits. The
 * outcome is kept by the proxies, not here. mu_ guards the proxy list, the extra URLs and the
 * interval, and is not held across a wait. The object must be owned by a shared pointer, because
 * running tasks keep it alive that way.
 */
#include "adapter/provider/healthcheck.h"

#include <algorithm>

#include "common/batch/wait_group.h"
#include "common/coro/semaphore.h"
#include "common/strings/strings.h"
#include "common/utils/uuid.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace zentra::adapter::provider {
namespace {

using common::strings::Trim;

// The backquote-separated, trimmed, non-empty parts of a filter text.
void AddFilterParts(std::set<std::string>& into, std::string_view filter) {
  const std::string f(Trim(filter));
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. For a, two backquotes and b (size
  // 4) the parts end at 1, 2 and 4; the empty middle one is dropped and start becomes 5.
  while (start <= f.size()) {
    auto end = f.find('`', start);
    if (end == std::string::npos) end = f.size();
    if (auto part = Trim(std::string_view(f).substr(start, end - start)); !part.empty()) into.emplace(part);
    start = end + 1;
  }
}

}  // namespace

std::shared_ptr<HealthCheck> HealthCheck::New(std::vector<constant::ProxyPtr> proxies, std::string url,
                                              std::int64_t timeout_ms, std::int64_t interval_s, bool lazy,
                                              constant::ExpectedStatus expected) {
  auto hc = std::shared_ptr<HealthCheck>(new HealthCheck());
  // Without a URL of its own the check starts with no timer; RegisterHealthCheckTask may still set
  // an interval later.
  if (url.empty()) {
    interval_s = 0;
    expected = {};
  }
  hc->proxies_ = std::move(proxies);
  hc->url_ = std::move(url);
  hc->expected_ = std::move(expected);
  hc->timeout_ = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 5000);
  // A negative interval becomes 0, which means no timed checks, and one too large for 32 bits
  // becomes the maximum instead of wrapping.
  hc->interval_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(interval_s, 0, UINT32_MAX));
  hc->lazy_ = lazy;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  hc->ctx_ = ctx;
  hc->cancel_ = cancel;
  return hc;
}

// A running Process() holds a pointer to this object, so the destructor can't come first; it takes
// Close() to end that loop.
HealthCheck::~HealthCheck() {
  if (cancel_) cancel_();
}

void HealthCheck::Close() {
  if (cancel_) cancel_();
}

std::uint32_t HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

// Execute() copies the list once per URL, so a run under way uses the new list from its next URL
// on.
void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

std::map<std::string, std::set<std::string>> HealthCheck::ExtraFilters() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [url, option] : extra_) out[url] = option.filters;
  return out;
}

void HealthCheck::RegisterHealthCheckTask(std::string url, constant::ExpectedStatus expected,
                                          const std::string& filter, std::uint32_t interval_s) {
  url = std::string(Trim(url));
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  // The first non-zero interval wins. Process() reads it once at its start, so a registration
  // after that does not change a running timer.
  if (interval_ == 0) interval_ = interval_s;
  // A URL already known keeps its first expected status; new filter parts are added to its set,
  // and an empty filter changes nothing.
  if (auto it = extra_.find(url); it != extra_.end()) {
    if (!Trim(filter).empty()) AddFilterParts(it->second.filters, filter);
    log::Debugln("health check url: {} exists", url);
    return;
  }
  ExtraOption option{std::move(expected), {}};
  AddFilterParts(option.filters, filter);
  extra_.emplace(std::move(url), std::move(option));
}

Task<void> HealthCheck::Process() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  const auto interval = std::chrono::seconds(Interval());
  if (interval.count() == 0) co_return;
  // The first check is detached so that the timer counts from now, and it runs even when the check
  // is lazy.
  asio::co_spawn(executor, [self]() -> Task<void> { co_await self->Check(); }, asio::detached);
  // Shared with the wake-up that the end of the context posts.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // The callback may come from another thread, and a timer is not thread-safe, so the cancel is
  // posted to the timer's executor.
  auto stop = ctx_.AfterFunc([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  auto next = Clock::now() + interval;
  while (!ctx_.Done()) {
    // A time already past completes the wait at once. With an interval of 10 s, a check begun at
    // 10 that lasts until 35 makes the tick of 20 fire at 35, drops that of 30 and sets the next
    // to 40.
    timer->expires_at(next);
    co_await timer->async_wait(kAwait);
    if (ctx_.Done()) break;
    // Ticks missed while a check ran are not made up.
    const auto now = Clock::now();
    while (next <= now) next += interval;
    const auto touched = Clock::time_point(Clock::duration(last_touch_.load()));
    // A lazy check runs only if a touch came within the last interval: at 300 s, a touch 299 s ago
    // runs it and one 300 s ago does not.
    if (lazy_ && now - touched >= interval) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await Check();
  }
  stop();
}

Task<void> HealthCheck::Check() {
  {
    std::lock_guard lock(mu_);
    if (proxies_.empty()) co_return;
  }
  auto self = shared_from_this();
  auto run = single_.Do([self]() { return self->Body(); });
  co_await std::move(run);
}

Task<Result<bool>> HealthCheck::Body() {
  const std::string id = common::utils::UUIDString(common::utils::NewUUIDV4());
  log::Debugln("Start New Health Checking {{{}}}", id);
  std::map<std::string, ExtraOption> extra;
  {
    std::lock_guard lock(mu_);
    // Copied because groups may register URLs while the tests below wait, which must not happen
    // under the lock.
    extra = extra_;
  }
  const ExtraOption own{expected_, {}};  // named: see Task in common/coro/asio.h
  co_await Execute(url_, id, own);
  for (const auto& [url, option] : extra) co_await Execute(url, id, option);
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

// Tests of one body share one token pool; they are added in turn, waiting
// while the pool is exhausted, and the body waits for them all.
struct CheckRun {
  common::coro::Semaphore tokens{kHealthCheckConcurrency};
  common::batch::WaitGroup running;
};

Task<void> HealthCheck::Execute(std::string url, std::string id, const ExtraOption& option) {
  url = std::string(Trim(url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  std::optional<rules::common::Regex> pattern;
  if (!option.filters.empty()) {
    std::string joined;
    // A name passes if any part matches it: the parts HK and JP become HK|JP. With no parts at
    // all, every proxy is tested.
    for (const auto& f : option.filters) joined += (joined.empty() ? "" : "|") + f;
    auto compiled = rules::common::Regex::Compile(joined, false);
    if (!compiled) {
      // Each part was accepted by its group; a join that does not compile
      // skips this URL rather than testing proxies no group asked for.
      log::Warnln("Health check of {} skipped: filter {} does not compile: {}", url, joined, compiled.error().Text());
      co_return;
    }
    pattern = std::move(*compiled);
  }
  std::vector<constant::ProxyPtr> proxies;
  {
    std::lock_guard lock(mu_);
    proxies = proxies_;
  }
  auto executor = co_await asio::this_coro::executor;
  // The pool is new for each URL, but Body() waits for one URL before the next, so the limit holds
  // for a whole body.
  auto run = std::make_shared<CheckRun>();
  auto self = shared_from_this();
  for (auto& proxy : proxies) {
    if (pattern && !pattern->Search(proxy->Name())) continue;
    co_await run->tokens.Acquire();
    // Counted before the task starts, so that Wait() can't see zero while a test is still to
    // begin.
    run->running.Add();
    asio::co_spawn(
        executor,
        [self, run, proxy, url, id, expected = option.expected]() -> Task<void> {
          co_await self->TestOne(proxy, url, id, expected);
          run->tokens.Release();
          run->running.Done();
        },
        asio::detached);
  }
  co_await run->running.Wait();
}

Task<void> HealthCheck::TestOne(constant::ProxyPtr proxy, std::string url, std::string id,
                                constant::ExpectedStatus expected) {
  const auto now_running = running_.fetch_add(1) + 1;
  // A failed exchange reloads peak. With 5 running and a peak of 3, another task storing 6 first
  // makes the exchange fail, and 5 > 6 then ends the loop.
  for (auto peak = peak_.load(); now_running > peak && !peak_.compare_exchange_weak(peak, now_running);) {
  }
  auto executor = co_await asio::this_coro::executor;
  // Derived from ctx_, so Close() ends a test under way without waiting for its timeout.
  auto [ctx, cancel] = context::WithTimeout(executor, ctx_, timeout_);
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy->Name(), url, id);
  // The returned delay is dropped because the proxy records its own state for the URL, which the
  // log line below reads back.
  auto test = proxy->URLTest(ctx, url, std::move(expected));
  (void)co_await std::move(test);
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", proxy->Name(), url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
  running_.fetch_sub(1);
}

}  // namespace zentra::adapter::provider
