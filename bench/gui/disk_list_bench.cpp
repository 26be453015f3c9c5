// The main window's disk list rebuilt with 64 disks (sorted by BSD name,
// filtered, a row each with name, device path and icon, the table reloaded
// and the selection kept), against the budget of one 60 Hz frame: a
// rebuild that takes less leaves the frame free for drawing.  The disks
// come from the simulated disk service.  Runs offscreen
// (QT_QPA_PLATFORM=offscreen unless set); time a release build.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "bench/common/bench_compare.h"
#include "bench/gui/gui_bench_support.h"
#include "gui/TMMainController.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/runloop.h"

int main(int argc, char **argv) {
  if (guibench::offscreenSettingsFolder().empty())
    return 1;
  auto backend = std::make_shared<diskarb::SimulatedBackend>();
  KXDiskArbitration::installBackend(backend);
  KXApplication app(argc, argv);
  auto controller = guibench::launchedController(app);
  const int disks = 64;
  for (int i = 0; i < disks; i++) {
    plist::Dictionary d;
    d[diskarb::kDescriptionMediaSizeKey] = int64_t(1) << 30;
    backend->appear("disk" + std::to_string(disks - i), {}, d);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller->disks().size() < size_t(disks) && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (controller->disks().size() != size_t(disks)) {
    fprintf(stderr, "only %zu of %d disks appeared\n", controller->disks().size(), disks);
    return 1;
  }
  controller->refreshDiskDeviceList();
  const bench::CompareOptions options = guibench::frameOptions();
  bench::compare("disk list of 64 disks",
                 {{"rebuild", [&] {
                     controller->refreshDiskDeviceList();
                     return controller->visibleDiskList().size() == size_t(disks);
                   }},
                  guibench::oneFrame()},
                 options);
  guibench::release(app, controller);
  return 0;
}
