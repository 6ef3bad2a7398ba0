/*
 * Hands out addresses from a prefix to host names, in order, and starts again at the beginning
 * when the range is used up. Addresses are stepped as 128-bit integers, and a store holds the
 * mappings in both directions. Lookup asks the store first and calls Get for an unknown name; the
 * cursor and the cycle flag move only there, on a flush or on restore. The public calls that use
 * the store take the mutex, while Get and FlushLocked expect it to be held already.
 */
#include "component/fakeip/pool.h"

#include "common/strings/strings.h"

namespace zentra::component::fakeip {
namespace {

using u128 = unsigned __int128;

u128 Value(const Addr& a) {
  u128 v = 0;
  for (std::size_t i = 0; i < a.size(); ++i) v = v << 8 | a.data()[i];
  return v;
}

Addr FromValue(u128 v, bool v4) {
  if (v4) {
    return Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  return Addr::From16(b);
}

u128 MaxValue(const Addr& a) { return a.Is4() ? u128{0xffffffffu} : ~u128{0}; }

}  // namespace

// Trailing dots and letter case are ignored, so other spellings of a reserved name are caught as
// well.
bool IsCursorKey(std::string_view host) {
  host = common::strings::TrimRight(host, ".");
  return common::strings::EqualFold(host, kOffsetKey) || common::strings::EqualFold(host, kCycleKey);
}

// Stepping past the highest address of the family gives an invalid address and does not wrap round
// to zero.
Addr NextAddr(const Addr& a) {
  if (!a.IsValid()) return {};
  const u128 v = Value(a);
  if (v == MaxValue(a)) return {};
  return FromValue(v + 1, a.Is4());
}

Addr PrevAddr(const Addr& a) {
  if (!a.IsValid()) return {};
  const u128 v = Value(a);
  if (v == 0) return {};
  return FromValue(v - 1, a.Is4());
}

Addr LastAddr(const Prefix& p) {
  const Addr a = p.Masked().Addr();
  const int host_bits = a.BitLen() - p.Bits();
  // A /24 in IPv4 has 8 host bits, so the mask is 0xff. Shifting by 128 is undefined, hence the
  // separate case for an IPv6 /0.
  const u128 mask = host_bits >= 128 ? ~u128{0} : (u128{1} << host_bits) - 1;
  return FromValue(Value(a) | mask, a.Is4());
}

Result<std::shared_ptr<Pool>> Pool::New(Options o) {
  if (!o.ipnet.IsValid()) return Fail(ErrInvalidRange);
  const Addr network = o.ipnet.Masked().Addr();
  auto pool = std::shared_ptr<Pool>(new Pool(o));
  pool->gateway_ = NextAddr(network);
  pool->first_ = NextAddr(NextAddr(NextAddr(pool->gateway_)));
  pool->last_ = LastAddr(o.ipnet);
  if (!pool->first_.IsValid() || !(pool->first_ < pool->last_)) return Fail(ErrInvalidRange);
  // One before the first address, because Get advances before it hands out.
  pool->offset_ = PrevAddr(pool->first_);
  pool->ipnet_ = o.ipnet;
  if (o.persistence) {
    pool->store_ = std::make_unique<CachefileStore>(o.cache_file);
  } else {
    pool->store_ = std::make_unique<MemoryStore>(o.size);
  }
  pool->RestoreState();
  return pool;
}

Addr Pool::Lookup(std::string_view name) {
  // The cursor lives under these names in the cache file: a query for one
  // of them must not overwrite it.
  if (IsCursorKey(name)) return {};
  const std::string host = common::strings::Lower(name);
  // One lock spans the search, the allocation and both puts, so two callers asking for the same
  // new name cannot receive different addresses.
  std::lock_guard lock(mu_);
  if (auto ip = store_->GetByHost(host)) return *ip;
  const Addr ip = Get(host);
  store_->PutByHost(host, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const Addr& ip) {
  std::lock_guard lock(mu_);
  return store_->GetByIP(ip);
}

bool Pool::ShouldSkipped(std::string_view host) const {
  if (IsCursorKey(host)) return true;
  bool matched = false;
  for (const auto& m : o_.host) {
    if (m && m->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  return o_.mode == constant::FilterMode::FilterWhiteList ? !matched : matched;
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

Result<void> Pool::FlushLocked() {
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = PrevAddr(first_);
  return {};
}

void Pool::StoreState() {
  std::lock_guard lock(mu_);
  if (store_->Persistent()) store_->StoreCursor(offset_, cycle_);
}

Addr Pool::Get(const std::string& host) {
  offset_ = NextAddr(offset_);
  // The last address is never handed out: the /29 above gives .4, .5, .6 and then .4 again.
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // After a wrap the address may belong to an older host, whose mapping must go before the new one
  // is stored.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

void Pool::RestoreState() {
  if (!store_->Persistent()) return;
  if (store_->Cycled()) cycle_ = true;
  if (auto off = store_->Offset()) {
    // A cursor outside the present range means that the stored mappings were made for another one,
    // so they are dropped together with the cycle flag.
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
      return;
    }
    (void)FlushLocked();
    return;
  }
  // Mappings without a cursor give no place to resume from, so the pool starts empty.
  if (store_->Exist(first_)) (void)FlushLocked();
}

}  // namespace zentra::component::fakeip
