/*
 * Holds the two directions of the fake-IP mapping for the pool, either in a pair of LRU caches or
 * by passing each call to the cache file's fake-IP view. In memory the directions are separate
 * tables, so a new mapping needs both PutByHost and PutByIP.
 */
#include <cstring>

#include "component/fakeip/pool.h"
#include "component/profile/cachefile/cachefile.h"

namespace zentra::component::fakeip {

// The bit length is mixed in so that an IPv4 and an IPv6 address with equal 16-byte forms still
// give the hash different input.
std::size_t AddrHash::operator()(const Addr& a) const {
  const auto b = a.As16();
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ull ^ lo ^ static_cast<std::uint64_t>(a.BitLen()));
}

MemoryStore::MemoryStore(std::int64_t size) {
  cache_ip_.SetMaxSize(size);
  cache_host_.SetMaxSize(size);
}

void MemoryStore::CloneTo(Store& target) {
  auto* t = dynamic_cast<MemoryStore*>(&target);
  if (t == nullptr) return;
  cache_ip_.CloneTo(t->cache_ip_);
  cache_host_.CloneTo(t->cache_host_);
}

void MemoryStore::DelByIP(const Addr& ip) {
  // The host has to be read before the reverse entry goes, since it is the key of the forward
  // entry.
  if (auto host = cache_host_.Get(ip)) cache_ip_.Delete(*host);
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const Addr& ip) { return cache_host_.Exist(ip); }

Result<void> MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

std::optional<Addr> MemoryStore::GetByHost(const std::string& host) {
  auto ip = cache_ip_.Get(host);
  // Otherwise a name that is often looked up would keep its forward entry while the reverse one
  // aged out, and LookBack would fail for an address in use.
  if (ip) (void)cache_host_.Get(*ip);  // both directions stay fresh together
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const Addr& ip) {
  auto host = cache_host_.Get(ip);
  if (host) (void)cache_ip_.Get(*host);
  return host;
}

void MemoryStore::PutByHost(const std::string& host, const Addr& ip) { cache_ip_.Set(host, ip); }
void MemoryStore::PutByIP(const Addr& ip, const std::string& host) { cache_host_.Set(ip, host); }

CachefileStore::CachefileStore(profile::cachefile::CacheFile* file)
    : file_(file != nullptr ? file : &profile::cachefile::Cache()) {}

void CachefileStore::DelByIP(const Addr& ip) { file_->FakeIpStore().DelByIP(ip); }
Result<void> CachefileStore::FlushFakeIP() { return file_->FakeIpStore().FlushFakeIP(); }
std::optional<Addr> CachefileStore::GetByHost(const std::string& host) { return file_->FakeIpStore().GetByHost(host); }
std::optional<std::string> CachefileStore::GetByIP(const Addr& ip) { return file_->FakeIpStore().GetByIP(ip); }
void CachefileStore::PutByHost(const std::string& host, const Addr& ip) { file_->FakeIpStore().PutByHost(host, ip); }
void CachefileStore::PutByIP(const Addr& ip, const std::string& host) { file_->FakeIpStore().PutByIP(ip, host); }

std::optional<Addr> CachefileStore::Offset() { return file_->FakeIpStore().GetByHost(kOffsetKey); }
// Only the presence of the key counts; the address stored under it is ignored.
bool CachefileStore::Cycled() { return file_->FakeIpStore().GetByHost(kCycleKey).has_value(); }

void CachefileStore::StoreCursor(const Addr& offset, bool cycled) {
  auto view = file_->FakeIpStore();
  view.PutByHost(kOffsetKey, offset);
  if (cycled) view.PutByHost(kCycleKey, offset);
}

}  // namespace zentra::component::fakeip
