/*
 * Computes the partition map's rectangles, colours and hit tests without drawing. Zone
 * dictionaries and the user's colour defaults are read into plain structures, from which
 * TMPartitionMapObjects makes one object per zone, in the same order. An object works out its
 * rectangle on request from the view's bounds and the disk's size. Those rectangles have y growing
 * upwards with the start of the disk at the top, and two helpers convert to and from top-down
 * coordinates.
 */
#include "gui/core/TMPartitionMapGeometry.h"

#include <algorithm>

#include "app-common/widgets/KXGradientTableColors.h"
#include "platform/foundation/defaults.h"

namespace {

const KXColor kWhite = KXColor::fromRGBA(1, 1, 1);
const KXColor kBlack = KXColor::fromRGBA(0, 0, 0);

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A missing key or a value that is not a number counts as 0.
uint64_t unsignedValue(const plist::Dictionary &info, const char *key) {
  auto it = info.find(key);
  if (it == info.end())
    return 0;
  if (const int64_t *i = it->second.integer())
    return static_cast<uint64_t>(*i);
  // Converting a negative double to an unsigned type is undefined, so it becomes 0 instead.
  if (const double *d = it->second.real())
    return *d > 0 ? static_cast<uint64_t>(*d) : 0;
  return 0;
}

} // namespace

KXColor TMBlendedTowardsWhite(const KXColor &color, double fraction) { return kxBlend(color, fraction, kWhite); }
KXColor TMBlendedTowardsBlack(const KXColor &color, double fraction) { return kxBlend(color, fraction, kBlack); }

KXRect TMPartitionMapViewObject::rectForBounds(const KXRect &bounds, uint64_t diskSize) const {
  const double S = static_cast<double>(diskSize);
  const double s = static_cast<double>(start_), z = static_cast<double>(size_);
  KXRect r;
  r.x = bounds.x + 1;
  r.width = bounds.width;
  if (S <= 0)
    return r; // no disk: an empty rectangle
  // One unit stays free at the top and bottom. With bounds at y 0, height 102 and a disk of 100, a
  // zone at 0 of size 25 gets height 25 and y 1 + 75 = 76. Doubles let S - s - z go negative
  // without wrapping.
  r.height = z * (bounds.height - 2) / S;
  r.y = bounds.y + 1 + (S - s - z) * (bounds.height - 2) / S;
  return r;
}

std::optional<KXColor> TMColorFromDefaultValue(const std::optional<plist::Value> &value) {
  if (!value)
    return std::nullopt;
  const std::string *text = value->string();
  if (!text || text->size() != 7 || (*text)[0] != '#')
    return std::nullopt;
  int parts[3];
  // Pair i sits at characters 1 + 2i and 2 + 2i: "#0080FF" gives 0, 128 and 255.
  for (int i = 0; i < 3; i++) {
    const int high = hexDigit((*text)[1 + 2 * i]), low = hexDigit((*text)[2 + 2 * i]);
    if (high < 0 || low < 0)
      return std::nullopt;
    parts[i] = high * 16 + low;
  }
  return KXColor::fromRGBA(parts[0] / 255.0, parts[1] / 255.0, parts[2] / 255.0);
}

TMPartitionMapColors TMPartitionMapColorsFromDefaults(const UserDefaults &defaults) {
  // A valid user colour is taken exactly as given; only the built-in one is lightened.
  auto fill = [&](const char *key, const KXColor &builtIn) {
    if (auto color = TMColorFromDefaultValue(defaults.objectForKey(key)))
      return *color;
    return TMBlendedTowardsWhite(builtIn, 0.3);
  };
  TMPartitionMapColors c;
  c.system = fill("systemPartitionColor", KXColor::fromRGBA(1, 1, 0));
  c.normal = fill("normalPartitionColor", KXColor::fromRGBA(0, 0, 1));
  c.free = fill("freeSpaceColor", KXColor::fromRGBA(0, 1, 0));
  // Frames come from the finished fills, so they follow a user's colour too.
  c.systemFrame = TMBlendedTowardsBlack(c.system, 0.3);
  c.normalFrame = TMBlendedTowardsBlack(c.normal, 0.3);
  c.freeFrame = TMBlendedTowardsBlack(c.free, 0.3);
  return c;
}

// A missing or mistyped type or ID leaves the field at its initial value.
TMPartitionMapZoneInfo TMPartitionMapZoneInfo::fromDictionary(const plist::Dictionary &info) {
  TMPartitionMapZoneInfo z;
  z.start = unsignedValue(info, "Start");
  z.size = unsignedValue(info, "Size");
  auto type = info.find("Type");
  if (type != info.end() && type->second.string())
    z.type = *type->second.string();
  auto id = info.find("Partition ID");
  if (id != info.end() && id->second.integer())
    z.partitionID = *id->second.integer();
  return z;
}

std::vector<TMPartitionMapViewObject> TMPartitionMapObjects(const std::vector<TMPartitionMapZoneInfo> &zones,
                                                            const TMPartitionMapColors &colors) {
  std::vector<TMPartitionMapViewObject> out;
  out.reserve(zones.size());
  for (size_t i = 0; i < zones.size(); i++) {
    const TMPartitionMapZoneInfo &z = zones[i];
    KXColor fill = colors.normal, frame = colors.normalFrame;
    if (z.type == "System")
      fill = colors.system, frame = colors.systemFrame;
    else if (z.type == "Free")
      fill = colors.free, frame = colors.freeFrame;
    // Every second zone by position is lighter, so neighbours of one type can be told apart. The
    // frame keeps its colour.
    if (i % 2 == 1)
      fill = TMBlendedTowardsWhite(fill, 0.3);
    out.push_back(TMPartitionMapViewObject::objectWithColor(fill, frame, z.start, z.size,
                                                            static_cast<int32_t>(z.partitionID)));
  }
  return out;
}

// Returns an index into zones, not a partition ID. The lower edge belongs to a zone and the upper
// one does not, so a point on a shared border hits one zone, and a zone of no height is never hit.
int64_t TMPartitionMapHitZone(const std::vector<TMPartitionMapViewObject> &zones, const KXRect &bounds,
                              uint64_t diskSize, const KXPoint &p) {
  for (size_t i = 0; i < zones.size(); i++) {
    const KXRect r = zones[i].rectForBounds(bounds, diskSize);
    if (p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height)
      return static_cast<int64_t>(i);
  }
  return -1;
}

// The far edge becomes the near one: in bounds at y 0 of height 102, y 76 with height 25 becomes y
// 1. Applying it twice restores the rectangle.
KXRect TMPartitionMapToTopDown(const KXRect &r, const KXRect &bounds) {
  KXRect out = r;
  out.y = bounds.y + (bounds.y + bounds.height - (r.y + r.height));
  return out;
}

// A point has no height to subtract, so with those bounds y 1 becomes 101. It is its own inverse
// as well.
KXPoint TMPartitionMapFlipPoint(const KXPoint &p, const KXRect &bounds) {
  return KXPoint{p.x, bounds.y + (bounds.y + bounds.height - p.y)};
}

// The band spans both shapes whichever is higher: a zone from 10 to 30 and a row from 25 to 55
// give y 10 and height 45. The edges are narrowed to float before they are compared.
KXRect TMBendyJoinerBandBounds(const KXRect &joiner, const KXRect &zone, const KXRect &row) {
  const float low = std::min(static_cast<float>(zone.y), static_cast<float>(row.y));
  const float high =
      std::max(static_cast<float>(zone.y) + static_cast<float>(zone.height), static_cast<float>(row.y) + static_cast<float>(row.height));
  return KXRect{joiner.x, low, joiner.width, static_cast<double>(high - low)};
}
