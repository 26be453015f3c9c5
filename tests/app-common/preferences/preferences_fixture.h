// A scripted delegate of the preferences window: panes by identifier, each
// with a plain view of a given size (and a colour, for the probes).
#pragma once

#include <QColor>
#include <QPalette>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app-common/preferences/KXPreferencePane.h"
#include "app-common/preferences/KXPreferencePanel.h"

namespace preferencestest {

class ScriptedDelegate : public KXPreferencePanelDelegate {
public:
  // Adds a pane whose view is `size` and filled with `colour`; a null size
  // gives a pane without a view.
  std::shared_ptr<KXPreferencePane> add(const std::string &identifier, QSize size, QColor colour = Qt::white) {
    auto pane = KXPreferencePane::preferencePaneWithIdentifier(identifier);
    pane->setLabel(identifier);
    if (size.isValid()) {
      auto *view = new QWidget;
      view->setObjectName(QString::fromStdString(identifier));
      view->resize(size);
      view->setAutoFillBackground(true);
      QPalette palette = view->palette();
      palette.setColor(QPalette::Window, colour);
      view->setPalette(palette);
      pane->setView(view);
    }
    panes[identifier] = pane;
    identifiers.push_back(identifier);
    return pane;
  }
  QWidget *view(const std::string &identifier) { return panes.at(identifier)->view(); }

  std::vector<std::string> preferencePaneIdentifiers() override { return identifiers; }
  std::shared_ptr<KXPreferencePane> preferencePaneForIdentifier(const std::string &identifier) override {
    auto it = panes.find(identifier);
    return it == panes.end() ? nullptr : it->second;
  }

  std::vector<std::string> identifiers;
  std::map<std::string, std::shared_ptr<KXPreferencePane>> panes;
};

} // namespace preferencestest
