// The real program under Xvfb: the environment each test gives it (its own
// settings and temporary folders, no device of this machine, the geometry
// file it writes, LeakSanitizer's suppressions) and a disk image opened
// through its File menu by the keyboard.
#pragma once

#include <QJsonObject>
#include <QPoint>
#include <QRect>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/gui/geometry_file.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

namespace guitest {

// Writes the LeakSanitizer suppressions the program runs with into `dir`
// and answers the file's path.  Fontconfig's own allocations that Qt leaves
// to the process's end (the terminate road ends the process from the main
// loop) are not ours.
inline std::string writeLeakSuppressions(const testsupport::TempDir &dir) {
  const std::string suppressions = dir.file("lsan.supp");
  FILE *f = fopen(suppressions.c_str(), "w");
  fputs("leak:libfontconfig.so\n", f);
  fclose(f);
  return suppressions;
}

// Types `text` into the Size cell of the map-table row at `row` (global):
// the cell clicked twice and, should the clicks have come too far apart
// for a double-click, F2 (which does nothing in an open editor); its text
// replaced, then Return.  The Partition Map panel is focused first where it
// shows as a window of its own within `panelWaitMs`.
inline void typeIntoSizeCell(uitest::XSession &x, const QRect &row, const std::string &text, int panelWaitMs) {
  const QPoint cell(row.x() + 15, row.center().y());
  const std::string panel = x.waitForWindow("^Partition Map$", panelWaitMs);
  if (!panel.empty()) {
    ASSERT_TRUE(x.focus(panel));
  }
  ASSERT_TRUE(x.click(cell));
  ASSERT_TRUE(x.click(cell));
  ASSERT_TRUE(x.key("F2"));
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type(text));
  ASSERT_TRUE(x.key("Return"));
}

// A test of the program started in this process's environment: settings
// and temporary files in a folder of its own, images only (no device of
// this machine), the geometry file at `geometry`.
class ProgramUnderXvfb : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    setenv("TAMSEL_TEST_DEVICES", "", 1);
    setenv("TAMSEL_TEST_GEOMETRY", geometry.c_str(), 1);
    setenv("LSAN_OPTIONS", ("suppressions=" + writeLeakSuppressions(dir) + ":print_suppressions=0").c_str(), 1);
  }
  // The next test's folder is made where this one's was made.
  void TearDown() override {
    if (oldTmp)
      setenv("TMPDIR", oldTmp->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // A kImageBytes image `name` in the test's folder, partitioned by sgdisk
  // with `partitioning` (its arguments but the path); answers its path.
  std::string sgdiskImage(const std::string &name, std::vector<std::string> partitioning) const {
    const std::string image = dir.file(name);
    testsupport::make_sparse_image(image, kImageBytes);
    partitioning.insert(partitioning.begin(), "sgdisk");
    partitioning.push_back(image);
    testsupport::run_tool_ok(partitioning);
    return image;
  }

  // File > Open Disk Image… by the keyboard in `window`, then `image` typed
  // into the file dialog, until the geometry satisfies `opened`.  As a
  // person would, a menu that did not open in time (keys that reached a
  // window still being shown) is closed and asked for again, and a path
  // that did not take is typed again over the first.  Answers the last
  // geometry read; a failure is added where a step or the wait failed.
  QJsonObject openImage(uitest::XSession &x, const std::string &window, const std::string &image,
                        const std::function<bool(const QJsonObject &)> &opened) {
    std::string dialog;
    for (int attempt = 0; attempt < 3 && dialog.empty(); attempt++) {
      if (!x.focus(window) || !x.key("alt+f") || !x.key("Return")) {
        ADD_FAILURE() << "the File menu could not be asked for";
        return {};
      }
      dialog = x.waitForWindow("^Open Disk Image$", 6000);
      if (dialog.empty() && !x.key("Escape")) {
        ADD_FAILURE() << "the menu could not be closed";
        return {};
      }
    }
    if (dialog.empty()) {
      ADD_FAILURE() << "the file dialog never came";
      return {};
    }
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!x.focus(dialog) || !x.key("ctrl+a") || !x.type(image) || !x.key("Return")) {
        ADD_FAILURE() << "the path could not be typed into the file dialog";
        return {};
      }
      const QJsonObject g = waitForGeometry(geometry, opened, 7000, false);
      if (opened(g) || x.waitForWindow("^Open Disk Image$", 1000).empty())
        break;
    }
    return waitForGeometry(geometry, opened);
  }

  static constexpr uint64_t kImageBytes = 40 << 20;
  std::optional<std::string> oldTmp = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
  testsupport::TempDir dir;
  const std::string geometry = dir.file("geometry.json");
};

} // namespace guitest
