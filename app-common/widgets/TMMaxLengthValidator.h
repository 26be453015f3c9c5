// The maximum-length formatter as a validator for line edits: a text
// longer than the maximum is Invalid (the edit keeps its text), fixup()
// cuts a text to what the formatter displays.
#pragma once

#include <QValidator>

#include "app-common/widgets/TMMaxLengthFormatter.h"

class TMMaxLengthValidator : public QValidator {
  Q_OBJECT
public:
  explicit TMMaxLengthValidator(uint32_t maxLength, QObject *parent = nullptr);

  TMMaxLengthFormatter &formatter() { return formatter_; }
  const TMMaxLengthFormatter &formatter() const { return formatter_; }
  uint32_t maxLength() const { return formatter_.maxLength(); }
  void setMaxLength(uint32_t maxLength);

  State validate(QString &input, int &pos) const override;
  void fixup(QString &input) const override;

private:
  TMMaxLengthFormatter formatter_;
};
