/*
 * Matches a connection by the program behind it. NewProcess compiles a pattern if asked to; Match
 * triggers the process lookup, picks name or path, and then searches the pattern or compares the
 * whole text.
 */
#include "rules/common/process.h"

#include <unicase.h>
#include <unistr.h>

namespace zentra::rules::common {

// Compares code point by code point, so byte lengths may differ: the three-byte Kelvin sign equals
// "k".
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* q = reinterpret_cast<const std::uint8_t*>(b.data());
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    ucs4_t x = 0, y = 0;
    i += static_cast<std::size_t>(u8_mbtouc(&x, p + i, a.size() - i));
    j += static_cast<std::size_t>(u8_mbtouc(&y, q + j, b.size() - j));
    if (x != y && uc_tolower(x) != uc_tolower(y) && uc_toupper(x) != uc_toupper(y)) return false;
  }
  // Both texts must be used up, or "cur" would equal "curl".
  return i == a.size() && j == b.size();
}

std::pair<bool, std::string> Process::Match(Metadata& m, const RuleMatchHelper& helper) const {
  // The lookup may fill the fields read next, so it has to come first.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& subject = nameOnly_ ? m.Process : m.ProcessPath;
  if (regexp_) return {regexp_->Search(subject), adapter_};
  return {EqualFoldUnicode(subject, process_), adapter_};
}

constant::RuleType Process::RuleType() const {
  if (nameOnly_) return regexp_ ? constant::RuleType::ProcessNameRegex : constant::RuleType::ProcessName;
  return regexp_ ? constant::RuleType::ProcessPathRegex : constant::RuleType::ProcessPath;
}

Result<RulePtr> NewProcess(const std::string& process, const std::string& adapter, bool nameOnly, bool regex) {
  std::optional<Regex> compiled;
  if (regex) {
    // Patterns ignore case too, hence the true.
    auto r = Regex::Compile(process, true);
    if (!r) return Fail(r.error());
    compiled = std::move(*r);
  }
  return RulePtr(std::make_shared<Process>(adapter, process, nameOnly, std::move(compiled)));
}

}  // namespace zentra::rules::common
