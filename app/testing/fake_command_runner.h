#pragma once

// A command runner that answers with canned results and records every command.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app/common/command_runner.h"

namespace app::testing {

class FakeCommandRunner final : public common::CommandRunner {
 public:
  using Args = std::vector<std::string>;
  /// The next canned answer, or a success with no output when none is left.
  common::CommandResult run(const std::string& program, const Args& arguments) override {
    calls.emplace_back(program, arguments);
    if (answers.empty()) return {true, 0, "", ""};
    common::CommandResult r = answers.front();
    answers.pop_front();
    return r;
  }
  std::deque<common::CommandResult> answers;
  std::vector<std::pair<std::string, Args>> calls;
};

/// A finished command that printed `text`.
inline common::CommandResult commandOutput(std::string text, int code = 0) { return {true, code, std::move(text), ""}; }

}  // namespace app::testing
