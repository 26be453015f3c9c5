#include "platform/foundation/assertion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/log.h"

namespace {
std::atomic<AssertionMode> g_mode{AssertionMode::Throw};
}

void set_assertion_mode(AssertionMode mode) { g_mode = mode; }
AssertionMode assertion_mode() { return g_mode; }

void assertion_failed(const std::string &message) {
  if (g_mode == AssertionMode::Abort) {
    log_line(message);
    abort();
  }
  throw AssertionFailure(message);
}

void assertion_failed(const char *expr, const char *function, const char *file, unsigned line) {
  char buf[1024];
  snprintf(buf, sizeof buf, "Assertion %s failed in %s (%s:%u)", expr, function, file, line);
  assertion_failed(std::string(buf));
}
