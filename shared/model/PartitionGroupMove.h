// What the maps use of the partition mover during a crash-safe group move.
// The operation engine's mover implements it; the GUID and Apple maps keep
// their progress marks through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class MapDiskCache;
class PartitionMap;

class PartitionGroupMove {
public:
  virtual ~PartitionGroupMove() = default;

  // The disk cache the move reads and writes through.
  virtual MapDiskCache *diskCache() = 0;
  // The map before the move, and the map after it (destination bases).
  virtual std::shared_ptr<const PartitionMap> sourceMap() const = 0;
  virtual std::shared_ptr<const PartitionMap> destMap() const = 0;
  // Partition ID -> destination base in 512-byte blocks.
  virtual const std::map<int64_t, int64_t> &moves() const = 0;
  // The counter reached before an interruption (0 for a new move).
  virtual uint64_t repairCounter() const = 0;
  virtual uint64_t counter() const = 0;
  virtual void setCounter(uint64_t counter) = 0;
  // One object kept for the map (the previous one is released).
  virtual void saveUserData(std::shared_ptr<void> data) = 0;
  virtual std::shared_ptr<void> userData() const = 0;
  // The move then fails with this text.
  virtual void setFailureReason(const std::string &reason) = 0;
};
