// A set of partition IDs kept as ranges (an index set), so that a set that
// takes in every ID drawn from a counter stays small.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>

class PartitionIDSet {
public:
  PartitionIDSet() = default;
  PartitionIDSet(std::initializer_list<int64_t> ids) {
    for (int64_t id : ids)
      insert(id);
  }

  void insert(int64_t id) { insertRange(id, id + 1); }
  // Adds [first, end).
  void insertRange(int64_t first, int64_t end);
  bool contains(int64_t id) const;
  bool empty() const { return ranges_.empty(); }
  uint64_t count() const;
  std::optional<int64_t> first() const;
  // The smallest member greater than `id`.
  std::optional<int64_t> after(int64_t id) const;

  bool operator==(const PartitionIDSet &o) const { return ranges_ == o.ranges_; }

private:
  std::map<int64_t, int64_t> ranges_; // start -> end (exclusive), disjoint, not touching
};
