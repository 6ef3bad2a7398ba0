#pragma once
// Rules on the program that opened the connection: by file name or by full
// path, literally (ignoring letter case) or by a pattern.

#include <optional>
#include <string>

#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace zentra::rules::common {

class Process final : public Base {
 public:
  Process(std::string adapter, std::string process, bool nameOnly, std::optional<Regex> regexp)
      : adapter_(std::move(adapter)), process_(std::move(process)), nameOnly_(nameOnly), regexp_(std::move(regexp)) {}
  std::string Adapter() const override { return adapter_; }
  /// Asks for the process look-up first; then tests the file name or the
  /// path.
  std::pair<bool, std::string> Match(Metadata& m, const RuleMatchHelper& helper) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override;

 private:
  std::string adapter_;
  std::string process_;
  bool nameOnly_;
  std::optional<Regex> regexp_;
};

/// "PROCESS-NAME", "PROCESS-PATH" and their "-REGEX" forms; a pattern that
/// does not compile fails with the engine's message.
Result<RulePtr> NewProcess(const std::string& process, const std::string& adapter, bool nameOnly, bool regex);

/// Whether `a` and `b` are equal under Unicode simple case folding.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace zentra::rules::common
