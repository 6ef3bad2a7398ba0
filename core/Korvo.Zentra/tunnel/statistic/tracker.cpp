/*
 * Wraps a TCP or UDP connection so that the bytes passing through it are counted in its own record
 * and, with push on, in the manager. The New functions build a tracker, fill its record and join
 * it to the manager; from then on each transfer calls the wrapped connection first and counts what
 * it reports afterwards. Close takes the tracker off the manager's list and closes the connection.
 * The executor that first does I/O is remembered, so that another thread can have the close run
 * there. Trackers hold the manager by raw pointer, so it must outlive them.
 */
#include "tunnel/statistic/tracker.h"

#include <nlohmann/json.hpp>

#include "common/format/format.h"
#include "common/utils/uuid.h"
#include "constant/metadata_json.h"

namespace zentra::tunnel::statistic {
namespace {

// The last hop is the front of the chain. An empty chain is not direct, so its bytes count as
// proxy traffic too.
bool ViaDirect(const constant::Chain& chain) { return !chain.empty() && chain.front() == "DIRECT"; }

// Steps 1 to 5 of making a tracker; joining the manager comes last. `direct`
// tells whether the connection's last hop is "DIRECT".
// `chain` is the connection's chain (`conn.Chains()`).
void Fill(TrackerInfo& info, bool& direct, const constant::Connection& conn, constant::Chain&& chain, Manager* manager,
          bool push, constant::Metadata&& m, const RuleRef* rule, std::int64_t upload, std::int64_t download) {
  // Must be set before `m` is moved into the record below.
  m.RemoteDst = conn.RemoteDestination();
  info.UUID = common::utils::UUIDString(common::utils::NewUUIDV4());
  info.Metadata = std::move(m);
  info.UploadTotal = upload;
  info.DownloadTotal = download;
  info.Start = std::chrono::system_clock::now();
  info.Chain = std::move(chain);
  // Comes after the chain is stored and before the pushes, which need it to choose the counters.
  direct = ViaDirect(info.Chain);
  // Bytes moved before the tracker existed are reported here once. With upload 517 over the chain
  // {"DIRECT"}, the overall total grows by 517 and the proxy total by nothing; with push off only
  // the record holds them.
  if (push) {
    if (upload > 0) manager->Push(upload, true, direct);
    if (download > 0) manager->Push(download, false, direct);
  }
  if (rule != nullptr) {
    info.Rule = rule->type;
    info.RulePayload = rule->payload;
  }
}

// Counts n bytes into the tracker and, with push on, into the manager under
// the connection's last hop at this moment (`direct`: a connection's chain
// changes only through its tracker, which keeps what its last hop is, so a
// count copies no chain).
void CountInto(TrackerInfo& info, Manager* manager, bool push, bool direct, std::int64_t n, bool upload) {
  // An end of stream or an empty datagram has nothing to count.
  if (n <= 0) return;
  (upload ? info.UploadTotal : info.DownloadTotal) += n;
  if (push) manager->Push(n, upload, direct);
}

}  // namespace

nlohmann::ordered_json TrackerInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = UUID;
  j["metadata"] = constant::ToJson(Metadata);
  j["upload"] = UploadTotal.load();
  j["download"] = DownloadTotal.load();
  j["start"] = common::format::TimeNano(Start);
  // Made an array up front, so an empty chain is written as [] and not as null.
  j["chains"] = nlohmann::ordered_json::array();
  for (const auto& c : Chain) j["chains"].push_back(c);
  j["rule"] = Rule;
  j["rulePayload"] = RulePayload;
  return j;
}

std::string TrackerInfo::JsonText() const {
  common::format::JsonWriter w;
  w.Reserve(1024);  // a record is about 700 bytes: one allocation, no regrowth
  WriteJson(w);
  return w.Take();
}

// Writes the same keys in the same order as ToJson, and the two texts must stay equal: a field
// added to one belongs in the other as well.
void TrackerInfo::WriteJson(common::format::JsonWriter& w) const {
  w.BeginObject().Field("id", UUID).PlainKey("metadata");
  constant::WriteJson(w, Metadata);
  // The number and time texts are named locals because the member arrays below use views of them,
  // which must stay valid until Members has run.
  const common::format::IntText upload(UploadTotal.load()), download(DownloadTotal.load());
  const common::format::TimeText start(Start, false, false);
  const common::format::JsonMember counts[] = {
      {"upload", upload.View(), true}, {"download", download.View(), true}, {"start", start.View()}};
  w.Members(counts).PlainKey("chains").BeginArray();
  for (const auto& c : Chain) w.String(c);
  const common::format::JsonMember rule[] = {{"rule", Rule}, {"rulePayload", RulePayload}};
  w.EndArray().Members(rule).EndObject();
}

// The first executor wins and is never replaced. The flag lets later transfers return without the
// lock; its release store pairs with the acquire load, so whoever sees it set also sees the owner.
// If two first calls race, the second finds owner_ filled and leaves it.
void Tracker::NoteOwner(const asio::any_io_executor& executor) {
  if (has_owner_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(owner_mu_);
  if (!owner_) owner_ = executor;
  has_owner_.store(true, std::memory_order_release);
}

std::optional<asio::any_io_executor> Tracker::Owner() const {
  if (!has_owner_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(owner_mu_);
  return owner_;
}

// Closes on the executor that does the tracker's I/O, not on the caller's thread. The posted
// handler owns a reference, so the tracker lives until it has run. A tracker that has seen no I/O
// has no owner and is closed right here.
void CloseOnOwner(std::shared_ptr<Tracker> tracker) {
  if (auto owner = tracker->Owner()) {
    asio::post(*owner, [tracker = std::move(tracker)] { (void)tracker->Close(); });
    return;
  }
  (void)tracker->Close();
}

// These tags are completed only here, which keeps construction to this file, so a tracker is
// handed out filled and joined.
struct TcpTracker::Private {};
struct UdpTracker::Private {};

TcpTracker::TcpTracker(Private, constant::ConnPtr conn, Manager* manager, bool push)
    : ForwardConn(std::move(conn)), manager_(manager), push_(push) {}

void TcpTracker::Count(std::int64_t n, bool upload) { CountInto(info_, manager_, push_, direct_, n, upload); }

void TcpTracker::AppendToChains(const constant::ProxyAdapter& a) {
  ForwardConn::AppendToChains(a);
  // Worked out again after the base call, since the new hop can change the front of the chain.
  // Bytes already counted stay where they were put.
  direct_ = ViaDirect(ForwardConn::Chains());
}

Task<Result<std::size_t>> TcpTracker::Read(std::span<std::byte> into) {
  // Noted before the wait, so that CloseOnOwner finds the executor even while the first read is
  // still pending.
  NoteOwner(co_await asio::this_coro::executor);
  auto r = co_await inner_->Read(into);
  if (r) Count(static_cast<std::int64_t>(*r), false);
  co_return r;
}

Task<Result<std::size_t>> TcpTracker::Write(std::span<const std::byte> from) {
  NoteOwner(co_await asio::this_coro::executor);
  auto r = co_await inner_->Write(from);
  // Counts what the connection accepted, which may be less than `from` holds; a failed write
  // counts nothing.
  if (r) Count(static_cast<std::int64_t>(*r), true);
  co_return r;
}

// For bytes moved without Read or Write. It is no coroutine, so the caller names the executor.
// Passed(5, true, on) counts 5 bytes of download.
void TcpTracker::Passed(std::size_t n, bool read, const asio::any_io_executor& on) {
  NoteOwner(on);
  if (n > 0) Count(static_cast<std::int64_t>(n), !read);
}

Result<void> TcpTracker::Close() {
  // Leave drops the manager's reference to this tracker, so the caller must hold its own, or
  // inner_ could be gone on the next line.
  manager_->Leave(*this);
  return inner_->Close();
}

UdpTracker::UdpTracker(Private, constant::PacketConnPtr conn, Manager* manager, bool push)
    : ForwardConn(std::move(conn)), manager_(manager), push_(push) {}

void UdpTracker::Count(std::int64_t n, bool upload) { CountInto(info_, manager_, push_, direct_, n, upload); }

void UdpTracker::AppendToChains(const constant::ProxyAdapter& a) {
  ForwardConn::AppendToChains(a);
  direct_ = ViaDirect(ForwardConn::Chains());
}

Task<Result<common::net::Received>> UdpTracker::ReadFrom(std::span<std::byte> into) {
  NoteOwner(co_await asio::this_coro::executor);
  auto r = co_await inner_->ReadFrom(into);
  if (r) Count(static_cast<std::int64_t>(r->size), false);
  co_return r;
}

Task<common::net::packet::WaitRead> UdpTracker::WaitReadFrom() {
  NoteOwner(co_await asio::this_coro::executor);
  auto r = co_await inner_->WaitReadFrom();
  // The result is judged by its data alone: an empty one counts nothing.
  if (!r.data.empty()) Count(static_cast<std::int64_t>(r.data.size()), false);
  co_return r;
}

Task<Result<std::size_t>> UdpTracker::WriteTo(std::span<const std::byte> from, const common::net::Addr& to) {
  NoteOwner(co_await asio::this_coro::executor);
  auto r = co_await inner_->WriteTo(from, to);
  if (r) Count(static_cast<std::int64_t>(*r), true);
  co_return r;
}

Task<Result<common::net::BatchSent>> UdpTracker::WriteBatch(std::span<const common::net::OutDatagram> batch) {
  NoteOwner(co_await asio::this_coro::executor);
  // The whole batch is counted once, by the bytes reported as sent rather than by the size of
  // `batch`.
  auto r = co_await common::net::WriteBatch(*inner_, batch);
  if (r) Count(static_cast<std::int64_t>(r->bytes), true);
  co_return r;
}

Result<void> UdpTracker::Close() {
  manager_->Leave(*this);
  return inner_->Close();
}

std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::Metadata metadata,
                                          const RuleRef* rule, std::int64_t upload, std::int64_t download,
                                          bool push) {
  // Read in its own statement because the order of arguments is not fixed: `conn` could already be
  // moved from when its chain is asked for.
  auto chain = conn->Chains();
  return NewTCPTracker(std::move(conn), std::move(chain), manager, std::move(metadata), rule, upload, download, push);
}

std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, constant::Chain chain, Manager& manager,
                                          constant::Metadata metadata, const RuleRef* rule, std::int64_t upload,
                                          std::int64_t download, bool push) {
  auto t = std::make_shared<TcpTracker>(TcpTracker::Private{}, std::move(conn), &manager, push);
  // `conn` now belongs to the tracker, so Fill reaches it through inner_.
  Fill(t->info_, t->direct_, *t->inner_, std::move(chain), &manager, push, std::move(metadata), rule, upload,
       download);
  // Joins last, because the request hook writes the record that Fill has just completed and the
  // list needs its id.
  manager.Join(t);
  return t;
}

std::shared_ptr<UdpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::Metadata metadata, const RuleRef* rule, std::int64_t upload,
                                          std::int64_t download, bool push) {
  auto t = std::make_shared<UdpTracker>(UdpTracker::Private{}, std::move(conn), &manager, push);
  Fill(t->info_, t->direct_, *t->inner_, t->inner_->Chains(), &manager, push, std::move(metadata), rule, upload,
       download);
  manager.Join(t);
  return t;
}

}  // namespace zentra::tunnel::statistic
