#pragma once
// A registry of kinds: a type keyword ("http", "socks5", ...) mapped to what
// builds an object of that kind from its options map. The adapter types and
// the inbound kinds each keep one (adapter/registry, listener/registry); the
// entry parsers read them instead of switching on the keyword.
//
// A kind is usually an options record with its field table and a factory
// taking the decoded record: `Add<Option>(keyword, decoder, factory)` decodes
// the whole entry map into `Option` (starting from `preset`, so that a kind can
// preset fields before the entry's own keys are read) and hands it to the
// factory. Registration happens at start-up; look-ups may come from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "common/value/value.h"

namespace zentra::common::structure {

template <class Product>
class Registry {
 public:
  /// Builds the object of one entry from the entry's whole options map.
  using Build = std::function<Result<Product>(const value::Map& entry)>;

  /// Adds a kind; a later registration of the same keyword replaces it.
  void Add(std::string keyword, Build build) {
    std::unique_lock lock(mu_);
    kinds_.insert_or_assign(std::move(keyword), std::move(build));
  }

  /// Adds a kind made from an options record: the entry is decoded into a
  /// copy of `preset` by `decoder` (a decode error fails the entry), then
  /// `make` builds the object from the record.
  template <Record Option, class Make>
    requires std::is_invocable_r_v<Result<Product>, Make, const Option&>
  void Add(std::string keyword, const Decoder& decoder, Make make, Option preset = Option{}) {
    Add(std::move(keyword),
        [&decoder, make = std::move(make), preset = std::move(preset)](const value::Map& entry) -> Result<Product> {
          Option option = preset;
          if (auto r = decoder.Decode(entry, option); !r) return Fail(r.error());
          return make(option);
        });
  }

  /// The builder of a keyword; none when the keyword is not registered.
  std::optional<Build> Find(std::string_view keyword) const {
    std::shared_lock lock(mu_);
    auto it = kinds_.find(keyword);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
  }

  /// The registered keywords in ascending order.
  std::vector<std::string> Keywords() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, _] : kinds_) out.push_back(k);
    return out;
  }

  /// Forgets a kind (tests that register their own).
  void Remove(std::string_view keyword) {
    std::unique_lock lock(mu_);
    if (auto it = kinds_.find(keyword); it != kinds_.end()) kinds_.erase(it);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Build, std::less<>> kinds_;
};

}  // namespace zentra::common::structure
