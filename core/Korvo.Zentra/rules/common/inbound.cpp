/*
 * Builds the rules on the inbound's kind, user and name from lists joined by "/", and matches the
 * kind. One empty entry fails the whole rule instead of being skipped. Kinds are upper-cased
 * before parsing, while users and names keep their case.
 */
#include "rules/common/inbound.h"

#include <algorithm>

#include "common/strings/strings.h"

namespace zentra::rules::common {

Result<RulePtr> NewInType(const std::string& payload, const std::string& adapter) {
  std::vector<constant::Type> types;
  for (const auto& entry : SplitTrimmed(payload, '/')) {
    if (entry.empty()) return Fail(Error("in type couldn't be empty"));
    const std::string up = zentra::common::strings::Upper(entry);
    // "SOCKS" is a shorthand for two kinds, so it is expanded here and does not go through
    // ParseType.
    if (up == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(up);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The stored payload is the upper-cased text, with "SOCKS" left unexpanded.
  return std::make_shared<InType>(std::move(types), adapter, zentra::common::strings::Upper(payload));
}

std::pair<bool, std::string> InType::Match(Metadata& m, const RuleMatchHelper&) const {
  return {std::find(types_.begin(), types_.end(), m.Type) != types_.end(), adapter_};
}

namespace {

// R is InUser or InName; the caller supplies the error text so that it names the right field.
template <class R>
Result<RulePtr> NewInText(const std::string& payload, const std::string& adapter,
                          const char* emptyError) {
  auto entries = SplitTrimmed(payload, '/');
  for (const auto& e : entries)
    if (e.empty()) return Fail(Error(emptyError));
  return std::make_shared<R>(std::move(entries), adapter, payload);
}

}  // namespace

Result<RulePtr> NewInUser(const std::string& payload, const std::string& adapter) {
  return NewInText<InUser>(payload, adapter, "in user couldn't be empty");
}

Result<RulePtr> NewInName(const std::string& payload, const std::string& adapter) {
  return NewInText<InName>(payload, adapter, "in name couldn't be empty");
}

}  // namespace zentra::rules::common
