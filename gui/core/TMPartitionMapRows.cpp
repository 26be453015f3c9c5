#include "gui/core/TMPartitionMapRows.h"

#include <algorithm>

#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

std::vector<TMPartitionMapRow> TMPartitionMapRowsForMap(const PartitionMap &map) {
  std::vector<DiskRegionRef> free = map.freeZones();
  std::stable_sort(free.begin(), free.end(),
                   [](const DiskRegionRef &a, const DiskRegionRef &b) { return a->base() < b->base(); });
  std::vector<TMPartitionMapRow> rows;
  rows.reserve(map.partitions().size() + free.size());
  for (const auto &p : map.partitions())
    rows.push_back({p, p, p->partitionID()});
  // A map whose own entries describe free space (Apple_Free) lists it as
  // partitions already: a free zone that meets a partition is not a row.
  for (size_t f = 0; f < free.size(); f++) {
    const bool listed = std::any_of(map.partitions().begin(), map.partitions().end(), [&](const auto &p) {
      return p->base() < free[f]->end() && free[f]->base() < p->end();
    });
    if (!listed)
      rows.push_back({nullptr, free[f], kTMFreeZoneIDBase + int64_t(f)});
  }
  // Disk order; partitions that start together keep the map's order.
  std::stable_sort(rows.begin(), rows.end(), [](const TMPartitionMapRow &a, const TMPartitionMapRow &b) {
    return a.region->base() < b.region->base();
  });
  return rows;
}

bool TMPartitionMapRow::isFree() const { return !partition || partition->isFree(); }

size_t TMPartitionMapRowIndexFromID(const std::vector<TMPartitionMapRow> &rows, int64_t partitionID) {
  for (size_t i = 0; i < rows.size(); i++)
    if (rows[i].partitionID == partitionID)
      return i;
  return rows.size();
}

int64_t TMPartitionMapRowID(const std::vector<TMPartitionMapRow> &rows, size_t index) {
  return index < rows.size() ? rows[index].partitionID : -1;
}
