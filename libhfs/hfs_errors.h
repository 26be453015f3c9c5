// The HFS Plus engine's error ring, debug and option masks, and the hooks
// the host program supplies.
//
// Every failure is reported where it happens with a numbered code, the
// source position and a formatted message, into a ring of the 64 newest
// records of the calling thread.  Callers clear the ring before an engine
// call and read it back on the same thread after a failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct cache;

// A numbered engine error; each reporting site passes its code with its own
// message.  0 is no error.
using hfs_error_code = uint32_t;

struct hfs_error_record {
  time_t time;
  hfs_error_code code; // 0 marks an empty record
  uint32_t value;   // the message's first argument as a 32-bit integer
  const char *file;
  uint32_t line;
  const void *caller;
  uint32_t flags;
  char *message;    // 4096 bytes, reallocated for each report
};

// Report flags.
inline constexpr uint32_t HFS_REPORT_BTREE_DECIMAL = 1; // first argument is a B-tree error
inline constexpr uint32_t HFS_REPORT_BTREE_HEX = 2;
inline constexpr uint32_t HFS_REPORT_QUIET = 4;         // record only, do not log
inline constexpr uint32_t HFS_REPORT_EXPECTED = 8;      // expected failure (a missing record)

inline constexpr size_t HFS_ERROR_RING_SIZE = 64;
inline constexpr size_t HFS_ERROR_MESSAGE_SIZE = 4096;

int hfs_report_error(hfs_error_code code, uint32_t flags, uint32_t line, const char *file, const void *caller,
                     const char *format, ...) __attribute__((format(printf, 6, 7)));
void hfs_clear_errors();
hfs_error_code hfs_last_error();
uint32_t hfs_last_error_value();
const char *hfs_last_error_file();
uint32_t hfs_last_error_line();
const void *hfs_last_error_caller();
// A new copy (free with free()) of the newest message, or of "No error".
char *hfs_last_error_message();
const hfs_error_record *hfs_error_at(size_t n);
hfs_error_code hfs_last_significant_error();

extern uint32_t hfs_debug_flags;
extern uint32_t hfs_option_flags;
void hfs_set_debug_flags(uint32_t bits);
void hfs_clear_debug_flags(uint32_t bits);
void hfs_set_option_flags(uint32_t bits);
void hfs_clear_option_flags(uint32_t bits);
void hfs_debug_print(uint32_t mask, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Values of hfs_option_flags.  Each is a value of its own, not a bit index:
// the wrapper's "option bit 2" is the value 2.
inline constexpr uint32_t HFS_OPTION_LARGE_LEGACY_HFS = 1; // format accepts legacy HFS over 256 GiB
inline constexpr uint32_t HFS_OPTION_LARGE_WRAPPER = 2;    // the wrapper size limit is lifted
inline constexpr uint32_t HFS_OPTION_NO_COPY_MOVES = 4;    // ordinary files' extent moves copy nothing

// ---- Hooks of the host (hooks-app.cpp is the application's) ----------------
[[noreturn]] void hfs_assertion_failure(const char *expression, const char *function, unsigned line,
                                        const char *file);
void hfs_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hfs_log_error_v(const char *format, va_list arguments);
cache *cache_for_partition_uuid(const char *uuid, int writable);

// Report at the calling site.
#define HFS_REPORT(code, flags, ...)                                                               \
  hfs_report_error((code), (flags), __LINE__, __FILE__, __builtin_return_address(0), __VA_ARGS__)

// The engine's own assertion: ends in the host's hook.
#define HFS_ASSERT(expression)                                                                     \
  do {                                                                                             \
    if (!(expression))                                                                             \
      hfs_assertion_failure(#expression, __func__, __LINE__, __FILE__);                            \
  } while (0)

// The same, printing `text` where the expression is spelt otherwise in
// this code than the engine's message names it.
#define HFS_ASSERT_TEXT(expression, text)                                                          \
  do {                                                                                             \
    if (!(expression))                                                                             \
      hfs_assertion_failure((text), __func__, __LINE__, __FILE__);                                 \
  } while (0)
