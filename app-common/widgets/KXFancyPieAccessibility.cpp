// The pie chart through Qt's accessibility interfaces: the view is a list
// whose children are the slices (while a message view is laid over the
// chart, its child views), each slice a slider with a value interface (its
// size, minimum and maximum in percent) and the actions increase, decrease
// and set focus.  What they answer is PieCore's and KXFancyPieSlice's model;
// the notices of the model become Qt's value, location, name, selection and
// focus events.
//
// Qt 6.4 has no selection interface: the selected slice is shown by its
// selected state, and only focusing a slice selects it from outside.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QWindow>
#include <algorithm>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"

namespace {

QString fromUtf8(const std::string &text) { return QString::fromStdString(text); }

// One slice.  It holds the slice weakly: once the view has dropped it the
// interface is no longer valid, and the view deletes it.
class KXPieSliceAccessible : public QAccessibleInterface,
                             public QAccessibleValueInterface,
                             public QAccessibleActionInterface {
public:
  KXPieSliceAccessible(KXFancyPieView *view, std::weak_ptr<KXFancyPieSlice> slice)
      : view_(view), slice_(std::move(slice)) {}

  std::shared_ptr<KXFancyPieSlice> slice() const { return view_ ? slice_.lock() : nullptr; }

  bool isValid() const override { return slice() != nullptr; }
  QObject *object() const override { return nullptr; }
  QWindow *window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    if (!s)
      return {};
    switch (t) {
    case QAccessible::Name:
    case QAccessible::Description: return fromUtf8(s->accessibilityDescription());
    case QAccessible::Value: return QString::number(s->accessibilityValue());
    default: return {};
    }
  }
  void setText(QAccessible::Text, const QString &) override {}

  QRect rect() const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    if (!s)
      return {};
    const QRect frame = toQRectF(s->accessibilityFrame()).toAlignedRect();
    return QRect(view_->mapToGlobal(frame.topLeft()), frame.size());
  }
  QAccessible::Role role() const override { return QAccessible::Slider; }
  QAccessible::State state() const override {
    QAccessible::State state;
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    if (!s) {
      state.invalid = true;
      return state;
    }
    state.focusable = true;
    state.selectable = true;
    state.selected = s->isSelectedSlice();
    state.focused = s->isSelectedSlice() && view_->hasFocus();
    state.invisible = !view_->isVisible();
    return state;
  }

  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface)
      return static_cast<QAccessibleValueInterface *>(this);
    if (type == QAccessible::ActionInterface)
      return static_cast<QAccessibleActionInterface *>(this);
    return nullptr;
  }

  // The value, in percent.
  QVariant currentValue() const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    return s ? QVariant(s->accessibilityValue()) : QVariant();
  }
  void setCurrentValue(const QVariant &value) override {
    if (const std::shared_ptr<KXFancyPieSlice> s = slice())
      s->accessibilitySetValue(value.toString().toStdString());
  }
  QVariant maximumValue() const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    return s ? QVariant(s->accessibilityMaxValue()) : QVariant();
  }
  QVariant minimumValue() const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    return s ? QVariant(s->accessibilityMinValue()) : QVariant();
  }
  QVariant minimumStepSize() const override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    return s ? QVariant((s->accessibilityMaxValue() - s->accessibilityMinValue()) * 0.1) : QVariant();
  }

  QStringList actionNames() const override { return {increaseAction(), decreaseAction(), setFocusAction()}; }
  QString localizedActionDescription(const QString &name) const override {
    if (name == increaseAction())
      return fromUtf8(KXFancyPieSlice::accessibilityActionDescription("increment"));
    if (name == decreaseAction())
      return fromUtf8(KXFancyPieSlice::accessibilityActionDescription("decrement"));
    return QAccessibleActionInterface::localizedActionDescription(name);
  }
  void doAction(const QString &name) override {
    const std::shared_ptr<KXFancyPieSlice> s = slice();
    if (!s)
      return;
    if (name == increaseAction())
      s->accessibilityPerformAction("increment");
    else if (name == decreaseAction())
      s->accessibilityPerformAction("decrement");
    else if (name == setFocusAction())
      s->accessibilitySetFocused(true);
  }
  QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
  QPointer<KXFancyPieView> view_;
  std::weak_ptr<KXFancyPieSlice> slice_;
};

// The view: a list of the slices.
class KXFancyPieViewAccessible : public QAccessibleWidget {
public:
  explicit KXFancyPieViewAccessible(KXFancyPieView *view) : QAccessibleWidget(view, QAccessible::List) {}

  KXFancyPieView *view() const { return static_cast<KXFancyPieView *>(widget()); }

  int childCount() const override {
    PieCore &core = view()->core();
    if (core.accessibilityChildrenAreSubviews())
      return QAccessibleWidget::childCount();
    return static_cast<int>(core.accessibilityChildren().size());
  }
  QAccessibleInterface *child(int index) const override {
    PieCore &core = view()->core();
    if (core.accessibilityChildrenAreSubviews())
      return QAccessibleWidget::child(index);
    const auto children = core.accessibilityChildren();
    if (index < 0 || static_cast<size_t>(index) >= children.size())
      return nullptr;
    return view()->accessibleForSlice(children[static_cast<size_t>(index)].get());
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    PieCore &core = view()->core();
    if (core.accessibilityChildrenAreSubviews())
      return QAccessibleWidget::indexOfChild(child);
    const auto children = core.accessibilityChildren();
    for (size_t i = 0; i < children.size(); i++)
      if (view()->accessibleForSlice(children[i].get()) == child)
        return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface *childAt(int x, int y) const override {
    PieCore &core = view()->core();
    const QPoint local = view()->mapFromGlobal(QPoint(x, y));
    const KXPieAccessibilityElement found = core.accessibilityHitTest({double(local.x()), double(local.y())});
    if (found.kind == KXPieAccessibilityElement::Kind::Subviews)
      return QAccessibleWidget::childAt(x, y);
    return found.slice ? view()->accessibleForSlice(found.slice) : nullptr;
  }
  QAccessibleInterface *focusChild() const override {
    const KXPieAccessibilityElement focused = view()->core().accessibilityFocusedUIElement();
    if (focused.kind == KXPieAccessibilityElement::Kind::Subviews)
      return QAccessibleWidget::focusChild();
    return focused.slice ? view()->accessibleForSlice(focused.slice) : nullptr;
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.focused = view()->core().accessibilityFocused();
    state.disabled = false;
    return state;
  }
};

QAccessibleInterface *pieViewFactory(const QString &, QObject *object) {
  if (auto *view = qobject_cast<KXFancyPieView *>(object))
    return new KXFancyPieViewAccessible(view);
  return nullptr;
}

void postToQt(QAccessibleEvent *event) { QAccessible::updateAccessibility(event); }

} // namespace

KXAccessibilityEventSink kxPostAccessibilityEvent = postToQt;

void kxInstallPieViewAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(pieViewFactory);
    return true;
  }();
  (void)installed;
}

void KXFancyPieView::pruneSliceAccessibles() {
  auto gone = std::remove_if(sliceAccessibles_.begin(), sliceAccessibles_.end(), [](const SliceAccessible &entry) {
    if (!entry.slice.expired())
      return false;
    QAccessible::deleteAccessibleInterface(entry.id);
    return true;
  });
  sliceAccessibles_.erase(gone, sliceAccessibles_.end());
}

QAccessibleInterface *KXFancyPieView::accessibleForSlice(const KXFancyPieSlice *slice) {
  pruneSliceAccessibles();
  const auto &slices = core_.slices();
  auto held = std::find_if(slices.begin(), slices.end(), [slice](const auto &s) { return s.get() == slice; });
  if (!slice || held == slices.end())
    return nullptr;
  for (const SliceAccessible &entry : sliceAccessibles_)
    if (entry.slice.lock().get() == slice)
      return QAccessible::accessibleInterface(entry.id);
  auto *iface = new KXPieSliceAccessible(this, *held);
  const QAccessible::Id id = QAccessible::registerAccessibleInterface(iface);
  sliceAccessibles_.push_back({*held, id});
  return iface;
}

void KXFancyPieView::postAccessibilityNotice(const KXFancyPieSlice *slice, KXAccessibilityNotice notice) {
  // Sent whether or not assistive software listens, as Qt's own widgets
  // do (an update handler sees them all).
  if (!slice) {
    switch (notice) {
    case KXAccessibilityNotice::ValueChanged: {
      QAccessibleEvent event(this, QAccessible::VisibleDataChanged);
      kxPostAccessibilityEvent(&event);
      break;
    }
    case KXAccessibilityNotice::SelectedChildrenChanged: {
      QAccessibleEvent event(this, QAccessible::SelectionWithin);
      kxPostAccessibilityEvent(&event);
      const std::vector<const KXFancyPieSlice *> selected = core_.accessibilitySelectedChildren();
      if (!selected.empty())
        if (QAccessibleInterface *iface = accessibleForSlice(selected.front())) {
          QAccessibleEvent chosen(iface, QAccessible::Selection);
          kxPostAccessibilityEvent(&chosen);
        }
      break;
    }
    case KXAccessibilityNotice::FocusedUIElementChanged: {
      if (!hasFocus())
        break;
      const KXPieAccessibilityElement focused = core_.accessibilityFocusedUIElement();
      QAccessibleInterface *iface = focused.slice ? accessibleForSlice(focused.slice) : nullptr;
      if (iface) {
        QAccessibleEvent event(iface, QAccessible::Focus);
        kxPostAccessibilityEvent(&event);
      } else if (focused.kind == KXPieAccessibilityElement::Kind::View) {
        QAccessibleEvent event(this, QAccessible::Focus);
        kxPostAccessibilityEvent(&event);
      }
      break;
    }
    default: {
      QAccessibleEvent event(this, QAccessible::LocationChanged);
      kxPostAccessibilityEvent(&event);
      break;
    }
    }
    return;
  }
  QAccessibleInterface *iface = accessibleForSlice(slice);
  if (!iface)
    return; // a slice not yet (or no longer) in the list
  switch (notice) {
  case KXAccessibilityNotice::ValueChanged: {
    QAccessibleValueChangeEvent event(iface, slice->accessibilityValue());
    kxPostAccessibilityEvent(&event);
    break;
  }
  case KXAccessibilityNotice::TitleChanged: {
    QAccessibleEvent name(iface, QAccessible::NameChanged);
    kxPostAccessibilityEvent(&name);
    QAccessibleEvent description(iface, QAccessible::DescriptionChanged);
    kxPostAccessibilityEvent(&description);
    break;
  }
  default: {
    QAccessibleEvent event(iface, QAccessible::LocationChanged);
    kxPostAccessibilityEvent(&event);
    break;
  }
  }
}
