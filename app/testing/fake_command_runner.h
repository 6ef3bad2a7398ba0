#pragma once

// A command runner that answers with canned results and records every command.

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app/common/command_runner.h"

namespace app::testing {

class FakeCommandRunner final : public common::CommandRunner {
 public:
  using Args = std::vector<std::string>;
  std::deque<common::CommandResult> answers;
  std::vector<std::pair<std::string, Args>> calls;
  /// The time limit of each call.
  std::vector<std::chrono::milliseconds> limits;

 protected:
  /// The next canned answer, or a success with no output when none is left.
  common::CommandResult runFor(const std::string& program, const Args& arguments,
                               std::chrono::milliseconds limit) override {
    calls.emplace_back(program, arguments);
    limits.push_back(limit);
    if (answers.empty()) return {true, 0, "", ""};
    common::CommandResult r = answers.front();
    answers.pop_front();
    return r;
  }
};

/// A finished command that printed `text`.
inline common::CommandResult commandOutput(std::string text, int code = 0) { return {true, code, std::move(text), ""}; }

}  // namespace app::testing
