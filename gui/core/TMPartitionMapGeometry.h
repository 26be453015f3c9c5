// The arithmetic of the partition map panel, without Qt: the map bar's
// zones (one object per zone of the map, its colours read from the
// defaults), each zone's rectangle in the bar, which zone a point hits,
// and the vertical extent of a joiner band.
//
// Rectangles are in the bar's own coordinates with y growing upwards
// (block 0 at the top, a margin of one point at the top and the bottom);
// toTopDown turns one into the widgets' coordinates, y growing downwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXGeometry.h"
#include "platform/plist/plist.h"

class UserDefaults;

// One zone of the bar (partition, free space or system area); immutable.
class TMPartitionMapViewObject {
public:
  TMPartitionMapViewObject(const KXColor &color, const KXColor &frameColor, uint64_t start, uint64_t size,
                           int32_t partitionID)
      : color_(color), frameColor_(frameColor), start_(start), size_(size), partitionID_(partitionID) {}
  static TMPartitionMapViewObject objectWithColor(const KXColor &color, const KXColor &frameColor, uint64_t start,
                                                  uint64_t size, int32_t partitionID) {
    return TMPartitionMapViewObject(color, frameColor, start, size, partitionID);
  }

  const KXColor &color() const { return color_; }
  const KXColor &frameColor() const { return frameColor_; }
  uint64_t start() const { return start_; }
  uint64_t size() const { return size_; }
  int64_t partitionID() const { return partitionID_; }

  // The zone's rectangle in `bounds` (y up) of a disk of `diskSize`: one
  // point in from the left and running one point past the right edge; its
  // height and place proportional to its size and start.
  KXRect rectForBounds(const KXRect &bounds, uint64_t diskSize) const;

private:
  KXColor color_, frameColor_;
  uint64_t start_, size_;
  int32_t partitionID_;
};

// The colours of every bar, rebuilt at each load.
struct TMPartitionMapColors {
  KXColor system, normal, free;
  KXColor systemFrame, normalFrame, freeFrame;
};

// A colour default's value: "#rrggbb" gives that colour; anything else
// (absent, another type, another text) nothing.
std::optional<KXColor> TMColorFromDefaultValue(const std::optional<plist::Value> &value);
// The fill colours from "systemPartitionColor", "normalPartitionColor" and
// "freeSpaceColor" (built-in: yellow, blue and green blended 0.3 towards
// white), the outline colours each fill blended 0.3 towards black.
TMPartitionMapColors TMPartitionMapColorsFromDefaults(const UserDefaults &defaults);

// What the data source says of one zone: "Start", "Size", "Type" ("System",
// "Free" or anything else for a partition), "Partition ID".
struct TMPartitionMapZoneInfo {
  uint64_t start = 0, size = 0;
  std::string type;
  int64_t partitionID = -1;
  static TMPartitionMapZoneInfo fromDictionary(const plist::Dictionary &info);
};

// The zones in data-source order, each with its kind's colours; the fill of
// every odd index blended a further 0.3 towards white.
std::vector<TMPartitionMapViewObject> TMPartitionMapObjects(const std::vector<TMPartitionMapZoneInfo> &zones,
                                                            const TMPartitionMapColors &colors);

// The first zone from index 0 up whose rectangle (in `bounds`, y up)
// contains `point` (minimum edges in, maximum edges out); -1 for none.
int64_t TMPartitionMapHitZone(const std::vector<TMPartitionMapViewObject> &zones, const KXRect &bounds,
                              uint64_t diskSize, const KXPoint &point);

// A rectangle of `bounds` with y up as the same rectangle with y down.
KXRect TMPartitionMapToTopDown(const KXRect &rect, const KXRect &bounds);
// A point of `bounds` with y down as the same point with y up (or back).
KXPoint TMPartitionMapFlipPoint(const KXPoint &point, const KXRect &bounds);

// The area a joiner band covers: the joiner's horizontal extent (`joiner`),
// vertically from the lower of the two rectangles' lower edges to the
// higher of their upper edges, in single precision.  The same in either
// orientation.
KXRect TMBendyJoinerBandBounds(const KXRect &joiner, const KXRect &zone, const KXRect &row);

// The colour blended `fraction` of the way towards white or black.
KXColor TMBlendedTowardsWhite(const KXColor &color, double fraction);
KXColor TMBlendedTowardsBlack(const KXColor &color, double fraction);
