#pragma once
// Keeps a parsed resource current: loads the local copy at start, pulls a
// remote source on a timer (backing off after failures), follows a local
// file's changes, skips work when the content's digest has not changed,
// parses new content, writes a downloaded copy to disk and hands the parsed
// value to its owner. One implementation for every value type: the typed
// `Fetcher<V>` is a thin face over `FetcherCore`.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/resource/vehicle.h"
#include "component/resource/watcher.h"
#include "component/slowdown/backoff.h"
#include "context/context.h"

namespace zentra::component::resource {

using Nanos = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

/// A parsed value of some type, as the untyped core carries it. It converts
/// from nothing (values go in through `Of`): a bare std::any converts from
/// every type, `Result<std::any>` among them, and clang then recurses without
/// end through the constraints of std::expected's converting constructors.
class Payload {
 public:
  Payload() = default;
  template <class V>
  static Payload Of(V value) {
    Payload p;
    p.value_ = std::move(value);
    return p;
  }
  bool Empty() const { return !value_.has_value(); }
  /// The value as a `V`, or null when empty or of another type.
  template <class V>
  const V* Get() const {
    return std::any_cast<V>(&value_);
  }

 private:
  std::any value_;
};

/// What one load gave: a new value, or `same` (and no value) when the content
/// had not changed.
template <class V>
struct Loaded {
  V value{};
  bool same = false;
};

/// The wait before the first pull of a loop: what remains of the interval
/// since the last update (none when that is past), cut to the backoff's delay
/// after failed attempts.
Nanos FirstPullPeriod(Nanos interval, Nanos age, const slowdown::Backoff& backoff);
/// The wait between later pulls: the interval, cut to the backoff's delay
/// after failed attempts.
Nanos NextPullPeriod(Nanos interval, const slowdown::Backoff& backoff);
/// Factor 2 without jitter, from the smaller of the interval and 10 s up to
/// the interval: 20 s, 40 s, 80 s ... after one, two, three failures.
slowdown::Backoff PullBackoff(Nanos interval);

class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Parser = std::function<Result<Payload>(std::string_view)>;
  using OnUpdate = std::function<void(const Payload&)>;

  /// Its pull loop and file watcher run on `executor`; parsing and writing
  /// run on the worker pool.
  static std::shared_ptr<FetcherCore> New(std::string name, Nanos interval, VehiclePtr vehicle, Parser parser,
                                          OnUpdate on_update, asio::any_io_executor executor);

  Task<Result<Payload>> Initial();
  Task<Result<Loaded<Payload>>> Update();
  Task<Result<Loaded<Payload>>> SideUpdate(std::string bytes);
  /// Ends the pull loop and downloads in flight, and stops the watcher.
  Result<void> Close();

  const std::string& Name() const { return name_; }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  /// The last successful load or unchanged check; the epoch when never.
  WallTime UpdatedAt() const;

 private:
  explicit FetcherCore(Nanos interval) : interval_(interval), backoff_(PullBackoff(interval)) {}
  Result<Loaded<Payload>> LoadBuf(std::optional<std::string> bytes, HashType hash, bool write_back);
  Task<Result<Loaded<Payload>>> LoadBufOnWorker(std::optional<std::string> bytes, HashType hash, bool write_back);
  Result<void> StartPullLoop(bool force);
  // These take their owner as a parameter: it is held from the moment the
  // task is made, not from when it first runs, when the fetcher may be gone.
  Task<void> PullLoop(std::shared_ptr<FetcherCore> self, bool force);
  Task<void> UpdateWithLog(std::shared_ptr<FetcherCore> self);

  context::Context ctx_ = context::Context::Background();
  context::CancelFunc cancel_;
  std::string name_;
  VehiclePtr vehicle_;
  Parser parser_;
  Nanos interval_{0};
  OnUpdate on_update_;
  asio::any_io_executor executor_;
  slowdown::Backoff backoff_;

  mutable std::mutex mu_;  // serialises LoadBuf; guards the fields below
  WallTime updated_at_{};
  HashType hash_;
  FileWatcherPtr watcher_;
};

template <class V>
class Fetcher {
 public:
  using Parser = std::function<Result<V>(std::string_view)>;
  using OnUpdate = std::function<void(const V&)>;

  Fetcher(std::string name, Nanos interval, VehiclePtr vehicle, Parser parser, OnUpdate on_update,
          asio::any_io_executor executor)
      : core_(FetcherCore::New(
            std::move(name), interval, std::move(vehicle),
            [parser = std::move(parser)](std::string_view bytes) -> Result<Payload> {
              auto v = parser(bytes);
              if (!v) return Fail(v.error());
              return Payload::Of<V>(std::move(*v));
            },
            on_update ? FetcherCore::OnUpdate([f = std::move(on_update)](const Payload& v) {
              f(*v.Get<V>());
            })
                      : FetcherCore::OnUpdate(),
            std::move(executor))) {}
  ~Fetcher() { (void)core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  /// The first load (local copy, else a pull); starts the pull loop or watcher.
  Task<Result<V>> Initial() {
    auto r = co_await core_->Initial();
    if (!r) co_return Fail(r.error());
    co_return Value(*r);
  }
  /// One pull now.
  Task<Result<Loaded<V>>> Update() { co_return Typed(co_await core_->Update()); }
  /// Takes `bytes` as fetched content (and writes them to the local file).
  Task<Result<Loaded<V>>> SideUpdate(std::string bytes) { co_return Typed(co_await core_->SideUpdate(std::move(bytes))); }
  Result<void> Close() { return core_->Close(); }

  const std::string& Name() const { return core_->Name(); }
  VehicleType Type() const { return core_->Vehicle()->Type(); }
  const VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  WallTime UpdatedAt() const { return core_->UpdatedAt(); }

 private:
  static V Value(const Payload& p) {
    const V* v = p.Get<V>();
    return v ? *v : V{};
  }
  static Result<Loaded<V>> Typed(const Result<Loaded<Payload>>& r) {
    if (!r) return Fail(r.error());
    return Loaded<V>{Value(r->value), r->same};
  }
  std::shared_ptr<FetcherCore> core_;
};

}  // namespace zentra::component::resource
