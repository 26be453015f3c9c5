// The main controller's disk access end to end: the probe (installed as
// "Tamsel" beside the production helper) run by the test user against a
// root-only loop device, with polkit's answers set by rules or by the fake
// agent.  fuser and fstat judge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_polkit_fixture.h"

using namespace helper_polkit;
using testsupport::LoopDevice;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

const char *kReadWriteYes =
    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\") return polkit.Result.YES;\n"
    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.YES;\n";
const char *kReadWriteNo =
    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\") return polkit.Result.NO;\n"
    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.NO;\n";
const char *kAdminYes = "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n";

// Option words: writable bit 0, allowInteraction bit 1, lock bits 3-4.
const char *kReadNoInteraction = "0";
const char *kReadInteractive = "2";
const char *kWriteExclusive = "17";

std::string image(const TempDir &dir, const std::string &name, bool ext4) {
  std::string path = dir.file(name);
  testsupport::make_sparse_image(path, 32 << 20);
  if (ext4)
    run_tool_ok({"mkfs.ext4", "-q", "-F", path});
  return path;
}

// The loop device made root:root 0600 while the object lives.
struct RootOnly {
  explicit RootOnly(const std::string &path) : path(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      gid = st.st_gid;
    }
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  }
  ~RootOnly() {
    chown(path.c_str(), 0, gid);
    chmod(path.c_str(), mode);
  }
  std::string path;
  mode_t mode = 0660;
  gid_t gid = 0;
};

std::string rdevText(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

class DiskAccessPolkit : public HelperPolkit {
protected:
  void SetUp() override {
    HelperPolkit::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    REQUIRE_LOOP_DEVICES();
    loop = std::make_unique<LoopDevice>(image(dir, "disk.img", false));
    ASSERT_TRUE(loop->attached()) << loop->error();
    rootOnly = std::make_unique<RootOnly>(loop->path());
  }
  void TearDown() override {
    rootOnly.reset();
    loop.reset();
  }
  std::string open(const char *options) { return "open " + loop->path() + " " + options; }

  std::unique_ptr<LoopDevice> loop;
  std::unique_ptr<RootOnly> rootOnly;
};

} // namespace

// Refused as the user, opened by the helper: the descriptor is the device's.
TEST_F(DiskAccessPolkit, RefusedThenOpenedThroughTheHelper) {
  auto made = rules(kReadWriteYes);
  std::vector<std::string> lines = perform({open(kReadNoInteraction)}, nullptr, false);
  EXPECT_EQ(lines, std::vector<std::string>{"open rdev " + rdevText(loop->path()) + " authorised 1"}) << log;
}

// The rule NO without interaction: EACCES, nothing logged, no descriptor.
TEST_F(DiskAccessPolkit, RefusedByTheRuleLogsNothing) {
  auto made = rules(kReadWriteNo);
  std::vector<std::string> lines = perform({open(kReadNoInteraction)}, nullptr, false);
  EXPECT_EQ(lines, std::vector<std::string>{"open -1 error 13 authorised 0 logged 0 fds 0"}) << log;
}

// Another process holds the device with O_EXCL: the helper's exclusive open
// is busy; four waits, then EBUSY, logged.
TEST_F(DiskAccessPolkit, ExclusiveOpenOfAHeldDeviceIsBusy) {
  auto made = rules(kReadWriteYes);
  int held = ::open(loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::vector<std::string> lines = perform({open(kWriteExclusive)}, nullptr, false);
  close(held);
  EXPECT_EQ(lines, std::vector<std::string>{"open -1 error 16 authorised 0 logged 1 fds 0"}) << log;
  EXPECT_NE(log.find("unable to gain access to \"" + loop->path() + "\" (error 16)."), std::string::npos) << log;
}

// No rule, an approving agent: a dialog for the first open, none for the
// second (the helper keeps the grant), one again once the grant is taken
// back.
TEST_F(DiskAccessPolkit, OneDialogUntilTheGrantIsTakenBack) {
  std::unique_ptr<FakeAgent> agent;
  std::string rdev = rdevText(loop->path());
  std::vector<std::string> lines = perform(
      {open(kReadInteractive), open(kReadInteractive), "deauth " + loop->path(), open(kReadInteractive)}, &agent,
      true);
  EXPECT_EQ(lines, (std::vector<std::string>{"open rdev " + rdev + " authorised 1", "open rdev " + rdev + " authorised 1",
                                             "deauth authorised 0", "open rdev " + rdev + " authorised 1"}))
      << log;
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->dialogs(), 2) << testing::PrintToString(agent->events());
}

// The processes using a mounted disk are those fuser -m names; an idle
// disk has none (lsof's exit 1 is no failure).
TEST_F(DiskAccessPolkit, ProcessesUsingDisk) {
  LoopDevice mounted(image(dir, "mounted.img", true));
  ASSERT_TRUE(mounted.attached()) << mounted.error();
  std::string target = dir.file("mnt");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  run_tool_ok({"mount", "-t", "ext4", mounted.path(), target});
  std::string file = target + "/held";
  pid_t holder = fork();
  if (holder == 0) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
      _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  // Wait (generously) until the holder has its file open.
  std::string fuser;
  for (int i = 0; i < 600; i++) {
    TaskResult r = run_tool({"fuser", "-m", mounted.path()});
    fuser = r.output;
    if (fuser.find(std::to_string(holder)) != std::string::npos)
      break;
    usleep(50 * 1000);
  }
  std::vector<long> expected;
  {
    std::istringstream words(fuser);
    for (std::string word; words >> word;) {
      long id = std::atol(word.c_str());
      if (id > 0)
        expected.push_back(id);
    }
  }
  std::sort(expected.begin(), expected.end());
  std::string procs = "procs";
  for (long id : expected)
    procs += " " + std::to_string(id);

  auto made = rules(kAdminYes);
  std::vector<std::string> lines =
      perform({"procs " + mounted.path(), "procs " + loop->path()}, nullptr, false);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  run_tool({"umount", target});
  ASSERT_FALSE(expected.empty()) << fuser;
  EXPECT_EQ(lines, (std::vector<std::string>{procs, "procs"})) << log;
}
