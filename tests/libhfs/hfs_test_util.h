// Shared helpers of the HFS Plus engine tests: opening volumes from image
// files and walking them into a rig listing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"

namespace hfstest {

// A cache over an image file (or device), released at the end.
struct Image {
  cache *c = nullptr;
  explicit Image(const std::string &path, int flags = O_RDONLY) {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0)
      c = kx_fd_create(fd);
  }
  ~Image() {
    if (c)
      cache_release(c);
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;
};

// Walks every folder below the root with the folder enumeration and reads
// every file's data fork by CNID (file hard links through their iNode
// file); paths in UTF-8 as stored.
hfsrig::Listing walk_volume(HFSVolume *volume, std::string *failure);

// A cache over `bytes` (which the caller keeps) with the given sector
// length; any access outside the bytes ends the process, so a missing range
// check shows at once.  Release with cache_release.
cache *guard_cache_create(std::string *bytes, uint32_t sector_length = 512);

// Gives a journaled volume at the start of the image an empty, valid journal
// (header written, info block flags 1: in the volume, initialised).
void initialise_journal(const std::string &image_path);

// The newest error message, for test output.
std::string last_error_text();

// `n` bytes from a generator seeded with `seed`: the same bytes every run.
std::string random_bytes(size_t n, unsigned seed);

// The first `count` lines, one a line, for failure messages.
std::string first_lines(const std::vector<std::string> &lines, size_t count = 20);

// Changes `changes` bytes of `bytes`, each at a place drawn in one of the
// regions (offset, length; those past the end are passed over) to a drawn
// value, 0xFF or 0.
void damage_bytes(std::string &bytes, const std::vector<std::pair<uint64_t, uint64_t>> &regions, int changes,
                  std::mt19937 &rng);

} // namespace hfstest
