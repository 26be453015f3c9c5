// What the main window's benchmarks share: an offscreen application with
// settings in a folder of its own, the main controller launched as the
// program launches it (and let go again), a GUID image of 128 partitions
// made by sgdisk, and the budget of one 60 Hz frame.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/ui/KXApplication.h"
#include "bench/common/bench_compare.h"
#include "gui/TMMainController.h"
#include "platform/foundation/task.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/model/Partition.h"

namespace guibench {

// Offscreen unless QT_QPA_PLATFORM is set; settings in a new folder under
// /tmp, whose path is answered ("" when it cannot be made).
inline std::string offscreenSettingsFolder() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char config[] = "/tmp/tamsel-bench-XXXXXX";
  if (!mkdtemp(config))
    return {};
  setenv("XDG_CONFIG_HOME", config, 1);
  return config;
}

// A 64 MiB image in `folder` holding a GUID map of 128 partitions of
// 256 KiB, made by sgdisk; answers its path ("" after printing why).
inline std::string gpt128Image(const std::string &folder) {
  const std::string image = folder + "/gpt128.raw";
  if (FILE *f = fopen(image.c_str(), "w")) {
    fclose(f);
    if (truncate(image.c_str(), 64 << 20) != 0)
      return {};
  }
  std::vector<std::string> args = {"sgdisk"};
  for (int i = 1; i <= 128; i++) {
    args.push_back("-n");
    args.push_back(std::to_string(i) + ":0:+256K");
  }
  args.push_back(image);
  TaskResult made = run_task(args);
  if (!made.succeeded()) {
    fprintf(stderr, "sgdisk failed: %s\n", made.error.c_str());
    return {};
  }
  return image;
}

// Offscreen, settings and temporary files in a new folder, and in it the
// image of gpt128Image; answers its path ("" when any of it failed).
inline std::string gpt128ImageInItsOwnFolder() {
  const std::string folder = offscreenSettingsFolder();
  if (folder.empty())
    return {};
  setenv("TMPDIR", folder.c_str(), 1);
  return gpt128Image(folder);
}

// The main controller made, set up as the window description would and
// launched, `app`'s delegate.
inline std::shared_ptr<gui::TMMainController> launchedController(KXApplication &app) {
  auto controller = gui::TMMainController::create();
  app.setDelegate(controller.get());
  controller->awakeFromNib();
  controller->applicationDidFinishLaunching();
  return controller;
}

// Lets the controller go: no longer the delegate nor the main controller.
inline void release(KXApplication &app, std::shared_ptr<gui::TMMainController> &controller) {
  app.setDelegate(nullptr);
  VMDKDisk::setMainController(nullptr);
  ::TMDiskAccessController::setMainController(nullptr);
  controller.reset();
}

// `image` opened in the controller as a map of 128 partitions (false after
// printing why).
inline bool openedAs128(gui::TMMainController &controller, const std::string &image) {
  if (!controller.openDiskImageAtPath(image) || !controller.currentMap() ||
      controller.currentMap()->partitions().size() != 128) {
    fprintf(stderr, "the image did not open as a map of 128 partitions\n");
    return false;
  }
  return true;
}

// The side the others are held against: one frame at 60 Hz.
inline bench::Side oneFrame() {
  return {"one 60 Hz frame", [] {
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
            return true;
          }};
}

// Twenty runs, the page cache left alone (nothing is read from the disk).
inline bench::CompareOptions frameOptions() {
  bench::CompareOptions options;
  options.drop_cache = false;
  options.runs = 20;
  return options;
}

} // namespace guibench
