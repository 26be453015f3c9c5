// Alert sheets and quitting.
#include <QWidget>

#include "app-common/widgets/KXWindow.h"
#include "gui/TMAlertSheet.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/core/TMFormat.h"
#include "platform/foundation/localized.h"
#include "platform/ui/alert.h"
#include "platform/ui/defaults_watcher.h"
#include "platform/ui/sheet.h"

// Puts up alert sheets and does the last work before the process ends. A sheet builds its text
// from a format and its arguments, shows whichever of the three buttons are given, in that order,
// and hands the window, the button code and the context pointer to the caller's function, if there
// is one. At termination the window frames are saved and the private folders of opened images are
// deleted.
void TMBeginAlertSheet(const std::string &title, const std::optional<std::string> &firstButton,
                       const std::optional<std::string> &secondButton, const std::optional<std::string> &thirdButton,
                       QWidget *window, TMAlertSheetDidEnd didEnd, void *context, const std::string &format,
                       const std::vector<std::string> &arguments) {
  ui::Alert alert;
  alert.setMessageText(title);
  alert.setInformativeText(TMLocalizedFormat(format, arguments));
  for (const auto &button : {firstButton, secondButton, thirdButton})
    if (button)
      alert.addButton(*button);
  ui::beginSheet(window, alert, [didEnd, context, window](int code) {
    if (didEnd)
      didEnd(window, code, context);
  });
}

namespace gui {

void TMMainController::showAlertSheet(const std::string &title, const std::string &text) {
  // The text is an argument: outside words (a file name, a reason) are
  // never read as a format.
  TMBeginAlertSheet(title, std::nullopt, std::nullopt, std::nullopt, mainWindow_, nullptr, nullptr, "%@", {text});
}

void TMMainController::applicationWillTerminate(const Notification &) {
  terminating_ = true;
  Outlets &o = *outlets_;
  ui::saveFrame(o.mainWindow, "Main Window");
  ui::saveFrame(o.inspector, "Inspector");
  ui::saveFrame(o.pendingOperationsPanel, "Operations Panel");
  ui::saveFrame(o.warningsPanel, "Warnings Panel");
  ui::saveFrame(o.partitionMapPanel, "Partition Map Panel");
  // Folders whose image has already left the disk list went with it; this deletes the ones still
  // on record.
  removePrivateImageFolders();
}

} // namespace gui
