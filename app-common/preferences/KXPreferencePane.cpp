#include "app-common/preferences/KXPreferencePane.h"

std::shared_ptr<KXPreferencePane> KXPreferencePane::preferencePaneWithIdentifier(const std::string &identifier) {
  return std::make_shared<KXPreferencePane>(identifier);
}

KXPreferencePane::KXPreferencePane(std::string identifier) : identifier_(std::move(identifier)) {}

KXPreferencePane::~KXPreferencePane() {
  if (view_ && !view_->parent())
    delete view_.data();
}

void KXPreferencePane::setView(QWidget *view) {
  if (view == view_)
    return;
  if (view_ && !view_->parent())
    delete view_.data();
  view_ = view;
}
