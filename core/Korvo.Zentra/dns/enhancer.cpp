/*
 * Answers whether an address is a fake one and which host name it stands for, from a fake-IP pool
 * and an address-to-name table. The constructor decides by mode which of the two exist, and the
 * other methods treat a null one as having nothing to give. Pools are built while the
 * configuration is parsed and travel inside its opaque record, from which NewEnhancer takes them
 * back out.
 */
#include "dns/enhancer.h"

#include "config/parser.h"

namespace zentra::dns {
namespace {

constexpr std::int64_t kMappingSize = 4096;

// Pairs the options the parser can read with the live pool, which PoolOf recovers by a downcast.
class PoolRecord final : public config::FakeIPPool {
 public:
  PoolRecord(config::FakeIPPoolOptions o, component::fakeip::PoolPtr p) : o_(std::move(o)), pool_(std::move(p)) {}
  const config::FakeIPPoolOptions& Options() const override { return o_; }
  const component::fakeip::PoolPtr& Pool() const { return pool_; }

 private:
  config::FakeIPPoolOptions o_;
  component::fakeip::PoolPtr pool_;
};

}  // namespace

component::resolver::AtomicPtr<ResolverEnhancer> EnhancerSlot;

ResolverEnhancer::ResolverEnhancer(constant::DNSMode mode, component::fakeip::PoolPtr pool) : mode_(mode) {
  // In normal mode both tables stay null even if a pool was passed in, so lookups find nothing.
  if (mode_ == constant::DNSMode::DNSNormal) return;
  pool_ = std::move(pool);
  mapping_ = std::make_shared<Mapping>();
  mapping_->SetMaxSize(kMappingSize);
}

bool ResolverEnhancer::IsFakeIP(const common::netip::Addr& ip) const {
  // The gateway and broadcast addresses lie inside the range but do not count as fake.
  return FakeIPEnabled() && pool_ && pool_->IPNet().Contains(ip) && ip != pool_->Gateway() &&
         ip != pool_->Broadcast();
}

bool ResolverEnhancer::IsFakeBroadcastIP(const common::netip::Addr& ip) const {
  return FakeIPEnabled() && pool_ && ip == pool_->Broadcast();
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const common::netip::Addr& ip) const {
  if (pool_) {
    // The pool is asked first; the table of real answers serves addresses it does not know.
    if (auto host = pool_->LookBack(ip)) return host;
  }
  if (mapping_) return mapping_->Get(ip);
  return std::nullopt;
}

Result<void> ResolverEnhancer::FlushFakeIP() {
  if (pool_) return pool_->FlushFakeIP();
  return {};
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  // A table is copied only if both sides have it, so a mode change simply drops what no longer
  // fits.
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (pool_ && old.pool_) old.pool_->CloneTo(*pool_);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool_) pool_->StoreState();
}

EnhancerPtr NewEnhancer(const config::DNS& c) {
  return std::make_shared<ResolverEnhancer>(c.EnhancedMode, PoolOf(c.FakeIPRange));
}

Result<std::shared_ptr<config::FakeIPPool>> NewFakeIPPool(const config::FakeIPPoolOptions& o) {
  component::fakeip::Options po;
  po.ipnet = o.Range;
  po.host.assign(o.Filter.begin(), o.Filter.end());
  po.mode = o.Mode;
  po.size = o.Size;
  po.persistence = o.Persist;
  auto pool = component::fakeip::Pool::New(std::move(po));
  if (!pool) return Fail(pool.error());
  return std::make_shared<PoolRecord>(o, std::move(*pool));
}

component::fakeip::PoolPtr PoolOf(const std::shared_ptr<config::FakeIPPool>& p) {
  // The cast yields null for an empty pointer as well as for a foreign record type.
  if (const auto* r = dynamic_cast<const PoolRecord*>(p.get())) return r->Pool();
  return nullptr;
}

}  // namespace zentra::dns
