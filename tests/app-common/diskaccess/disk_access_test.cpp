// TMDiskAccessController's disk access over a scripted plain open and a scripted
// authorisation controller (the waits counted, never slept), and
// TMAuthorisationController's command lines against the fake helper's
// recorder, its reply parsing and its icon look-up in a scratch XDG folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/diskaccess/TMAuthorisationController.h"
#include "app-common/diskaccess/TMMainController.h"
#include "platform/device/device.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "tests/shared/disk/disk_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using disktest::TestDisk;

// Answers the scripted results in order (a descriptor, or -1 with a status)
// and records every call.
class ScriptedAuthController : public TMAuthorisationController {
public:
  struct Call {
    std::string what, path;
    int flags;
    bool interaction;
    bool operator==(const Call &) const = default;
  };
  int fdForAccessToDisk(const std::string &path, const KXDiskCacheOptions *options, int32_t *error) override {
    calls.push_back({"open", path, options ? options->openFlags() : O_RDONLY, options && options->allowInteraction()});
    int result = results.empty() ? EACCES : results.front();
    if (!results.empty())
      results.pop_front();
    if (result <= -100) // a descriptor, written as -100 - fd
      return -100 - result;
    if (error)
      *error = result;
    return -1;
  }
  bool authoriseReadAccessForDisk(const std::string &path, bool interaction) override {
    calls.push_back({"authorise", path, O_RDONLY, interaction});
    return true;
  }
  bool authoriseWriteAccessForDisk(const std::string &path, bool interaction) override {
    calls.push_back({"authorise", path, O_RDWR, interaction});
    return true;
  }
  void revokeReadAccessForDisk(const std::string &path) override { calls.push_back({"revoke", path, 0, false}); }
  void revokeWriteAccessForDisk(const std::string &path) override { calls.push_back({"revoke", path, 1, false}); }

  std::deque<int> results; // statuses, or -100 - descriptor
  std::vector<Call> calls;
};

class RecordingController : public TMDiskAccessController {
public:
  std::vector<KXDiskRef> flushed;

protected:
  void flushPartitionMapsForDevice(const KXDiskRef &disk) override { flushed.push_back(disk); }
};

struct Harness {
  Harness() {
    controller->setAuthController(auth);
    controller->setSleep([this] { sleeps++; });
    controller->setPlainOpen([this](const char *path, int flags) {
      opened.push_back({path, flags});
      int result = plain.empty() ? EACCES : plain.front();
      if (!plain.empty())
        plain.pop_front();
      if (result <= -100)
        return -100 - result;
      errno = result;
      return -1;
    });
  }
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<ScriptedAuthController> auth = std::make_shared<ScriptedAuthController>();
  std::deque<int> plain; // errno values, or -100 - descriptor
  std::vector<std::pair<std::string, int>> opened;
  int sleeps = 0;
};

KXDiskCacheOptions makeOptions(bool writable, bool interaction, uint32_t lock) {
  KXDiskCacheOptions options;
  options.setWritable(writable);
  options.setAllowInteraction(interaction);
  options.setLock(lock);
  return options;
}

TEST(MainControllerOpen, BusyFiveTimesWaitsFourTimesThenFails) {
  Harness h;
  h.plain = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
  auto disk = TestDisk::make("sdz");
  KXDiskCacheOptions options = makeOptions(true, false, 2);
  LogCapture log;
  int error = 0;
  EXPECT_EQ(h.controller->authOpenDisk(disk, &options, &error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(h.sleeps, 4);
  EXPECT_EQ(h.opened.size(), 5u);
  EXPECT_EQ(h.opened.front(), (std::pair<std::string, int>{"/dev/rsdz", O_RDWR | O_EXLOCK}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"unexpected error 16 whilst trying to open \"/dev/rsdz\"."});
  EXPECT_TRUE(h.auth->calls.empty());
  EXPECT_FALSE(h.controller->haveAuthorisedAccessFor(disk));
}

// Busy twice on the plain road, refused, then busy on the helper road: the
// waits of both roads count together (the fifth busy answer is final).
TEST(MainControllerOpen, BusyOnBothRoadsSharesOneCounter) {
  Harness h;
  h.plain = {EBUSY, EBUSY, EACCES};
  h.auth->results = {EBUSY, EBUSY, EBUSY, -100 - 7};
  auto disk = TestDisk::make("sdz");
  LogCapture log;
  int error = 0;
  EXPECT_EQ(h.controller->authOpenDisk(disk, nullptr, &error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(h.sleeps, 4);
  EXPECT_EQ(h.auth->calls.size(), 3u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"unable to gain access to \"/dev/rsdz\" (error 16)."});
  EXPECT_FALSE(h.controller->haveAuthorisedAccessFor(disk));
}

TEST(MainControllerOpen, RefusedThenOpenedByTheHelper) {
  Harness h;
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  h.plain = {EACCES};
  h.auth->results = {-100 - devNull};
  auto disk = TestDisk::make("sdz");
  KXDiskCacheOptions options = makeOptions(false, true, 1);
  LogCapture log;
  int error = 0;
  EXPECT_EQ(h.controller->authOpenDisk(disk, &options, &error), devNull);
  EXPECT_EQ(h.auth->calls, (std::vector<ScriptedAuthController::Call>{{"open", "/dev/rsdz", O_RDONLY | O_SHLOCK, true}}));
  EXPECT_TRUE(h.controller->haveAuthorisedAccessFor(disk));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(h.sleeps, 0);
  close(devNull);
}

// What the helper road logs when it fails: nothing for EACCES (refused) or
// when the user could have been asked; otherwise the path and status.
TEST(MainControllerOpen, HelperFailuresTable) {
  struct Case {
    int plainErrno, status;
    bool interaction;
    std::vector<std::string> lines;
  } cases[] = {
      {EACCES, EACCES, false, {}},
      {EPERM, 10002, false, {"unable to gain access to \"/dev/rsdz\" (error 10002)."}},
      {EACCES, 10002, true, {}},
      {EACCES, ENOENT, false, {"unable to gain access to \"/dev/rsdz\" (error 2)."}},
  };
  for (const Case &c : cases) {
    Harness h;
    h.plain = {c.plainErrno};
    h.auth->results = {c.status};
    auto disk = TestDisk::make("sdz");
    KXDiskCacheOptions options = makeOptions(false, c.interaction, 0);
    LogCapture log;
    int error = 0;
    EXPECT_EQ(h.controller->authOpenDisk(disk, &options, &error), -1);
    EXPECT_EQ(error, c.status);
    EXPECT_EQ(log.lines(), c.lines) << c.status;
    EXPECT_FALSE(h.controller->haveAuthorisedAccessFor(disk));
  }
}

TEST(MainControllerOpen, OtherPlainFailuresAreFinal) {
  Harness h;
  h.plain = {ENOENT};
  LogCapture log;
  int error = 0;
  EXPECT_EQ(h.controller->authOpenDisk(TestDisk::make("sdz"), nullptr, &error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"unexpected error 2 whilst trying to open \"/dev/rsdz\"."});
  EXPECT_TRUE(h.auth->calls.empty());
  EXPECT_EQ(h.sleeps, 0);
}

TEST(MainControllerGrants, DeauthoriseForWritingOnlyKeepsTheDisk) {
  Harness h;
  auto disk = TestDisk::make("sdz");
  EXPECT_TRUE(h.controller->authoriseAccessTo(disk, true));
  EXPECT_TRUE(h.controller->authoriseAccessTo(disk, false, false));
  EXPECT_TRUE(h.controller->haveAuthorisedAccessFor(disk));
  EXPECT_TRUE(h.controller->deauthoriseAccessTo(disk, true));
  EXPECT_TRUE(h.controller->haveAuthorisedAccessFor(disk));
  EXPECT_TRUE(h.controller->flushed.empty());
  EXPECT_TRUE(h.controller->deauthoriseAccessTo(disk, false));
  EXPECT_FALSE(h.controller->haveAuthorisedAccessFor(disk));
  ASSERT_EQ(h.controller->flushed.size(), 1u);
  EXPECT_EQ(h.controller->flushed.front(), disk);
  EXPECT_EQ(h.auth->calls, (std::vector<ScriptedAuthController::Call>{
                               {"authorise", "/dev/rsdz", O_RDWR, true},
                               {"authorise", "/dev/rsdz", O_RDONLY, false},
                               {"revoke", "/dev/rsdz", 1, false},
                               {"revoke", "/dev/rsdz", 0, false},
                           }));

  // A disk without a raw device name is left alone.
  auto nameless = TestDisk::make();
  h.controller->authoriseAccessTo(nameless, false);
  size_t before = h.auth->calls.size();
  EXPECT_TRUE(h.controller->deauthoriseAccessTo(nameless, false));
  EXPECT_EQ(h.auth->calls.size(), before);
  EXPECT_TRUE(h.controller->haveAuthorisedAccessFor(nameless));
  EXPECT_EQ(h.controller->flushed.size(), 1u);
}

// ---- the authorisation controller against the fake helper

std::vector<std::string> fileLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line != "handshake 32")
      lines.push_back(line);
  return lines;
}

class AuthControllerLines : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("python3");
    logPath = dir.file("fake.log");
    setenv("FAKE_HELPER_LOG", logPath.c_str(), 1);
    setenv("FAKE_HELPER_SCENARIO", "recorder", 1);
    KXHelperTool::sharedInstance().setHelperPath(std::string(getenv("TAMSEL_SOURCE_DIR")) +
                                                 "/tests/app-common/KXApp/helper/client/fake_helper.py");
  }
  void TearDown() override { KXHelperTool::sharedInstance().terminateHelper(); }
  testsupport::TempDir dir;
  std::string logPath;
};

// The flags and interaction level each call sends: O_RDWR 2, O_RDONLY 0,
// O_EXLOCK 0x20000000, O_SHLOCK 0x10000000 in hexadecimal, mode 0, no right.
TEST_F(AuthControllerLines, FlagsSentTable) {
  TMAuthorisationController controller;
  struct Case {
    std::optional<KXDiskCacheOptions> options;
    std::string flags, level;
  } cases[] = {
      {makeOptions(true, false, 2), "20000002", "0"},
      {makeOptions(false, true, 1), "10000000", "1"},
      {makeOptions(true, false, 3), "2", "0"},
      {makeOptions(false, false, 0), "0", "0"},
      {std::nullopt, "0", "0"},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const Case &c : cases) {
    int32_t error = 0;
    int fd = controller.fdForAccessToDisk("/dev/rx", c.options ? &*c.options : nullptr, &error);
    EXPECT_GE(fd, 0);
    device_close(fd);
    n++;
    expected.push_back(std::to_string(n) + " access /dev/rx " + c.flags + " 0 " + c.level);
    expected.push_back(std::to_string(n) + " GET_FD");
  }
  int32_t error = 0;
  close(controller.fdForReadAccessToDisk("/dev/rr", true, &error));
  close(controller.fdForWriteAccessToDisk("/dev/rw", false, &error));
  expected.insert(expected.end(), {"6 access /dev/rr 0 0 1", "6 GET_FD", "7 access /dev/rw 2 0 0", "7 GET_FD"});
  EXPECT_TRUE(controller.authoriseReadAccessForDisk("/dev/ra", true));
  EXPECT_TRUE(controller.authoriseWriteAccessForDisk("/dev/rb", false));
  controller.revokeReadAccessForDisk("/dev/rc");
  controller.revokeWriteAccessForDisk("/dev/rd");
  EXPECT_TRUE(controller.authoriseAccessForEverythingAllowingInteraction(true));
  expected.insert(expected.end(), {"8 authorise /dev/ra 0 1", "9 authorise /dev/rb 2 0", "10 revoke 0 /dev/rc",
                                   "11 revoke 1 /dev/rd", "12 authorise_global com.osgrove-systems.repartition 1"});
  EXPECT_EQ(fileLines(logPath), expected);
}

// A device this process holds by a claim: the exclusive request goes
// without its lock bit (the helper's O_EXCL would meet our own hold) and the
// received descriptor carries the exclusive lock, taken here by flock.
TEST_F(AuthControllerLines, ClaimedDeviceExclusiveRequestHasNoLockBit) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("claimed.img");
  testsupport::make_sparse_image(image, 1 << 20);
  testsupport::LoopDevice loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  struct stat st {};
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  device_set_claimed(st.st_rdev, true);
  TMAuthorisationController controller;
  KXDiskCacheOptions options = makeOptions(true, false, 2);
  int32_t error = 0;
  int fd = controller.fdForAccessToDisk(loop.path(), &options, &error);
  device_set_claimed(st.st_rdev, false);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(device_lock_flags(fd), O_EXLOCK);
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0) << "the exclusive flock is held";
  close(other);
  device_close(fd);
  EXPECT_EQ(fileLines(logPath), (std::vector<std::string>{"1 access " + loop.path() + " 2 0 0", "1 GET_FD"}));
}

// With no helper to start, each call fails with 10002 and logs its line.
TEST(AuthControllerFailures, LogLinesOfFailedGrants) {
  KXHelperTool::sharedInstance().setHelperPath(std::string("/nonexistent/helper"));
  TMAuthorisationController controller;
  LogCapture log;
  EXPECT_FALSE(controller.authoriseReadAccessForDisk("/dev/ra", false));
  EXPECT_FALSE(controller.authoriseWriteAccessForDisk("/dev/rb", false));
  controller.revokeReadAccessForDisk("/dev/rc");
  controller.revokeWriteAccessForDisk("/dev/rd");
  EXPECT_FALSE(controller.authoriseAccessForEverythingAllowingInteraction(false));
  EXPECT_EQ(controller.processesUsingDisk("/dev/re"), std::nullopt);
  int32_t error = 0;
  EXPECT_EQ(controller.fdForAccessToDisk("/dev/rf", nullptr, &error), -1);
  EXPECT_EQ(error, 10002);
  std::vector<std::string> lines;
  for (const std::string &line : log.lines())
    if (line.rfind("Error ", 0) == 0)
      lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Error 10002 trying to authorise read access for \"/dev/ra\".",
                       "Error 10002 trying to authorise write access for \"/dev/rb\".",
                       "Error 10002 trying to revoke read access for \"/dev/rc\".",
                       "Error 10002 trying to revoke write access for \"/dev/rd\".",
                   }));
}

// ---- the processes_using_disk reply

TEST(ProcessesReply, ParsingTable) {
  testsupport::TempDir xdg;
  ASSERT_EQ(system(("mkdir -p '" + xdg.path() + "/applications'").c_str()), 0);
  std::ofstream(xdg.path() + "/applications/Tool.desktop")
      << "[Desktop Entry]\nName=Tool\nIcon = tool-icon\n[Desktop Action x]\nIcon=other\n";
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  setenv("XDG_DATA_DIRS", "/nonexistent", 1);
  KXImage toolIcon{{"tool-icon"}, {}, 0, 0};
  using Processes = std::vector<TMDiskProcess>;
  struct Case {
    const char *name;
    int32_t status;
    std::optional<std::string> data;
    std::optional<Processes> expected;
  } cases[] = {
      {"mds skipped, Tool with its icon", 0, std::string("p12\ncmds\nLroot\np345\ncTool\nLann\n"),
       Processes{{"345", KXStringWithIcon("Tool", toolIcon), "ann"}}},
      {"incomplete tail ignored", 0, std::string("p7\ncvi\nLbob\np8\ncsh"),
       Processes{{"7", KXStringWithIcon("vi"), "bob"}}},
      {"idle disk: lsof exit 1, no data", 256, std::string(), Processes{}},
      {"idle disk: lsof exit 1, no data at all", 256, std::nullopt, Processes{}},
      {"exit 1 with data is a failure", 256, std::string("p7\ncvi\nLbob\n"), std::nullopt},
      {"exit 2", 512, std::string(), std::nullopt},
      {"killed", 9, std::string(), std::nullopt},
      {"lsof's own failure, its complaint as data", EIO, std::string("lsof: status error on x\n"), std::nullopt},
      {"refused", EACCES, std::nullopt, std::nullopt},
      {"helper unavailable", 10002, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(TMAuthorisationController::processesFromReply(c.status, c.data), c.expected) << c.name;
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
}

TEST(ProcessesReply, IconLookUp) {
  testsupport::TempDir home, dirs;
  ASSERT_EQ(system(("mkdir -p '" + home.path() + "/applications' '" + dirs.path() + "/applications'").c_str()), 0);
  std::ofstream(dirs.path() + "/applications/a.desktop") << "[Desktop Entry]\nIcon=/opt/a.png\n";
  std::ofstream(dirs.path() + "/applications/b.desktop") << "[Desktop Entry]\nIcon=b-dirs\n";
  std::ofstream(home.path() + "/applications/b.desktop") << "[Desktop Entry]\nIcon=b-home\n";
  std::ofstream(home.path() + "/applications/c.desktop") << "[Desktop Entry]\nName=c\n";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_DIRS", ("/nonexistent:" + dirs.path()).c_str(), 1);
  EXPECT_EQ(TMAuthorisationController::iconForApplicationNamed("a"), (KXImage{{}, "/opt/a.png", 0, 0}));
  EXPECT_EQ(TMAuthorisationController::iconForApplicationNamed("b"), (KXImage{{"b-home"}, {}, 0, 0}));
  EXPECT_EQ(TMAuthorisationController::iconForApplicationNamed("c"), std::nullopt);
  EXPECT_EQ(TMAuthorisationController::iconForApplicationNamed("missing"), std::nullopt);
  EXPECT_EQ(TMAuthorisationController::iconForApplicationNamed("../applications/a"), std::nullopt);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
}

} // namespace
