// A text formatter that refuses strings longer than a set number of
// characters (UTF-16 code units, the characters of the texts shown): the
// HFS format sheet's name field takes 255 or 27.  Qt-free; the line edits'
// validator (TMMaxLengthValidator.h) asks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TMMaxLengthFormatter {
public:
  explicit TMMaxLengthFormatter(uint32_t maxLength = 0) : maxLength_(maxLength) {}

  uint32_t maxLength() const { return maxLength_; }
  void setMaxLength(uint32_t maxLength) { maxLength_ = maxLength; }

  // The display of `object`: the text, cut to maxLength units when longer.
  // A cut never splits a surrogate pair: the display is then one unit
  // shorter, so that no broken character shows.
  std::u16string stringForObjectValue(std::u16string_view object) const;
  std::string stringForObjectValue(std::string_view object) const; // UTF-8

  // Answers whether `string` is accepted; the object is the string itself.
  // A string longer than maxLength is refused with "Too many characters in
  // string" in *errorDescription (when given); *object is left alone then.
  bool getObjectValue(std::u16string *object, std::u16string_view string, std::string *errorDescription) const;
  bool getObjectValue(std::string *object, std::string_view string, std::string *errorDescription) const; // UTF-8

  // The number of units of `string` that may be shown: at most maxLength,
  // one fewer where the cut would fall inside a surrogate pair.
  size_t displayLength(std::u16string_view string) const;

private:
  uint32_t maxLength_;
};
