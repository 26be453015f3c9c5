// Attributed text: UTF-16 text with runs of display attributes (font,
// foreground colour, underline, link, shadow, baseline offset).  Lengths and
// positions count UTF-16 code units, the "characters" of the texts shown
// by the widgets; the Qt widgets turn it into text layouts when they draw.
//
// The runs always cover the whole text, in order, and adjacent runs never
// carry equal attributes (they are merged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 and UTF-16 conversion.  Malformed input (bad sequences, lone
// surrogates) becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

struct TextColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const TextColor &) const = default;
};

// A font: a face and a size.  The size is `pointSize` points, or, when
// `pointSize` is 0, the system font size of the drawing side; either is
// then multiplied by `scale`.
struct TextFont {
  enum class Face { System, BoldSystem, FixedPitch };
  Face face = Face::System;
  double pointSize = 0;
  double scale = 1;

  static TextFont system(double pointSize = 0) { return {Face::System, pointSize, 1}; }
  static TextFont boldSystem(double pointSize = 0) { return {Face::BoldSystem, pointSize, 1}; }
  static TextFont fixedPitch(double pointSize = 0) { return {Face::FixedPitch, pointSize, 1}; }
  // The same face at `factor` times this font's size.
  TextFont scaledBy(double factor) const;
  bool operator==(const TextFont &) const = default;
};

// What a link leads to: a URL, an invocation (called when the link is
// followed), or another value for the receiver to interpret.  Invocations
// and values compare by identity.
struct TextLink {
  std::string url;
  std::shared_ptr<const std::function<void()>> invocation;
  std::shared_ptr<const void> value;

  static TextLink toURL(std::string url) { return {std::move(url), nullptr, nullptr}; }
  static TextLink toInvocation(std::function<void()> f) {
    return {{}, std::make_shared<const std::function<void()>>(std::move(f)), nullptr};
  }
  static TextLink toValue(std::shared_ptr<const void> v) { return {{}, nullptr, std::move(v)}; }
  bool operator==(const TextLink &) const = default;
};

struct TextShadow {
  double offsetX = 0, offsetY = 0, blurRadius = 0;
  TextColor color{0, 0, 0, 1.0 / 3};
  bool operator==(const TextShadow &) const = default;
};

// Attributes of a run; an absent attribute takes the drawing side's default.
struct TextAttributes {
  std::optional<TextFont> font;
  std::optional<TextColor> foregroundColor;
  bool underline = false;
  std::optional<TextLink> link;
  std::optional<TextShadow> shadow;
  // Points above the baseline (negative: below).
  double baselineOffset = 0;
  bool operator==(const TextAttributes &) const = default;
};

class AttributedText {
public:
  struct Run {
    size_t location = 0;
    size_t length = 0;
    TextAttributes attributes;
    bool operator==(const Run &) const = default;
  };

  AttributedText() = default;
  explicit AttributedText(std::u16string text, const TextAttributes &attributes = {});
  // From UTF-8 text.
  explicit AttributedText(std::string_view text, const TextAttributes &attributes = {});

  const std::u16string &text() const { return text_; }
  std::string utf8() const { return utf16ToUtf8(text_); }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const std::vector<Run> &runs() const { return runs_; }

  // The attributes at `index` (< length()), and the run that holds them.
  const TextAttributes &attributesAt(size_t index, size_t *runLocation = nullptr,
                                     size_t *runLength = nullptr) const;

  void append(const AttributedText &other);
  void append(std::u16string_view text, const TextAttributes &attributes);
  void append(std::string_view utf8, const TextAttributes &attributes);
  // Replaces the attributes of [location, location + length); the range is
  // clipped to the text.
  void setAttributes(size_t location, size_t length, const TextAttributes &attributes);
  // Changes the attributes of every run in the range through `edit`.
  void editAttributes(size_t location, size_t length,
                      const std::function<void(TextAttributes &)> &edit);

  bool operator==(const AttributedText &) const = default;

private:
  void merge();

  std::u16string text_;
  std::vector<Run> runs_;
};
