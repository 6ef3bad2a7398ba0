/*
 * Turns the decoded base keys of a listeners item into checked run-time state, with helpers for
 * users, equality, addresses and close errors. `Base::New` checks the address and expands the port
 * ranges once; `RawAddress` and `Addresses` derive their text from that result on each call. `New`
 * may also change the caller's option, so `NewServerKind` runs it before building and encoding the
 * record, and both then see the default address.
 */
#include "listener/base/base.h"

#include "listener/base/server.h"

#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "common/utils/ranges.h"

namespace zentra::listener::base {

namespace structure = common::structure;

const structure::FieldTable<BaseOption>& BaseOption::Fields() {
  static const structure::FieldTable<BaseOption> t{
      structure::F<&BaseOption::NameStr>("NameStr", {{"inbound", "name"}}),
      structure::F<&BaseOption::Listen>("Listen", {{"inbound", "listen,omitempty"}}),
      structure::F<&BaseOption::Port>("Port", {{"inbound", "port,omitempty"}}),
      structure::F<&BaseOption::SpecialRules>("SpecialRules", {{"inbound", "rule,omitempty"}}),
      structure::F<&BaseOption::SpecialProxy>("SpecialProxy", {{"inbound", "proxy,omitempty"}}),
  };
  return t;
}

inbound::Additions BaseOption::Additions() const {
  return {inbound::WithInName(NameStr), inbound::WithSpecialRules(SpecialRules),
          inbound::WithSpecialProxy(SpecialProxy)};
}

const structure::FieldTable<AuthUser>& AuthUser::Fields() {
  static const structure::FieldTable<AuthUser> t{
      structure::F<&AuthUser::Username>("Username", {{"inbound", "username"}}),
      structure::F<&AuthUser::Password>("Password", {{"inbound", "password"}}),
  };
  return t;
}

component::auth::AuthStorePtr AuthStoreOf(const std::optional<std::vector<AuthUser>>& users) {
  if (!users) return component::auth::GetAuthStore(std::nullopt);
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return component::auth::GetAuthStore(list);
}

bool OptionConfig::Equal(const constant::InboundConfig& other) const {
  // A configuration of another class casts to null and counts as different. `name_` needs no test,
  // since `NewServerKind` encodes the name within the record.
  const auto* o = dynamic_cast<const OptionConfig*>(&other);
  return o != nullptr && o->canonical_ == canonical_;
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = common::netip::ParseAddr(option.Listen);
  if (!ip) return Fail(Errorf("listen {}: {}", option.Listen, ip.error()));
  auto ranges = common::utils::NewUnsignedRanges<std::uint16_t>(option.Port);
  if (!ranges) return Fail(Errorf("invalid port '{}': {}", option.Port, ranges.error()));
  Base b;
  b.name_ = option.NameStr;
  // The parsed `ip` serves only as a check; the text is kept as written.
  b.listen_ = option.Listen;
  ranges->Range([&](std::uint16_t p) {
    b.ports_.push_back(p);
    return true;
  });
  return b;
}

std::string Base::RawAddress() const { return constant::JoinHostPorts(listen_, ports_); }

std::vector<std::string> Base::Addresses() const {
  std::vector<std::string> out;
  const std::string raw = RawAddress();
  std::size_t start = 0;
  while (true) {
    const auto comma = raw.find(',', start);
    // For "h:1,h:2" the first comma is at 3, giving "h:1" and a next start of 4. The last pass
    // finds `npos`; `npos - 4` is still far past the end, so `substr` takes the rest.
    out.push_back(raw.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<void> JoinCloseErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)));
}

std::string JoinAddrList(const constant::MultiAddrListener& l) {
  std::string out;
  for (const auto& a : l.AddrList()) {
    // No address gives an empty string, without a stray comma.
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

}  // namespace zentra::listener::base
