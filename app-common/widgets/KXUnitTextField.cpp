#include "app-common/widgets/KXUnitTextField.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <cmath>

namespace {

// QLineEdit's own margin between its contents rectangle and the text.
constexpr int kLineEditTextMargin = 2;

// The field's accessible value is its editing text; its text interface
// answers that text.
class KXUnitTextFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
  explicit KXUnitTextFieldAccessible(KXUnitTextField *field)
      : QAccessibleWidget(field, QAccessible::EditableText) {}

  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface)
      return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value)
      return value();
    return QAccessibleWidget::text(t);
  }

  void selection(int, int *start, int *end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return value().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(value().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint &) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int *start, int *end) const override {
    *start = *end = offset;
    return {};
  }

private:
  QString value() const {
    return QString::fromStdString(static_cast<KXUnitTextField *>(widget())->valueWithUnit());
  }
};

QAccessibleInterface *unitFieldAccessible(const QString &className, QObject *object) {
  if (className == QLatin1String("KXUnitTextField") && object && object->isWidgetType())
    return new KXUnitTextFieldAccessible(static_cast<KXUnitTextField *>(object));
  return nullptr;
}

} // namespace

KXUnitTextField::KXUnitTextField(QWidget *parent)
    : KXUnitTextField(std::make_unique<KXUnitTextFieldCell>(), parent) {}

KXUnitTextField::KXUnitTextField(std::unique_ptr<KXUnitTextFieldCell> cell, QWidget *parent)
    : QLineEdit(parent), cell_(std::move(cell)) {
  setUp();
}

KXUnitTextField::~KXUnitTextField() {
  // The cell outlives the capsule view that shows it.
  cell_->setChanged({});
  delete popup_;
}

void KXUnitTextField::setUp() {
  static bool factoryInstalled = false;
  if (!factoryInstalled) {
    QAccessible::installFactory(unitFieldAccessible);
    factoryInstalled = true;
  }
  cell_->setControlView(this);
  cell_->setFont(font());
  popup_ = new KXRolloverPopupView(cell_->popupCell(), this);
  popup_->setCursor(Qt::ArrowCursor);
  popup_->installEventFilter(this);
  cell_->setChanged([this] { refresh(); });
  connect(this, &QLineEdit::textChanged, this, [this] { placePopup(); });
  refresh();
}

void KXUnitTextField::setObjectValue(const ObjectValue &value) {
  cell_->setObjectValue(value);
  if (session_ && hasFocus()) {
    setText(QString::fromStdString(cell_->valueWithUnit()));
    setModified(false);
  } else {
    session_ = false;
  }
  refresh();
}

void KXUnitTextField::setUnit(int64_t unit) {
  cell_->setUnit(unit);
  refresh();
}

void KXUnitTextField::setUnitMenu(QMenu *menu) {
  cell_->setUnitMenu(menu);
  refresh();
}

void KXUnitTextField::setUnitInformation(UnitInformationRef info) {
  cell_->setUnitInformation(std::move(info));
  refresh();
}

void KXUnitTextField::setDecimalPlaces(uint32_t places) {
  cell_->setDecimalPlaces(places);
  refresh();
}

void KXUnitTextField::setRoundingMultiple(uint64_t multiple) {
  cell_->setRoundingMultiple(multiple);
  refresh();
}

void KXUnitTextField::setDividesByRoundingMultiple(bool divides) {
  cell_->setDividesByRoundingMultiple(divides);
  refresh();
}

void KXUnitTextField::setControlSize(KXControlSize size) {
  cell_->setControlSize(size);
  setFont(cell_->font());
  refresh();
}

QRectF KXUnitTextField::cellFrame() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  contents = contents.marginsRemoved(textMargins());
  return QRectF(contents.x() + kLineEditTextMargin, 0, contents.width() - 2 * kLineEditTextMargin, height());
}

void KXUnitTextField::refresh() {
  if (!session_) {
    const QSignalBlocker quiet(this);
    setText(QString::fromStdString(cell_->stringValue()));
    setModified(false);
    setCursorPosition(0);
  }
  placePopup();
}

void KXUnitTextField::placePopup() {
  // Preparing the cell changes it, which calls here again.
  if (!popup_ || placing_)
    return;
  placing_ = true;
  struct Done {
    bool &flag;
    ~Done() { flag = false; }
  } done{placing_};
  cell_->prepareForDrawing();
  QRectF frame = session_ || !cell_->showsPopupCell() ? QRectF() : cell_->popupCellFrameFromFrame(cellFrame());
  if (frame.width() == 0) {
    popup_->hide();
    return;
  }
  QRect at(static_cast<int>(std::lround(frame.x())), static_cast<int>(std::lround(frame.y())),
           static_cast<int>(std::ceil(frame.width())), static_cast<int>(std::ceil(frame.height())));
  bool moved = popup_->geometry() != at || !popup_->isVisible();
  if (moved)
    popup_->setGeometry(at);
  popup_->show();
  popup_->update();
  // A capsule moved under a still pointer (or away from it) gets no enter
  // or leave event until the pointer moves: its hover follows the pointer.
  if (moved)
    cell_->popupCell()->setIsActive(popup_->hitsCapsule(popup_->mapFromGlobal(QCursor::pos().toPointF())));
}

void KXUnitTextField::beginEditing(const KXTextRange &displayed) {
  KXTextRange range = cell_->editingSelectionFromDisplayed(displayed);
  session_ = true;
  {
    const QSignalBlocker quiet(this);
    setText(QString::fromStdString(cell_->valueWithUnit()));
  }
  setModified(false);
  int length = static_cast<int>(text().size());
  int start = std::min(static_cast<int>(range.location), length);
  int count = std::min(static_cast<int>(range.length), length - start);
  if (count > 0)
    setSelection(start, count);
  else
    setCursorPosition(start);
  placePopup();
}

void KXUnitTextField::endEditing() {
  session_ = false;
  refresh();
}

void KXUnitTextField::focusInEvent(QFocusEvent *event) {
  if (session_) {
    QLineEdit::focusInEvent(event);
    return;
  }
  if (event->reason() == Qt::MouseFocusReason) {
    // The click that follows says where the caret goes.
    pendingClick_ = true;
    QLineEdit::focusInEvent(event);
    return;
  }
  int shown = static_cast<int>(text().size());
  QLineEdit::focusInEvent(event);
  beginEditing({0, static_cast<size_t>(shown)});
}

void KXUnitTextField::focusOutEvent(QFocusEvent *event) {
  QLineEdit::focusOutEvent(event);
  // A menu or another window taking the focus for a while ends nothing.
  if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
    return;
  pendingClick_ = false;
  if (!session_)
    return;
  if (isEditing() && !commitEditing())
    return;
  endEditing();
}

void KXUnitTextField::mousePressEvent(QMouseEvent *event) {
  if (pendingClick_ && !session_) {
    pendingClick_ = false;
    int caret = cursorPositionAt(event->position().toPoint());
    QLineEdit::mousePressEvent(event);
    beginEditing({static_cast<size_t>(std::max(caret, 0)), 0});
    return;
  }
  QLineEdit::mousePressEvent(event);
}

void KXUnitTextField::keyPressEvent(QKeyEvent *event) {
  if (!session_ && hasFocus()) {
    pendingClick_ = false;
    beginEditing({static_cast<size_t>(text().size()), 0});
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (commitEditing()) {
      emit returnPressed();
      event->accept();
    } else {
      event->accept();
    }
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void KXUnitTextField::resizeEvent(QResizeEvent *event) {
  QLineEdit::resizeEvent(event);
  placePopup();
}

void KXUnitTextField::changeEvent(QEvent *event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange && cell_ && cell_->font() != font()) {
    cell_->setFont(font());
    placePopup();
  }
}

bool KXUnitTextField::eventFilter(QObject *watched, QEvent *event) {
  // A press on the capsule must not give the field the focus: while the
  // pointer is over it the field takes focus only from the keyboard.
  if (watched == popup_) {
    if (event->type() == QEvent::Enter && !policyAside_ && (focusPolicy() & Qt::ClickFocus)) {
      policyAside_ = focusPolicy();
      setFocusPolicy(Qt::TabFocus);
    } else if ((event->type() == QEvent::Leave || event->type() == QEvent::Hide) && policyAside_) {
      setFocusPolicy(*policyAside_);
      policyAside_.reset();
    }
  }
  return QLineEdit::eventFilter(watched, event);
}

bool KXUnitTextField::isEditing() const { return session_ && isModified(); }

bool KXUnitTextField::commitEditing() {
  if (!session_)
    return true;
  if (!isModified()) {
    if (!hasFocus())
      endEditing();
    return true;
  }
  ObjectValue parsed;
  if (!cell_->formatter().getObjectValue(&parsed, text().toStdString()))
    return false;
  cell_->setObjectValue(parsed);
  if (hasFocus()) {
    const QSignalBlocker quiet(this);
    setText(QString::fromStdString(cell_->valueWithUnit()));
    setModified(false);
    selectAll();
  } else {
    session_ = false;
  }
  refresh();
  emit objectValueChanged();
  return true;
}

void KXUnitTextField::abandonEditing() {
  if (!session_)
    return;
  if (hasFocus()) {
    const QSignalBlocker quiet(this);
    setText(QString::fromStdString(cell_->valueWithUnit()));
    setModified(false);
    return;
  }
  endEditing();
}

std::optional<ObjectValue> KXUnitTextField::liveValue() const {
  if (!isEditing())
    return cell_->objectValue();
  ObjectValue parsed;
  if (!cell_->formatter().getObjectValue(&parsed, text().toStdString()))
    return std::nullopt;
  return parsed;
}

QVariant KXUnitTextField::liveObjectValue() const {
  std::optional<ObjectValue> value = liveValue();
  return value ? QVariant::fromValue(*value) : QVariant();
}
