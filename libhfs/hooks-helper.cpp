// The helper tool's hooks of the HFS Plus engine: log lines on standard
// error, assertions end the process, and no external journal device is
// ever found.
#include <cstdio>
#include <cstdlib>

#include "libhfs/hfs_errors.h"

void hfs_assertion_failure(const char *expression, const char *function, unsigned line, const char *file) {
  fprintf(stderr, "%s:%u: HFS assertion failure: %s in %s\n", file, line, expression, function);
  abort();
}

void hfs_log_error_v(const char *format, va_list arguments) {
  flockfile(stderr);
  fputs("HFS: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  funlockfile(stderr);
}

void hfs_log_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
}

cache *cache_for_partition_uuid(const char *, int) { return nullptr; }
