// The main controller's actions, named by selector, with their validation
// for menu items, toolbar items and status-bar buttons: one table, filled
// once by subject (registerAction), that the responder layer consults.
// The terms of the rules: W the selected disk is writable, R the map is
// recognised and needs no repair, P a partition is selected, M there is a
// map, H no hold on the disk selection is open.  A menu item needs H
// besides its own condition; a toolbar item and a status-bar button do not.
#include <QApplication>
#include <QItemSelectionModel>
#include <QTableView>

#include "app-common/widgets/KXWindow.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/foundation/localized.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

namespace gui {

void TMMainController::registerAction(const std::string &selector, TMActionHandler handler) {
  actions_[selector] = std::move(handler);
}

const TMMainController::TMActionHandler *TMMainController::actionHandler(const std::string &selector) const {
  auto it = actions_.find(selector);
  return it == actions_.end() ? nullptr : &it->second;
}

bool TMMainController::respondsToAction(const std::string &action) const {
  const TMActionHandler *handler = actionHandler(action);
  return (handler && handler->perform) || KXApplicationDelegate::respondsToAction(action);
}

void TMMainController::performAction(const std::string &action, ui::ValidatedItem *sender) {
  const TMActionHandler *handler = actionHandler(action);
  if (handler && handler->perform) {
    // A copy: the action may register or replace handlers.
    auto perform = handler->perform;
    perform(sender);
    return;
  }
  KXApplicationDelegate::performAction(action, sender);
}

std::optional<bool> TMMainController::validateMenuItem(ui::ValidatedItem &item) {
  const TMActionHandler *handler = actionHandler(item.action());
  if (!handler)
    return KXApplicationDelegate::validateMenuItem(item);
  const bool allowed = handler->validateMenuItem ? handler->validateMenuItem(item) : true;
  return allowed && diskChangeAllowed();
}

std::optional<bool> TMMainController::validateToolbarItem(ui::ValidatedItem &item) {
  const TMActionHandler *handler = actionHandler(item.action());
  if (!handler)
    return KXApplicationDelegate::validateToolbarItem(item);
  return handler->validateToolbarItem ? handler->validateToolbarItem(item) : true;
}

std::optional<bool> TMMainController::validateStatusBarItem(ui::ValidatedItem &item) {
  const TMActionHandler *handler = actionHandler(item.action());
  if (!handler)
    return KXApplicationDelegate::validateStatusBarItem(item);
  return handler->validateStatusBarItem ? handler->validateStatusBarItem(item) : true;
}

// ---- the actions of the operations list, deleting and undo

bool TMMainController::mapWindowIsKey() const {
  const QWidget *key = QApplication::activeWindow();
  return key && (key == outlets_->mainWindow || key == outlets_->partitionMapPanel);
}

bool TMMainController::selectedPartitionDestroyable() const {
  return diskIsWritable(selectedDisk_) && selectedPartition_ && currentMap_ &&
         currentMap_->couldDestroyPartitionWithID(selectedPartition_->partitionID());
}

void TMMainController::registerOperationActions() {
  const Outlets &o = *outlets_;
  auto W = [this] { return diskIsWritable(selectedDisk_); };
  auto P = [this] { return selectedPartition_ != nullptr; };

  registerAction("destroyPartition:",
                 {[this](ui::ValidatedItem *) { destroyPartition(); }, nullptr,
                  [this](ui::ValidatedItem &) { return mapWindowIsKey() && selectedPartitionDestroyable(); }, nullptr});
  registerAction("wipePartition:", {[this](ui::ValidatedItem *) { wipePartition(); },
                                    [W, P](ui::ValidatedItem &) { return W() && P(); },
                                    [this, W, P](ui::ValidatedItem &) { return mapWindowIsKey() && W() && P(); },
                                    nullptr});
  registerAction("delete:", {[this](ui::ValidatedItem *) { deleteSelection(); },
                             [this, &o](ui::ValidatedItem &) {
                               if (mapWindowIsKey() && selectedPartitionDestroyable())
                                 return true;
                               const QTableView *table = o.pendingOperationsTableView;
                               return o.pendingOperationsPanel && o.pendingOperationsPanel->isActiveWindow() &&
                                      table->selectionModel() && table->selectionModel()->hasSelection();
                             },
                             nullptr, nullptr});
  registerAction("cancelOperation:", {[this](ui::ValidatedItem *) { cancelOperation(); }, nullptr, nullptr, nullptr});
  registerAction("showWarningsPanel:", {[this](ui::ValidatedItem *) { showWarningsPanel(); }, nullptr, nullptr, nullptr});

  // Undo and Redo act on the queue's undo manager, titled with its action
  // names ("Undo Resize").
  auto undoRedo = [this](bool redo) {
    TMActionHandler handler;
    handler.perform = [this, redo](ui::ValidatedItem *) {
      auto manager = windowWillReturnUndoManager(mainWindow_);
      if (!manager || !diskChangeAllowed())
        return;
      if (redo && manager->canRedo())
        manager->redo();
      else if (!redo && manager->canUndo())
        manager->undo();
    };
    handler.validateMenuItem = [this, redo](ui::ValidatedItem &item) {
      auto manager = windowWillReturnUndoManager(mainWindow_);
      const bool can = manager && (redo ? manager->canRedo() : manager->canUndo());
      std::string title = KXLocalizedString(redo ? "Redo" : "Undo");
      const std::string name = can ? (redo ? manager->redoActionName() : manager->undoActionName()) : std::string();
      if (!name.empty())
        title += " " + name;
      item.setTitle(title);
      return can;
    };
    return handler;
  };
  registerAction("undo:", undoRedo(false));
  registerAction("redo:", undoRedo(true));
}

} // namespace gui
