// 200 operations queued on a GUID map of 128 partitions (made by sgdisk),
// then one more queue change until the views are redrawn: the queue change
// with the engine's replay of the whole queue, the operations list and the
// views rebuilt, and the main window and the operations panel drawn; the
// replay alone is timed apart.  Both against the budget of one 60 Hz
// frame.  Runs offscreen (QT_QPA_PLATFORM=offscreen unless set); time a
// release build.
#include <QApplication>
#include <QPixmap>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/widgets/KXWindow.h"
#include "bench/common/bench_compare.h"
#include "bench/gui/gui_bench_support.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/diskarb/simulated.h"
#include "platform/foundation/task.h"
#include "shared/model/Partition.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartWipeOperation.h"

int main(int argc, char **argv) {
  const std::string image = guibench::gpt128ImageInItsOwnFolder();
  if (image.empty())
    return 1;
  KXDiskArbitration::installBackend(std::make_shared<diskarb::SimulatedBackend>());
  KXApplication app(argc, argv);
  auto controller = guibench::launchedController(app);
  const auto &o = controller->outlets();
  if (!o.pendingOperationsPanel->isVisible())
    controller->toggleOperationsPanel();
  o.mainWindow->show();
  if (!guibench::openedAs128(*controller, image))
    return 1;
  // 200 operations: a rename of every partition and a wipe of 72 of them.
  std::vector<int64_t> ids;
  for (size_t i = 0; i < 128; i++)
    ids.push_back(controller->currentMap()->IDFromIndex(i));
  auto queue = controller->operationController();
  const KXDiskRef disk = controller->selectedDisk();
  for (size_t i = 0; i < 128; i++)
    if (!queue->addOperation(PartRenameOperation::renameOperationForDevice(disk, ids[i], "p" + std::to_string(i))))
      return fprintf(stderr, "rename %zu refused\n", i), 1;
  for (size_t i = 0; i < 72; i++)
    if (!queue->addOperation(PartWipeOperation::wipeOperationForDevice(disk, ids[i])))
      return fprintf(stderr, "wipe %zu refused\n", i), 1;
  controller->performScheduledReload();
  QCoreApplication::processEvents();
  const size_t queued = controller->pendingOperations().size();
  fprintf(stderr, "   %zu operations listed\n", queued);

  // The queue change: the last partition renamed back and forth (its
  // rename replaced, so the queue keeps its length).
  int flip = 0;
  auto change = [&] {
    const std::string name = (flip++ & 1) ? "p127" : "last";
    return queue->addOperation(PartRenameOperation::renameOperationForDevice(disk, ids[127], name));
  };
  const bench::CompareOptions options = guibench::frameOptions();
  bench::compare("one more queue change with " + std::to_string(queued) + " operations queued",
                 {{"queue change, reload and draw", [&] {
                     if (!change())
                       return false;
                     controller->performScheduledReload();
                     QPixmap window = o.mainWindow->grab();
                     QPixmap panel = o.pendingOperationsPanel->grab();
                     return !window.isNull() && !panel.isNull() && controller->pendingOperations().size() >= 200;
                   }},
                  {"the engine's replay alone", [&] { return change(); }},
                  guibench::oneFrame()},
                 options);
  guibench::release(app, controller);
  return 0;
}
