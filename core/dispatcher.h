#pragma once
// The host's action handlers and their state: the method table, the global
// action lock, the lifecycle flags and log forwarding.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/coro/asio.h"
#include "common/coro/semaphore.h"
#include "common/coro/worker.h"
#include "core/action.h"
#include "log/log.h"

namespace core {

class AppLink;

/// One action being served: its record and the one reply it may send.
class Call {
 public:
  Call(Action action, AppLink* link);

  const Action& action() const { return action_; }
  /// Sends the reply with this data and code.
  void Reply(nlohmann::ordered_json data, int code = 0);
  /// Sends the reply with data already written as compact JSON.
  void ReplyWritten(std::string json, int code = 0);
  /// Answers with an error text saying why the reply cannot be sent.
  void Refuse(std::string_view why);
  /// The action's data as a text: a JSON string, or "" for null; none for any
  /// other JSON type, after replying with an error text and `error_code`.
  std::optional<std::string> Text(int error_code = 0);

 private:
  Action action_;
  AppLink* link_;
};

class Dispatcher {
 public:
  using Handler = std::function<zentra::Task<void>(Dispatcher&, Call)>;

  /// Makes the process-wide dispatcher serving this link.
  static Dispatcher& Start(asio::io_context& io, AppLink& link);
  static Dispatcher* Current();

  /// Serves one action in a task of its own; a method that is not in the
  /// table gets no reply.
  void Dispatch(Action action);

  /// Pushes a record of this type to the app, under the bound of records
  /// an app that stops reading may miss (`kMaxPendingRecords`).
  void Push(std::string_view type, nlohmann::ordered_json data);
  /// Pushes a record in the link's next batch of lines, its data written by
  /// `write_data` straight into the line.
  void PushBatched(std::string_view type, const std::function<void(zentra::common::format::JsonWriter&)>& write_data);

  /// The lock that serialises actions touching shared engine state. It has no
  /// owner: a permit taken in one task may be released by another.
  zentra::common::coro::Semaphore& ActionLock() { return action_lock_; }

  /// Runs `fn`, the blocking part of an action that holds the action lock, on
  /// the worker pool, one such part at a time (a strand of the pool; the pool
  /// keeps a thread beyond what slow work of unlocked actions may hold).
  template <class F>
  auto RunLocked(F fn) -> zentra::Task<std::invoke_result_t<F>> {
    co_return co_await zentra::common::coro::RunBlockingOn(locked_work_, std::move(fn));
  }

  bool IsInit() const { return is_init_.load(); }
  bool IsRunning() const { return is_running_.load(); }

  /// Adds or replaces a method.
  void Register(std::string method, Handler handler);

  /// A handler whose reply follows its work in the action's own task.
  static Handler Direct(std::function<nlohmann::ordered_json(Dispatcher&, Call&)> fn);

  void SetInit(bool on) { is_init_.store(on); }
  void SetRunning(bool on) { is_running_.store(on); }

  asio::io_context& io() { return io_; }
  AppLink& link() { return link_; }

 private:
  Dispatcher(asio::io_context& io, AppLink& link);
  void RegisterLifecycle();
  void StartLog();
  void StopLog();

  asio::io_context& io_;
  AppLink& link_;
  zentra::common::coro::Semaphore action_lock_{1};
  zentra::common::coro::WorkerStrand locked_work_ = zentra::common::coro::NewWorkerStrand();
  std::unordered_map<std::string, Handler> methods_;
  std::atomic<bool> is_init_{false};
  std::atomic<bool> is_running_{false};

  std::mutex log_mu_;
  zentra::log::Subscription log_subscription_;
};

/// Removes a file or directory tree for the app: only inside the safe paths,
/// never the home directory itself, and a symbolic link is removed, not
/// followed. "" on success or when nothing is there, else the error text.
std::string DeletePath(const std::string& path);

/// Returns freed memory to the operating system.
void ReclaimMemory();
/// What "forceGc" does: logs the request and reclaims memory.
void ForceGC();

/// The configuration, lifecycle and listener methods.
void RegisterConfigHandlers(Dispatcher& dispatcher);
/// The proxy, delay-test, connection and geodata methods.
void RegisterProxyHandlers(Dispatcher& dispatcher);
/// Fills the service slots from the kernel packages and installs the push
/// hooks (delay, loaded) that reach the app through `dispatcher`.
void InstallServices(Dispatcher& dispatcher);
/// Closes the classic listeners and TUN (configured listeners stay).
void StopListeners();

}  // namespace core
