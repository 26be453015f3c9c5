// Pixel probes of the partition map panel on grabbed images: where the
// bar's zone edges lie, and which colour a joiner band shows.
#pragma once

#include <QImage>
#include <QRectF>
#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <vector>

#include "gui/TMPartitionMapView.h"
#include "tests/support/ui/pixel_probes.h"

namespace pmtest {

struct ExpectedZone {
  uint64_t start = 0, size = 0; // in the data source's unit
  QColor fill, frame;
};

// Every zone of a bar `height` high over a disk of `diskSize`: an outline
// colour within one pixel of its top and its bottom edge at the rows its
// start and size give, its fill in its middle (zones at least 5 pixels
// high), in the column `x` of `bar` (a grab of the bar, or of a window with
// the bar at `origin`).
inline ::testing::AssertionResult zoneEdgesAt(const QImage &bar, const std::vector<ExpectedZone> &zones,
                                              uint64_t diskSize, double height, double x, QPointF origin = {}) {
  std::vector<QColor> frames;
  for (const auto &z : zones)
    frames.push_back(z.frame);
  auto frameNear = [&](double y) {
    // Every device pixel from a pixel above to a pixel below (at ratio 2 too).
    for (double dy = -1.25; dy <= 1.25; dy += 0.25) {
      const QColor seen = uitest::colourAt(bar, origin + QPointF(x, y + dy));
      for (const QColor &f : frames)
        if (uitest::coloursNear(seen, f, 12))
          return true;
    }
    return false;
  };
  for (size_t i = 0; i < zones.size(); i++) {
    const double top = 1 + double(zones[i].start) * (height - 2) / double(diskSize);
    const double h = double(zones[i].size) * (height - 2) / double(diskSize);
    if (h < 2)
      continue;
    if (!frameNear(top))
      return ::testing::AssertionFailure() << "zone " << i << ": no outline at its top edge, row " << top;
    if (!frameNear(top + h))
      return ::testing::AssertionFailure() << "zone " << i << ": no outline at its bottom edge, row " << top + h;
    if (h >= 5) {
      const QColor seen = uitest::colourAt(bar, origin + QPointF(x, top + h / 2));
      if (!uitest::coloursNear(seen, zones[i].fill, 12))
        return ::testing::AssertionFailure() << "zone " << i << ": fill " << seen.name().toStdString() << " at row "
                                             << top + h / 2 << ", expected " << zones[i].fill.name().toStdString();
    }
  }
  return ::testing::AssertionSuccess();
}

// The zones as the bar has them.
inline std::vector<ExpectedZone> zonesOf(gui::TMPartitionMapView &bar) {
  std::vector<ExpectedZone> out;
  for (size_t i = 0; i < bar.numberOfPartitions(); i++) {
    const TMPartitionMapViewObject *z = bar.partitionAtIndex(i);
    KXColor fill = z->color();
    if (z->partitionID() == bar.selectedPartition())
      fill = TMBlendedTowardsWhite(fill, 0.6);
    out.push_back({z->start(), z->size(), gui::TMQColor(fill), gui::TMQColor(z->frameColor())});
  }
  return out;
}

} // namespace pmtest
