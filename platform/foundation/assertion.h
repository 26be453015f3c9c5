// The assertion handler.  In the application a failed assertion raises
// AssertionFailure; in the root helper it logs and ends the process.
#pragma once

#include <stdexcept>
#include <string>

class AssertionFailure : public std::logic_error {
public:
  explicit AssertionFailure(const std::string &what) : std::logic_error(what) {}
};

enum class AssertionMode { Throw, Abort };

// The process-wide mode; Throw unless the helper sets Abort at start-up.
void set_assertion_mode(AssertionMode mode);
AssertionMode assertion_mode();

// Reports `message` (already formatted) as a failed assertion: throws
// AssertionFailure or logs the message and aborts, by the mode.
[[noreturn]] void assertion_failed(const std::string &message);

// Formats "Assertion %s failed in %s (%s:%u)" and reports it.
[[noreturn]] void assertion_failed(const char *expr, const char *function, const char *file, unsigned line);

#define KX_ASSERT(expr)                                                                            \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::assertion_failed(#expr, __func__, __FILE__, __LINE__);                                     \
  } while (0)

// The same, reporting `text` where this code spells the invariant otherwise
// than the library's own message does.
#define KX_ASSERT_TEXT(expr, text)                                                                 \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::assertion_failed((text), __func__, __FILE__, __LINE__);                                    \
  } while (0)
