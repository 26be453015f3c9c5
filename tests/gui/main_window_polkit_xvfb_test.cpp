// The real program as the test user, beside the production helper
// (set-user-ID root), under Xvfb: a root-only loop device holding a GPT
// made by sgdisk shows the lock; a click on it, the fake agent approves,
// and the pie chart shows sgdisk's partitions.  Without an agent, or
// without a system bus, the click brings a sheet that says why.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>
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

// The program as the test user beside the production helper, on a
// root-only loop device holding sgdisk's GPT, until its lock shows.
struct ProgramAsTheUser {
  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::string image, expected, geometry;
  std::optional<LoopDevice> loop;
  std::optional<RootOnly> rootOnly;
  std::optional<GuiProgram> program;
  std::optional<XSession> x;
  std::string window;
  QJsonObject locked;

  // False (with a failure added) where a step failed; the caller checks
  // the requirements first.
  bool start(const std::vector<std::string> &environment) {
    chmod(dir.path().c_str(), 0755);
    if (!layout.install(testsupport::production_helper_path(), "bin/Tamsel Helper", 04755) ||
        !layout.install(TAMSEL_PROGRAM, "bin/Tamsel", 0755)) {
      ADD_FAILURE() << "the layout could not be made";
      return false;
    }
    testsupport::run_tool_ok({"cp", "-r", TAMSEL_RESOURCES, layout.path("Resources")});
    testsupport::run_tool_ok({"chmod", "-R", "a+rX", layout.path("Resources")});
    image = dir.file("disk.img");
    testsupport::make_sparse_image(image, 40 << 20);
    testsupport::run_tool_ok({"sgdisk", "-n", "1:2048:+8M", "-n", "2:0:+16M", "-n", "3:0:+4M", image});
    expected = testsupport::run_tool_ok({"sgdisk", "-p", image});
    loop.emplace(image);
    if (!loop->attached()) {
      ADD_FAILURE() << loop->error();
      return false;
    }
    rootOnly.emplace(loop->path());

    const testsupport::XvfbServer &server = testsupport::shared_xvfb();
    // The X server's cookie, in a file the user owns.
    const std::string home = userFolder(dir, "home", user);
    const std::string cookie = home + "/Xauthority";
    testsupport::run_tool_ok({"cp", server.authorityFile(), cookie});
    EXPECT_EQ(chown(cookie.c_str(), user.uid, user.gid), 0);
    geometry = userFolder(dir, "out", user) + "/geometry.json";
    const std::string suppressions = guitest::writeLeakSuppressions(dir);
    chmod(suppressions.c_str(), 0644);
    const std::string device = loop->path().substr(5); // "loopN"
    std::vector<std::string> command = {"/usr/bin/env", "XAUTHORITY=" + cookie, "HOME=" + home,
                                        "XDG_CONFIG_HOME=" + home + "/config", "TMPDIR=" + home,
                                        "TAMSEL_TEST_DEVICES=" + device, "TAMSEL_TEST_GEOMETRY=" + geometry,
                                        "TAMSEL_RESOURCES_DIR=" + layout.path("Resources"),
                                        "LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {layout.path("bin/Tamsel"), "-KXDisableLogRedirect", "YES",
                                   "-authoriseOnceAtStartUp", "NO"});
    program.emplace(server, layout.run_as(user, command));
    if (!program->started()) {
      ADD_FAILURE() << program->error();
      return false;
    }
    x.emplace(server);
    window = x->waitForWindow("^Tamsel$", 60000);
    if (window.empty()) {
      ADD_FAILURE() << program->finish().error;
      return false;
    }
    // The device cannot be read as the user: the lock, for its raw device.
    locked = waitForGeometry(geometry, [&](const QJsonObject &o) {
      return o["bezelView"].toString() == "notAuthorisedView" && !o["widgets"].toObject()["lockButton"].toArray().isEmpty() &&
             o["widgets"].toObject()["lockButton"].toArray()[2].toInt() > 0;
    }, kPolkitGeometryWait);
    EXPECT_EQ(locked["diskLockState"].toInt(), 0);
    return locked["bezelView"].toString() == "notAuthorisedView";
  }

  bool clickTheLock() {
    QJsonArray b = locked["widgets"].toObject()["lockButton"].toArray();
    return x->click(QPoint(b[0].toInt() + b[2].toInt() / 2, b[1].toInt() + b[3].toInt() / 2));
  }

  void quit() {
    ASSERT_TRUE(x->focus(window));
    ASSERT_TRUE(x->key("ctrl+q"));
    TaskResult ended = program->finish(60000);
    EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << ":\n" << ended.error;
  }
};

TEST(TamselAsTheUser, ARootOnlyDiskShowsTheLockAndTheApprovedGrantShowsItsPartitions) {
  ProgramAsTheUser run;
  REQUIRE_PRIVILEGED_SETUP(run.layout, run.user);
  REQUIRE_POLKIT();
  REQUIRE_LOOP_DEVICES();
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  ASSERT_TRUE(run.start({}));

  // The fake agent answers for the program's process.
  std::optional<uint64_t> start = process_start_time(pid_t(run.program->pid()));
  ASSERT_TRUE(start);
  FakeAgent agent(std::to_string(run.program->pid()) + "," + std::to_string(*start) + "," + std::to_string(run.user.uid),
                  true, run.dir.file("agent.log"));
  ASSERT_TRUE(agent.ready());

  ASSERT_TRUE(run.clickTheLock());
  QJsonObject g = waitForGeometry(run.geometry, [](const QJsonObject &o) {
    return o["bezelView"].toString().isEmpty() && o["pie"].toObject()["slices"].toArray().size() == 3;
  }, kPolkitGeometryWait);
  EXPECT_EQ(g["pie"].toObject()["slices"].toArray().size(), 3) << run.expected;
  // The rows are sgdisk's partitions.
  std::set<std::pair<int64_t, int64_t>> rows, judged;
  for (const auto &r : g["partitionRows"].toArray())
    rows.insert({r.toObject()["start"].toInteger(), r.toObject()["blocks"].toInteger()});
  std::istringstream in(run.expected);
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
  run.quit();
}

// No authentication agent runs (none is started), or the program's system
// bus is not there: a click on the lock brings a sheet saying why, and the
// lock stays locked.
TEST(TamselAsTheUser, TheLockClickedWithoutAnAgentOrABusSaysWhyInASheet) {
  struct Case {
    const char *what;
    std::vector<std::string> environment;
    const char *says;
  } cases[] = {
      {"no agent", {}, "No authentication agent is running"},
      {"no system bus", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"}, "The system message bus is not running"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProgramAsTheUser run;
    REQUIRE_PRIVILEGED_SETUP(run.layout, run.user);
    REQUIRE_POLKIT();
    REQUIRE_LOOP_DEVICES();
    REQUIRE_XVFB();
    REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(run.start(c.environment));
    ASSERT_TRUE(run.clickTheLock());
    QJsonObject g = waitForGeometry(run.geometry, [](const QJsonObject &o) {
      return !o["sheet"].toObject()["text"].toString().isEmpty();
    }, kPolkitGeometryWait);
    const std::string text = g["sheet"].toObject()["text"].toString().toStdString();
    EXPECT_EQ(text.rfind("Unable to authenticate\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(g["bezelView"].toString().toStdString(), "notAuthorisedView") << "the lock stays";
    EXPECT_EQ(g["diskLockState"].toInt(), 0);
    // The sheet's button (Return, in the window it is attached to) ends it.
    bool ended = false;
    for (int attempt = 0; attempt < 3 && !ended; attempt++) {
      ASSERT_TRUE(run.x->focus(run.window));
      ASSERT_TRUE(run.x->key("Return"));
      g = waitForGeometry(run.geometry, [](const QJsonObject &o) { return o["sheet"].toObject()["name"].toString().isEmpty(); },
                          5000, false);
      ended = g["sheet"].toObject()["name"].toString().isEmpty();
    }
    EXPECT_TRUE(ended) << "the sheet stayed";
    // SIGTERM quits as Quit does.
    ASSERT_EQ(kill(pid_t(run.program->pid()), SIGTERM), 0);
    TaskResult finished = run.program->finish(60000);
    EXPECT_TRUE(finished.succeeded()) << "status " << finished.exitStatus << ":\n" << finished.error;
  }
}

} // namespace
