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
#include "bench/gui/gui_bench_support.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/task.h"

int main(int argc, char **argv) {
  // 128 partitions of 256 KiB.
  const std::string image = guibench::gpt128ImageInItsOwnFolder();
  if (image.empty())
    return 1;
  KXDiskArbitration::installBackend(std::make_shared<diskarb::SimulatedBackend>());
  KXApplication app(argc, argv);
  auto controller = guibench::launchedController(app);
  const auto &o = controller->outlets();
  if (!o.partitionMapPanel->isVisible())
    controller->togglePartitionMapPanel();
  o.mainWindow->show();
  if (!guibench::openedAs128(*controller, image))
    return 1;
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
  const bench::CompareOptions options = guibench::frameOptions();
  bench::compare("GUID map of 128 partitions",
                 {{"reload and draw", [&] {
                     controller->reloadPartitionInformation();
                     QPixmap window = o.mainWindow->grab();
                     QPixmap panel = o.partitionMapPanel->grab();
                     return !window.isNull() && !panel.isNull() && o.partitionMapView->numberOfPartitions() >= 128;
                   }},
                  guibench::oneFrame()},
                 options);
  guibench::release(app, controller);
  return 0;
}
