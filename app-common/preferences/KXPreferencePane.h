// One pane of the preferences window: its identifier, the toolbar label and
// icon, and the view shown as the window's content.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

class KXPreferencePane {
public:
  static std::shared_ptr<KXPreferencePane> preferencePaneWithIdentifier(const std::string &identifier);
  explicit KXPreferencePane(std::string identifier); // initWithPaneIdentifier
  // A view the pane still holds unparented (never shown, or handed back by
  // a closed window) goes with it; a view a window shows now belongs to
  // that window.
  ~KXPreferencePane();
  KXPreferencePane(const KXPreferencePane &) = delete;
  KXPreferencePane &operator=(const KXPreferencePane &) = delete;

  const std::string &paneIdentifier() const { return identifier_; }
  const std::string &label() const { return label_; }
  void setLabel(const std::string &label) { label_ = label; }
  QWidget *view() const { return view_; }
  void setView(QWidget *view);
  const QIcon &icon() const { return icon_; }
  void setIcon(const QIcon &icon) { icon_ = icon; }

private:
  QIcon icon_;
  std::string label_;
  QPointer<QWidget> view_;
  std::string identifier_;
};
