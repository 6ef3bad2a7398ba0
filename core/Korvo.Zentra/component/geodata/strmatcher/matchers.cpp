/*
 * Builds one of four matchers from a kind and a pattern, and hands it out behind the `Matcher`
 * interface. `New` is the way in, since the classes are local to this file. Each matcher owns its
 * pattern, so the caller's view need not outlive the call. Plain patterns are compared byte by
 * byte with no case folding, so "Ab" is not found in "ab.cd".
 */
#include "component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

namespace zentra::component::geodata::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    const std::size_t rest = text.size() - pattern_.size();
    // For "ab.cd", the text "x.ab.cd" leaves rest = 2 and a dot at index 1, a match; "xab.cd"
    // leaves rest = 1 and an x at index 0, no match. Testing rest == 0 first keeps the index from
    // wrapping.
    return rest == 0 || text[rest - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override { return RE2::PartialMatch(text, *re_); }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return std::make_shared<FullMatcher>(pattern);
    case Type::Substr: return std::make_shared<SubstrMatcher>(pattern);
    case Type::Domain: return std::make_shared<DomainMatcher>(pattern);
    case Type::Regex: {
      RE2::Options o;
      // RE2 logs a bad pattern by default; here the error goes to the caller instead.
      o.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern, o);
      if (!re->ok()) return Fail(Error(re->error()));
      return std::make_shared<RegexMatcher>(std::move(re));
    }
  }
  // Reached by a value cast to `Type` that is none of the four enumerators.
  return Fail(Errorf("unknown matcher type {}", static_cast<int>(type)));
}

}  // namespace zentra::component::geodata::strmatcher
