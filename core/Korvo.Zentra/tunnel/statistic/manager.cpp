/*
 * Keeps two sets of atomic counters, one for all traffic and one for traffic whose last hop is not
 * "DIRECT", beside a map of live trackers keyed by their id. Bytes arrive through Push, which adds
 * them to a running sum and a total, and a tick each second turns the sums into the rates that
 * readers get. Trackers enter by Join and go by Leave, and a snapshot gathers both sides for JSON
 * output. No lock spans the counters, so figures read together may be slightly apart.
 */
#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/coro/io_pool.h"
#include "common/format/json_writer.h"
#include "component/memory/memory.h"
#include "hub/events/slots.h"
#include "tunnel/statistic/tracker.h"

namespace zentra::tunnel::statistic {
namespace {

}  // namespace

void Counters::Reset() {
  for (auto* c : {&uploadTemp, &downloadTemp, &uploadBlip, &downloadBlip, &uploadTotal, &downloadTotal}) c->store(0);
}

// Each exchange takes the sum and clears it in one step, so bytes pushed meanwhile fall into this
// second or the next, never into both or neither. With 35 in downloadTemp, one tick makes the rate
// 35 and a second tick without traffic makes it 0.
void Counters::Tick() {
  uploadBlip.store(uploadTemp.exchange(0));
  downloadBlip.store(downloadTemp.exchange(0));
}

void Manager::PushUploaded(std::int64_t n, std::string_view last_hop) { Push(n, true, last_hop == "DIRECT"); }

void Manager::PushDownloaded(std::int64_t n, std::string_view last_hop) { Push(n, false, last_hop == "DIRECT"); }

void Manager::Push(std::int64_t n, bool upload, bool direct) {
  for (Counters* c : {&all_, direct ? nullptr : &proxy_}) {
    if (c == nullptr) continue;
    (upload ? c->uploadTemp : c->downloadTemp) += n;
    (upload ? c->uploadTotal : c->downloadTotal) += n;
  }
}

void Manager::Join(const TrackerPtr& t) {
  namespace events = hub::events::slots;
  if (events::RequestStarted.Filled()) {
    // The lambda borrows `t` by reference, so a hook has to write the record during the call and
    // must not keep the lambda.
    events::RequestStarted([&t](common::format::JsonWriter& w) { t->Info().WriteJson(w); });
  }
  connections_.Store(t->ID(), t);
}

void Manager::Leave(const Tracker& t) { connections_.Delete(t.ID()); }

// An id that is not listed gives a null pointer.
TrackerPtr Manager::Get(const std::string& id) const { return connections_.Load(id).value_or(nullptr); }

void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) const {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return fn(t); });
}

std::pair<std::int64_t, std::int64_t> Manager::Current(bool only_proxy) const {
  const Counters& c = only_proxy ? proxy_ : all_;
  return {c.uploadBlip.load(), c.downloadBlip.load()};
}

std::pair<std::int64_t, std::int64_t> Manager::Total(bool only_proxy) const {
  const Counters& c = only_proxy ? proxy_ : all_;
  return {c.uploadTotal.load(), c.downloadTotal.load()};
}

Snapshot Manager::GetSnapshot() const {
  Snapshot s;
  // The snapshot shares the trackers rather than copying their records: they stay alive after
  // Leave, and their byte counts can still move until the text is written.
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t);
    return true;
  });
  s.DownloadTotal = all_.downloadTotal.load();
  s.UploadTotal = all_.uploadTotal.load();
  // Takes the figure stored by the last successful Memory() call, so it is 0 before the first one.
  s.Memory = memory_.load();
  return s;
}

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json::object();
  j["downloadTotal"] = s.DownloadTotal;
  j["uploadTotal"] = s.UploadTotal;
  if (s.Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto& list = j["connections"] = nlohmann::ordered_json::array();
    for (const auto& t : s.Connections) list.push_back(t->Info().ToJson());
  }
  j["memory"] = s.Memory;
}

// Keys, their order and the null for an empty list must match to_json, because both have to give
// the same text.
std::string SnapshotText(const Snapshot& s, bool as_text) {
  auto w = as_text ? common::format::JsonWriter::AsText() : common::format::JsonWriter();
  // About what one connection's record takes: the text grows without copies.
  w.Reserve(128 + 768 * s.Connections.size());
  w.BeginObject().Key("downloadTotal").Int(s.DownloadTotal).Key("uploadTotal").Int(s.UploadTotal);
  w.Key("connections");
  if (s.Connections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : s.Connections) t->Info().WriteJson(w);
    w.EndArray();
  }
  w.Key("memory").Uint(s.Memory).EndObject();
  return w.Take();
}

void Manager::ResetStatistic() {
  all_.Reset();
  proxy_.Reset();
}

void Manager::Tick() {
  all_.Tick();
  proxy_.Tick();
}

std::uint64_t Manager::Memory() {
  if (auto info = component::memory::GetMemoryInfo(getpid())) memory_.store(info->RSS);
  return memory_.load();
}

namespace {
// Turns the counters' last second into rates, once a second for the process.
Task<void> Ticker(Manager* m) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kAwait);
    m->Tick();
  }
}
}  // namespace

Manager& DefaultManager() {
  // The first caller creates the manager and starts its one ticker. The detached coroutine keeps a
  // raw pointer, so the manager must not be deleted.
  static Manager* manager = [] {
    auto* m = new Manager;  // lives until the process exits, with its ticker
    asio::co_spawn(common::coro::IoPool::Get().Home(), Ticker(m), asio::detached);
    return m;
  }();
  return *manager;
}

}  // namespace zentra::tunnel::statistic
