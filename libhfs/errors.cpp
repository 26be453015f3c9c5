// The per-thread error ring and the engine's masks.
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_internal.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Process-wide word of debug bits: hfs_debug_print lets a message through when its mask shares at
// least one bit with it. The setters below OR bits in or mask them out, so a caller can switch its
// own bits without knowing the others. The error ring, by contrast, belongs to one thread.
uint32_t hfs_debug_flags = 0;
uint32_t hfs_option_flags = 0;

namespace {

// One ring per thread. newest is the slot written last, and older records lie before it, wrapping
// round. A code of 0 marks an empty slot, so zeroed memory is a valid empty ring.
struct error_ring {
  hfs_error_record records[HFS_ERROR_RING_SIZE];
  size_t newest;
};

pthread_key_t ring_key;
pthread_once_t ring_once = PTHREAD_ONCE_INIT;

// Runs at thread exit with the thread's ring. Each record owns its message, and free accepts the
// null message of an unused slot.
void free_ring(void *p) {
  auto *ring = static_cast<error_ring *>(p);
  for (auto &r : ring->records)
    free(r.message);
  free(ring);
}

void make_key() { pthread_key_create(&ring_key, free_ring); }

error_ring *thread_ring() {
  // The first call in the process creates the key, and other threads wait until that is done, so
  // the lookup below never uses a key that does not exist yet.
  pthread_once(&ring_once, make_key);
  auto *ring = static_cast<error_ring *>(pthread_getspecific(ring_key));
  if (!ring) {
    ring = static_cast<error_ring *>(calloc(1, sizeof(error_ring)));
    if (!ring)
      abort(); // nothing can be reported without a ring
    // From here on the thread's exit frees the ring through free_ring.
    pthread_setspecific(ring_key, ring);
  }
  return ring;
}

// Null when this thread has reported nothing since it started or last cleared. The pointer leads
// into the ring, so a later report can overwrite what it shows.
const hfs_error_record *newest_record() {
  error_ring *ring = thread_ring();
  const hfs_error_record *r = &ring->records[ring->newest];
  return r->code ? r : nullptr;
}

// The conversion of `format` that takes the first argument: the first
// conversion, or the one numbered 1$ when the format numbers them.  Answers
// its length modifier and conversion character, or false when the record
// keeps no value: no '%', or a first '%' that is a "%%".
bool first_argument_conversion(const char *format, std::string_view *length, char *conversion) {
  const char *first = strchr(format, '%');
  if (!first || first[1] == '%')
    return false;
  // Once a numbered conversion is seen, unnumbered ones no longer count as the first argument. In
  // "%2$u of %1$d" the loop passes over position 2 and answers 'd' from position 1.
  bool numbered_seen = false;
  for (const char *p = first; p; p = strchr(p, '%')) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    const char *spec = p;
    unsigned position = 0;
    while (*spec >= '0' && *spec <= '9')
      position = position * 10 + unsigned(*spec++ - '0');
    // Digits are a position only when '$' follows. In "%08x" they are flag and width, so the scan
    // goes back to just after the '%'.
    if (*spec == '$')
      ++spec;
    else
      spec = p, position = 0;
    if (position)
      numbered_seen = true;
    spec += strspn(spec, "-+ #0'");
    if (*spec == '*')
      return *length = {}, *conversion = '*', true; // the width comes first
    spec += strspn(spec, "0123456789");
    if (*spec == '.') {
      ++spec;
      if (*spec == '*')
        return *length = {}, *conversion = '*', true;
      spec += strspn(spec, "0123456789");
    }
    size_t modifier = strspn(spec, "hlLqjzt");
    if (position == 1 || (!numbered_seen && position == 0)) {
      *length = std::string_view(spec, modifier);
      *conversion = spec[modifier];
      // A format that ends inside a conversion, such as "%l", has no type to go by and keeps no
      // value.
      return *conversion != '\0';
    }
    p = spec + modifier;
  }
  return false;
}

// The first argument as the record keeps it: its low 32 bits, read as the
// type its conversion says it was passed as.
uint32_t first_argument_value(const char *format, va_list ap) {
  std::string_view length;
  char conversion = 0;
  if (!first_argument_conversion(format, &length, &conversion))
    return 0;
  // va_arg must name the type that was really passed, so each length modifier gets its own read
  // before the cut to 32 bits.
  switch (conversion) {
  case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': case '*':
    if (length == "ll" || length == "q")
      return uint32_t(va_arg(ap, unsigned long long));
    if (length == "l")
      return uint32_t(va_arg(ap, unsigned long));
    if (length == "z")
      return uint32_t(va_arg(ap, size_t));
    if (length == "j")
      return uint32_t(va_arg(ap, uintmax_t));
    if (length == "t")
      return uint32_t(va_arg(ap, ptrdiff_t));
    return va_arg(ap, unsigned int); // int and shorter are passed as int
  case 'p': case 's':
    return uint32_t(reinterpret_cast<uintptr_t>(va_arg(ap, const void *)));
  default: // floating point and anything else: no integer to keep
    return 0;
  }
}

} // namespace

const char *hfs_error_text(hfs_error_code code) {
  switch (code) {
// Turns each table row into a case label, so two rows with the same number would not compile. A
// code outside the table falls through to the null answer.
#define HFS_ERROR_TEXT(number, name, text)                                                         \
  case number: return text;
    HFS_ERROR_TABLE(HFS_ERROR_TEXT)
#undef HFS_ERROR_TEXT
  }
  return nullptr;
}

// The result points into file itself: "a/b/c.cpp" gives "c.cpp", and a null file gives an empty
// string.
const char *hfs_source_name(const char *file) {
  if (!file)
    return "";
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

int hfs_report_error(hfs_error_code code, uint32_t flags, uint32_t line, const char *file, const void *caller,
                     const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  uint32_t value = first_argument_value(format, ap);
  va_end(ap);
  // With a B-tree flag, the low 16 bits of the first argument are read as a B-tree error. A value
  // such as 0x10001 is dropped here, before the ring is touched, and the answer is 0 instead of
  // -1.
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
  // Once the ring has wrapped, the slot still holds the message of its oldest record, which would
  // leak if it were not freed here.
  free(r->message);
  r->message = static_cast<char *>(malloc(HFS_ERROR_MESSAGE_SIZE));
  if (r->message) {
    // The first pass used up its argument list, so it is started afresh. vsnprintf cuts a long
    // message to fit; when malloc fails the record stays, without text.
    va_start(ap, format);
    vsnprintf(r->message, HFS_ERROR_MESSAGE_SIZE, format, ap);
    va_end(ap);
  }
  // A quiet report skips the log but is still in the ring.
  if (!(flags & HFS_REPORT_QUIET))
    hfs_log_error("%s:%u (from %p): (%u) %s", hfs_source_name(file), line, caller, code, r->message ? r->message : "");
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

// The caller owns the copy and must free it. "No error" is also the text for a record whose
// message could not be allocated.
char *hfs_last_error_message() {
  const hfs_error_record *r = newest_record();
  return strdup(r && r->message ? r->message : "No error");
}

// Counts back from the newest record, which is n = 0. Adding the ring size first keeps the
// unsigned index from going below zero: with newest 0 and n 1 it gives the last slot.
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
    // Slots fill in order, so an empty one means there is nothing older to look at.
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

// Writes to the log only and leaves the error ring as it was. A mask of 0 never prints.
void hfs_debug_print(uint32_t mask, const char *format, ...) {
  if (!(mask & hfs_debug_flags))
    return;
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
}
