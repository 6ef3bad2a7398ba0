#include "transport/wireguard/crypto_pool.h"

#include <algorithm>
#include <atomic>

#include "common/coro/io_pool.h"
#include "transport/wireguard/noise.h"

namespace zentra::transport::wireguard {

void RunCryptoJob(CryptoJob& job, AeadKey& cipher) {
  if (job.msg.size() < kTransportHeader + kTagSize) {
    job.ok = false;
    return;
  }
  std::uint8_t* body = job.msg.data() + kTransportHeader;
  const std::size_t sealed = job.msg.size() - kTransportHeader;
  if (job.seal) {
    cipher.Seal(job.counter, Bytes(body, sealed - kTagSize), MutBytes(body, sealed));
    job.ok = true;
  } else {
    job.ok = cipher.Open(job.counter, Bytes(body, sealed), MutBytes(body, sealed - kTagSize));
  }
}

namespace {

// What one context keeps: a cipher context per session key it met lately.
// An entry goes once its session is gone, so no key outlives its session
// here.
class Sealer {
 public:
  explicit Sealer(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}

  void Run(const std::vector<CryptoJobPtr>& batch) {
    for (const auto& job : batch) RunCryptoJob(*job, Cipher(job->key));
    count_->fetch_add(batch.size(), std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Entry {
    std::weak_ptr<const SessionKey> key;
    std::uint64_t id;
    std::unique_ptr<AeadKey> cipher;
  };

  AeadKey& Cipher(const std::shared_ptr<const SessionKey>& key) {
    std::erase_if(cache_, [](const Entry& e) { return e.key.expired(); });
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.id == key->id; });
    if (it == cache_.end()) {
      if (cache_.size() >= kKept) cache_.pop_back();
      cache_.insert(cache_.begin(), Entry{key, key->id, std::make_unique<AeadKey>(key->key)});
      return *cache_.front().cipher;
    }
    // The busiest sessions stay in front.
    std::rotate(cache_.begin(), it, it + 1);
    return *cache_.front().cipher;
  }

  std::vector<Entry> cache_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace

struct CryptoPool::State {
  struct Lane {
    common::coro::Owned<Sealer> sealer;
    std::shared_ptr<std::atomic<std::uint64_t>> count;
    std::vector<CryptoJobPtr> queued;
    bool flying = false;
  };
  asio::any_io_executor owner;
  std::function<void(CryptoJobPtr)> done;
  std::vector<Lane> lanes;
  std::size_t next = 0;
  bool closed = false;
};

namespace {

// Carries the jobs queued for lane `i` to its context and back, a batch at
// a time, while there are any; what queues meanwhile goes in the next batch.
Task<void> Fly(std::shared_ptr<CryptoPool::State> st, std::size_t i) {
  auto& lane = st->lanes[i];
  while (!st->closed && !lane.queued.empty()) {
    std::vector<CryptoJobPtr> batch;
    batch.swap(lane.queued);
    // The batch stays in this frame; the call carries only its address.
    const auto* jobs = &batch;
    auto ran = co_await lane.sealer.Call([jobs](Sealer& s) { s.Run(*jobs); });
    if (!ran || st->closed) break;
    for (auto& job : batch) {
      job->done = true;
      st->done(std::move(job));
      if (st->closed) break;
    }
  }
  lane.flying = false;
}

}  // namespace

CryptoPool::CryptoPool(asio::any_io_executor owner, std::vector<asio::any_io_executor> contexts,
                       std::function<void(CryptoJobPtr)> done)
    : st_(std::make_shared<State>()) {
  st_->owner = std::move(owner);
  st_->done = std::move(done);
  for (auto& ex : contexts) {
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    st_->lanes.push_back(State::Lane{common::coro::MakeOwned<Sealer>(ex, count), count, {}, false});
  }
}

CryptoPool::~CryptoPool() {
  st_->closed = true;
  for (auto& lane : st_->lanes) lane.sealer.Close();
}

void CryptoPool::Submit(CryptoJobPtr job) {
  if (st_->closed || st_->lanes.empty()) return;
  const std::size_t i = st_->next++ % st_->lanes.size();
  auto& lane = st_->lanes[i];
  lane.queued.push_back(std::move(job));
  if (lane.flying) return;
  lane.flying = true;
  asio::co_spawn(st_->owner, Fly(st_, i), asio::detached);
}

std::size_t CryptoPool::Size() const { return st_->lanes.size(); }

std::vector<std::uint64_t> CryptoPool::JobsPerContext() const {
  std::vector<std::uint64_t> out;
  for (const auto& lane : st_->lanes) out.push_back(lane.count->load(std::memory_order_relaxed));
  return out;
}

std::vector<asio::any_io_executor> WorkerContexts(std::size_t n) {
  auto& pool = common::coro::IoPool::Get();
  std::vector<asio::any_io_executor> out;
  const std::size_t others = pool.Size() > 1 ? pool.Size() - 1 : 1;
  // More lanes than contexts would only split the batches.
  n = std::min(n, others);
  for (std::size_t i = 0; i < n; ++i) {
    // Beside home first: context 1, 2, …, then home itself.
    const std::size_t k = pool.Size() > 1 ? 1 + i % others : 0;
    out.push_back(pool.Context(k).get_executor());
  }
  return out;
}

}  // namespace zentra::transport::wireguard
