#include "app-common/widgets/KXFancyPieSlice.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app-common/widgets/KXFancyPieCore.h"
#include "platform/foundation/localized.h"

KXColor KXFancyPieShading::colorAt(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  auto blend = [t](double a, double b) { return a * (1 - t) + b * t; };
  return KXColor::fromRGBA(blend(inner.red, outer.red), blend(inner.green, outer.green),
                           blend(inner.blue, outer.blue), blend(inner.alpha, outer.alpha));
}

std::shared_ptr<KXFancyPieSlice> KXFancyPieSlice::sliceWithColor(const KXColor &color, float size,
                                                                 PieCore *pieView, uint64_t sliceIndex) {
  return std::make_shared<KXFancyPieSlice>(color, size, pieView, sliceIndex);
}

KXFancyPieSlice::KXFancyPieSlice(const KXColor &color, float size, PieCore *pieView, uint64_t sliceIndex)
    : pieView_(pieView), sliceIndex_(sliceIndex), color_(color), size_(size) {}

void KXFancyPieSlice::setColor(const KXColor &color) {
  if (color == color_)
    return;
  color_ = color;
  shading_.reset();
}

// The same rules as the swatch of a colour cell: the darker colour is the
// one with the moved hue, the lighter one has 0.85 of the saturation and
// brightness.
KXColor KXFancyPieSlice::innerColor() const { return kxDarkColor(color_); }
KXColor KXFancyPieSlice::outerColor() const { return kxLightColor(color_); }

const KXFancyPieShading &KXFancyPieSlice::shading() {
  if (!shading_)
    shading_ = KXFancyPieShading{innerColor(), outerColor()};
  return *shading_;
}

void KXFancyPieSlice::setPosition(float position) {
  if (position == position_)
    return;
  position_ = position;
  notify(KXAccessibilityNotice::Resized);
  notify(KXAccessibilityNotice::Moved);
}

void KXFancyPieSlice::setSize(float size) {
  if (size == size_)
    return;
  size_ = size;
  notify(KXAccessibilityNotice::ValueChanged);
  notify(KXAccessibilityNotice::Resized);
  notify(KXAccessibilityNotice::Moved);
}

void KXFancyPieSlice::setLabel(std::optional<AttributedText> label) {
  if (label == label_)
    return;
  label_ = std::move(label);
  notify(KXAccessibilityNotice::TitleChanged);
}

bool KXFancyPieSlice::isSelectedSlice() const { return pieView_ && pieView_->isSelectedSlice(this); }

void KXFancyPieSlice::notify(KXAccessibilityNotice notice) {
  if (pieView_)
    pieView_->postAccessibilityNotice(this, notice);
}

std::vector<std::string> KXFancyPieSlice::writableTypesForPasteboard() const {
  return {kKXFancyPieSlicePboardType};
}

unsigned KXFancyPieSlice::writingOptionsForType(const std::string &) const { return 0; }

plist::Value KXFancyPieSlice::pasteboardPropertyListForType(const std::string &) const {
  return plist::Value(plist::Dictionary{{"slice", plist::Value(sliceIndex_)}});
}

std::string KXFancyPieSlice::pasteboardDataForType(const std::string &type) const {
  return pasteboardPropertyListForType(type).toXML();
}

std::optional<uint64_t> KXFancyPieSlice::sliceIndexFromPasteboard(std::string_view type, std::string_view bytes,
                                                                  std::string *error) {
  auto fail = [error](std::string why) -> std::optional<uint64_t> {
    if (error)
      *error = std::move(why);
    return std::nullopt;
  };
  if (type != kKXFancyPieSlicePboardType)
    return fail("not a pie slice: the type is \"" + std::string(type) + "\"");
  std::string why;
  std::optional<plist::Value> list = plist::Value::parse(bytes, &why);
  if (!list)
    return fail("not a pie slice: " + why);
  if (!list->isDictionary())
    return fail("not a pie slice: the property list is not a dictionary");
  const plist::Value *index = list->find("slice");
  if (!index)
    return fail("not a pie slice: no \"slice\" entry");
  if (!index->isInteger())
    return fail("not a pie slice: \"slice\" is not an integer");
  if (*index->integer() < 0)
    return fail("not a pie slice: \"slice\" is negative");
  return static_cast<uint64_t>(*index->integer());
}

// Accessibility ----------------------------------------------------------

const char *kxAccessibilityAttributeName(KXAccessibilityAttribute attribute) {
  switch (attribute) {
  case KXAccessibilityAttribute::Role: return "role";
  case KXAccessibilityAttribute::RoleDescription: return "role description";
  case KXAccessibilityAttribute::Focused: return "focused";
  case KXAccessibilityAttribute::Parent: return "parent";
  case KXAccessibilityAttribute::Window: return "window";
  case KXAccessibilityAttribute::MinValue: return "minimum value";
  case KXAccessibilityAttribute::MaxValue: return "maximum value";
  case KXAccessibilityAttribute::Value: return "value";
  case KXAccessibilityAttribute::Size: return "size";
  case KXAccessibilityAttribute::Position: return "position";
  case KXAccessibilityAttribute::TopLevelUIElement: return "top-level element";
  case KXAccessibilityAttribute::Enabled: return "enabled";
  case KXAccessibilityAttribute::Orientation: return "orientation";
  case KXAccessibilityAttribute::Description: return "description";
  case KXAccessibilityAttribute::Children: return "children";
  case KXAccessibilityAttribute::VisibleChildren: return "visible children";
  case KXAccessibilityAttribute::SelectedChildren: return "selected children";
  }
  return "";
}

namespace {

// The slice's place in its pie view's list, or none.
std::optional<uint64_t> indexInPieView(const PieCore *pie, const KXFancyPieSlice *slice) {
  if (!pie)
    return std::nullopt;
  const auto &slices = pie->slices();
  for (size_t i = 0; i < slices.size(); i++)
    if (slices[i].get() == slice)
      return i;
  return std::nullopt;
}

// The floating-point number at the start of `text` (after white space), as
// a scanner of numbers reads it; none when there is no finite one.
std::optional<double> scanNumber(const std::string &text) {
  size_t at = text.find_first_not_of(" \t\n\r\f\v");
  if (at == std::string::npos)
    return std::nullopt;
  if (text[at] == '+')
    at++;
  double number = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
  if (error != std::errc() || end == text.data() + at || !std::isfinite(number))
    return std::nullopt;
  return number;
}

} // namespace

const std::vector<KXAccessibilityAttribute> &KXFancyPieSlice::accessibilityAttributeNames() {
  using A = KXAccessibilityAttribute;
  static const std::vector<KXAccessibilityAttribute> names{
      A::Role,     A::RoleDescription, A::Focused, A::Parent,  A::Window,      A::MinValue,   A::MaxValue,
      A::Value,    A::Size,            A::Position, A::TopLevelUIElement, A::Enabled, A::Orientation,
      A::Description};
  return names;
}

std::string KXFancyPieSlice::accessibilityRoleDescription() { return KXLocalizedString("Pie Slice"); }

std::string KXFancyPieSlice::accessibilityDescription() const { return label_ ? label_->utf8() : std::string(); }

KXRect KXFancyPieSlice::accessibilityFrame() const {
  const std::optional<uint64_t> index = indexInPieView(pieView_, this);
  return index ? pieView_->boundsForSlice(*index) : KXRect{};
}

bool KXFancyPieSlice::accessibilityIsAttributeSettable(KXAccessibilityAttribute attribute) {
  return attribute == KXAccessibilityAttribute::Value || attribute == KXAccessibilityAttribute::Focused;
}

bool KXFancyPieSlice::accessibilitySetValue(const std::string &value) {
  const std::optional<uint64_t> index = indexInPieView(pieView_, this);
  if (!index)
    return false;
  KXFancyPieViewDataSource *source = pieView_->dataSource();
  std::optional<float> size;
  if (source && source->respondsTo(KXFancyPieViewDataSource::Operation::ValueFromStringForSlice)) {
    size = source->pieViewValueFromStringForSlice(*pieView_, value, *index);
  } else if (std::optional<double> number = scanNumber(value)) {
    size = static_cast<float>(*number / 100);
  }
  if (!size || !std::isfinite(*size))
    return false;
  // A size no operation would queue is not shown: the keys' rule.
  if (!pieView_->keysMayResizeSlice(*index)) {
    if (pieView_->hooks().beep)
      pieView_->hooks().beep();
    return false;
  }
  pieView_->takeSizeStep(*index, std::max(std::min(*size, maxSize_), minSize_));
  return true;
}

void KXFancyPieSlice::accessibilitySetFocused(bool focused) {
  if (!focused)
    return;
  if (std::optional<uint64_t> index = indexInPieView(pieView_, this))
    pieView_->setSelectedSlice(static_cast<int64_t>(*index));
}

const std::vector<std::string> &KXFancyPieSlice::accessibilityActionNames() {
  static const std::vector<std::string> names{"increment", "decrement"};
  return names;
}

std::string KXFancyPieSlice::accessibilityActionDescription(const std::string &action) {
  if (action == "increment")
    return KXLocalizedString("increase size of slice");
  if (action == "decrement")
    return KXLocalizedString("decrease size of slice");
  return {};
}

void KXFancyPieSlice::accessibilityPerformAction(const std::string &action) {
  if (action != "increment" && action != "decrement")
    return;
  const std::optional<uint64_t> index = indexInPieView(pieView_, this);
  if (!index)
    return;
  // The step is the addressed slice's, whichever was selected before.
  PieCore *pie = pieView_;
  pie->setSelectedSlice(static_cast<int64_t>(*index));
  if (action == "increment")
    pie->moveRight();
  else
    pie->moveLeft();
}
