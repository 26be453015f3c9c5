// Wrapped volumes near the 256 GiB wrapper limit, on sparse images: the
// largest wrapper resizes down and back up; sizes past the limit are
// refused before anything is moved (a wrapped resize and a wrap), so the
// volume stays reachable; and a wrapper built past the limit while it was
// lifted cannot be rebuilt after a failed move once it is in force (143).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <new>
#include <string>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_wrapped.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A cache over another whose writes touching [fail_start, fail_end) fail
// at once with EIO.
struct failing_cache {
  cache header;
  cache *lower;
  uint64_t fail_start, fail_end;
};
failing_cache *as_failing(cache *c) { return reinterpret_cast<failing_cache *>(c); }
int failing_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  return cache_read(as_failing(c)->lower, offset, buffer, length);
}
int failing_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  failing_cache *f = as_failing(c);
  if (offset < f->fail_end && offset + length > f->fail_start) {
    errno = EIO;
    return -1;
  }
  return cache_write(f->lower, offset, buffer, length);
}
int failing_flush(cache *c) { return cache_flush(as_failing(c)->lower); }
int failing_size(cache *c, uint64_t *size, uint32_t *sector) {
  if (size)
    *size = cache_size(as_failing(c)->lower);
  if (sector)
    *sector = 512;
  return 0;
}
uint32_t failing_sector_length(cache *) { return 512; }
void failing_finalize(cache *c) { cache_release(as_failing(c)->lower); }
cache_fns failing_fns = {
    .runtime_class = {.class_name = "WrappedStressFailingCache"},
    .flush = failing_flush,
    .read = failing_read,
    .write = failing_write,
    .sector_length = failing_sector_length,
    .get_size = failing_size,
    .finalize = failing_finalize,
};
// Takes over the reference to `lower`.
cache *failing_create(cache *lower) {
  auto *f = reinterpret_cast<failing_cache *>(cache_create_instance(&failing_fns, sizeof(failing_cache)));
  f->lower = lower;
  f->fail_start = f->fail_end = 0;
  return &f->header;
}
cache *image_cache(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR);
  return fd < 0 ? nullptr : failing_create(kx_fd_create(fd));
}

void make_plain(cache *c, uint64_t size) {
  hfs_format_parameters p{};
  p.block_size = 4096;
  p.volume_name = "Large";
  HFSVolume *v = hfs_fs_create(c, 0, size, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "data", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, f);
  std::string data(3 * MiB, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = char(i * 7 + (i >> 11));
  ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
  hfs_close(f);
  hfs_fs_close(v);
}

hfsrig::Listing listing(cache *c, uint64_t length) {
  HFSVolume *v = hfs_open(c, 0, 0, length, "{r");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  if (!v)
    return {};
  std::string failure;
  auto l = hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
  return l;
}

void expect_check_passes(cache *c, uint64_t length) {
  HFSVolume *w = hfs_open(c, 0, 0, length, "r");
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  EXPECT_EQ(0, hfs_check_volume(w, false, false)) << hfstest::last_error_text();
  HFSVolume *e = hfs_fs_open_embedded(w, "r");
  ASSERT_NE(nullptr, e) << hfstest::last_error_text();
  EXPECT_EQ(0, hfs_check_volume(e, false, false)) << hfstest::last_error_text();
  hfs_fs_close(e);
  hfs_fs_close(w);
}

TEST(HfsWrappedStress, LargestWrapperShrinksGrowsAndRefusesOneSectorMore) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("large.img");
  const uint64_t max = HFS_WRAPPER_MAX_SIZE;
  testsupport::make_sparse_image(image, max + GiB);
  cache *c = image_cache(image);
  ASSERT_NE(nullptr, c);
  make_plain(c, max);
  HFSVolume *w = hfs_fs_wrap(hfs_open(c, 0, 0, max, "w"), nullptr, nullptr, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  auto before = listing(c, max);
  expect_check_passes(c, max);

  w = hfs_fs_resize(hfs_open(c, 0, 0, max, "w"), 100 * GiB, nullptr, nullptr, 0, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  EXPECT_TRUE(hfsrig::compare_listings(before, listing(c, 100 * GiB)).empty());
  expect_check_passes(c, 100 * GiB);

  w = hfs_fs_resize(hfs_open(c, 0, 0, 100 * GiB, "w"), max, nullptr, nullptr, 0, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  EXPECT_TRUE(hfsrig::compare_listings(before, listing(c, max)).empty());
  expect_check_passes(c, max);

  // One sector past the limit: refused with the builder's own code before
  // the embedded volume is touched.
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_fs_resize(hfs_open(c, 0, 0, max, "w"), max + 512, nullptr, nullptr, 0, 512));
  EXPECT_EQ(42u, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_TRUE(hfsrig::compare_listings(before, listing(c, max)).empty());
  expect_check_passes(c, max);
  cache_release(c);
}

TEST(HfsWrappedStress, WrappingPastTheLimitIsRefusedBeforeTheMove) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("large.img");
  const uint64_t size = HFS_WRAPPER_MAX_SIZE + 4096;
  testsupport::make_sparse_image(image, size);
  cache *c = image_cache(image);
  ASSERT_NE(nullptr, c);
  make_plain(c, size);
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_fs_wrap(hfs_open(c, 0, 0, size, "w"), nullptr, nullptr, 512));
  EXPECT_EQ(42u, hfs_last_error()) << hfstest::last_error_text();
  HFSVolume *v = hfs_open(c, 0, 0, size, "rv");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  if (v) {
    EXPECT_EQ(size / 4096, hfs_fs_total_blocks(v));
    hfs_fs_close(v);
  }
  cache_release(c);
}

// The old wrapper was built while the limit was lifted; after a failed
// move it cannot be built again with the limit in force.
TEST(HfsWrappedStress, OldWrapperPastTheLimitCannotBeRebuilt) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("large.img");
  const uint64_t from = 300 * GiB, to = 200 * GiB;
  testsupport::make_sparse_image(image, from);
  cache *c = image_cache(image);
  ASSERT_NE(nullptr, c);
  make_plain(c, from);
  hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER);
  HFSVolume *w = hfs_fs_wrap(hfs_open(c, 0, 0, from, "w"), nullptr, nullptr, 512);
  hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  auto before = listing(c, from);
  hfs_wrapper_geometry ng;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(to, 4096, 512, &ng));
  uint64_t end = uint64_t(ng.first_alloc_sector) * 512 + uint64_t(ng.embedded_start) * ng.wrapper_block_size +
                 uint64_t(ng.embedded_count) * ng.wrapper_block_size;
  as_failing(c)->fail_start = end - 4096;
  as_failing(c)->fail_end = end;
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_fs_resize(hfs_open(c, 0, 0, from, "w"), to, nullptr, nullptr, 0, 512));
  EXPECT_EQ(143u, hfs_last_error()) << hfstest::last_error_text();
  as_failing(c)->fail_start = as_failing(c)->fail_end = 0;
  cache_release(c);
}

} // namespace
