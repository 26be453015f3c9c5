// The arithmetic of the main window's partition list, without Qt: the
// shares of the pie chart (small partitions get a visible minimum), the
// slice colours remembered per partition ID for the life of the process,
// the labels, and the order of the list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXColor.h"
#include "platform/foundation/attributed_text.h"

class KXUnitFormatter;
class PartitionMap;

// Keys of a partition-list entry, the partition table's column identifiers.
inline constexpr const char *kPartitionName = "kPartitionName";
inline constexpr const char *kPartitionDetail = "kPartitionDetail";
inline constexpr const char *kPartitionType = "kPartitionType";
inline constexpr const char *kPartitionID = "kPartitionID";
inline constexpr const char *kPartitionSize = "kPartitionSize";
inline constexpr const char *kPartitionMinSize = "kPartitionMinSize";
inline constexpr const char *kPartitionMaxSize = "kPartitionMaxSize";
inline constexpr const char *kPartitionPieLabel = "kPartitionPieLabel";
inline constexpr const char *kPartitionColor = "kPartitionColor";
inline constexpr const char *kPartitionPieSize = "kPartitionPieSize";
inline constexpr const char *kPartitionPieMinSize = "kPartitionPieMinSize";
inline constexpr const char *kPartitionPieMaxSize = "kPartitionPieMaxSize";

struct TMPartitionListEntry {
  std::string name;
  AttributedText detail;
  std::string type;
  int64_t partitionID = -1;
  uint64_t size = 0, minSize = 0, maxSize = 0; // bytes
  AttributedText pieLabel;
  std::optional<KXColor> color;
  float pieSize = 0, pieMinSize = 0, pieMaxSize = 0;
};

// Orders two entries by their partition IDs, ascending.
bool partitionListComparator(const TMPartitionListEntry &a, const TMPartitionListEntry &b);

// The share of `bytes` in `usableBytes`: f when f >= 0.05, else
// f * f * 10 + 0.025 (never below 0.025); f is computed in double precision
// and kept as a 32-bit float.
float TMAdjustedShare(uint64_t bytes, uint64_t usableBytes);

// The hue of colour index n: 0 and 0.5 for 0 and 1, then (2n + 1) / p - 1
// with p the smallest power of two of at least 4 above n.
double TMHueOfColorIndex(uint32_t n);
KXColor TMColorOfIndex(uint32_t n);

// Partition ID -> colour index, kept for the life of the process.
class TMColorMemory {
public:
  static TMColorMemory &shared();
  std::optional<uint32_t> indexFor(int64_t partitionID) const;
  void remember(int64_t partitionID, uint32_t index) { indices_[partitionID] = index; }
  void clear() { indices_.clear(); }

private:
  std::map<int64_t, uint32_t> indices_;
};

// A partition as the list builder sees it (sizes in 512-byte blocks).
struct TMPartitionListSource {
  int64_t partitionID = -1;
  std::optional<std::string> name;
  std::string type;
  uint64_t size = 0, minimumSize = 0, maximumSize = 0;
  bool isFree = false, isTemporary = false, isSystem = false;
};

struct TMPartitionListInput {
  std::vector<TMPartitionListSource> partitions; // in map order
  uint32_t blockSize = 512;
  uint64_t usableSizeInBytes = 0;
  uint64_t freeSpace = 0; // blocks
  bool displaysSystemPartitions = false;
};

// The pie label: the size (number in the bold system font of 36 points,
// unit in the system font of 20), a line break, then the name in the
// system font of 20, or without a name the type in the fixed-pitch font of
// 20; all white.
AttributedText TMPieLabel(const KXUnitFormatter &blockFormatter, const std::optional<std::string> &name,
                          const std::string &type, uint64_t sizeInBlocks);

// The list of the input's shown partitions, sorted by ID, coloured and with
// pie sizes; `totalPieSize` becomes the sum of the shares, `freeSpaceSize`
// the share of the free space when there is any (else it keeps its value
// and is not counted).
std::vector<TMPartitionListEntry> TMBuildPartitionList(const TMPartitionListInput &input,
                                                       const KXUnitFormatter &blockFormatter,
                                                       TMColorMemory &colors, float &totalPieSize,
                                                       float &freeSpaceSize);

// The input of a map.
TMPartitionListInput TMPartitionListInputForMap(const PartitionMap &map, bool displaysSystemPartitions);
