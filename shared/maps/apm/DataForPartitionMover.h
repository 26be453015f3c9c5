// What an Apple map keeps with the partition mover during a journalled
// group move: a copy of the device sector that holds the map partition's
// entry, whose start field carries the step counter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class DataForPartitionMover {
public:
  // A sector of `sectorLen` bytes at byte `base` of the device, the map
  // partition's entry `offset` bytes into it.  Null when the entry does not
  // lie wholly inside the sector.
  static std::shared_ptr<DataForPartitionMover> dataWithSectorLen(uint32_t sectorLen, int64_t base, uint32_t offset);

  int64_t base() const { return base_; }
  uint8_t *buffer() { return buffer_.data(); }
  const uint8_t *buffer() const { return buffer_.data(); }
  uint32_t sectorLen() const { return uint32_t(buffer_.size()); }
  uint8_t *pmapPartEntry() { return buffer_.data() + offset_; }

private:
  DataForPartitionMover(uint32_t sectorLen, int64_t base, uint32_t offset)
      : base_(base), buffer_(sectorLen), offset_(offset) {}

  int64_t base_;
  std::vector<uint8_t> buffer_;
  uint32_t offset_;
};
