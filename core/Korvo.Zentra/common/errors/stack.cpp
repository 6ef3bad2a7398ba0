/*
 * Renders the calling thread's stack as text, cut off at 64 frames.
 */
#include "common/errors/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace zentra::common::errors {

std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  // The names and their array are one allocation, so one free releases both.
  std::free(names);
  return out;
}

}  // namespace zentra::common::errors
