/*
 * Builds a disk image in which an HFS wrapper volume encloses an HFS+ volume holding one small
 * file. An external tool formats the wrapper, whose master directory block supplies the geometry
 * for placing the embedded volume. That volume is created and filled first; the wrapper's header
 * and bitmap are then patched to claim its blocks.
 */
#include "tests/libhfs/check_wrapper_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "libfsutils/bitmap.h"
#include "libhfs/hfs.h"
#include "tests/libhfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace hfstest {

bool make_wrapper_fixture(const std::string &image, WrapperFixture *out) {
  const uint64_t size = 32ull << 20;
  testsupport::make_sparse_image(image, size);
  testsupport::run_tool_ok({"hformat", "-l", "Wrapper", image});
  std::string mdb = testsupport::read_file_range(image, 1024, 162);
  auto *m = reinterpret_cast<uint8_t *>(mdb.data());
  const uint32_t blocks = hfs_be16(m + 18), block_size = hfs_be32(m + 20), first_sector = hfs_be16(m + 28);
  const uint32_t bitmap_sector = hfs_be16(m + 14);
  out->image = image;
  out->size = size;
  // The embedded volume takes the middle half: with 1000 allocation blocks, start is 250 and count
  // 500, leaving 250 free on either side.
  out->start = blocks / 4;
  out->count = blocks / 2;
  out->embedded_offset = uint64_t(first_sector) * 512 + uint64_t(out->start) * block_size;
  out->embedded_length = uint64_t(out->count) * block_size;
  {
    Image img(image, O_RDWR);
    hfs_format_parameters p{};
    p.partition_block_size = 512;
    p.volume_name = "Embedded";
    HFSVolume *v = hfs_fs_create(img.c, out->embedded_offset, out->embedded_length, &p);
    if (!v) {
      ADD_FAILURE() << last_error_text();
      return false;
    }
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "inside", "w");
    std::string data(5000, 'i');
    if (!f || hfs_write(f, HFSDataFork, 0, data.data(), data.size()) != int64_t(data.size())) {
      ADD_FAILURE() << last_error_text();
      hfs_close(f);
      hfs_fs_close(v);
      return false;
    }
    hfs_close(f);
    hfs_fs_close(v);
  }
  hfs_put16(m + 124, kHFSPlusSigWord);
  hfs_put16(m + 126, uint16_t(out->start));
  hfs_put16(m + 128, uint16_t(out->count));
  // Sets the software-lock and spared-blocks attribute bits while preserving the others.
  hfs_put16(m + 10, uint16_t(hfs_be16(m + 10) | 0x8200));
  // The free count must drop by exactly the number of blocks marked in the bitmap below, or the
  // wrapper's accounting disagrees.
  hfs_put16(m + 34, uint16_t(hfs_be16(m + 34) - out->count));
  testsupport::write_file_range(image, 1024, mdb);
  // HFS keeps the alternate header in the second-to-last sector, so both copies must match.
  testsupport::write_file_range(image, size - 1024, mdb);
  std::string bitmap = testsupport::read_file_range(image, uint64_t(bitmap_sector) * 512, (blocks + 7) / 8);
  bitmap_set_bits(reinterpret_cast<uint8_t *>(bitmap.data()), out->start, out->count);
  testsupport::write_file_range(image, uint64_t(bitmap_sector) * 512, bitmap);
  return true;
}

} // namespace hfstest
