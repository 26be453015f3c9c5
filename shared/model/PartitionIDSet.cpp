#include "shared/model/PartitionIDSet.h"

void PartitionIDSet::insertRange(int64_t first, int64_t end) {
  if (first >= end)
    return;
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= first) {
      first = prev->first;
      if (prev->second > end)
        end = prev->second;
      it = ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    if (it->second > end)
      end = it->second;
    it = ranges_.erase(it);
  }
  ranges_.emplace(first, end);
}

bool PartitionIDSet::contains(int64_t id) const {
  auto it = ranges_.upper_bound(id);
  if (it == ranges_.begin())
    return false;
  --it;
  return id < it->second;
}

uint64_t PartitionIDSet::count() const {
  uint64_t n = 0;
  for (const auto &[a, b] : ranges_)
    n += uint64_t(b - a);
  return n;
}

std::optional<int64_t> PartitionIDSet::first() const {
  if (ranges_.empty())
    return std::nullopt;
  return ranges_.begin()->first;
}

std::optional<int64_t> PartitionIDSet::after(int64_t id) const {
  if (contains(id + 1))
    return id + 1;
  auto it = ranges_.upper_bound(id);
  if (it == ranges_.end())
    return std::nullopt;
  return it->first;
}
