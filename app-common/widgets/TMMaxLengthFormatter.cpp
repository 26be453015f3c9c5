#include "app-common/widgets/TMMaxLengthFormatter.h"

#include "platform/foundation/attributed_text.h"
#include "platform/foundation/localized.h"

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

size_t TMMaxLengthFormatter::displayLength(std::u16string_view string) const {
  if (string.size() <= maxLength_)
    return string.size();
  size_t length = maxLength_;
  if (length > 0 && isHighSurrogate(string[length - 1]) && isLowSurrogate(string[length]))
    --length;
  return length;
}

std::u16string TMMaxLengthFormatter::stringForObjectValue(std::u16string_view object) const {
  return std::u16string(object.substr(0, displayLength(object)));
}

std::string TMMaxLengthFormatter::stringForObjectValue(std::string_view object) const {
  std::u16string units = utf8ToUtf16(object);
  if (units.size() <= maxLength_)
    return std::string(object);
  return utf16ToUtf8(stringForObjectValue(std::u16string_view(units)));
}

bool TMMaxLengthFormatter::getObjectValue(std::u16string *object, std::u16string_view string,
                                          std::string *errorDescription) const {
  if (string.size() > maxLength_) {
    if (errorDescription)
      *errorDescription = KXLocalizedString("Too many characters in string");
    return false;
  }
  if (object)
    *object = std::u16string(string);
  return true;
}

bool TMMaxLengthFormatter::getObjectValue(std::string *object, std::string_view string,
                                          std::string *errorDescription) const {
  if (!getObjectValue(static_cast<std::u16string *>(nullptr), std::u16string_view(utf8ToUtf16(string)),
                      errorDescription))
    return false;
  if (object)
    *object = std::string(string);
  return true;
}
