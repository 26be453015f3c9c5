/*
 * Builds the pie chart's entries in passes that depend on each other. The first filters
 * partitions, converts blocks to bytes, sums the shares and takes back remembered colours; the
 * second gives the remaining entries unused colours. Only after sorting and adding the free space
 * is the total complete, so the last pass does the division. TMColorMemory carries colours from
 * one call to the next, and TMPartitionListInputForMap copies what the builder needs out of a
 * PartitionMap.
 */
#include "gui/core/TMPartitionList.h"

#include <algorithm>
#include <set>

#include "app-common/units/KXUnitFormatter.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

bool partitionListComparator(const TMPartitionListEntry &a, const TMPartitionListEntry &b) {
  return a.partitionID < b.partitionID;
}

float TMAdjustedShare(uint64_t bytes, uint64_t usableBytes) {
  float f = usableBytes ? float(double(bytes) / double(usableBytes)) : 0.0f;
  if (f >= 0.05f)
    return f;
  // The curve meets the straight line at 0.05 (0.0025 * 10 + 0.025 = 0.05), so there is no jump;
  // 0.01 becomes 0.026. Raised shares can add up to more than 1, which is why the builder divides
  // by their sum.
  return f * f * 10.0f + 0.025f;
}

double TMHueOfColorIndex(uint32_t n) {
  if (n < 2)
    return n * 0.5;
  // Each doubling of p fills the gaps between earlier hues: indices 2 and 3 give 0.25 and 0.75,
  // then 4 to 7 give 0.125, 0.375, 0.625 and 0.875. 64 bits let p pass the largest 32-bit n; a
  // 32-bit p would wrap to 0 and loop forever.
  uint64_t p = 4;
  while (p <= n)
    p <<= 1;
  return double(2 * uint64_t(n) + 1) / double(p) - 1.0;
}

KXColor TMColorOfIndex(uint32_t n) { return KXColor::fromHSBA(TMHueOfColorIndex(n), 1, 1, 1); }

TMColorMemory &TMColorMemory::shared() {
  static TMColorMemory memory;
  return memory;
}

std::optional<uint32_t> TMColorMemory::indexFor(int64_t partitionID) const {
  auto it = indices_.find(partitionID);
  if (it == indices_.end())
    return std::nullopt;
  return it->second;
}

namespace {

TextAttributes withFont(const TextFont &font) {
  TextAttributes attributes;
  attributes.font = font;
  return attributes;
}

AttributedText detailFor(const KXUnitFormatter &formatter, const std::string &name, const std::string &type,
                         uint64_t blocks) {
  TextAttributes bold = withFont(TextFont::boldSystem(10));
  TextAttributes plain = withFont(TextFont::system(10));
  AttributedText text(name + "\n", bold);
  text.append(type + "\n" + formatter.stringForObjectValue(ObjectValue(blocks)), plain);
  return text;
}

} // namespace

AttributedText TMPieLabel(const KXUnitFormatter &blockFormatter, const std::optional<std::string> &name,
                          const std::string &type, uint64_t sizeInBlocks) {
  AttributedText label;
  if (auto size = blockFormatter.attributedStringForObjectValue(
          ObjectValue(sizeInBlocks), withFont(TextFont::boldSystem(36)), withFont(TextFont::system(20))))
    label.append(*size);
  label.append(std::string_view("\n"), withFont(TextFont::system(20)));
  if (name && !name->empty())
    label.append(*name, withFont(TextFont::system(20)));
  else
    label.append(type, withFont(TextFont::fixedPitch(20)));
  // Runs last so that it covers every piece appended above.
  label.editAttributes(0, label.length(), [](TextAttributes &a) { a.foregroundColor = TextColor{1, 1, 1, 1}; });
  return label;
}

std::vector<TMPartitionListEntry> TMBuildPartitionList(const TMPartitionListInput &input,
                                                       const KXUnitFormatter &blockFormatter,
                                                       TMColorMemory &colors, float &totalPieSize,
                                                       float &freeSpaceSize) {
  std::vector<TMPartitionListEntry> list;
  std::set<uint32_t> used;
  totalPieSize = 0;
  const uint64_t usable = input.usableSizeInBytes;
  for (const auto &p : input.partitions) {
    if (p.isFree || p.isTemporary)
      continue;
    std::string name = p.name.value_or(std::string());
    AttributedText detail = detailFor(blockFormatter, name, p.type, p.size);
    AttributedText pieLabel = TMPieLabel(blockFormatter, p.name, p.type, p.size);
    if (p.isSystem && !input.displaysSystemPartitions)
      continue;
    TMPartitionListEntry entry;
    entry.name = name;
    entry.detail = std::move(detail);
    entry.type = p.type;
    entry.partitionID = p.partitionID;
    entry.size = p.size * input.blockSize;
    entry.minSize = p.minimumSize * input.blockSize;
    entry.maxSize = p.maximumSize * input.blockSize;
    entry.pieLabel = std::move(pieLabel);
    totalPieSize += TMAdjustedShare(entry.size, usable);
    // Partitions from different lists may remember the same index. The first one in this list
    // keeps it, and a later one stays uncoloured until the next pass.
    if (auto index = colors.indexFor(p.partitionID); index && !used.count(*index)) {
      entry.color = TMColorOfIndex(*index);
      used.insert(*index);
    }
    list.push_back(std::move(entry));
  }
  // Picks the lowest indices not in use, in map order because the sort comes later. With 0 and 2
  // taken, two new entries get 1 and 3. Moving c on after each entry replaces adding it to the
  // set.
  uint32_t c = 0;
  for (auto &entry : list) {
    if (entry.color)
      continue;
    while (used.count(c))
      c++;
    entry.color = TMColorOfIndex(c);
    colors.remember(entry.partitionID, c);
    c++;
  }
  // Stable, so entries with equal IDs keep their map order.
  std::stable_sort(list.begin(), list.end(), partitionListComparator);
  const uint64_t free = input.freeSpace * input.blockSize;
  if (free > 0) {
    freeSpaceSize = TMAdjustedShare(free, usable);
    totalPieSize += freeSpaceSize;
  }
  for (auto &entry : list) {
    const float share = TMAdjustedShare(entry.size, usable);
    // The minimum is a fraction of the drawn share, not of the true one, so it stays in scale with
    // an enlarged slice. An empty partition would divide by zero.
    float minimum = entry.size > 0 ? float(double(entry.minSize) / double(entry.size)) * share : 0.0f;
    float maximum = share;
    // Growth is measured as a part of the free slice: share 0.4, size 100, maximum 150, free space
    // 100 drawn as 0.2 gives 0.4 + 0.2 * 0.5 = 0.5. Subtracting as doubles avoids unsigned wrap
    // when the maximum is below the size.
    if (free > 0)
      maximum = share + freeSpaceSize * float((double(entry.maxSize) - double(entry.size)) / double(free));
    entry.pieSize = share / totalPieSize;
    entry.pieMinSize = minimum / totalPieSize;
    entry.pieMaxSize = maximum / totalPieSize;
  }
  return list;
}

TMPartitionListInput TMPartitionListInputForMap(const PartitionMap &map, bool displaysSystemPartitions) {
  TMPartitionListInput input;
  input.blockSize = map.blockSize();
  input.usableSizeInBytes = map.usableSizeInBytes();
  input.freeSpace = map.freeSpace();
  input.displaysSystemPartitions = displaysSystemPartitions;
  for (const auto &p : map.partitions()) {
    TMPartitionListSource source;
    source.partitionID = p->partitionID();
    std::string name = p->name();
    // An unnamed partition keeps an empty optional, and its pie label shows the type instead.
    if (!name.empty())
      source.name = name;
    source.type = p->type();
    source.size = p->size();
    source.minimumSize = p->minimumSize();
    source.maximumSize = p->maximumSize();
    source.isFree = p->isFree();
    source.isTemporary = p->isTemporary();
    source.isSystem = p->isSystem();
    input.partitions.push_back(std::move(source));
  }
  return input;
}
