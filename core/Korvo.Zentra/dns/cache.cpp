/*
 * Decides how long a DNS answer is kept and rewrites its TTLs when it is served again.
 * PutMsgToCache derives one lifetime for the whole message and stores a shared immutable copy;
 * ServeCached later works on a fresh copy, so the stored TTLs stay as they arrived. The cache
 * behind the interface is chosen once, in NewCache.
 */
#include "dns/cache.h"

#include <algorithm>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "dns/client.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

constexpr std::int64_t kDefaultCacheSize = 4096;

using Stored = std::shared_ptr<const msg::Msg>;

// A dns cache over one of the generic caches (both keep expired entries).
template <class C>
class DnsCacheOver final : public Cache {
 public:
  explicit DnsCacheOver(std::int64_t size) : c_(size) {}
  void Clear() override { c_.Clear(); }
  std::optional<CacheEntry> GetWithExpire(const std::string& key) override {
    auto e = c_.GetWithExpire(key);
    if (!e) return std::nullopt;
    return CacheEntry{e->value, e->expires};
  }
  void SetWithExpire(const std::string& key, Stored m, SysTime expires) override {
    c_.SetWithExpire(key, std::move(m), expires);
  }

 private:
  C c_;
};

// The LRU cache in stale mode: entries are not dropped for age on reading.
struct StaleLru : common::lru::LruCache<std::string, Stored> {
  // DnsCacheOver builds its cache from a size alone, so this constructor gives the LRU cache the
  // same form as ARC.
  explicit StaleLru(std::int64_t size) {
    SetMaxSize(size);
    SetStale(true);
  }
};

}  // namespace

CachePtr NewCache(const std::string& algorithm, std::int64_t size) {
  if (size <= 0) size = kDefaultCacheSize;
  // The match is exact and case-sensitive: "ARC" gets the LRU cache.
  if (algorithm == "arc") return std::make_unique<DnsCacheOver<common::arc::ARC<std::string, Stored>>>(size);
  return std::make_unique<DnsCacheOver<StaleLru>>(size);
}

void PutMsgToCache(Cache& cache, const std::string& key, const msg::Question& q, const msg::Msg& answer,
                   SysTime now) {
  if (q.Qtype == msg::TypeTXT && q.Name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.Name);
    return;
  }
  std::uint32_t ttl = 0;
  if (answer.Hdr.Rcode == msg::RcodeServerFailure) {
    // A server failure often has no records, which would give TTL 0 and skip the store.
    ttl = 5;
  } else {
    std::vector<msg::RR> all;
    all.reserve(answer.Answer.size() + answer.Ns.size() + answer.Extra.size());
    for (const auto* sec : {&answer.Answer, &answer.Ns, &answer.Extra}) all.insert(all.end(), sec->begin(), sec->end());
    ttl = MinimalTTL(all);
  }
  if (ttl == 0) return;
  cache.SetWithExpire(key, std::make_shared<const msg::Msg>(answer), now + std::chrono::seconds(ttl));
}

std::pair<msg::Msg, bool> ServeCached(const CacheEntry& e, SysTime now) {
  msg::Msg m = *e.msg;
  if (e.expires < now) {
    SetMsgTTL(m, 1);
    return {std::move(m), true};
  }
  // Rounding down means 39.9 s left is served as 39, never longer than the entry lives.
  const auto remaining = std::chrono::floor<std::chrono::seconds>(e.expires - now).count();
  UpdateMsgTTL(m, static_cast<std::uint32_t>(remaining));
  return {std::move(m), false};
}

std::uint32_t MinimalTTL(const std::vector<msg::RR>& records) {
  if (records.empty()) return 0;
  std::uint32_t least = records.front().Ttl;
  for (const auto& rr : records) least = std::min(least, rr.Ttl);
  return least;
}

void UpdateTTL(std::vector<msg::RR>& records, std::uint32_t remaining) {
  if (records.empty()) return;
  // One delta for the whole section keeps the gaps between records: TTLs 120 and 300 with 30
  // remaining give delta 90, so 30 and 210.
  const std::uint32_t delta = MinimalTTL(records) - remaining;  // wraps as 32-bit
  for (auto& rr : records) {
    const std::uint32_t lowered = rr.Ttl - delta;
    rr.Ttl = lowered == 0 ? 1 : std::min(rr.Ttl, lowered);
  }
}

void UpdateMsgTTL(msg::Msg& m, std::uint32_t remaining) {
  UpdateTTL(m.Answer, remaining);
  UpdateTTL(m.Ns, remaining);
  UpdateTTL(m.Extra, remaining);
}

}  // namespace zentra::dns
