// Test doubles for actions: a responder whose actions and validator answers
// are set by the test, and a status-bar button that re-validates on every
// window-update pass (as the status bar's buttons do).
#pragma once

#include <QPushButton>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/responder.h"
#include "platform/ui/window_updates.h"

namespace uitest {

class ScriptedResponder : public ui::Responder {
public:
  explicit ScriptedResponder(std::set<std::string> actions = {}) : actions(std::move(actions)) {}

  std::set<std::string> actions;
  // Validator answers; std::nullopt: not implemented.
  std::optional<bool> menu, toolbar, statusBar, userInterface;
  // A new title given to menu items while validating (empty: none).
  std::string retitle;
  std::vector<std::string> performed;
  std::vector<const ui::ValidatedItem *> senders;
  int validations = 0;

  bool respondsToAction(const std::string &action) const override { return actions.count(action) > 0; }
  void performAction(const std::string &action, ui::ValidatedItem *sender) override {
    performed.push_back(action);
    senders.push_back(sender);
  }
  std::optional<bool> validateMenuItem(ui::ValidatedItem &item) override {
    validations++;
    if (!retitle.empty())
      item.setTitle(retitle);
    return menu;
  }
  std::optional<bool> validateToolbarItem(ui::ValidatedItem &) override {
    validations++;
    return toolbar;
  }
  std::optional<bool> validateStatusBarItem(ui::ValidatedItem &) override {
    validations++;
    return statusBar;
  }
  std::optional<bool> validateUserInterfaceItem(ui::ValidatedItem &) override {
    validations++;
    return userInterface;
  }
};

class StatusButton : public QPushButton, public ui::ValidatedItem {
public:
  StatusButton(const QString &title, std::string action, QWidget *parent = nullptr)
      : QPushButton(title, parent), action_(std::move(action)) {
    ui::observeWindowUpdates(this, [this] { setEnabled(ui::validate(*this)); });
    connect(this, &QPushButton::clicked, this, [this] { ui::perform(*this); });
  }
  ui::ItemKind itemKind() const override { return ui::ItemKind::StatusBarItem; }
  std::string action() const override { return action_; }
  long tag() const override { return 7; }
  std::string title() const override { return text().toStdString(); }
  void setTitle(const std::string &title) override { setText(QString::fromStdString(title)); }
  ui::Responder *target() const override { return target_; }
  void setTarget(ui::Responder *target) { target_ = target; }
  QWidget *itemWindow() const override { return window(); }

private:
  std::string action_;
  ui::Responder *target_ = nullptr;
};

} // namespace uitest
