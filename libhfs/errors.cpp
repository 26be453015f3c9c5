// The per-thread error ring and the engine's masks.
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_internal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t hfs_debug_flags = 0;
uint32_t hfs_option_flags = 0;

namespace {

struct error_ring {
  hfs_error_record records[HFS_ERROR_RING_SIZE];
  size_t newest;
};

pthread_key_t ring_key;
pthread_once_t ring_once = PTHREAD_ONCE_INIT;

void free_ring(void *p) {
  auto *ring = static_cast<error_ring *>(p);
  for (auto &r : ring->records)
    free(r.message);
  free(ring);
}

void make_key() { pthread_key_create(&ring_key, free_ring); }

error_ring *thread_ring() {
  pthread_once(&ring_once, make_key);
  auto *ring = static_cast<error_ring *>(pthread_getspecific(ring_key));
  if (!ring) {
    ring = static_cast<error_ring *>(calloc(1, sizeof(error_ring)));
    if (!ring)
      abort(); // nothing can be reported without a ring
    pthread_setspecific(ring_key, ring);
  }
  return ring;
}

const hfs_error_record *newest_record() {
  error_ring *ring = thread_ring();
  const hfs_error_record *r = &ring->records[ring->newest];
  return r->code ? r : nullptr;
}

} // namespace

int hfs_report_error(hfs_error_code code, uint32_t flags, uint32_t line, const char *file, const void *caller,
                     const char *format, ...) {
  uint32_t value = 0;
  const char *pc = strchr(format, '%');
  va_list ap;
  if (pc && pc[1] != '%') {
    va_start(ap, format);
    value = va_arg(ap, uint32_t);
    va_end(ap);
  }
  if ((flags & (HFS_REPORT_BTREE_DECIMAL | HFS_REPORT_BTREE_HEX)) &&
      ((value & 0xFFFF) == 1 || (value & 0xFFFF) == 2))
    return 0;
  error_ring *ring = thread_ring();
  ring->newest = (ring->newest + 1) % HFS_ERROR_RING_SIZE;
  hfs_error_record *r = &ring->records[ring->newest];
  r->time = time(nullptr);
  r->code = code;
  r->value = value;
  r->line = line;
  r->file = file;
  r->caller = caller;
  r->flags = flags;
  free(r->message);
  r->message = static_cast<char *>(malloc(HFS_ERROR_MESSAGE_SIZE));
  if (r->message) {
    va_start(ap, format);
    vsnprintf(r->message, HFS_ERROR_MESSAGE_SIZE, format, ap);
    va_end(ap);
  }
  if (!(flags & HFS_REPORT_QUIET))
    hfs_log_error("%s:%u (from %p): (%u) %s", file, line, caller, code, r->message ? r->message : "");
  return -1;
}

void hfs_clear_errors() {
  error_ring *ring = thread_ring();
  for (auto &r : ring->records) {
    free(r.message);
    r = hfs_error_record{};
  }
  ring->newest = 0;
}

hfs_error_code hfs_last_error() {
  const hfs_error_record *r = newest_record();
  return r ? r->code : 0;
}
uint32_t hfs_last_error_value() {
  const hfs_error_record *r = newest_record();
  return r ? r->value : 0;
}
const char *hfs_last_error_file() {
  const hfs_error_record *r = newest_record();
  return r ? r->file : nullptr;
}
uint32_t hfs_last_error_line() {
  const hfs_error_record *r = newest_record();
  return r ? r->line : 0;
}
const void *hfs_last_error_caller() {
  const hfs_error_record *r = newest_record();
  return r ? r->caller : nullptr;
}

char *hfs_last_error_message() {
  const hfs_error_record *r = newest_record();
  return strdup(r && r->message ? r->message : "No error");
}

const hfs_error_record *hfs_error_at(size_t n) {
  if (n >= HFS_ERROR_RING_SIZE)
    return nullptr;
  error_ring *ring = thread_ring();
  const hfs_error_record *r =
      &ring->records[(ring->newest + HFS_ERROR_RING_SIZE - n) % HFS_ERROR_RING_SIZE];
  return r->code ? r : nullptr;
}

hfs_error_code hfs_last_significant_error() {
  for (size_t n = 0; n < HFS_ERROR_RING_SIZE; n++) {
    const hfs_error_record *r = hfs_error_at(n);
    if (!r)
      return 0;
    if (!(r->flags & HFS_REPORT_EXPECTED))
      return r->code;
  }
  return 0;
}

void hfs_set_debug_flags(uint32_t bits) { hfs_debug_flags |= bits; }
void hfs_clear_debug_flags(uint32_t bits) { hfs_debug_flags &= ~bits; }
void hfs_set_option_flags(uint32_t bits) { hfs_option_flags |= bits; }
void hfs_clear_option_flags(uint32_t bits) { hfs_option_flags &= ~bits; }

void hfs_debug_print(uint32_t mask, const char *format, ...) {
  if (!(mask & hfs_debug_flags))
    return;
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
}
