#pragma once
// The part every item of the listeners list shares, local or server kind:
// the base keys ("name", "listen", "port", "rule", "proxy"), the running base
// built from them, and the option-record equality that keeps an unchanged
// inbound running across applies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/structure.h"
#include "component/auth/auth.h"
#include "constant/listener.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::base {

/// The keys of every item, embedded first in each kind's record.
struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  static const common::structure::FieldTable<BaseOption>& Fields();
  /// In-name, special rules and special proxy, each set even when empty.
  inbound::Additions Additions() const;
};

/// One item of a "users" list.
struct AuthUser {
  std::string Username;
  std::string Password;
  static const common::structure::FieldTable<AuthUser>& Fields();
};
/// The store of a "users" key: absent gives the default store, an empty list
/// no authentication, a list these users only.
component::auth::AuthStorePtr AuthStoreOf(const std::optional<std::vector<AuthUser>>& users);

/// An option record as an inbound configuration. Two are equal when they are
/// of one kind and their records (base fields first, under the records' own
/// field names) encode to the same JSON text. The kind counts: a "socks" item
/// turned "mixed" with the same fields must restart, or the port would go on
/// speaking SOCKS only.
class OptionConfig : public constant::InboundConfig {
 public:
  OptionConfig(std::string name, std::string kind, std::string canonical)
      : name_(std::move(name)), canonical_(std::move(kind) + "\n" + std::move(canonical)) {}
  bool Equal(const constant::InboundConfig& other) const override;
  std::string Name() const override { return name_; }
  const std::string& Canonical() const { return canonical_; }

 private:
  std::string name_;
  std::string canonical_;
};

/// The tag a record is encoded under for `OptionConfig`: no field has an
/// entry for it, so every key is the field's own name
/// (`common::structure::Encode(option, kCanonicalTag).dump()`).
inline constexpr std::string_view kCanonicalTag = "canonical";

/// The running base of an item: the name, the parsed listen address and the
/// port ranges.
class Base {
 public:
  /// A missing name is the empty one; an empty "listen" is written back as
  /// "0.0.0.0"; "listen" must be an IP ("listen %s: %w") and "port" ranges
  /// of 16-bit ports ("invalid port '%s': %w").
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  /// host:port for every port of the ranges in order (IPv6 in brackets),
  /// joined by ","; host:0 without ports.
  std::string RawAddress() const;
  /// `RawAddress` split at ",".
  std::vector<std::string> Addresses() const;

 private:
  std::string name_;
  std::string listen_;
  std::vector<std::uint16_t> ports_;
};

/// Joins close errors into one ("" none), for the kinds' `Close`.
Result<void> JoinCloseErrors(std::vector<Error> errors);

}  // namespace zentra::listener::base
