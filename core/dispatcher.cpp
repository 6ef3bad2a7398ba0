/*
 * Turns each action read from the app into a coroutine that sends the app its answer, and forwards
 * log lines to the app as pushed records. The constructor fills the method table, and Start then
 * publishes the one instance and installs the services. Dispatch looks the method up, wraps the
 * action in a Call and spawns the handler on the I/O context; the handler replies through the
 * Call, and an exception it lets out becomes an error reply. Handlers share the initialised flag,
 * the action lock and the log subscription, which has a mutex of its own.
 */
#include "core/dispatcher.h"

#include <filesystem>
#include <atomic>
#include <thread>

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "common/coro/worker.h"
#include "component/safefile/safefile.h"
#include "constant/path.h"
#include "core/server.h"
#include "hub/executor/executor.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace core {
namespace {

using zentra::Task;
namespace fs = std::filesystem;
namespace statistic = zentra::tunnel::statistic;

// Null until Start has constructed the dispatcher, so Current() returns null before that, also
// while the constructor is registering handlers.
Dispatcher* g_dispatcher = nullptr;

// The result is a JSON string holding JSON, not an object: 5 down and 3 up give the text
// {"down":5,"up":3}. The two counters are loaded one after the other, so the pair is not a single
// snapshot.
nlohmann::ordered_json TrafficText(const statistic::Counters& c, bool totals) {
  nlohmann::ordered_json j;
  j["down"] = totals ? c.downloadTotal.load() : c.downloadBlip.load();
  j["up"] = totals ? c.uploadTotal.load() : c.uploadBlip.load();
  return j.dump();
}

// Data of another type, null included, counts as false; the type check comes first because
// get<bool>() throws on a non-boolean.
bool BoolData(const Call& call) { return call.action().data().is_boolean() && call.action().data().get<bool>(); }

}  // namespace

Dispatcher::Handler Dispatcher::Direct(std::function<nlohmann::ordered_json(Dispatcher&, Call&)> fn) {
  // This lambda is a coroutine, and its frame refers to the closure for `fn` instead of copying
  // it. The closure lives in the method table, so the entry must stay in place until the coroutine
  // has run.
  return [fn = std::move(fn)](Dispatcher& dispatcher, Call call) -> Task<void> {
    auto data = fn(dispatcher, call);
    call.Reply(std::move(data));
    co_return;
  };
}

Call::Call(Action action, AppLink* link) : action_(std::move(action)), link_(link) {}

void Call::Reply(nlohmann::ordered_json data, int code) {
  link_->Send(ActionResult{action_.id, action_.method, std::move(data), code});
}

void Call::ReplyWritten(std::string json, int code) {
  ActionResult reply{action_.id, action_.method, nullptr, code};
  reply.data = std::move(json);
  link_->Send(reply);
}

void Call::Refuse(std::string_view why) { link_->Refuse(action_.id, action_.method, why); }

// An empty result means the reply has already gone out, so the caller must return without sending
// another.
std::optional<std::string> Call::Text(int error_code) {
  const auto& d = action_.data();
  if (d.is_string()) return d.get<std::string>();
  if (d.is_null()) return std::string();
  Reply(fmt::format("invalid data for {}: expected a text", action_.method), error_code);
  return std::nullopt;
}

Dispatcher::Dispatcher(asio::io_context& io, AppLink& link) : io_(io), link_(link) { RegisterLifecycle(); }

// Only the first call constructs the dispatcher. A later call returns that same one and ignores
// its own `io` and `link`, but installs the services again.
Dispatcher& Dispatcher::Start(asio::io_context& io, AppLink& link) {
  static Dispatcher* dispatcher = new Dispatcher(io, link);  // lives until the process exits
  g_dispatcher = dispatcher;
  InstallServices(*dispatcher);
  return *dispatcher;
}

Dispatcher* Dispatcher::Current() { return g_dispatcher; }

// The table has no lock, and replacing a method destroys the old handler's closure. Register must
// therefore not overlap a Dispatch or a running coroutine of the method it replaces.
void Dispatcher::Register(std::string method, Handler handler) { methods_[std::move(method)] = std::move(handler); }

void Dispatcher::Dispatch(Action action) {
  auto it = methods_.find(action.method);
  if (it == methods_.end()) return;
  // A handler that fails with an exception (an allocation that cannot be
  // met, for one) still answers its action, with an error text (code 0, as
  // every failure but getConfig's).
  auto answer = [this, id = action.id, method = action.method](std::exception_ptr e) {
    // A null pointer means the handler finished normally, and replying was its own job.
    if (!e) return;
    std::string what = "unknown error";
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      // bad_alloc derives from std::exception, so it has to be caught first to get this fixed
      // text. A method "m" then answers "m: out of memory".
      what = "out of memory";
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    link_.Send(ActionResult{id, method, fmt::format("{}: {}", method, what), 0});
  };
  // The action is moved from here on, which is why `answer` took its copies of the id and method
  // beforehand.
  Call call(std::move(action), &link_);
  asio::co_spawn(io_, it->second(*this, std::move(call)), std::move(answer));
}

// Pushes are records: an app that stops reading misses the oldest of them
// (counted and logged), and only replies wait for it whatever their size.
void Dispatcher::Push(std::string_view type, nlohmann::ordered_json data) {
  link_.SendRecord(Message(type, std::move(data)));
}

void Dispatcher::PushBatched(std::string_view type,
                             const std::function<void(zentra::common::format::JsonWriter&)>& write_data) {
  link_.SendBatched(MessageLine(type, write_data));
}

void Dispatcher::StartLog() {
  std::lock_guard lock(log_mu_);
  // A second startLog replaces the earlier subscription instead of adding one beside it.
  if (log_subscription_) zentra::log::UnSubscribe(log_subscription_);
  log_subscription_ = zentra::log::Subscribe();
  // The forwarder holds no thread: each new line schedules one drain of the
  // subscription on a strand of the I/O context (at most one waiting at a
  // time, so lines keep their order), and a closed subscription is simply
  // no longer drained.
  struct Forwarder {
    // The notify callback set on the subscription owns the Forwarder, so a strong pointer here
    // would form a cycle and keep the subscription alive after StopLog.
    std::weak_ptr<zentra::log::Subscription::element_type> sub;
    asio::strand<asio::io_context::executor_type> strand;
    std::atomic<bool> scheduled{false};
  };
  auto fwd = std::make_shared<Forwarder>(log_subscription_, asio::make_strand(io_));
  log_subscription_->SetNotify([this, fwd] {
    if (fwd->scheduled.exchange(true)) return;
    asio::post(fwd->strand, [this, fwd] {
      // Cleared before draining, not after. A line that arrives once TryNext has come back empty
      // then schedules a new drain; with the flag still set it would sit unsent until the next
      // line.
      fwd->scheduled.store(false);
      auto sub = fwd->sub.lock();
      if (!sub) return;
      while (auto event = sub->TryNext()) {
        // The level is read at drain time, so a change also applies to lines already queued.
        if (static_cast<int>(event->level) < static_cast<int>(zentra::log::Level())) continue;
        link_.SendRecord(Message(kMessageLog, event->ToJson()));
      }
    });
  });
}

void Dispatcher::StopLog() {
  std::lock_guard lock(log_mu_);
  if (!log_subscription_) return;
  zentra::log::UnSubscribe(log_subscription_);
  log_subscription_.reset();
}

void Dispatcher::RegisterLifecycle() {
  Register("crash", [](Dispatcher& dispatcher, Call call) -> Task<void> {
    const ActionResult reply{call.action().id, call.action().method, true, 0};
    // The process exits just below, so the reply has to be flushed first; the wait is limited to
    // five seconds.
    co_await dispatcher.link().SendAndFlush(reply, std::chrono::seconds(5));
    std::fprintf(stderr, "panic: handle invoke crash\n");
    zentra::log::Exit(2);
  });

  Register("forceGc", Direct([](Dispatcher&, Call&) -> nlohmann::ordered_json {
             ForceGC();
             return true;
           }));

  Register("getIsInit", Direct([](Dispatcher& dispatcher, Call&) -> nlohmann::ordered_json { return dispatcher.IsInit(); }));

  Register("initKorvo", [](Dispatcher& dispatcher, Call call) -> Task<void> {
    auto text = call.Text();
    if (!text) co_return;
    co_await dispatcher.ActionLock().Acquire();
    bool ok = false;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so the reply is false.
    auto params = nlohmann::json::parse(*text, nullptr, false);
    if (params.is_object()) {
      auto home = params.value("home-dir", nlohmann::json());
      // A missing version defaults to the integer 0 and passes the check below, while a version
      // given as a string fails it.
      auto version = params.value("version", nlohmann::json(0));
      // The home directory must be a whole absolute path: relative ones would
      // depend on where the engine was started.
      if (home.is_string() && version.is_number_integer()) {
        const auto dir = home.get<std::string>();
        if (!dir.empty() && dir.front() == '/') {
          // The first home directory stays until a shutdown: after "/data/a", an init with
          // "/data/b" also answers true but changes nothing.
          if (!dispatcher.is_init_.load()) {
            zentra::constant::GetPath().SetHomeDir(dir);
            dispatcher.is_init_.store(true);
          }
          ok = true;
        }
      }
    }
    dispatcher.ActionLock().Release();
    call.Reply(ok && dispatcher.IsInit());
  });

  Register("shutdown", Direct([](Dispatcher& dispatcher, Call&) -> nlohmann::ordered_json {
             StopListeners();
             zentra::hub::executor::Shutdown();
             ForceGC();
             // Cleared last, once the teardown is done; from here initKorvo may set a new home
             // directory.
             dispatcher.is_init_.store(false);
             return true;
           }));

  Register("getMemory", [](Dispatcher&, Call call) -> Task<void> {
    auto read = [] { return statistic::DefaultManager().Memory(); };
    // The reading runs on the worker pool so that it does not hold up an I/O thread. The number is
    // sent as text, such as "1048576".
    const auto memory = co_await zentra::common::coro::RunBlocking(read);
    call.Reply(std::to_string(memory));
  });

  Register("deleteFile", [](Dispatcher&, Call call) -> Task<void> {
    auto path = call.Text();
    if (!path) co_return;
    auto remove = [p = *path] { return DeletePath(p); };
    auto reply = co_await zentra::common::coro::RunBlocking(std::move(remove));
    call.Reply(std::move(reply));
  });

  Register("startLog", Direct([](Dispatcher& dispatcher, Call&) -> nlohmann::ordered_json {
             dispatcher.StartLog();
             return true;
           }));
  Register("stopLog", Direct([](Dispatcher& dispatcher, Call&) -> nlohmann::ordered_json {
             dispatcher.StopLog();
             return true;
           }));

  Register("getTraffic", Direct([](Dispatcher&, Call& call) -> nlohmann::ordered_json {
             auto& m = statistic::DefaultManager();
             return TrafficText(BoolData(call) ? m.Proxy() : m.All(), false);
           }));
  Register("getTotalTraffic", Direct([](Dispatcher&, Call& call) -> nlohmann::ordered_json {
             auto& m = statistic::DefaultManager();
             return TrafficText(BoolData(call) ? m.Proxy() : m.All(), true);
           }));
  Register("resetTraffic", Direct([](Dispatcher&, Call&) -> nlohmann::ordered_json {
             statistic::DefaultManager().ResetStatistic();
             return true;
           }));

  // These run inside the constructor, so they must use the reference they are given, not
  // Current(). A name they share with a method above would replace it.
  RegisterConfigHandlers(*this);
  RegisterProxyHandlers(*this);
}

std::string DeletePath(const std::string& path) {
  auto removed = zentra::component::safefile::Remove(zentra::constant::GetPath(), path);
  return removed ? "" : removed.error().Text();
}

void ReclaimMemory() { zentra::hub::executor::ReclaimMemory(); }

void ForceGC() {
  zentra::log::Infoln("[APP] request force GC");
  ReclaimMemory();
}

}  // namespace core
