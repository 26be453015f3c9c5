// Drawing geometry without Qt: device-pixel alignment, the tangent arc of a
// rounded corner, and the frames the cells draw into.  Coordinates are
// logical pixels (one point of the interface is one logical pixel); a
// device pixel ratio says how many device pixels one logical pixel is.
#pragma once

struct KXPoint {
  double x = 0, y = 0;
  bool operator==(const KXPoint &) const = default;
};

struct KXRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const KXRect &) const = default;
};

// Every edge moved outwards to the nearest device-pixel boundary.  An edge
// already on a boundary stays where it is.
KXRect pixelAlignRect(const KXRect &rect, double devicePixelRatio);
// Each coordinate rounded to the nearest device pixel, halves away from zero.
KXPoint pixelAlignPoint(const KXPoint &point, double devicePixelRatio);

// The tangent arc from the current point towards a corner and on towards a
// target: the circular arc of `radius` that touches the line from `current`
// to `corner` and the line from `corner` to `target`.  Angles are radians
// measured with atan2(dy, dx) in the coordinates given; `sweep` is signed
// (from `startAngle` to the end angle).  When there is no such arc (radius 0,
// coincident points, or the three points on one line) `isLine` is set and
// the path goes straight to the corner: `start` and `end` are the corner.
struct KXTangentArc {
  bool isLine = false;
  KXPoint start, end, centre;
  double radius = 0;
  double startAngle = 0, sweep = 0;
};
KXTangentArc tangentArc(const KXPoint &current, const KXPoint &corner, const KXPoint &target, double radius);

// The frame of a colour swatch in a cell frame: a frame taller than 16 is
// made 16 high, centred vertically; one wider than 16 is made 16 wide,
// centred horizontally.
KXRect colorSwatchFrame(const KXRect &frame);

// Where a text of `layoutHeight` is drawn to sit centred in `frame`.
KXPoint verticallyCentredOrigin(const KXRect &frame, double layoutHeight);

// The icon's origin and the text frame of an icon-and-text cell: a 16 x 16
// icon at the frame's left, centred vertically; the text in the frame moved
// 20 right and made 20 narrower.
inline constexpr double kKXIconSize = 16;
inline constexpr double kKXIconTextIndent = 20;
KXPoint iconOrigin(const KXRect &frame);
KXRect iconTextFrame(const KXRect &frame);

// The frame of a padded image cell's image: 8 in on every side.
inline constexpr double kKXImagePadding = 8;
KXRect paddedImageFrame(const KXRect &frame);
