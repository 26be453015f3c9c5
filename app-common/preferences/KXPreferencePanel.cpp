#include "app-common/preferences/KXPreferencePanel.h"

#include <QAction>
#include <QActionGroup>
#include <QResizeEvent>
#include <QToolBar>
#include <algorithm>

#include "app-common/preferences/KXPreferencePane.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/defaults_watcher.h"

namespace {

const char *const kIdentifierProperty = "kxToolbarItemIdentifier";

bool isStandardItem(const std::string &identifier) {
  return identifier == kToolbarSpaceItemIdentifier || identifier == kToolbarFlexibleSpaceItemIdentifier ||
         identifier == kToolbarSeparatorItemIdentifier;
}

TimeInterval now() { return Clock::current()->now(); }

int lerp(int from, int to, double u) { return from + static_cast<int>(std::lround((to - from) * u)); }

} // namespace

KXPreferencePanel::KXPreferencePanel(QWidget *parent) : KXWindow(QRect(), Qt::WindowFlags(), parent) {
  contentArea_ = new QWidget(this);
  contentArea_->setObjectName("preferenceContent");
  ui::setResponder(this, this);
}

// The panes' views live on with their panes.
KXPreferencePanel::~KXPreferencePanel() {
  stopAnimation();
  ui::setResponder(this, nullptr);
  for (QObject *child : contentArea_->children()) {
    auto *view = qobject_cast<QWidget *>(child);
    if (view && view != emptyView_) {
      view->hide();
      view->setParent(nullptr);
    }
  }
}

UserDefaults &KXPreferencePanel::userDefaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

void KXPreferencePanel::awakeFromNib() {
  if (awake_)
    return;
  // The frame kept, else centred.
  ui::restoreFrame(this, kPreferencePanelFrameName, userDefaults());

  // The toolbar.
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName(kPrefPaneToolbarIdentifier);
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar_->setIconSize(QSize(32, 32));
  toolbarGroup_ = new QActionGroup(this);
  toolbarGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  for (const std::string &identifier : toolbarDefaultItemIdentifiers()) {
    if (identifier == kToolbarSeparatorItemIdentifier) {
      toolbar_->addSeparator();
    } else if (identifier == kToolbarSpaceItemIdentifier || identifier == kToolbarFlexibleSpaceItemIdentifier) {
      auto *gap = new QWidget(toolbar_);
      if (identifier == kToolbarFlexibleSpaceItemIdentifier)
        gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      else
        gap->setFixedWidth(toolbar_->iconSize().width());
      toolbar_->addWidget(gap);
    } else if (QAction *item = toolbarItemForItemIdentifier(identifier, true)) {
      toolbar_->addAction(item);
    }
  }
  toolbar_->show();

  // The pane to show.
  std::vector<std::string> identifiers = delegate_ ? delegate_->preferencePaneIdentifiers() : std::vector<std::string>();
  std::optional<std::string> identifier;
  std::string stored = userDefaults().stringForKey(kSelectedPrefPaneKey);
  if (std::find(identifiers.begin(), identifiers.end(), stored) != identifiers.end())
    identifier = stored;
  else if (!identifiers.empty())
    identifier = identifiers.front();

  // The empty view.
  emptyView_ = new QWidget(contentArea_);
  emptyView_->setObjectName("emptyView");
  emptyView_->hide();
  awake_ = true;

  // The pane, at its size, without animation.
  std::shared_ptr<KXPreferencePane> pane =
      identifier && delegate_ ? delegate_->preferencePaneForIdentifier(*identifier) : nullptr;
  if (pane && pane->view()) {
    selectedPrefPane_ = identifier;
    setContentSize(pane->view()->size());
    showView(pane->view());
  } else {
    showView(emptyView_);
    layoutContent();
  }
  if (selectedPrefPane_) {
    if (QAction *item = toolbarItem(*selectedPrefPane_))
      item->setChecked(true);
  }
}

std::vector<std::string> KXPreferencePanel::toolbarAllowedItemIdentifiers() const {
  return delegate_ ? delegate_->preferencePaneIdentifiers() : std::vector<std::string>();
}

std::vector<std::string> KXPreferencePanel::toolbarDefaultItemIdentifiers() const {
  return toolbarAllowedItemIdentifiers();
}

std::vector<std::string> KXPreferencePanel::toolbarSelectableItemIdentifiers() const {
  std::vector<std::string> identifiers = toolbarAllowedItemIdentifiers();
  identifiers.erase(std::remove_if(identifiers.begin(), identifiers.end(), isStandardItem), identifiers.end());
  return identifiers;
}

ui::ToolbarItem *KXPreferencePanel::toolbarItemForItemIdentifier(const std::string &identifier, bool) {
  if (!delegate_ || isStandardItem(identifier))
    return nullptr;
  std::shared_ptr<KXPreferencePane> pane = delegate_->preferencePaneForIdentifier(identifier);
  if (!pane)
    return nullptr;
  auto *item = new ui::ToolbarItem(QString::fromStdString(pane->label()), "selectToolbarItem:", toolbarGroup_);
  item->setIcon(pane->icon());
  item->setTarget(this);
  item->setObjectName(QString::fromStdString(identifier));
  item->setProperty(kIdentifierProperty, QString::fromStdString(identifier));
  item->setCheckable(true);
  return item;
}

QAction *KXPreferencePanel::toolbarItem(const std::string &identifier) const {
  if (!toolbarGroup_)
    return nullptr;
  for (QAction *item : toolbarGroup_->actions()) {
    if (item->property(kIdentifierProperty).toString().toStdString() == identifier)
      return item;
  }
  return nullptr;
}

void KXPreferencePanel::selectToolbarItem(QAction *item) {
  if (item)
    setSelectedPrefPane(item->property(kIdentifierProperty).toString().toStdString());
}

bool KXPreferencePanel::respondsToAction(const std::string &action) const {
  return action == "selectToolbarItem:" || action == "takeSelectedPrefPaneFrom:" ||
         action == "orderFrontPreferencePanel:";
}

void KXPreferencePanel::performAction(const std::string &action, ui::ValidatedItem *sender) {
  if (action == "selectToolbarItem:")
    selectToolbarItem(dynamic_cast<QAction *>(sender));
  else if (action == "takeSelectedPrefPaneFrom:" && sender)
    takeSelectedPrefPaneFrom(sender->title());
  else if (action == "orderFrontPreferencePanel:")
    orderFrontPreferencePanel();
}

void KXPreferencePanel::takeSelectedPrefPaneFrom(const std::string &stringValue) { setSelectedPrefPane(stringValue); }

void KXPreferencePanel::setSelectedPrefPane(const std::optional<std::string> &identifier) {
  if (!identifier) {
    stopAnimation();
    animationTargetView_ = nullptr;
    showView(emptyView_);
    selectedPrefPane_.reset();
    userDefaults().removeObject(kSelectedPrefPaneKey);
    if (toolbarGroup_) {
      toolbarGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
      for (QAction *item : toolbarGroup_->actions())
        item->setChecked(false);
      toolbarGroup_->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    }
    return;
  }
  if (identifier == selectedPrefPane_) {
    // The shown pane stays checked (a click on its item does not clear it).
    if (QAction *item = toolbarItem(*identifier))
      item->setChecked(true);
    return;
  }
  std::shared_ptr<KXPreferencePane> pane = delegate_ ? delegate_->preferencePaneForIdentifier(*identifier) : nullptr;
  QWidget *view = pane ? pane->view() : nullptr;
  if (!view)
    assertion_failed("No preference view");

  selectedPrefPane_ = identifier;
  userDefaults().setString(kSelectedPrefPaneKey, *identifier);
  if (QAction *item = toolbarItem(*identifier))
    item->setChecked(true);

  // The content keeps its left and top edges and takes the view's size.
  QRect content = contentRect();
  QRect frame(content.left(), content.top() - toolbarHeight(), view->width(), view->height() + toolbarHeight());
  stopAnimation();
  if (frame.size() == geometry().size()) {
    animationTargetView_ = nullptr;
    showView(view);
    return;
  }
  animationTargetView_ = view;
  animationTargetSize_ = frame.size();
  showView(emptyView_);
  startAnimation(frame);
}

void KXPreferencePanel::orderFrontPreferencePanel(QObject *) {
  show();
  raise();
  activateWindow();
}

int KXPreferencePanel::toolbarHeight() const { return toolbar_ ? toolbar_->sizeHint().height() : 0; }

// The content in screen coordinates: the window's area below the toolbar.
QRect KXPreferencePanel::contentRect() const { return geometry().adjusted(0, toolbarHeight(), 0, 0); }

void KXPreferencePanel::setContentSize(const QSize &size) {
  resize(size.width(), size.height() + toolbarHeight());
  layoutContent();
}

void KXPreferencePanel::layoutContent() {
  int top = toolbarHeight();
  if (toolbar_)
    toolbar_->setGeometry(0, 0, width(), top);
  contentArea_->setGeometry(0, top, width(), std::max(0, height() - top));
  if (emptyView_)
    emptyView_->setGeometry(contentArea_->rect());
}

// A pane's view keeps its own size, at the content's top-left corner; the
// empty view fills the content.
void KXPreferencePanel::showView(QWidget *view) {
  if (!view || view == shownView_)
    return;
  if (shownView_)
    shownView_->hide();
  if (view->parent() != contentArea_)
    view->setParent(contentArea_);
  if (view == emptyView_)
    view->setGeometry(contentArea_->rect());
  else
    view->move(0, 0);
  view->show();
  shownView_ = view;
}

void KXPreferencePanel::startAnimation(const QRect &to) {
  animationFrom_ = geometry();
  animationTo_ = to;
  animationStart_ = now();
  timer_ = Timer::scheduled(kAnimationTick, true, [this](Timer &) { animationTick(); }, kRunLoopCommonModes);
}

void KXPreferencePanel::stopAnimation() {
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

void KXPreferencePanel::animationTick() {
  double u = std::clamp((now() - animationStart_) / kAnimationDuration, 0.0, 1.0);
  QRect step(lerp(animationFrom_.x(), animationTo_.x(), u), lerp(animationFrom_.y(), animationTo_.y(), u),
             lerp(animationFrom_.width(), animationTo_.width(), u),
             lerp(animationFrom_.height(), animationTo_.height(), u));
  setGeometry(step);
  layoutContent();
  if (u < 1)
    return;
  stopAnimation();
  endAnimation();
}

void KXPreferencePanel::endAnimation() {
  if (!animationTargetView_)
    return;
  QWidget *view = animationTargetView_;
  animationTargetView_ = nullptr;
  showView(view);
}

void KXPreferencePanel::windowDidResize() {
  if (animationTargetView_ && size() == animationTargetSize_) {
    stopAnimation();
    endAnimation();
  }
}

void KXPreferencePanel::resizeEvent(QResizeEvent *event) {
  KXWindow::resizeEvent(event);
  layoutContent();
  windowDidResize();
  saveFrame();
}

void KXPreferencePanel::moveEvent(QMoveEvent *event) {
  KXWindow::moveEvent(event);
  saveFrame();
}

void KXPreferencePanel::saveFrame() {
  if (awake_)
    ui::saveFrame(this, kPreferencePanelFrameName, userDefaults());
}
