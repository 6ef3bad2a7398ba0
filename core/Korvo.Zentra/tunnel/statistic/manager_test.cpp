// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tunnel/statistic/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/conn.h"
#include "common/batch/wait_group.h"
#include "adapter/outbound/reject.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "hub/events/slots.h"
#include "tunnel/statistic/tracker.h"

namespace zentra::tunnel::statistic {
namespace {

std::pair<std::int64_t, std::int64_t> Pair(std::int64_t up, std::int64_t down) { return {up, down}; }

TEST(Manager, CountsTicksAndResets) {
  Manager m;
  m.PushUploaded(10, "DIRECT");
  m.PushDownloaded(30, "proxy");
  m.PushDownloaded(5, "");  // an empty last hop is proxy traffic
  EXPECT_EQ(m.Total(false), Pair(10, 35));
  EXPECT_EQ(m.Total(true), Pair(0, 35));
  m.Tick();
  EXPECT_EQ(m.Current(false), Pair(10, 35));
  EXPECT_EQ(m.Now(), m.Current(false));
  m.Tick();  // a second without traffic
  EXPECT_EQ(m.Current(true), Pair(0, 0));
  m.PushUploaded(1, "x");
  m.Tick();
  m.ResetStatistic();  // per-second figures drop at once
  EXPECT_EQ(m.Current(false), Pair(0, 0));
  EXPECT_EQ(m.Total(true), Pair(0, 0));
  EXPECT_GT(m.Memory(), 0u);
}

TEST(Manager, EmptySnapshotHasNullConnections) {
  Manager m;
  nlohmann::ordered_json j = m.GetSnapshot();
  EXPECT_EQ(j.dump(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  EXPECT_EQ(SnapshotText(m.GetSnapshot()), j.dump());
}

// A stream handed out by an adapter named `hop`, over one end of a pipe.
struct Stream {
  constant::ConnPtr conn;
  common::net::ConnPtr peer;
};
Stream MakeStream(const asio::any_io_executor& ex, const constant::ProxyAdapter& adapter) {
  auto [a, b] = common::net::deadline::Pipe(ex);
  return {adapter::outbound::NewConn(ex, std::move(a), adapter), std::move(b)};
}

Task<void> TrackersCount(asio::any_io_executor ex) {
  Manager m;
  std::vector<std::string> pushed;
  hub::events::slots::RequestStarted.Fill([&](const hub::events::slots::JsonRecord& write) {
    common::format::JsonWriter w;
    write(w);
    pushed.push_back(w.Take());
  });

  auto direct = adapter::outbound::NewPass();  // any adapter; its name is the chain
  adapter::outbound::Reject via_direct("DIRECT", constant::AdapterType::Direct, false);
  auto s1 = MakeStream(ex, via_direct);
  constant::Metadata meta;
  meta.Host = "example.com";
  meta.DstPort = 443;
  const RuleRef rule{"DomainSuffix", "example.com"};
  auto t1 = NewTCPTracker(std::move(s1.conn), m, meta, &rule, 517, 0, true);
  EXPECT_EQ(m.Total(false).first, 517);
  EXPECT_EQ(m.Total(true).first, 0);  // through DIRECT: overall only
  EXPECT_EQ(pushed.size(), 1u);
  if (!pushed.empty()) {
    auto j = nlohmann::ordered_json::parse(pushed[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "rule",
                                              "rulePayload"}));
    EXPECT_EQ(j["upload"], 517);
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({"DIRECT"}));
    EXPECT_EQ(j["rule"], "DomainSuffix");
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    // The pushed text is the record's document, written straight.
    EXPECT_EQ(pushed[0], t1->Info().ToJson().dump());
  }
  EXPECT_EQ(m.Get(t1->ID()), t1);

  // A proxied stream counts into both; the peer's bytes are downloads. The
  // stream through DIRECT keeps counting into the overall figures only.
  auto s2 = MakeStream(ex, *direct);
  auto t2 = NewTCPTracker(std::move(s2.conn), m, meta, nullptr, 0, 0, true);
  const std::string hello = "hello";
  common::batch::WaitGroup writer;  // returns before the pipes go
  auto peer_write = [&](common::net::Conn& peer) {
    writer.Add();
    auto write = [&]() -> Task<void> { (void)co_await peer.Write(std::as_bytes(std::span(hello))); };
    asio::co_spawn(ex, write(), [&writer](std::exception_ptr) { writer.Done(); });
  };
  peer_write(*s2.peer);
  std::byte buf[16];
  auto r = co_await t2->Read(buf);
  EXPECT_EQ(r.value_or(0), hello.size());
  EXPECT_EQ(m.Total(true).second, 5);
  EXPECT_EQ(t2->Info().DownloadTotal.load(), 5);
  peer_write(*s1.peer);
  r = co_await t1->Read(buf);
  EXPECT_EQ(r.value_or(0), hello.size());
  EXPECT_EQ(m.Total(false).second, 10);
  EXPECT_EQ(m.Total(true).second, 5);
  EXPECT_EQ(t1->Info().DownloadTotal.load(), 5);

  // Without push the tracker counts for itself and is still listed.
  auto s3 = MakeStream(ex, *direct);
  auto t3 = NewTCPTracker(std::move(s3.conn), m, meta, nullptr, 9, 0, false);
  EXPECT_EQ(t3->Info().UploadTotal.load(), 9);
  EXPECT_EQ(m.Total(false).first, 517);
  EXPECT_EQ(pushed.size(), 3u);
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 3u);
  // The snapshot's text, written straight, is its document's.
  m.PushDownloaded(7, "DIRECT");
  (void)m.Memory();
  const auto snap = m.GetSnapshot();
  const nlohmann::ordered_json doc = snap;
  EXPECT_EQ(SnapshotText(snap), doc.dump());
  EXPECT_EQ(SnapshotText(snap, true), nlohmann::ordered_json(doc.dump()).dump());

  for (auto* t : {static_cast<Tracker*>(t1.get()), static_cast<Tracker*>(t2.get()), static_cast<Tracker*>(t3.get())})
    (void)t->Close();
  co_await writer.Wait();
  EXPECT_EQ(m.Get(t1->ID()), nullptr);
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
  hub::events::slots::RequestStarted.Fill(nullptr);
}

TEST(Tracker, CountsJoinsAndLeaves) { common::net::socket::RunTask(TrackersCount); }

}  // namespace
}  // namespace zentra::tunnel::statistic
