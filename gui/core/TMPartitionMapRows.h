// The rows of the partition map panel (its table, its bar and its joiner):
// the map's partitions and its free zones together, in disk order.  The map
// model keeps free zones apart from the partitions and gives them no
// partition IDs, so each free zone's row gets an ID of its own from a range no
// partition reaches (kTMFreeZoneIDBase + the free zone's index in disk
// order): the same layout read again gives the same IDs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/model/DiskRegion.h"

class PartitionMap;
class PartitionObj;

inline constexpr int64_t kTMFreeZoneIDBase = 0x7f000000;

struct TMPartitionMapRow {
  std::shared_ptr<PartitionObj> partition; // null for a free zone
  DiskRegionRef region;                    // the partition or the free zone
  int64_t partitionID = -1;
  // A free zone, or a map entry for free space.
  bool isFree() const;
};

std::vector<TMPartitionMapRow> TMPartitionMapRowsForMap(const PartitionMap &map);
// The row with that ID (the number of rows for none), and the ID of a row
// (-1 outside).
size_t TMPartitionMapRowIndexFromID(const std::vector<TMPartitionMapRow> &rows, int64_t partitionID);
int64_t TMPartitionMapRowID(const std::vector<TMPartitionMapRow> &rows, size_t index);
