// The lock view against the production helper, installed set-user-ID root
// beside the lock probe ("Tamsel") and run by the test user, asking
// polkitd: one click shows one dialog through the fake agent and unlocks;
// a cancelled dialog leaves it closed.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/auth/subject.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"

using testsupport::FakeAgent;
using testsupport::PrivilegedLayout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TestUser;

namespace {

class LockViewPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    REQUIRE_POLKIT();
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), "bin/Tamsel Helper", 04755));
    ASSERT_TRUE(layout.install(LOCK_PROBE, "bin/Tamsel", 0755));
    // Root's alone, in a folder the test user may look into (the helper
    // looks at a client's paths with the client's rights).
    disk = layout.path("disk");
    std::ofstream(disk) << "scratch";
    ASSERT_EQ(chmod(disk.c_str(), 0600), 0);
  }

  // Runs the probe as the test user for `right`, a fake agent answering
  // `approve` registered for it; answers its output lines.
  std::vector<std::string> click(const std::string &right, bool approve) {
    std::vector<std::string> argv = layout.run_as(user, {layout.path("bin/Tamsel"), right});
    std::string err = dir.file("probe.err");
    PipedChild child = start_with_pipes(argv, err);
    std::string first = read_line(child.out);
    EXPECT_EQ(first.rfind("waiting ", 0), 0u) << first << read_file(err);
    pid_t probe = static_cast<pid_t>(atoi(first.c_str() + 8));
    std::optional<uint64_t> start = process_start_time(probe);
    EXPECT_TRUE(start);
    agent = std::make_unique<FakeAgent>(std::to_string(probe) + "," + std::to_string(start.value_or(0)) + "," +
                                            std::to_string(user.uid),
                                        approve, dir.file("agent.log"));
    EXPECT_TRUE(agent->ready());
    EXPECT_EQ(write(child.in, "go\n", 3), 3);
    close(child.in);
    std::string rest = read_rest(child.out);
    close(child.out);
    log = read_file(err);
    EXPECT_EQ(wait_child(child.pid), 0) << rest << log;
    std::vector<std::string> lines;
    std::istringstream text(rest);
    for (std::string line; std::getline(text, line);)
      lines.push_back(line);
    return lines;
  }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::string disk, log;
  std::unique_ptr<FakeAgent> agent;
};

} // namespace

TEST_F(LockViewPolkit, OneClickShowsOneDialogAndUnlocks) {
  std::vector<std::string> lines = click("sys.openfile.read." + disk, true);
  EXPECT_EQ(lines, (std::vector<std::string>{"unlocked 1", "refreshed 1", "told 1"})) << log;
  EXPECT_EQ(agent->dialogs(), 1) << testing::PrintToString(agent->events());
}

TEST_F(LockViewPolkit, ACancelledDialogLeavesTheLockClosed) {
  std::vector<std::string> lines = click("sys.openfile.read." + disk, false);
  EXPECT_EQ(lines, (std::vector<std::string>{"unlocked 0", "refreshed 0", "told 0"})) << log;
  EXPECT_EQ(agent->dialogs(), 1) << "the quiet refresh shows none: " << testing::PrintToString(agent->events());
}
