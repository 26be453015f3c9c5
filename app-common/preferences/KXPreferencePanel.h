// The preferences window: a toolbar with one button per pane, the chosen
// pane's view as the content, the window resizing (animated, its top-left
// corner fixed) to fit each pane, and the chosen pane kept in the user
// defaults under `selectedPrefPane`.  The panes come from the delegate.
//
// The frame is kept under "Preference Panel".  The toolbar
// ("prefPaneToolbar") is neither movable nor customisable; its items are
// exclusive checkable actions, one per identifier; the standard space,
// flexible-space and separator identifiers become gaps and separators,
// never selectable.
//
// The window is also the responder of its actions: "selectToolbarItem:"
// (its toolbar items' action, the item the sender), "takeSelectedPrefPaneFrom:"
// (the sender's title) and "orderFrontPreferencePanel:" (the application's
// Preferences menu item); it enables every menu and toolbar item it is
// asked about.
//
// A resize animation runs on the foundation's timers (kAnimationDuration);
// meanwhile the empty view shows.  The pane's view is shown when the window
// reports the target size or when the last step has been applied, whichever
// comes first: a window manager may grant another size.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXWindow.h"
#include "platform/foundation/clock.h"
#include "platform/ui/responder.h"

class KXPreferencePane;
class QAction;
class QActionGroup;
class QToolBar;
class Timer;
class UserDefaults;

inline constexpr const char *kPreferencePanelFrameName = "Preference Panel";
inline constexpr const char *kSelectedPrefPaneKey = "selectedPrefPane";
inline constexpr const char *kPrefPaneToolbarIdentifier = "prefPaneToolbar";
// The standard toolbar identifiers that are never selectable.
inline constexpr const char *kToolbarSpaceItemIdentifier = "NSToolbarSpaceItem";
inline constexpr const char *kToolbarFlexibleSpaceItemIdentifier = "NSToolbarFlexibleSpaceItem";
inline constexpr const char *kToolbarSeparatorItemIdentifier = "NSToolbarSeparatorItem";

class KXPreferencePanelDelegate {
public:
  virtual ~KXPreferencePanelDelegate() = default;
  // The identifiers in toolbar order.
  virtual std::vector<std::string> preferencePaneIdentifiers() = 0;
  // The pane of `identifier`, or null.
  virtual std::shared_ptr<KXPreferencePane> preferencePaneForIdentifier(const std::string &identifier) = 0;
};

class KXPreferencePanel : public KXWindow, public ui::Responder {
  Q_OBJECT
public:
  static constexpr TimeInterval kAnimationDuration = 0.2;
  static constexpr TimeInterval kAnimationTick = 1.0 / 60;

  explicit KXPreferencePanel(QWidget *parent = nullptr);
  ~KXPreferencePanel() override;

  // Not owned; set before awakeFromNib.
  void setDelegate(KXPreferencePanelDelegate *delegate) { delegate_ = delegate; }
  KXPreferencePanelDelegate *delegate() const { return delegate_; }
  // The defaults that keep the frame and the chosen pane (the standard
  // defaults unless set; not owned).
  void setUserDefaults(UserDefaults *defaults) { defaults_ = defaults; }
  UserDefaults &userDefaults() const;

  // Restores the frame, builds the toolbar and shows the stored pane (or
  // the first).
  void awakeFromNib();

  // Toolbar delegate.
  std::vector<std::string> toolbarAllowedItemIdentifiers() const;
  std::vector<std::string> toolbarDefaultItemIdentifiers() const;
  std::vector<std::string> toolbarSelectableItemIdentifiers() const;
  // A toolbar item (checkable) with the pane's label and icon whose action
  // is "selectToolbarItem:" on this window; null when the delegate has no
  // pane for `identifier`.
  ui::ToolbarItem *toolbarItemForItemIdentifier(const std::string &identifier, bool willBeInsertedIntoToolbar);

  const std::optional<std::string> &selectedPrefPane() const { return selectedPrefPane_; }
  void setSelectedPrefPane(const std::optional<std::string> &identifier);
  void selectToolbarItem(QAction *item);
  void takeSelectedPrefPaneFrom(const std::string &stringValue);

  // Makes the window key and brings it to the front.
  void orderFrontPreferencePanel(QObject *sender = nullptr);

  // Responder.
  bool respondsToAction(const std::string &action) const override;
  void performAction(const std::string &action, ui::ValidatedItem *sender) override;
  std::optional<bool> validateToolbarItem(ui::ValidatedItem &) override { return true; }
  std::optional<bool> validateMenuItem(ui::ValidatedItem &) override { return true; }

  QToolBar *toolbar() const { return toolbar_; }
  // The toolbar's action for `identifier`, else null.
  QAction *toolbarItem(const std::string &identifier) const;
  QWidget *emptyView() const { return emptyView_; }
  // The view shown as the content now (the empty view included).
  QWidget *shownView() const { return shownView_; }
  QWidget *animationTargetView() const { return animationTargetView_; }
  QSize animationTargetSize() const { return animationTargetSize_; }
  bool isAnimating() const { return timer_ != nullptr; }

protected:
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;

private:
  int toolbarHeight() const;
  QRect contentRect() const;
  void layoutContent();
  void showView(QWidget *view);
  void setContentSize(const QSize &size);
  void windowDidResize();
  void startAnimation(const QRect &to);
  void stopAnimation();
  void animationTick();
  void endAnimation();
  void saveFrame();

  KXPreferencePanelDelegate *delegate_ = nullptr;
  UserDefaults *defaults_ = nullptr;
  QToolBar *toolbar_ = nullptr;
  QActionGroup *toolbarGroup_ = nullptr;
  QWidget *contentArea_ = nullptr;
  QWidget *emptyView_ = nullptr;
  QPointer<QWidget> shownView_;
  std::optional<std::string> selectedPrefPane_;
  QPointer<QWidget> animationTargetView_;
  QSize animationTargetSize_;
  std::shared_ptr<Timer> timer_;
  QRect animationFrom_, animationTo_;
  TimeInterval animationStart_ = 0;
  bool awake_ = false;
};
