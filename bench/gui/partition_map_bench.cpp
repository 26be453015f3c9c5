// A GUID map of 128 partitions (made by sgdisk) re-read and shown: the map
// reloaded (partition list, pie chart, partition map table, bar and
// joiner) and the main window and the partition map panel drawn, against
// the budget of one 60 Hz frame.  Runs offscreen (QT_QPA_PLATFORM=offscreen
// unless set); time a release build.
#include <QApplication>
#include <QPixmap>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXWindow.h"
#include "bench/common/bench_compare.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/task.h"

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char config[] = "/tmp/tamsel-bench-XXXXXX";
  if (!mkdtemp(config))
    return 1;
  setenv("XDG_CONFIG_HOME", config, 1);
  setenv("TMPDIR", config, 1);
  // 128 partitions of 256 KiB.
  const std::string image = std::string(config) + "/gpt128.raw";
  if (FILE *f = fopen(image.c_str(), "w")) {
    fclose(f);
    if (truncate(image.c_str(), 64 << 20) != 0)
      return 1;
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
    return 1;
  }
  KXDiskArbitration::installBackend(std::make_shared<diskarb::SimulatedBackend>());
  KXApplication app(argc, argv);
  auto controller = gui::TMMainController::create();
  app.setDelegate(controller.get());
  controller->awakeFromNib();
  controller->applicationDidFinishLaunching();
  const auto &o = controller->outlets();
  if (!o.partitionMapPanel->isVisible())
    controller->togglePartitionMapPanel();
  o.mainWindow->show();
  if (!controller->openDiskImageAtPath(image) || !controller->currentMap() ||
      controller->currentMap()->partitions().size() != 128) {
    fprintf(stderr, "the image did not open as a map of 128 partitions\n");
    return 1;
  }
  QCoreApplication::processEvents();
  {
    // Where the time goes: each part alone, five times.
    auto t = [](const char *what, const std::function<void()> &f) {
      auto a = std::chrono::steady_clock::now();
      for (int i = 0; i < 5; i++) f();
      auto b = std::chrono::steady_clock::now();
      fprintf(stderr, "   %-7s %.1f ms\n", what, std::chrono::duration<double, std::milli>(b - a).count() / 5);
    };
    t("reload", [&] { controller->reloadPartitionInformation(); });
    t("window", [&] { o.mainWindow->grab(); });
    t("panel", [&] { o.partitionMapPanel->grab(); });
    t("bar", [&] { o.partitionMapView->grab(); });
    t("joiner", [&] { o.partitionJoinerView->grab(); });
    t("table", [&] { o.partitionMapTableView->grab(); });
    t("pie", [&] { o.pieChart->grab(); });
  }
  bench::CompareOptions options;
  options.drop_cache = false;
  options.runs = 20;
  bench::compare("GUID map of 128 partitions",
                 {{"reload and draw", [&] {
                     controller->reloadPartitionInformation();
                     QPixmap window = o.mainWindow->grab();
                     QPixmap panel = o.partitionMapPanel->grab();
                     return !window.isNull() && !panel.isNull() && o.partitionMapView->numberOfPartitions() >= 128;
                   }},
                  {"one 60 Hz frame", [] {
                     std::this_thread::sleep_for(std::chrono::microseconds(16667));
                     return true;
                   }}},
                 options);
  app.setDelegate(nullptr);
  VMDKDisk::setMainController(nullptr);
  ::TMMainController::setMainController(nullptr);
  controller.reset();
  return 0;
}
