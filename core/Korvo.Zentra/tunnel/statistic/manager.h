#pragma once
// The engine-wide traffic counters (bytes since the last tick, bytes per
// second, totals; for all traffic and for traffic through proxies only) and
// the list of live connection trackers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/xsync/map.h"

namespace zentra::tunnel::statistic {

class Tracker;
using TrackerPtr = std::shared_ptr<Tracker>;

/// One set of counters (all traffic, or proxy traffic only).
struct Counters {
  std::atomic<std::int64_t> uploadTemp{0};
  std::atomic<std::int64_t> downloadTemp{0};
  std::atomic<std::int64_t> uploadBlip{0};
  std::atomic<std::int64_t> downloadBlip{0};
  std::atomic<std::int64_t> uploadTotal{0};
  std::atomic<std::int64_t> downloadTotal{0};

  void Reset();
  /// Moves the bytes since the last tick into the per-second figures.
  void Tick();
};

/// The live connections and the totals at one moment.
struct Snapshot {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
  std::vector<TrackerPtr> Connections;  ///< written as null when empty
  std::uint64_t Memory = 0;
};
/// {"downloadTotal","uploadTotal","connections","memory"}.
void to_json(nlohmann::ordered_json& j, const Snapshot& s);
/// The compact text of `to_json`, written straight: with thousands of
/// connections it costs a fraction of building the document. `as_text`:
/// that text as a JSON text value (`JsonWriter::AsText`).
std::string SnapshotText(const Snapshot& s, bool as_text = false);

class Manager {
 public:
  Counters& All() { return all_; }
  Counters& Proxy() { return proxy_; }
  const Counters& All() const { return all_; }
  const Counters& Proxy() const { return proxy_; }

  /// Bytes moved, counted into the totals and the current second; traffic
  /// whose last hop is not "DIRECT" also counts as proxy traffic.
  void PushUploaded(std::int64_t n, std::string_view last_hop);
  void PushDownloaded(std::int64_t n, std::string_view last_hop);
  /// The same for a mover that knows whether its last hop is "DIRECT".
  void Push(std::int64_t n, bool upload, bool direct);

  /// Calls the request hook with the tracker, then lists it.
  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id) const;
  /// Visits the live trackers in no fixed order until `fn` returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& fn) const;

  /// Upload and download of the last full second.
  std::pair<std::int64_t, std::int64_t> Now() const { return Current(false); }
  std::pair<std::int64_t, std::int64_t> Current(bool only_proxy) const;
  std::pair<std::int64_t, std::int64_t> Total(bool only_proxy) const;

  Snapshot GetSnapshot() const;

  /// Sets all twelve counters to 0.
  void ResetStatistic();
  /// Turns the per-second counters; the default manager does it every second.
  void Tick();

  /// The resident memory of the engine's process; the last known figure when
  /// the operating system cannot tell it now.
  std::uint64_t Memory();
  std::uint64_t LastMemory() const { return memory_.load(); }

 private:
  common::xsync::Map<std::string, TrackerPtr> connections_;
  Counters all_;
  Counters proxy_;
  std::atomic<std::uint64_t> memory_{0};
};

/// The single statistics manager; its tick thread runs for the life of the
/// process.
Manager& DefaultManager();

}  // namespace zentra::tunnel::statistic
