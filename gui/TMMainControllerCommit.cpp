// The commit from the main window: the commit and revert commands with
// their validation, the confirmation and commit controllers, the engine's
// commit-progress callbacks forwarded to the commit controller (they arrive
// on the commit's worker), and quitting: the quit question with operations
// pending, and no quit at all while a commit runs.
#include <QAction>
#include <QMenu>
#include <QWidget>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMAlertSheet.h"
#include "gui/TMCommitController.h"
#include "gui/TMConfirmCommitController.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/foundation/localized.h"
#include "platform/ui/feedback.h"
#include "platform/ui/responder.h"

namespace gui {

// The commit and revert menu items' target.
class TMCommitActions : public ui::Responder {
public:
  explicit TMCommitActions(TMMainController &controller) : controller_(controller) {}
  bool respondsToAction(const std::string &action) const override {
    return action == "commitChanges:" || action == "revert:";
  }
  void performAction(const std::string &action, ui::ValidatedItem *) override {
    if (action == "commitChanges:")
      controller_.commitChanges();
    else if (action == "revert:")
      controller_.revert();
  }
  // The true asks for the menu rule, which also needs that no hold on the disk selection is open;
  // the toolbar version below passes false.
  std::optional<bool> validateMenuItem(ui::ValidatedItem &item) override {
    return respondsToAction(item.action()) && controller_.validateCommitOrRevert(true);
  }
  std::optional<bool> validateToolbarItem(ui::ValidatedItem &item) override {
    return respondsToAction(item.action()) && controller_.validateCommitOrRevert(false);
  }

private:
  TMMainController &controller_;
};

// Runs its body once: a commit controller that exists marks the work as done, so a second call
// adds no second pair of menu items. Until then the commands and progress callbacks below find no
// controller and do nothing.
void TMMainController::setUpCommit(std::shared_ptr<KXPowerBackend> powerBackend) {
  if (commitController_)
    return;
  confirmCommitController_ = std::make_shared<TMConfirmCommitController>(*this);
  commitController_ = TMCommitController::create(*this, std::move(powerBackend));

  // File > Commit Changes and Revert, before Quit.
  Outlets &o = *outlets_;
  commitActions_ = std::make_shared<TMCommitActions>(*this);
  auto *commit = new ui::MenuItem(QString::fromStdString(KXLocalizedString("Commit Changes…")), "commitChanges:",
                                  o.fileMenu);
  commit->setObjectName("commitMenuItem");
  commit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  // The item gets a bare pointer, so the commitActions_ member has to keep the target alive for as
  // long as the menu can use it.
  commit->setTarget(commitActions_.get());
  auto *revertItem = new ui::MenuItem(QString::fromStdString(KXLocalizedString("Revert")), "revert:", o.fileMenu);
  revertItem->setObjectName("revertMenuItem");
  revertItem->setTarget(commitActions_.get());
  QAction *before = o.quitMenuItem;
  const QList<QAction *> actions = o.fileMenu->actions();
  const qsizetype at = actions.indexOf(o.quitMenuItem);
  // indexOf gives -1 when Quit is not in the menu and 0 when it is first, and neither has an item
  // before it to look at. With Quit at 2 and a separator at 1, both new items go in ahead of that
  // separator.
  if (at > 0 && actions[at - 1]->isSeparator())
    before = actions[at - 1];
  o.fileMenu->insertAction(before, commit);
  o.fileMenu->insertAction(before, revertItem);
  o.fileMenu->insertSeparator(before);
  commitMenuItem_ = commit;
  revertMenuItem_ = revertItem;
}

// Both kinds of item need at least one pending operation. With one queued and a hold on the disk
// selection open, the toolbar item stays enabled while the menu item is disabled.
bool TMMainController::validateCommitOrRevert(bool menuItem) const {
  if (pendingOperations_.empty())
    return false;
  return !menuItem || diskChangeAllowed();
}

// Also false before setUpCommit has run, so callers need no check of their own for a missing
// controller.
bool TMMainController::committing() const { return commitController_ && commitController_->isCommitting(); }

// ---- the commands

void TMMainController::commitChanges() {
  if (!confirmCommitController_ || committing())
    return;
  // This only asks for the confirmation; the commit itself is started by commitConfirmed.
  confirmCommitController_->confirmCommit();
}

void TMMainController::commitConfirmed() {
  if (commitController_)
    commitController_->commit();
}

// Empties the whole queue, but not during a commit, when the worker is still carrying out its
// operations.
void TMMainController::revert() {
  if (operationController_ && !committing())
    operationController_->cancelAllOperations();
}

// Has the shape of a sheet's end function and no object of its own, so it looks up the main
// controller, which may be gone. Only code 1001 goes on, and all it does here is restart the
// system; no commit is started.
void TMMainController::rebootAndCommit(QWidget *, int returnCode, void *) {
  TMMainController *controller = mainController();
  if (returnCode != 1001 || !controller || !controller->commitController_)
    return;
  if (const auto &power = controller->commitController_->powerManager())
    power->restartSystem();
}

// ---- the engine's progress, on the commit's worker

void TMMainController::willCommitOperation(const PartOperationRef &operation) {
  // This and the callbacks below run on the commit's worker, not the main thread, so they only
  // pass the call on and must not touch widgets here.
  if (commitController_)
    commitController_->willCommitOperation(operation);
}

void TMMainController::operationComplete(const PartOperationRef &operation) {
  if (commitController_)
    commitController_->operationComplete(operation);
}

void TMMainController::willPerformSubOperation(const std::string &name) {
  if (commitController_)
    commitController_->willPerformSubOperation(name);
}

void TMMainController::willPerformHiddenOperation(const std::shared_ptr<PartOperation> &operation) {
  if (commitController_)
    commitController_->willPerformHiddenOperation(operation);
}

void TMMainController::operationProgress(float progress) {
  if (commitController_)
    commitController_->operationProgress(progress);
}

void TMMainController::operationProgressIsIndeterminate() {
  if (commitController_)
    commitController_->operationProgressIsIndeterminate();
}

// The engine needs an answer even when there is no commit controller to ask; it is then 2.
int TMMainController::badBlockHandling() { return commitController_ ? commitController_->badBlockHandling() : 2; }

// ---- quitting

KXApplicationTerminateReply TMMainController::applicationShouldTerminate(KXApplication &) {
  // While the worker writes, ending the process would leave a half-moved
  // volume or a half-written map: no quit, and none carried out later.
  if (committing()) {
    ui::beep();
    return KXTerminateCancel;
  }
  // The list may lag the queue by one scheduled reload.
  performScheduledReload();
  // Checked only after the scheduled reload has run, since an operation queued a moment ago would
  // otherwise be missed and the application would quit without asking.
  if (pendingOperations_.empty())
    return KXTerminateNow;
  TMBeginAlertSheet(KXLocalizedString("Really quit Tamsel?"), KXLocalizedString("Don't Quit"),
                    KXLocalizedString("Quit Anyway"), KXLocalizedString("Show Me"), mainWindow_,
                    &TMMainController::reallyExitDidEnd, nullptr, "%@",
                    {KXLocalizedString("You have queued partitioning operations, but haven't pressed \"Go\" to apply "
                                       "them.  If you quit Tamsel now, they won't be applied to your disk.")});
  // The quit stays open until reallyExitDidEnd replies to the application with the user's answer.
  return KXTerminateLater;
}

// The codes follow the order of the buttons in the question: 1001 is Quit Anyway and 1002 is Show
// Me. Show Me brings the operations panel forward and flashes it, and then counts as a refusal to
// quit.
void TMMainController::reallyExitDidEnd(QWidget *, int returnCode, void *) {
  TMMainController *controller = mainController();
  if (controller && returnCode == 1002) {
    QWidget *panel = controller->outlets_->pendingOperationsPanel;
    panel->show();
    panel->raise();
    panel->activateWindow();
    controller->updateOperationsPanelState();
    KXFlashWindow *flash = KXFlashWindow::flashWindowForWindow(*panel);
    flash->addFlashBorder();
    flash->flashThenRelease();
  }
  // Every answer has to reach the application, because the quit was put off with KXTerminateLater.
  // Only 1001 gives true; Don't Quit and Show Me both give false, and the reply goes out even if
  // the controller is gone.
  if (KXApplication *app = KXApplication::instance())
    app->replyToApplicationShouldTerminate(returnCode == 1001);
}

// Closing the main window means quitting, so the window itself is never closed from here. Other
// windows close freely.
bool TMMainController::windowShouldClose(QWidget *window) {
  if (window != mainWindow_)
    return true;
  // Stopping here keeps a close during a commit from even starting a quit.
  if (committing())
    return false;
  if (KXApplication *app = KXApplication::instance())
    app->terminate();
  // False even after terminate, so that the window is still there if the user decides not to quit.
  return false;
}

} // namespace gui
