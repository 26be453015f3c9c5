// polkit for tests (root, the system bus and polkitd, which scripts/test.sh
// starts, with the helper's policy installed): processes of a test user to
// ask about, rules that are in force while an object lives, pkcheck run
// directly as a judge, and the fake authentication agent
// (fake_polkit_agent.py).  Tests that change rules share the CTest resource
// lock "polkit".
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/fixtures.h"

namespace testsupport {

// Why polkit cannot be asked here, or "".
std::string why_no_polkit();

// A process of `uid` and `gid` (no supplementary groups) that waits until
// it is ended; `socket()` is our end of a connection it made, whose peer
// credentials are that process's.
class UserProcess {
public:
  UserProcess(uid_t uid, gid_t gid);
  ~UserProcess();
  UserProcess(const UserProcess &) = delete;
  UserProcess &operator=(const UserProcess &) = delete;

  bool ok() const { return pid_ > 0 && socket_ >= 0; }
  pid_t pid() const { return pid_; }
  unsigned long long start() const { return start_; }
  uid_t uid() const { return uid_; }
  int socket() const { return socket_; }
  // "pid,start,uid" as pkcheck's --process takes it.
  std::string process() const;

private:
  pid_t pid_ = -1;
  uid_t uid_;
  unsigned long long start_ = 0;
  int socket_ = -1;
};

// pkcheck for `process` ("pid,start,uid"), as root: its exit status.
int run_pkcheck(const std::string &process, const std::string &action, bool interaction,
                const std::string &path = "");

// Rules (JavaScript for polkit.addRule) in /etc/polkit-1/rules.d while the
// object lives: the constructor returns once polkitd applies them, the
// destructor once it has dropped them (both seen through a probe rule of
// their own, asked about for `probe`, a process of a user other than root).
class PolkitRules {
public:
  PolkitRules(const std::string &rules, const std::string &probe);
  ~PolkitRules();
  PolkitRules(const PolkitRules &) = delete;
  PolkitRules &operator=(const PolkitRules &) = delete;
  bool applied() const { return applied_; }

private:
  bool wait_for(int status) const;
  std::string path_;
  std::string token_;
  std::string probe_;
  bool applied_ = false;
};

// The fake agent, registered for `process` ("pid,start,uid"): approves or
// cancels every dialog, logging them.
class FakeAgent {
public:
  FakeAgent(const std::string &process, bool approve, const std::string &log);
  ~FakeAgent();
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;
  bool ready() const { return ready_; }
  // The log's lines so far.
  std::vector<std::string> events() const;
  // How many dialogs began.
  int dialogs() const;

private:
  pid_t pid_ = -1;
  std::string log_;
  bool ready_ = false;
};

} // namespace testsupport

#define REQUIRE_POLKIT()                                                                           \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_polkit();                                             \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)
