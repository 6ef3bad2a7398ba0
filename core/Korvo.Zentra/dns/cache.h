#pragma once
// The resolver's answer cache: which answers are stored and for how long, and
// how a stored answer is served (TTLs lowered by its time in the cache, or all
// 1 once it has expired, which also asks for a refresh).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/msg/msg.h"

namespace zentra::dns {

using SysTime = std::chrono::system_clock::time_point;

/// A stored answer and the moment it expires.
struct CacheEntry {
  std::shared_ptr<const msg::Msg> msg;
  SysTime expires;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Clear() = 0;
  /// The entry of `key`, expired or not.
  virtual std::optional<CacheEntry> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const msg::Msg> m, SysTime expires) = 0;
};
using CachePtr = std::unique_ptr<Cache>;

/// 4096 entries unless `size` is above 0; "arc" gives the adaptive
/// replacement cache, anything else the LRU cache that keeps expired entries.
CachePtr NewCache(const std::string& algorithm, std::int64_t size);

/// Stores a copy of `answer` under `key` for its smallest TTL (5 s for a
/// server failure); nothing for TTL 0 or an ACME challenge TXT question.
void PutMsgToCache(Cache& cache, const std::string& key, const msg::Question& q, const msg::Msg& answer,
                   SysTime now = std::chrono::system_clock::now());

/// A copy of a stored answer ready to send at `now`, and whether it had expired.
std::pair<msg::Msg, bool> ServeCached(const CacheEntry& e, SysTime now = std::chrono::system_clock::now());

/// The smallest TTL of `records`; 0 for none.
std::uint32_t MinimalTTL(const std::vector<msg::RR>& records);
/// Lowers the records so that the smallest shows `remaining`; none reaches 0.
void UpdateTTL(std::vector<msg::RR>& records, std::uint32_t remaining);
/// `UpdateTTL` on each section of `m` apart.
void UpdateMsgTTL(msg::Msg& m, std::uint32_t remaining);

}  // namespace zentra::dns
