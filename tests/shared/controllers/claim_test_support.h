// Fixtures of the claim tests: a test disk whose claim, unmount and mount
// requests are answered from a script (at once, on the asking thread, or
// from a thread of their own standing for the Disk Arbitration thread),
// with a record of every request, unclaim included.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shared/disk/disk_test_support.h"

namespace controllertest {

// A thread that delivers answers in the order they are posted.
class AnswerThread {
public:
  AnswerThread() : thread_([this] { run(); }) {}
  ~AnswerThread() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  AnswerThread(const AnswerThread &) = delete;
  AnswerThread &operator=(const AnswerThread &) = delete;

  void post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

private:
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        return; // stopping, and everything posted is delivered
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Requests of several disks, in the order they were made ("claim sdb1").
class RequestLog {
public:
  void note(const std::string &request) {
    std::lock_guard<std::mutex> lock(m_);
    requests_.push_back(request);
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }
  int count(const std::string &request) const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const auto &r : requests_)
      n += r == request;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    requests_.clear();
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> requests_;
};

// One scripted answer: a Disk Arbitration status (0: success) and its text.
struct Answer {
  int32_t status = kDAReturnSuccess;
  std::optional<std::string> reason;
};

class ScriptedDisk : public disktest::TestDisk {
public:
  static std::shared_ptr<ScriptedDisk> make(const std::string &bsdName, std::shared_ptr<RequestLog> log = nullptr) {
    auto d = std::shared_ptr<ScriptedDisk>(new ScriptedDisk);
    d->bsdName = bsdName;
    d->log = log ? std::move(log) : std::make_shared<RequestLog>();
    return d;
  }

  // Answers are taken from the front of each script; an empty script
  // answers success.  With `answers` set they come from that thread; with
  // `holdClaims` claims wait until answerHeldClaims().
  std::deque<Answer> claimScript, unmountScript, mountScript;
  AnswerThread *answers = nullptr;
  bool holdClaims = false;
  std::shared_ptr<RequestLog> log;

  void claimWithCallback(const std::shared_ptr<KXDiskClaimCallback> &callback) override {
    note("claim");
    Answer answer = next(claimScript);
    auto me = self();
    auto deliver = [me, callback, answer] {
      if (!callback)
        return;
      if (answer.status == kDAReturnSuccess)
        callback->claimSucceededForDisk(me);
      else
        callback->claimFailedForDisk(me, answer.status, answer.reason);
    };
    {
      std::lock_guard<std::mutex> lock(m_);
      if (holdClaims) {
        held_.push_back(std::move(deliver));
        return;
      }
    }
    send(std::move(deliver));
  }
  void unclaim() override { note("unclaim"); }
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &callback) override {
    note("unmount");
    Answer answer = next(unmountScript);
    auto me = self();
    send([me, callback, answer] {
      if (!callback)
        return;
      if (answer.status == kDAReturnSuccess)
        callback->unmountSucceededForDisk(me);
      else
        callback->unmountFailedForDisk(me, answer.status, answer.reason);
    });
  }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) override {
    note("mount");
    Answer answer = next(mountScript);
    auto me = self();
    send([me, callback, answer] {
      if (!callback)
        return;
      if (answer.status == kDAReturnSuccess)
        callback->mountSucceededForDisk(me);
      else
        callback->mountFailedForDisk(me, answer.status, answer.reason);
    });
  }
  using KXDisk::unmountWithOptions;

  // Delivers the claims held so far.
  void answerHeldClaims() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(m_);
      held.swap(held_);
      holdClaims = false;
    }
    for (auto &deliver : held)
      send(std::move(deliver));
  }
  std::string description() const override { return "ScriptedDisk " + bsdName; }

private:
  ScriptedDisk() = default;
  void note(const std::string &what) { log->note(what + " " + bsdName); }
  Answer next(std::deque<Answer> &script) {
    std::lock_guard<std::mutex> lock(m_);
    if (script.empty())
      return {};
    Answer a = script.front();
    script.pop_front();
    return a;
  }
  void send(std::function<void()> deliver) {
    if (answers)
      answers->post(std::move(deliver));
    else
      deliver();
  }

  std::mutex m_;
  std::vector<std::function<void()>> held_;
};

} // namespace controllertest
