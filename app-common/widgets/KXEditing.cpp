#include "app-common/widgets/KXEditing.h"

#include <QWidget>

KXEditingField *focusedEditingField(QWidget &window) {
  QWidget *top = window.window();
  for (QWidget *w = top->focusWidget(); w; w = w->parentWidget()) {
    if (auto *field = dynamic_cast<KXEditingField *>(w))
      return field;
    if (w == top)
      break;
  }
  return nullptr;
}

bool endEditing(QWidget &window) {
  KXEditingField *field = focusedEditingField(window);
  if (!field || !field->isEditing())
    return true;
  return field->commitEditing();
}

void forceEndEditing(QWidget &window) {
  QWidget *top = window.window();
  QList<QWidget *> widgets = top->findChildren<QWidget *>();
  widgets.prepend(top);
  for (QWidget *w : widgets) {
    // Fields of windows of their own (dialogs parented here) are not this
    // window's.
    if (w->window() != top)
      continue;
    auto *field = dynamic_cast<KXEditingField *>(w);
    if (field && field->isEditing() && !field->commitEditing())
      field->abandonEditing();
  }
}

KXTextField::KXTextField(QWidget *parent) : QLineEdit(parent) {}

void KXTextField::setFormatter(Parser parse, Formatter format) {
  parse_ = std::move(parse);
  format_ = std::move(format);
  setText(textOf(value_));
  setModified(false);
}

void KXTextField::setObjectValue(const QVariant &value) {
  value_ = value;
  setText(textOf(value_));
  setModified(false);
}

QString KXTextField::textOf(const QVariant &value) const {
  if (format_)
    return format_(value);
  return value.toString();
}

bool KXTextField::isEditing() const { return isModified(); }

bool KXTextField::commitEditing() {
  if (!isEditing())
    return true;
  QVariant parsed;
  if (parse_) {
    if (!parse_(text(), &parsed))
      return false;
  } else {
    parsed = text();
  }
  value_ = parsed;
  setText(textOf(value_));
  setModified(false);
  emit objectValueChanged();
  return true;
}

void KXTextField::abandonEditing() {
  setText(textOf(value_));
  setModified(false);
}

QVariant KXTextField::liveObjectValue() const {
  if (!isEditing())
    return value_;
  if (!parse_)
    return text();
  QVariant parsed;
  return parse_(text(), &parsed) ? parsed : QVariant();
}
