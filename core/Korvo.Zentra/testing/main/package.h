#pragma once

#include <string_view>

namespace zentra::testing::main {

// Whether the tests defined in `file` (a test's __FILE__) are the ones this
// run selected: true when the program runs every package, or when `file`
// lies in the package directory named by "--package=<dir>". A global test
// environment of one package sets itself up only then, since the program
// also holds the tests of its neighbours.
bool Selected(std::string_view file);

}  // namespace zentra::testing::main
