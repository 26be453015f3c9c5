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
#include "tests/support/fixtures.h"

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

// The number after `label` in a tool's report (fsstat's), UINT64_MAX where
// the label is missing.
uint64_t number_after(const std::string &text, const std::string &label);

// How many blocks blkls lists as free ("block|f" lines) in `image`.
uint64_t blkls_free_blocks(const std::string &image);

// Makes `image` a sparse file of `length` bytes holding an empty volume
// formatted with `p`; false when the format fails (last_error_text says
// why).  Inline, so that only the tests that format link the formatter.
inline bool format_image(const std::string &image, uint64_t length, hfs_format_parameters p) {
  testsupport::make_sparse_image(image, length);
  Image img(image, O_RDWR);
  HFSVolume *v = hfs_fs_create(img.c, 0, length, &p);
  if (!v)
    return false;
  hfs_fs_close(v);
  return true;
}

// Reads with icat, by its CNID in `ours`, every file `kernel` listed that is
// no hard link (sleuthkit cannot follow the kernel's) and expects the
// kernel's checksum; `*read` (if given) counts the files read.
void expect_icat_reads(const std::string &image, const hfsrig::Listing &kernel, const hfsrig::Listing &ours,
                       size_t *read = nullptr);

// Changes `changes` bytes of `bytes`, each at a place drawn in one of the
// regions (offset, length; those past the end are passed over) to a drawn
// value, 0xFF or 0.
void damage_bytes(std::string &bytes, const std::vector<std::pair<uint64_t, uint64_t>> &regions, int changes,
                  std::mt19937 &rng);

} // namespace hfstest
