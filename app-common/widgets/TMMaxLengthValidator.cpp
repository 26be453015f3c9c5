#include "app-common/widgets/TMMaxLengthValidator.h"

namespace {

std::u16string_view unitsOf(const QString &text) {
  return {reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size())};
}

} // namespace

TMMaxLengthValidator::TMMaxLengthValidator(uint32_t maxLength, QObject *parent)
    : QValidator(parent), formatter_(maxLength) {}

void TMMaxLengthValidator::setMaxLength(uint32_t maxLength) {
  formatter_.setMaxLength(maxLength);
  emit changed();
}

QValidator::State TMMaxLengthValidator::validate(QString &input, int &) const {
  return formatter_.getObjectValue(static_cast<std::u16string *>(nullptr), unitsOf(input), nullptr) ? Acceptable
                                                                                                  : Invalid;
}

void TMMaxLengthValidator::fixup(QString &input) const {
  input.truncate(static_cast<qsizetype>(formatter_.displayLength(unitsOf(input))));
}
