// What the main window's tests share: the real controller over the
// simulated Disk Arbitration backend (each test runs in its own process,
// since the layer's singleton lives as long as the process), a scripted
// authorisation controller, disk images made by independent tools, and
// the tools' own lists of their partitions.
#pragma once

#include <QApplication>
#include <QTableView>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/diskaccess/TMAuthorisationController.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/defaults.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/model/Partition.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/alert_responder.h"
#include "tests/support/ui/gui_test.h"

namespace mwtest {

// Makes the tests' application a KXApplication; for a test file's static
// initialiser, before the first test makes the application.
inline bool useKXApplication() {
  uitest::setApplicationMaker(
      [](int &argc, char **argv) -> std::unique_ptr<UiApplication> { return std::make_unique<KXApplication>(argc, argv); });
  return true;
}

// Answers every open with a status (EACCES unless told), every grant yes,
// and records the calls.
class ScriptedAuth : public TMAuthorisationController {
public:
  int status = EACCES;
  std::vector<std::string> calls;
  int fdForAccessToDisk(const std::string &path, const KXDiskCacheOptions *, int32_t *error) override {
    calls.push_back("open " + path);
    if (error)
      *error = status;
    return -1;
  }
  bool authoriseReadAccessForDisk(const std::string &path, bool) override {
    calls.push_back("authorise " + path);
    return true;
  }
  bool authoriseWriteAccessForDisk(const std::string &path, bool) override {
    calls.push_back("authorise write " + path);
    return true;
  }
  void revokeReadAccessForDisk(const std::string &path) override { calls.push_back("revoke " + path); }
  void revokeWriteAccessForDisk(const std::string &path) override { calls.push_back("revoke write " + path); }
  bool authoriseAccessForEverythingAllowingInteraction(bool) override {
    calls.push_back("everything");
    return false;
  }
};

// A raw image of `bytes` made by a tool's command line (IMAGE replaced by
// its path); answers the path.
inline std::string toolImage(const testsupport::TempDir &dir, const std::string &name, uint64_t bytes,
                             std::vector<std::string> argv, const std::string &input = {}) {
  std::string path = dir.file(name);
  testsupport::make_sparse_image(path, bytes);
  for (auto &a : argv)
    if (a == "IMAGE")
      a = path;
  testsupport::run_tool_ok(argv, input);
  return path;
}

using Extents = std::set<std::pair<uint64_t, uint64_t>>; // (start, blocks)

inline Extents sgdiskExtents(const std::string &image) {
  Extents out;
  std::istringstream in(testsupport::run_tool_ok({"sgdisk", "-p", image}));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.find("Number  Start") != std::string::npos) {
      table = true;
      continue;
    }
    if (!table)
      continue;
    std::istringstream fields(line);
    uint64_t number, start, end;
    if (fields >> number >> start >> end)
      out.insert({start, end - start + 1});
  }
  return out;
}

// sfdisk -d without extended containers (types 5, f, 85).
inline Extents sfdiskExtents(const std::string &image) {
  Extents out;
  std::istringstream in(testsupport::run_tool_ok({"sfdisk", "-d", image}));
  std::string line;
  while (std::getline(in, line)) {
    auto s = line.find("start=");
    auto z = line.find("size=");
    auto t = line.find("type=");
    if (s == std::string::npos || z == std::string::npos || t == std::string::npos)
      continue;
    std::string type = line.substr(t + 5, line.find_first_of(", ", t + 5) - (t + 5));
    if (type == "5" || type == "f" || type == "85")
      continue;
    out.insert({std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5))});
  }
  return out;
}

inline Extents partedExtents(const std::string &image) {
  Extents out;
  std::istringstream in(testsupport::run_tool_ok({"parted", "-s", "-m", image, "unit", "s", "print"}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
      continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string x;
    while (std::getline(fields, x, ':'))
      f.push_back(x);
    if (f.size() < 4)
      continue;
    out.insert({std::stoull(f[1]), std::stoull(f[3])});
  }
  return out;
}

class MainWindowTest : public uitest::GuiTest {
public:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("TMPDIR", scratch.path().c_str(), 1);
    backend = std::make_shared<diskarb::SimulatedBackend>();
    KXDiskArbitration::installBackend(backend);
  }
  void TearDown() override { close(); }

  // The controller with its window, set up as the window description
  // would (awakeFromNib); `launch` finishes launching too.
  void make(bool launch = true) {
    controller = gui::TMMainController::create();
    controller->setAuthController(auth);
    controller->setPlainOpen([this](const char *path, int) {
      plainOpens.push_back(path);
      errno = plainOpenErrno;
      return -1;
    });
    controller->setSleep([] {});
    KXApplication::instance()->setDelegate(controller.get());
    controller->awakeFromNib();
    if (launch)
      controller->applicationDidFinishLaunching();
  }
  void close() {
    if (!controller)
      return;
    KXApplication::instance()->setDelegate(nullptr);
    VMDKDisk::setMainController(nullptr);
    ::TMDiskAccessController::setMainController(nullptr);
    controller.reset();
  }

  const gui::TMMainController::Outlets &o() const { return controller->outlets(); }

  // Lets reports from the Disk Arbitration thread reach the controller.
  bool until(const std::function<bool()> &done) { return uitest::processEventsUntil(done, 20000); }

  std::vector<std::string> diskRows() const {
    std::vector<std::string> names;
    for (const auto &row : controller->visibleDiskList())
      names.push_back(row.disk->mediaBSDName().empty() ? row.disk->bestName() : row.disk->mediaBSDName());
    return names;
  }
  int selectedRow(const QTableView *table) const {
    auto rows = table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
  }
  // The partition table's (start, blocks), read back through the map.
  Extents listed() const {
    Extents out;
    for (const auto &e : controller->partitionList()) {
      auto p = controller->currentMap()->partitionByID(e.partitionID);
      out.insert({uint64_t(p->base()), e.size / 512});
    }
    return out;
  }

  testsupport::TempDir config, scratch, images;
  std::shared_ptr<diskarb::SimulatedBackend> backend;
  std::shared_ptr<ScriptedAuth> auth = std::make_shared<ScriptedAuth>();
  std::shared_ptr<gui::TMMainController> controller;
  std::vector<std::string> plainOpens;
  int plainOpenErrno = ENOENT;
};

// The main window over disk images it opens, the filesystems' support
// classes registered.
class OpenedImageTest : public MainWindowTest {
public:
  void SetUp() override {
    MainWindowTest::SetUp();
    registerFilesystemSupportClasses();
  }

  // sgdisk's GPT of three partitions (8 MiB named Alpha, 8 MiB, 4 MiB) on
  // 40 MiB; answers its path.
  std::string threePartitionGPT() const {
    return toolImage(images, "gpt.raw", 40 << 20,
                     {"sgdisk", "-n", "1:2048:+8M", "-c", "1:Alpha", "-n", "2:0:+8M", "-n", "3:0:+4M", "IMAGE"});
  }
  // The controller made, then `image` opened in it.
  void makeAndOpen(const std::string &image) {
    make();
    ASSERT_NO_FATAL_FAILURE(openRecognised(image));
  }
  // `image` opened in the window and its map recognised; settled.
  void openRecognised(const std::string &image) {
    ASSERT_TRUE(controller->openDiskImageAtPath(image));
    ASSERT_TRUE(controller->currentMap() && controller->currentMap()->isRecognised());
    settle();
  }
  // Lets the scheduled reload of the operations list run.
  virtual void settle() {
    QCoreApplication::sendPostedEvents();
    advanceClock(0.06);
    QCoreApplication::sendPostedEvents();
  }
};

} // namespace mwtest
