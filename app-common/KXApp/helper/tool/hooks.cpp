// The helper's hooks of the engines it is built with: a broken B-tree
// invariant is written to standard error and ends the process.  The HFS Plus
// engine's hooks are libhfs's hfs_helper_hooks.  Linked into the programs as
// an object file, so that it replaces the application's form.
#include <cstdio>
#include <cstdlib>

#include "libfsutils/btree/btree.h"

void btree_assertion_failed(const char *expression, const char *function, unsigned line, const char *file) {
  fprintf(stderr, "%s:%u: B-Tree assertion failure: %s in %s\n", file, line, expression, function);
  abort();
}
