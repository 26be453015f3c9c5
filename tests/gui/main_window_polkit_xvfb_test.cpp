// The real program as the test user, beside the production helper
// (set-user-ID root), under Xvfb: a root-only loop device holding a GPT
// made by sgdisk shows the lock; a click on it, the fake agent approves,
// and the pie chart shows sgdisk's partitions.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/auth/subject.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"
#include "tests/support/ui/x11_session.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"

using namespace uitest;
using testsupport::FakeAgent;
using testsupport::LoopDevice;
using testsupport::PrivilegedLayout;
using testsupport::TempDir;
using testsupport::TestUser;

namespace {

using guitest::waitForGeometry;

// The polkit agent's round trip comes before the window settles.
constexpr int kPolkitGeometryWait = 60000;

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
    (void)chown(path.c_str(), 0, gid);
    (void)chmod(path.c_str(), mode);
  }
  std::string path;
  mode_t mode = 0660;
  gid_t gid = 0;
};

// A folder the test user owns.
std::string userFolder(const TempDir &dir, const std::string &name, const TestUser &user) {
  std::string path = dir.file(name);
  mkdir(path.c_str(), 0700);
  EXPECT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
  return path;
}

TEST(TamselAsTheUser, ARootOnlyDiskShowsTheLockAndTheApprovedGrantShowsItsPartitions) {
  PrivilegedLayout layout;
  TestUser user;
  REQUIRE_PRIVILEGED_SETUP(layout, user);
  REQUIRE_POLKIT();
  REQUIRE_LOOP_DEVICES();
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(layout.install(testsupport::production_helper_path(), "bin/Tamsel Helper", 04755));
  ASSERT_TRUE(layout.install(TAMSEL_PROGRAM, "bin/Tamsel", 0755));
  testsupport::run_tool_ok({"cp", "-r", TAMSEL_RESOURCES, layout.path("Resources")});
  testsupport::run_tool_ok({"chmod", "-R", "a+rX", layout.path("Resources")});

  const std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 40 << 20);
  testsupport::run_tool_ok({"sgdisk", "-n", "1:2048:+8M", "-n", "2:0:+16M", "-n", "3:0:+4M", image});
  const std::string expected = testsupport::run_tool_ok({"sgdisk", "-p", image});
  LoopDevice loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  RootOnly rootOnly(loop.path());

  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  // The X server's cookie, in a file the user owns.
  const std::string home = userFolder(dir, "home", user);
  const std::string cookie = home + "/Xauthority";
  testsupport::run_tool_ok({"cp", server.authorityFile(), cookie});
  ASSERT_EQ(chown(cookie.c_str(), user.uid, user.gid), 0);
  const std::string geometry = userFolder(dir, "out", user) + "/geometry.json";
  const std::string suppressions = guitest::writeLeakSuppressions(dir);
  chmod(suppressions.c_str(), 0644);
  std::string device = loop.path().substr(5); // "loopN"

  std::vector<std::string> argv = layout.run_as(
      user, {"/usr/bin/env", "XAUTHORITY=" + cookie, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
             "TMPDIR=" + home, "TAMSEL_TEST_DEVICES=" + device, "TAMSEL_TEST_GEOMETRY=" + geometry,
             "TAMSEL_RESOURCES_DIR=" + layout.path("Resources"),
             "LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0", layout.path("bin/Tamsel"),
             "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO"});
  GuiProgram program(server, argv);
  ASSERT_TRUE(program.started()) << program.error();
  XSession x(server);
  const std::string window = x.waitForWindow("^Tamsel$", 60000);
  ASSERT_FALSE(window.empty()) << program.finish().error;

  // The device cannot be read as the user: the lock, for its raw device.
  QJsonObject g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    return o["bezelView"].toString() == "notAuthorisedView" && !o["widgets"].toObject()["lockButton"].toArray().isEmpty() &&
           o["widgets"].toObject()["lockButton"].toArray()[2].toInt() > 0;
  }, kPolkitGeometryWait);
  ASSERT_EQ(g["bezelView"].toString().toStdString(), "notAuthorisedView");
  EXPECT_EQ(g["diskLockState"].toInt(), 0);

  // The fake agent answers for the program's process.
  std::optional<uint64_t> start = process_start_time(pid_t(program.pid()));
  ASSERT_TRUE(start);
  FakeAgent agent(std::to_string(program.pid()) + "," + std::to_string(*start) + "," + std::to_string(user.uid), true,
                  dir.file("agent.log"));
  ASSERT_TRUE(agent.ready());

  QJsonArray b = g["widgets"].toObject()["lockButton"].toArray();
  ASSERT_TRUE(x.click(QPoint(b[0].toInt() + b[2].toInt() / 2, b[1].toInt() + b[3].toInt() / 2)));
  g = waitForGeometry(geometry, [](const QJsonObject &o) {
    return o["bezelView"].toString().isEmpty() && o["pie"].toObject()["slices"].toArray().size() == 3;
  }, kPolkitGeometryWait);
  EXPECT_EQ(g["pie"].toObject()["slices"].toArray().size(), 3) << expected;
  // The rows are sgdisk's partitions.
  std::set<std::pair<int64_t, int64_t>> rows, judged;
  for (const auto &r : g["partitionRows"].toArray())
    rows.insert({r.toObject()["start"].toInteger(), r.toObject()["blocks"].toInteger()});
  std::istringstream in(expected);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.find("Number  Start") != std::string::npos)
      table = true;
    int64_t number, first, last;
    if (table && std::istringstream(line) >> number >> first >> last)
      judged.insert({first, last - first + 1});
  }
  EXPECT_EQ(judged.size(), 3u);
  EXPECT_EQ(rows, judged);
  EXPECT_EQ(g["diskLockState"].toInt(), 1) << "granted through the helper";
  EXPECT_GE(agent.dialogs(), 1);

  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+q"));
  TaskResult ended = program.finish(60000);
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << ":\n" << ended.error;
}

} // namespace
