// Ending text edits before acting: the fields of a window that edit text
// through a formatter, and the window-wide operations that commit or drop
// their edits.
//
// A field taking part implements KXEditingField; the unit field and the
// main window's formatted fields do, and KXTextField is the plain one.
#pragma once

#include <QLineEdit>
#include <QVariant>
#include <functional>

class QWidget;

class KXEditingField {
public:
  virtual ~KXEditingField() = default;
  // Whether the field holds typed text not yet taken as its value.
  virtual bool isEditing() const = 0;
  // Takes the typed text as the value; false (text and value left as they
  // are) when the formatter refuses it.
  virtual bool commitEditing() = 0;
  // Drops the typed text: the field shows its value again.
  virtual void abandonEditing() = 0;
  // The value the field would have if editing ended now: while editing,
  // the typed text parsed by the formatter (a null QVariant when it does
  // not parse) or, without a formatter, the text itself; otherwise the
  // field's value.
  virtual QVariant liveObjectValue() const = 0;
};

// The field being edited with the focus in `window`: the focus widget, or
// the nearest widget above it in the same window that is a KXEditingField.
KXEditingField *focusedEditingField(QWidget &window);

// Commits the edit of the focused field, which keeps the focus.  False when
// its formatter refuses the text (the focus and the text stay); true when
// there was nothing to commit.
bool endEditing(QWidget &window);
// Ends every edit of the window without asking: text that parses is taken,
// text that does not is dropped.
void forceEndEditing(QWidget &window);
// `field`'s live value (see KXEditingField::liveObjectValue).
inline QVariant liveObjectValue(const KXEditingField &field) { return field.liveObjectValue(); }

// A one-line text field with an optional formatter.
class KXTextField : public QLineEdit, public KXEditingField {
  Q_OBJECT
public:
  // Parses typed text into a value; false when the text is refused.
  using Parser = std::function<bool(const QString &text, QVariant *value)>;
  // The text that shows a value.
  using Formatter = std::function<QString(const QVariant &value)>;

  explicit KXTextField(QWidget *parent = nullptr);

  void setFormatter(Parser parse, Formatter format);
  bool hasFormatter() const { return static_cast<bool>(parse_); }

  QVariant objectValue() const { return value_; }
  // Sets the value and shows it (ending any edit).
  void setObjectValue(const QVariant &value);

  bool isEditing() const override;
  bool commitEditing() override;
  void abandonEditing() override;
  QVariant liveObjectValue() const override;

signals:
  // After a commit changed the value.
  void objectValueChanged();

private:
  QString textOf(const QVariant &value) const;

  Parser parse_;
  Formatter format_;
  QVariant value_;
};
