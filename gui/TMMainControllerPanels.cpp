// The four panels: shown and hidden by the user, their visibility kept in
// the defaults and their menu titles following it; and the system
// partitions shown or hidden.
#include <QAction>
#include <QWidget>

#include "app-common/widgets/KXWindow.h"
#include "gui/KXDynamicRowTableView.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"

namespace gui {

namespace {

// Changes visibility and nothing else; each caller follows it with its update method, which brings
// the menu and the defaults into line.
void toggle(QWidget *panel) {
  if (panel->isVisible()) {
    panel->hide();
  } else {
    panel->show();
    // Showing a window does not by itself put it in front of the others.
    panel->raise();
  }
}

// Reads the panel's visibility once and derives both the menu title and the stored default from
// it, so the two cannot disagree. It has to run after the panel was shown or hidden. The title
// names what the next click will do: a visible panel gives the "hide" text.
void refresh(QWidget *panel, QAction *item, const char *shown, const char *hidden, const char *key) {
  const bool visible = panel->isVisible();
  if (item)
    item->setText(QString::fromStdString(KXLocalizedString(visible ? shown : hidden)));
  UserDefaults::standard().setBool(key, visible);
}

} // namespace

// The order is the same in all four toggles: the panel changes first, because the update that
// follows reads its visibility.
void TMMainController::toggleInspector() {
  toggle(outlets_->inspector);
  updateInspectorState();
}

void TMMainController::toggleOperationsPanel() {
  toggle(outlets_->pendingOperationsPanel);
  updateOperationsPanelState();
}

void TMMainController::togglePartitionMapPanel() {
  toggle(outlets_->partitionMapPanel);
  updatePartitionMapPanelState();
  writeTestGeometry();
}

void TMMainController::toggleWarningsPanel() {
  toggle(outlets_->warningsPanel);
  updateWarningsPanelState();
}

// The key written here is the one panelForDefault maps back to the same panel; the two must be
// changed together. This holds for the other three update methods as well.
void TMMainController::updateInspectorState() {
  refresh(outlets_->inspector, outlets_->inspectorMenuItem, "Hide Inspector", "Show Inspector", "showInspector");
}

void TMMainController::updateOperationsPanelState() {
  refresh(outlets_->pendingOperationsPanel, outlets_->operationsMenuItem, "Hide Pending Operations",
          "Show Pending Operations", "showOperationsPanel");
}

void TMMainController::updatePartitionMapPanelState() {
  refresh(outlets_->partitionMapPanel, outlets_->partitionMapMenuItem, "Hide Partition Map", "Show Partition Map",
          "showPartitionMapPanel");
}

void TMMainController::updateWarningsPanelState() {
  // The warnings item's title is the observable value bound to it.
  refresh(outlets_->warningsPanel, nullptr, "Hide Warnings", "Show Warnings", "showWarningsPanel");
  outlets_->warningsMenuItem->setText(QString::fromStdString(showHideWarningsPanelMenuItemText()));
}

// The one source of the warnings title, used after a toggle and by refreshPanelMenuTitles alike.
std::string TMMainController::showHideWarningsPanelMenuItemText() const {
  return KXLocalizedString(outlets_->warningsPanel->isVisible() ? "Hide Warnings" : "Show Warnings");
}

// Sets all four titles from what is visible now but, unlike the update methods, writes no
// defaults. The user's stored choice survives a call made while panels are hidden for some other
// reason.
void TMMainController::refreshPanelMenuTitles() {
  Outlets &o = *outlets_;
  o.inspectorMenuItem->setText(
      QString::fromStdString(KXLocalizedString(o.inspector->isVisible() ? "Hide Inspector" : "Show Inspector")));
  o.operationsMenuItem->setText(QString::fromStdString(
      KXLocalizedString(o.pendingOperationsPanel->isVisible() ? "Hide Pending Operations" : "Show Pending Operations")));
  o.partitionMapMenuItem->setText(QString::fromStdString(
      KXLocalizedString(o.partitionMapPanel->isVisible() ? "Hide Partition Map" : "Show Partition Map")));
  o.warningsMenuItem->setText(QString::fromStdString(showHideWarningsPanelMenuItemText()));
}

void TMMainController::windowWillClose(QWidget *window) {
  // Windows closed because the program is quitting say nothing about what the user wants.
  // Recording them would store every such panel as hidden and lose the choice for the next start.
  if (terminating_)
    return;
  Outlets &o = *outlets_;
  // The close event comes before the window is hidden: record it hidden.
  auto record = [&](QWidget *panel, void (TMMainController::*update)()) {
    if (window != panel)
      return false;
    // Hidden here so that the update method, which asks the panel itself, finds it invisible.
    panel->hide();
    (this->*update)();
    return true;
  };
  record(o.inspector, &TMMainController::updateInspectorState) ||
      record(o.pendingOperationsPanel, &TMMainController::updateOperationsPanelState) ||
      record(o.partitionMapPanel, &TMMainController::updatePartitionMapPanelState) ||
      record(o.warningsPanel, &TMMainController::updateWarningsPanelState);
}

// The reverse of the keys written by the update methods; an unknown key gives null.
QWidget *TMMainController::panelForDefault(const std::string &key) const {
  const Outlets &o = *outlets_;
  if (key == "showInspector")
    return o.inspector;
  if (key == "showOperationsPanel")
    return o.pendingOperationsPanel;
  if (key == "showPartitionMapPanel")
    return o.partitionMapPanel;
  if (key == "showWarningsPanel")
    return o.warningsPanel;
  return nullptr;
}

// The flag is flipped before the list is rebuilt, because updatePartitionList passes it on. The
// selection is kept by ID across the rebuild; a selected system partition that loses its slice
// stays selected in the map table.
void TMMainController::toggleDisplaySystemPartitions() {
  displaysSystemPartitions_ = !displaysSystemPartitions_;
  outlets_->displaySystemPartitionsMenuItem->setChecked(displaysSystemPartitions_);
  updatePartitionList();
}

} // namespace gui
