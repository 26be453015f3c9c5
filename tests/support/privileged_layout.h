// The privileged test set-up: a root-owned install layout of the helper
// (the production program, root:root 04755) and the programs around it, on
// a file system that honours set-user-ID, run by the test user.  For tests
// with the label "privileged" (root, the test user of scripts/test.sh).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/fixtures.h"

namespace testsupport {

// The account scripts/test.sh creates (with a home) for privileged tests.
constexpr const char *kTestUserName = "tamsel-test";

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Why the test user cannot be used here, or "" (then `*user` is filled).
std::string why_no_test_user(TestUser *user);

// The installed helper to test ($TAMSEL_PRODUCTION_HELPER, the release
// build that scripts/test.sh makes); "" when there is none.
std::string production_helper_path();

class PrivilegedLayout {
public:
  // Makes a fresh root-owned 0755 folder (every folder above it must let
  // the test user through) on a file system mounted without nosuid.
  PrivilegedLayout();
  ~PrivilegedLayout();
  PrivilegedLayout(const PrivilegedLayout &) = delete;
  PrivilegedLayout &operator=(const PrivilegedLayout &) = delete;

  // Why the layout could not be made, or "" when it stands.
  const std::string &error() const { return error_; }
  const std::string &root() const { return root_; }
  // root() + "/" + relative
  std::string path(const std::string &relative) const;

  // Copies `source` to `relative` (making the folders, root:root 0755),
  // owned by root:root with `mode` (04755 for the helper).  The shared
  // libraries of the build tree that it loads go to lib/, which run_as()
  // names in LD_LIBRARY_PATH: the test user may not be able to enter the
  // build tree.  A set-user-ID program may load none of them (its loader
  // would not look there).  Fails the test and answers false when it cannot.
  bool install(const std::string &source, const std::string &relative, mode_t mode);

  // The argument vector running `argv` as `user` (setpriv with the user's
  // ids and groups), with LD_LIBRARY_PATH set to lib/ when it holds any.
  std::vector<std::string> run_as(const TestUser &user, const std::vector<std::string> &argv) const;

private:
  std::string root_;
  std::string error_;
  bool libraries_ = false;
};

} // namespace testsupport

// Skips (saying why) unless the privileged set-up can run: root, the test
// user, the production helper and a layout that allows set-user-ID.
#define REQUIRE_PRIVILEGED_SETUP(layout, user)                                                     \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_root();                                               \
    if (why_.empty())                                                                              \
      why_ = ::testsupport::why_no_test_user(&(user));                                             \
    if (why_.empty() && ::testsupport::production_helper_path().empty())                           \
      why_ = "no production helper: TAMSEL_PRODUCTION_HELPER is not set (scripts/test.sh builds it)"; \
    if (why_.empty())                                                                              \
      why_ = (layout).error();                                                                     \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)
