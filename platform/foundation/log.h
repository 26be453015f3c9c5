// The process log.  Every line goes to one sink, standard error by default;
// tests install a capture to check exact lines.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Writes one printf-style line (a trailing newline is added when missing).
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Writes one line as given.
void log_line(std::string_view line);

// Debug lines: written like log_printf only while debug logging is on (set
// by log_set_debug, or by a non-empty TAMSEL_DEBUG in the environment), and
// always seen by a LogCapture.
void log_debug_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_set_debug(bool on);
bool log_debug_enabled();

// Replaces the sink for the life of the object and collects every line
// (without its newline).  Captures nest; the innermost one receives lines.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

private:
  struct State;
  State *state_;
};
