#pragma once
// The call stack of the running thread as text, for the lines that report a
// fault caught in a task.

#include <string>

namespace zentra::common::errors {

/// One frame a line, innermost first.
std::string StackText();

}  // namespace zentra::common::errors
