// A text with an optional icon, as icon-and-text cells show it: the
// processes that hold a disk open are listed as such pairs (process name
// and application icon).  A value: a copy has the same text and icon.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/attributed_text.h"
#include "shared/disk/KXDisk.h"

class KXStringWithIcon {
public:
  KXStringWithIcon() = default;
  explicit KXStringWithIcon(std::string string, std::optional<KXImage> icon = std::nullopt)
      : string_(std::move(string)), icon_(std::move(icon)) {}

  const std::string &string() const { return string_; }
  void setString(std::string string) { string_ = std::move(string); }
  const std::optional<KXImage> &icon() const { return icon_; }
  void setIcon(std::optional<KXImage> icon) { icon_ = std::move(icon); }

  // Compares the texts only.
  bool isEqualToString(const std::string &other) const { return string_ == other; }
  bool isEqualToString(const KXStringWithIcon &other) const { return string_ == other.string_; }
  // The text without attributes.
  AttributedText attributedStringValue() const { return AttributedText(std::string_view(string_)); }

  bool operator==(const KXStringWithIcon &) const = default;

private:
  std::string string_;
  std::optional<KXImage> icon_;
};
