#include "app-common/widgets/KXFancyPieSlice.h"

#include <algorithm>

#include "app-common/widgets/KXFancyPieCore.h"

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
