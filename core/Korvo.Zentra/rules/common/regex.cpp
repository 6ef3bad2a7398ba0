/*
 * Compiles a pattern on one of two engines and searches text with it. RE2 gets the first try; what
 * it rejects goes to PCRE2 with match limits attached. Search uses whichever engine Compile
 * stored. Copies of a Regex share the compiled state.
 */
#include "rules/common/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

namespace zentra::rules::common {

namespace {

// Bounds for the backtracking engine: steps and nesting per search.
constexpr std::uint32_t kMatchLimit = 100000;
constexpr std::uint32_t kDepthLimit = 1000;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

// After Compile exactly one of re2 and pcre is set; context goes with pcre.
struct Regex::Impl {
  std::unique_ptr<RE2> re2;
  std::unique_ptr<pcre2_code, CodeDeleter> pcre;
  std::unique_ptr<pcre2_match_context, ContextDeleter> context;
};

Result<Regex> Regex::Compile(const std::string& pattern, bool caseInsensitive) {
  auto impl = std::make_shared<Impl>();

  RE2::Options opts;
  // Rejection by RE2 is a normal step towards the fallback, so it is not logged.
  opts.set_log_errors(false);
  opts.set_case_sensitive(!caseInsensitive);
  auto re2 = std::make_unique<RE2>(pattern, opts);
  if (re2->ok()) {
    impl->re2 = std::move(re2);
  } else {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Text with malformed UTF-8 is searched around the bad bytes instead of failing with an error.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (caseInsensitive) flags |= PCRE2_CASELESS;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  flags, &code, &offset, nullptr);
    if (c == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      return Fail(Errorf("{} at offset {} in `{}`",
                         reinterpret_cast<const char*>(buf), offset, pattern));
    }
    impl->pcre.reset(c);
    impl->context.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(impl->context.get(), kMatchLimit);
    pcre2_set_depth_limit(impl->context.get(), kDepthLimit);
  }
  Regex r;
  r.pattern_ = pattern;
  r.impl_ = std::move(impl);
  return r;
}

bool Regex::Linear() const { return impl_ && impl_->re2 != nullptr; }

bool Regex::Search(std::string_view text) const {
  // A default-constructed Regex has no engine and matches nothing.
  if (!impl_) return false;
  if (impl_->re2) return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re2);
  // One match block per thread and pattern size is enough: patterns are few.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  int rc = pcre2_match(impl_->pcre.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       0, 0, data.get(), impl_->context.get());
  // Zero is also a match: the block holds one offset pair, so (\w)\1 with its capture group
  // returns 0. Negative codes cover no match and exceeded limits.
  return rc >= 0;
}

}  // namespace zentra::rules::common
