#include "platform/foundation/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
// Never destroyed: threads that outlive main (the disk backend's, the run
// loops') may still log while the program exits.
// Made on first use, so logging from another file's static initialiser works.
std::mutex &sinkMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::vector<std::vector<std::string> *> &captures() { // innermost last
  static auto *v = new std::vector<std::vector<std::string> *>;
  return *v;
}
// -1 until decided: then from TAMSEL_DEBUG, unless log_set_debug came first.
std::atomic<int> g_debug{-1};

bool capturing() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return !captures().empty();
}
} // namespace

struct LogCapture::State {
  std::vector<std::string> lines;
};

void log_line(std::string_view line) {
  while (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (!captures().empty()) {
    captures().back()->emplace_back(line);
    return;
  }
  std::string out(line);
  out += '\n';
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

void log_vprintf(const char *fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) < sizeof small) {
    log_line(std::string_view(small, n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(n);
  log_line(big);
}

void log_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}

LogCapture::LogCapture() : state_(new State) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  captures().push_back(&state_->lines);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    std::erase(captures(), &state_->lines);
  }
  delete state_;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sinkMutex());
  return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard<std::mutex> lock(sinkMutex());
  for (const auto &l : state_->lines)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  state_->lines.clear();
}

void log_set_debug(bool on) { g_debug.store(on ? 1 : 0); }

bool log_debug_enabled() {
  int v = g_debug.load();
  if (v < 0) {
    const char *env = getenv("TAMSEL_DEBUG");
    int decided = env && *env ? 1 : 0;
    g_debug.compare_exchange_strong(v, decided);
    v = g_debug.load();
  }
  return v == 1;
}

void log_debug_printf(const char *fmt, ...) {
  if (!log_debug_enabled() && !capturing())
    return;
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}
