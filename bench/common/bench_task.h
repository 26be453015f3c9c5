// Shell scripts for the benchmarks that judge their results with other
// tools.
#pragma once

#include <string>

namespace bench {

// What `script` (bash, with -e and pipefail) writes to its standard output.
// When `must` is set, a failing script ends the program after printing the
// script and what it wrote.
std::string sh(const std::string &script, bool must = true);

} // namespace bench
