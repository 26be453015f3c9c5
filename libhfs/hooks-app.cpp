// The application's hooks of the HFS Plus engine: log lines through the
// application log, assertions through the project's assertion handler, the
// look-up of external journal devices, and the error trace text its HFS
// operations append to failure reasons.
#include <atomic>
#include <cstdio>
#include <string>

#include "libhfs/hfs_app.h"
#include "libhfs/hfs_errors.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"

void hfs_assertion_failure(const char *expression, const char *function, unsigned line, const char *file) {
  char text[1024];
  snprintf(text, sizeof text, "Assertion %s failed in %s (%s:%u)", expression, function, file, line);
  assertion_failed(std::string(text));
}

void hfs_log_error_v(const char *format, va_list arguments) {
  // The engine's format becomes part of the log call's own format.
  std::string f = std::string("HFS error: ") + format;
  log_vprintf(f.c_str(), arguments);
}

void hfs_log_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
}

namespace {
std::atomic<hfs_journal_device_lookup_fn> journal_device_lookup{nullptr};
} // namespace

hfs_journal_device_lookup_fn hfs_set_journal_device_lookup(hfs_journal_device_lookup_fn lookup) {
  return journal_device_lookup.exchange(lookup);
}

cache *cache_for_partition_uuid(const char *uuid, int bits) {
  // The map controller's look-up; without one no external journal device is
  // ever found.
  hfs_journal_device_lookup_fn lookup = journal_device_lookup.load();
  return lookup ? lookup(uuid, bits) : nullptr;
}

std::string hfs_error_trace_string() {
  std::string out;
  for (size_t n = 0; n < 4; n++) {
    const hfs_error_record *r = hfs_error_at(n);
    if (!r)
      break;
    char head[512];
    snprintf(head, sizeof head, "%s:%u (from %p):\n(%u) ", hfs_source_name(r->file), r->line, r->caller, r->code);
    out += head;
    out += r->message ? r->message : "";
    out += "\n";
  }
  if (out.empty())
    return KXLocalizedString("None", "text");
  return out;
}
