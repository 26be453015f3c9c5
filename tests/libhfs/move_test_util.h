// Helpers of the volume move and used-bitmap tests: a cache that records
// the writes it passes on, sets of sector runs, and the used sectors of a
// volume as independent tools see them (sleuthkit's blkls for HFS Plus, a
// small script over the bitmap bytes for legacy HFS).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libfsutils/cache.h"

namespace hfstest {

// Sector runs, merged: start -> end (exclusive).
class RunSet {
public:
  void add(uint64_t start, uint64_t count);
  void add(const RunSet &other, int64_t shift = 0);
  // The runs inside [start, end) only.
  RunSet clip(uint64_t start, uint64_t end) const;
  uint64_t total() const;
  bool operator==(const RunSet &other) const { return runs_ == other.runs_; }
  const std::map<uint64_t, uint64_t> &runs() const { return runs_; }
  // What one set has that the other lacks, for failure messages.
  std::string difference(const RunSet &other) const;

private:
  std::map<uint64_t, uint64_t> runs_;
};

// A cache over another (its provider, retained) that passes every call on
// and records each write's byte range.  It has no move operation, so moves
// on it run the library's mover and their writes are recorded.
cache *recording_cache_create(cache *provider);
// The writes so far as runs of `sector`-byte sectors relative to `origin`
// (writes below the origin are left out), and their reset.
RunSet recording_cache_writes(cache *c, uint64_t origin, uint32_t sector = 512);
void recording_cache_clear(cache *c);

// blkls -e -l -o (offset / 512) of an HFS Plus volume (every block with its
// allocation state, as -a -l lists the allocated ones): the allocated blocks
// as sector runs relative to the volume (sectors of 512 bytes), and the
// block count seen.
RunSet blkls_used_sectors(const std::string &image, uint64_t offset, uint32_t block_size, uint64_t *blocks = nullptr);
// blkls's allocation states as one bool per block.
std::vector<bool> blkls_allocation(const std::string &image, uint64_t offset);

// The legacy HFS volume at `offset` read by a script from its master
// directory block and bitmap bytes: the sectors before the first allocation
// block, the allocated blocks and the sectors after the last block, as
// 512-byte sector runs relative to the volume; also the allocation bits.
RunSet hfs_script_used_sectors(const std::string &image, uint64_t offset, uint64_t length,
                               std::vector<bool> *bits = nullptr);

} // namespace hfstest
