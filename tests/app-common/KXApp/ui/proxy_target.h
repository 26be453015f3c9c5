// The object the proxy and deferral tests send their calls to: it records
// every call with the thread it ran on, in one list it shares with the
// test's own records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"

namespace kxapptest {

// Records in order, from any thread.
class Journal {
public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(m_);
    entries_.push_back(what);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(m_);
    return entries_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_);
    return entries_.size();
  }
  std::thread::id threadOf(size_t i) const {
    std::lock_guard<std::mutex> lock(m_);
    return i < threads_.size() ? threads_[i] : std::thread::id();
  }
  // Waits (bounded, as a failure guard) until there are `n` entries.
  bool waitFor(size_t n) const {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entries_.size() >= n; });
  }

private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;
};

// A gate a call waits at until the test opens it.
class Gate {
public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Target {
public:
  explicit Target(std::shared_ptr<Journal> journal, std::shared_ptr<Gate> gate = nullptr)
      : journal_(std::move(journal)), gate_(std::move(gate)) {}
  virtual ~Target() = default;

  int answer(int x) {
    if (gate_)
      gate_->pass();
    journal_->add("answer " + std::to_string(x));
    return 2 * x;
  }
  void note(const std::string &what) {
    if (gate_)
      gate_->pass();
    journal_->add(what);
  }
  // A call that also writes a log line (for ordering against the log).
  void logNote(const std::string &what) {
    log_printf("ran %s", what.c_str());
    journal_->add(what);
  }
  std::string name() const { return "target"; }

protected:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Gate> gate_;
};

} // namespace kxapptest
