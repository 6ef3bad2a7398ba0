#include "dns/hosts.h"

#include <set>

#include "common/strings/strings.h"
#include "config/parser.h"

namespace zentra::dns {
namespace {

std::string_view TrimDots(std::string_view d) {
  while (d.starts_with('.')) d.remove_prefix(1);
  while (d.ends_with('.')) d.remove_suffix(1);
  return d;
}

class Hosts final : public component::resolver::Hosts {
 public:
  explicit Hosts(config::HostTreePtr tree) : tree_(std::move(tree)) {}

  component::resolver::Addrs Search(const std::string& host) const override {
    const config::HostValue* v = tree_ ? tree_->Search(host) : nullptr;
    if (v == nullptr) return component::resolver::SearchSystemHosts(host);
    std::set<std::string> seen{common::strings::Lower(host)};
    for (int hop = 0; v != nullptr && hop <= kMaxHostAliasHops; ++hop) {
      if (!v->IsDomain()) return v->IPs;
      const std::string_view next = TrimDots(v->Domain);
      if (!seen.insert(common::strings::Lower(next)).second) return {};
      v = tree_->Search(next);
    }
    return {};
  }

  std::string SearchDomain(const std::string& host) const override {
    const config::HostValue* v = tree_ ? tree_->Search(host) : nullptr;
    if (v == nullptr || !v->IsDomain()) return {};
    return std::string(TrimDots(v->Domain));
  }

 private:
  config::HostTreePtr tree_;
};

}  // namespace

Result<common::netip::Addr> RandIP(const config::HostValue& value) {
  if (value.IsDomain() || value.IPs.empty()) return Fail(Error("value type is error"));
  return component::resolver::RandIP(value.IPs);
}

component::resolver::HostsPtr NewHosts(std::shared_ptr<const config::DomainTree<config::HostValue>> tree) {
  return std::make_shared<Hosts>(std::move(tree));
}

}  // namespace zentra::dns
