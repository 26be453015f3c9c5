// The authorised-access calls against the fake helper in python (its
// "recorder" scenario logs every request line and answers each with 0, an
// access with a descriptor of /dev/null): the command line each call sends,
// its number forms and results.  The tool is a singleton: CTest runs each
// test in its own process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/device/device.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<std::string> fileLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class AuthAccess : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("python3");
    log = dir.file("fake.log");
    setenv("FAKE_HELPER_LOG", log.c_str(), 1);
    setenv("FAKE_HELPER_SCENARIO", "recorder", 1);
    KXHelperTool::sharedInstance().setHelperPath(std::string(getenv("TAMSEL_SOURCE_DIR")) +
                                                 "/tests/app-common/KXApp/helper/client/fake_helper.py");
  }
  void TearDown() override { KXHelperTool::sharedInstance().terminateHelper(); }
  // The request lines after the handshake.
  std::vector<std::string> requests() {
    std::vector<std::string> lines = fileLines(log);
    if (!lines.empty() && lines.front() == "handshake 32")
      lines.erase(lines.begin());
    return lines;
  }

  testsupport::TempDir dir;
  std::string log;
};

// Is the descriptor /dev/null (what the fake helper hands out)?
bool is_dev_null(int fd) {
  struct stat mine {}, theirs {};
  return fd >= 0 && fstat(fd, &theirs) == 0 && stat("/dev/null", &mine) == 0 && mine.st_rdev == theirs.st_rdev &&
         S_ISCHR(theirs.st_mode);
}

TEST_F(AuthAccess, CommandLinesTable) {
  int fd = -1;
  EXPECT_EQ(auth_openx("/x/a", O_RDWR | O_EXLOCK, 0644, 1, nullptr, &fd), 0);
  EXPECT_TRUE(is_dev_null(fd));
  EXPECT_EQ(device_lock_flags(fd), O_EXLOCK);
  device_close(fd);
  EXPECT_EQ(auth_openx("/x/b", O_CREAT | O_WRONLY, 0600, 0, "system.privilege.admin", &fd), 0);
  close(fd);
  EXPECT_EQ(authorise_access("/x/c", O_RDWR, 2), 0);
  EXPECT_EQ(auth_chown("/x/d", 501, 20), 0);
  EXPECT_EQ(revoke_access("/x/e", 0), 0);
  EXPECT_EQ(authorise_global(kGlobalAccessRight, 1), 0);
  EXPECT_EQ(auth_unlink("/x/f"), 0);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "1 access /x/a 20000002 1a4 1",
                            "1 GET_FD",
                            "2 access /x/b 41 180 0 system.privilege.admin",
                            "2 GET_FD",
                            "3 authorise /x/c 2 2",
                            "4 chown /x/d 501 20",
                            "5 revoke 0 /x/e",
                            "6 authorise_global com.osgrove-systems.repartition 1",
                            "7 unlink /x/f",
                        }));
}

// auth_open: a readable file opens directly and sends nothing; a refused
// one goes to the helper with an empty right, bit 31 choosing the level
// (1 when set, 2 when clear) and cleared from the flags; the mode only
// with O_CREAT.
TEST_F(AuthAccess, AuthOpenFallsBackToTheHelperOnEacces) {
  std::string readable = dir.file("readable");
  std::ofstream(readable) << "x";
  int fd = auth_open(readable.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(requests(), std::vector<std::string>{});
  EXPECT_EQ(auth_open(dir.file("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(requests(), std::vector<std::string>{});

  // A file whose plain open is refused: as root, the calls are made with
  // the effective user nobody (the fake helper then runs as that user).
  std::string locked = dir.file("locked");
  std::ofstream(locked) << "x";
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  struct BecomeNobody {
    bool changed = false;
    ~BecomeNobody() {
      if (changed) {
        EXPECT_EQ(seteuid(0), 0);
      }
    }
  } nobody;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::ofstream(log, std::ios::app).flush();
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    ASSERT_EQ(seteuid(65534), 0);
    nobody.changed = true;
  }
  ASSERT_EQ(open(locked.c_str(), O_RDONLY), -1);
  ASSERT_EQ(errno, EACCES);
  fd = auth_open(locked.c_str(), O_RDWR | AUTH_OPEN_INTERACTIVE);
  EXPECT_TRUE(is_dev_null(fd));
  close(fd);
  fd = auth_open(locked.c_str(), O_RDONLY | O_CREAT, 0640);
  EXPECT_TRUE(is_dev_null(fd));
  close(fd);
  EXPECT_EQ(requests(), (std::vector<std::string>{"1 access " + locked + " 2 0 1 \"\"", "1 GET_FD",
                                                  "2 access " + locked + " 40 1a0 2 \"\"", "2 GET_FD"}));
}

// An exclusive lock on a device this process holds by a claim: sent
// without the bit, taken here with flock on the received descriptor.
TEST_F(AuthAccess, ExclusiveLockOnAClaimedDeviceIsTakenHere) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("disk.img");
  std::ofstream(image) << std::string(1 << 20, '\0');
  testsupport::LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  struct stat st {};
  ASSERT_EQ(stat(disk.path().c_str(), &st), 0);
  device_set_claimed(st.st_rdev, true);
  int fd = -1;
  EXPECT_EQ(auth_openx(disk.path().c_str(), O_RDWR | O_EXLOCK, 0, 1, nullptr, &fd), 0);
  EXPECT_EQ(device_lock_flags(fd), O_EXLOCK);
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the received descriptor holds the lock";
  close(other);
  device_close(fd);
  device_set_claimed(st.st_rdev, false);
  EXPECT_EQ(requests(), (std::vector<std::string>{"1 access " + disk.path() + " 2 0 1", "1 GET_FD"}));
}

} // namespace
