#include "bench/common/bench_task.h"

#include <cstdio>
#include <cstdlib>

#include "platform/foundation/task.h"

namespace bench {

std::string sh(const std::string &script, bool must) {
  TaskResult r = run_task({"bash", "-c", "set -eo pipefail; " + script});
  if (must && r.exitStatus != 0) {
    fprintf(stderr, "failed: %s\n%s%s", script.c_str(), r.output.c_str(), r.error.c_str());
    exit(1);
  }
  return r.output;
}

} // namespace bench
