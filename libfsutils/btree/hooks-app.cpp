// The application's assertion hook of the B-tree engine: a broken invariant
// reports through the project's assertion handler.  Kept alone in its file so
// that a host with a hook of its own never links it.
#include "libfsutils/btree/btree.h"
#include "platform/foundation/assertion.h"

void btree_assertion_failed(const char *expression, const char *function, unsigned line, const char *file) {
  assertion_failed(expression, function, file, line);
}
