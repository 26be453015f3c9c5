// Moving whole volumes (HFS Plus, legacy HFS made by hfsutils, and an HFS
// wrapper around a volume we format) up and down, overlapping and not.  A
// recording cache under the volume keeps the mover's writes, which must be
// exactly the used sectors that independent tools name (blkls for HFS Plus,
// a script over the bitmap bytes for legacy HFS); the moved volume must read
// the same at its new place (sleuthkit with -o and icat, hfsutils after dd).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "libhfs/hfs.h"
#include "libhfs/hfs_move.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/move_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
using hfstest::random_bytes;
using hfstest::RunSet;
constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t TiB = 1ull << 40;

std::string md5(const std::string &s) { return hfsrig::md5_hex(s.data(), s.size()); }

enum class Kind { Plus, Hfs, Wrapper };

// A volume placed in a larger image, with what it holds.
struct Placed {
  Kind kind = Kind::Plus;
  std::string image;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t block_size = 0;
  // HFS Plus (and the embedded volume): CNID -> MD5 of the data fork.
  std::map<uint32_t, std::string> files;
  // Legacy HFS and the wrapper's own files: name -> MD5.
  std::map<std::string, std::string> hfs_files;
  hfsrig::Wrapper wrapper; // positions relative to the wrapper's start
  bool marked_extent = false; // the wrapper's bitmap holds the embedded extent
};

// Writes files of several sizes and deletes every third, so that used and
// free blocks alternate.
void fill_plus(HFSVolume *v, std::map<uint32_t, std::string> *files, unsigned seed, int count = 24) {
  std::vector<std::pair<std::string, uint32_t>> made;
  for (int i = 0; i < count; i++) {
    std::string name = std::string("file") + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data = random_bytes(size_t(5000 + (i * 37 % 11) * 23000), seed + unsigned(i));
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()))
        << hfstest::last_error_text();
    (*files)[hfs_file_cnid(f)] = md5(data);
    made.emplace_back(name, hfs_file_cnid(f));
    hfs_close(f);
  }
  for (size_t i = 0; i < made.size(); i += 3) {
    ASSERT_EQ(0, hfs_unlink(v, kHFSRootFolderID, made[i].first.c_str())) << hfstest::last_error_text();
    files->erase(made[i].second);
  }
}

void place_file(const std::string &from, const std::string &image, uint64_t offset) {
  testsupport::run_tool_ok({"dd", "if=" + from, "of=" + image, "bs=64K", "seek=" + std::to_string(offset),
                            "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"});
}

// A tree of plainly named files for hfsutils.
std::map<std::string, std::string> make_tree(const std::string &dir, int count, unsigned seed) {
  testsupport::run_tool_ok({"mkdir", "-p", dir});
  std::map<std::string, std::string> out;
  for (int i = 0; i < count; i++) {
    std::string name = std::string("f") + std::to_string(100 + i);
    std::string data = random_bytes(size_t(3000 + (i * 53 % 7) * 21000), seed + unsigned(i));
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    out[name] = md5(data);
  }
  return out;
}

std::string hfsutils_home(testsupport::TempDir &tmp) {
  std::string home = tmp.file("home");
  testsupport::run_tool_ok({"mkdir", "-p", home});
  return home;
}

// hfsutils: deletes files of a legacy HFS image.
void hfs_delete(testsupport::TempDir &tmp, const std::string &image, const std::vector<std::string> &names) {
  std::string home = "HOME=" + hfsutils_home(tmp);
  testsupport::run_tool_ok({"env", home, "hmount", image});
  for (const auto &n : names)
    testsupport::run_tool_ok({"env", home, "hdel", ":" + n});
  testsupport::run_tool_ok({"env", home, "humount"});
}

// hfsutils: every file of the root folder of a legacy HFS image, copied out
// raw, name -> MD5.
std::map<std::string, std::string> hfs_read_files(testsupport::TempDir &tmp, const std::string &image) {
  std::string home = "HOME=" + hfsutils_home(tmp);
  std::map<std::string, std::string> out;
  testsupport::run_tool_ok({"env", home, "hmount", image});
  std::string list = testsupport::run_tool_ok({"env", home, "hls", "-1", ":"});
  std::istringstream in(list);
  std::string name;
  std::string dir = tmp.file("out");
  testsupport::run_tool_ok({"mkdir", "-p", dir});
  while (std::getline(in, name)) {
    if (name.empty())
      continue;
    testsupport::run_tool_ok({"env", home, "hcopy", "-r", ":" + name, dir + "/" + name});
    out[name] = md5(testsupport::read_file(dir + "/" + name));
  }
  testsupport::run_tool_ok({"env", home, "humount"});
  return out;
}

// Copies a byte range of an image into a file of its own.
std::string cut_out(testsupport::TempDir &tmp, const std::string &image, uint64_t offset, uint64_t length,
                    const std::string &name) {
  std::string out = tmp.file(name);
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + out, "bs=64K", "skip=" + std::to_string(offset),
                            "count=" + std::to_string(length), "iflag=skip_bytes,count_bytes", "conv=sparse",
                            "status=none"});
  return out;
}

Placed make_plus_volume(testsupport::TempDir &tmp, uint64_t image_size, uint64_t offset, uint64_t length,
                        uint32_t block_size, uint8_t flags = 0) {
  Placed p;
  p.kind = Kind::Plus;
  p.image = tmp.file("disk.img");
  p.offset = offset;
  p.length = length;
  p.block_size = block_size;
  testsupport::make_sparse_image(p.image, image_size);
  Image img(p.image, O_RDWR);
  hfs_format_parameters fp{};
  fp.block_size = block_size;
  fp.flags = flags;
  fp.volume_name = "Mover";
  HFSVolume *v = hfs_fs_create(img.c, offset, length, &fp);
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  if (!v)
    return p;
  p.block_size = hfs_fs_block_size(v);
  fill_plus(v, &p.files, 11);
  hfs_fs_close(v);
  return p;
}

Placed make_hfs_volume(testsupport::TempDir &tmp, uint64_t image_size, uint64_t offset, uint64_t length) {
  Placed p;
  p.kind = Kind::Hfs;
  p.image = tmp.file("disk.img");
  p.offset = offset;
  p.length = length;
  std::string src = tmp.file("tree");
  p.hfs_files = make_tree(src, 24, 5);
  std::string vol = tmp.file("hfs.img");
  hfsrig::make_hfs(src, vol, length, "Mover HFS");
  std::vector<std::string> gone;
  for (int i = 0; i < 24; i += 4) {
    gone.push_back(std::string("f") + std::to_string(100 + i));
    p.hfs_files.erase(gone.back());
  }
  hfs_delete(tmp, vol, gone);
  testsupport::make_sparse_image(p.image, image_size);
  place_file(vol, p.image, offset);
  std::string mdb = testsupport::read_file_range(vol, 1024, 64);
  p.block_size = uint32_t(uint8_t(mdb[20])) << 24 | uint32_t(uint8_t(mdb[21])) << 16 |
                 uint32_t(uint8_t(mdb[22])) << 8 | uint8_t(mdb[23]);
  return p;
}

Placed make_wrapper_volume(testsupport::TempDir &tmp, uint64_t image_size, uint64_t offset, uint64_t length,
                           bool mark_extent = false) {
  Placed p;
  p.kind = Kind::Wrapper;
  p.image = tmp.file("disk.img");
  p.offset = offset;
  p.length = length;
  std::string src = tmp.file("tree");
  p.hfs_files = make_tree(src, 3, 9);
  std::string vol = tmp.file("wrapper.img");
  hfsrig::WrapperOptions o;
  o.size = length;
  o.srcDir = src;
  o.freeBlocksAfter = 5;
  o.markExtentInBitmap = mark_extent;
  p.marked_extent = mark_extent;
  if (!hfsrig::make_wrapper(vol, o, &p.wrapper))
    return p;
  {
    Image img(vol, O_RDWR);
    HFSVolume *e = hfs_open(img.c, p.wrapper.embedded.offset, 0, p.wrapper.embedded.length, "w");
    EXPECT_NE(nullptr, e) << hfstest::last_error_text();
    if (!e)
      return p;
    p.block_size = hfs_fs_block_size(e);
    fill_plus(e, &p.files, 21, 18);
    hfs_fs_close(e);
  }
  testsupport::make_sparse_image(p.image, image_size);
  place_file(vol, p.image, offset);
  return p;
}

// The used sectors of a placed volume as the independent tools see them,
// in 512-byte sectors relative to the volume's start.
RunSet expected_used(const Placed &p) {
  const uint64_t total = p.length / 512;
  if (p.kind == Kind::Plus) {
    uint64_t blocks = 0;
    RunSet s = hfstest::blkls_used_sectors(p.image, p.offset, p.block_size, &blocks);
    uint64_t tail = blocks * (p.block_size / 512);
    s.add(tail, total - tail);
    return s;
  }
  if (p.kind == Kind::Hfs)
    return hfstest::hfs_script_used_sectors(p.image, p.offset, p.length);
  RunSet outer = hfstest::hfs_script_used_sectors(p.image, p.offset, p.length);
  const hfsrig::Wrapper &w = p.wrapper;
  uint64_t e0 = w.embedded.offset / 512, e1 = e0 + w.embedded.length / 512;
  RunSet s = outer.clip(0, e0);
  s.add(outer.clip(e1, total));
  uint64_t blocks = 0;
  RunSet inner = hfstest::blkls_used_sectors(p.image, p.offset + w.embedded.offset, p.block_size, &blocks);
  s.add(inner, int64_t(e0));
  uint64_t inner_end = e0 + blocks * (p.block_size / 512);
  s.add(inner_end, e1 - inner_end);
  return s;
}

// The volume's own handle at `offset`: the wrapper itself for a wrapper.
HFSVolume *open_at(cache *c, const Placed &p, uint64_t offset, const char *mode = "r") {
  return hfs_open(c, offset, 0, p.length, mode);
}

// The independent reading of a placed volume at `offset`.
void expect_reads_at(testsupport::TempDir &tmp, const Placed &p, uint64_t offset) {
  if (p.kind == Kind::Plus || p.kind == Kind::Wrapper) {
    uint64_t at = offset + (p.kind == Kind::Wrapper ? p.wrapper.embedded.offset : 0);
    uint64_t len = p.kind == Kind::Wrapper ? p.wrapper.embedded.length : p.length;
    hfsrig::Listing l = hfsrig::sleuthkit_list(hfsrig::Volume{p.image, at, len});
    std::map<uint32_t, std::string> seen;
    for (const auto &[path, e] : l)
      if (e.kind == 'f')
        seen[uint32_t(e.inode)] = e.md5;
    EXPECT_EQ(p.files, seen);
    for (const auto &[cnid, sum] : p.files) {
      std::string data =
          testsupport::run_tool_ok({"icat", "-o", std::to_string(at / 512), p.image, std::to_string(cnid)});
      EXPECT_EQ(sum, md5(data)) << "CNID " << cnid;
    }
    // The alternate header sits at the end - 1024 and matches the primary.
    EXPECT_EQ(testsupport::read_file_range(p.image, at + 1024, 512),
              testsupport::read_file_range(p.image, at + len - 1024, 512));
  }
  if (p.kind == Kind::Hfs || p.kind == Kind::Wrapper) {
    std::string copy = cut_out(tmp, p.image, offset, p.length, "cut.img");
    EXPECT_EQ(p.hfs_files, hfs_read_files(tmp, copy));
  }
}

// ---------------------------------------------------------------------------

struct MoveCase {
  const char *name;
  Kind kind;
  uint64_t offset, destination, length;
  uint32_t block_size;
  bool mark_extent = false; // wrapper: the extent is allocated in its bitmap
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class HfsVolumeMove : public ::testing::TestWithParam<MoveCase> {};

// The mover writes exactly the used sectors, and the volume reads the same
// at its new place.
TEST_P(HfsVolumeMove, CopiesOnlyUsedSectorsAndReadsAtNewPlace) {
  REQUIRE_TOOL("blkls");
  REQUIRE_TOOL("hformat");
  const MoveCase &mc = GetParam();
  testsupport::TempDir tmp;
  uint64_t image_size = std::max(mc.offset, mc.destination) + mc.length + MiB;
  Placed p = mc.kind == Kind::Plus    ? make_plus_volume(tmp, image_size, mc.offset, mc.length, mc.block_size)
             : mc.kind == Kind::Hfs ? make_hfs_volume(tmp, image_size, mc.offset, mc.length)
                                    : make_wrapper_volume(tmp, image_size, mc.offset, mc.length, mc.mark_extent);
  ASSERT_FALSE(HasFailure());
  RunSet expected = expected_used(p);
  ASSERT_GT(expected.total(), 0u);
  ASSERT_LT(expected.total(), p.length / 512 / 2) << "the fixture should leave much of the volume free";

  Image img(p.image, O_RDWR);
  ASSERT_NE(nullptr, img.c);
  cache *rc = hfstest::recording_cache_create(img.c);
  // Both walks name the same sectors, and the free count is what they leave.
  {
    HFSVolume *v = open_at(rc, p, p.offset);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    hfs_used_region_map *map = hfs_used_region_map_create(v);
    ASSERT_NE(nullptr, map) << hfstest::last_error_text();
    // Walk states by kind: at the start, at the end, and those passed on the
    // way forwards.
    const uint32_t first_state = p.kind == Kind::Plus      ? HFS_WALK_HFS_PLUS
                                 : p.kind == Kind::Wrapper ? HFS_WALK_WRAPPER_LEADING
                                                           : HFS_WALK_HFS_LEADING;
    const uint32_t last_state = p.kind == Kind::Plus      ? HFS_WALK_HFS_PLUS
                                : p.kind == Kind::Wrapper ? HFS_WALK_WRAPPER_AFTER
                                                          : HFS_WALK_HFS_BLOCKS;
    const std::vector<uint32_t> forward_states =
        p.kind == Kind::Plus      ? std::vector<uint32_t>{HFS_WALK_HFS_PLUS}
        : p.kind == Kind::Wrapper ? std::vector<uint32_t>{HFS_WALK_WRAPPER_LEADING, HFS_WALK_WRAPPER_BEFORE,
                                                          HFS_WALK_EMBEDDED, HFS_WALK_WRAPPER_AFTER}
                                  : std::vector<uint32_t>{HFS_WALK_HFS_LEADING, HFS_WALK_HFS_BLOCKS};
    for (uint32_t rewind : {EXTENT_REWIND_START, EXTENT_REWIND_END}) {
      uint32_t next = rewind == EXTENT_REWIND_START ? EXTENT_NEXT_FORWARD : EXTENT_NEXT_BACKWARD;
      EXPECT_EQ(0u, hfs_fs_move_region_callback(rewind, map).count);
      EXPECT_EQ(rewind == EXTENT_REWIND_START ? first_state : last_state, hfs_used_region_map_state(map));
      RunSet walked;
      std::vector<block_extent> runs;
      std::vector<uint32_t> states{hfs_used_region_map_state(map)};
      for (block_extent e = hfs_fs_move_region_callback(next, map); e.count;
           e = hfs_fs_move_region_callback(next, map)) {
        runs.push_back(e), walked.add(e.first, e.count);
        if (states.back() != hfs_used_region_map_state(map))
          states.push_back(hfs_used_region_map_state(map));
      }
      if (next == EXTENT_NEXT_FORWARD) {
        EXPECT_EQ(forward_states, states);
      } else {
        EXPECT_EQ(std::vector<uint32_t>(forward_states.rbegin(), forward_states.rend()), states);
      }
      EXPECT_TRUE(walked == expected) << (next ? "backwards: " : "forwards: ") << walked.difference(expected);
      if (p.kind != Kind::Plus) {
        // The area before the first allocation block is a region of its own.
        uint64_t s0 = uint64_t(hfs_fs_info(v)->first_alloc_sector);
        block_extent lead = next == EXTENT_NEXT_FORWARD ? runs.front() : runs.back();
        EXPECT_EQ(0u, lead.first);
        EXPECT_EQ(s0, lead.count);
      }
    }
    EXPECT_EQ(p.length / 512 - expected.total(), hfs_used_region_map_free_sectors(map));
    hfs_used_region_map_free(map);
    hfs_fs_close(v);
  }

  hfstest::recording_cache_clear(rc);
  HFSVolume *v = open_at(rc, p, p.offset);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_fs_move(v, mc.destination, 0, nullptr, nullptr)) << strerror(errno);
  RunSet written = hfstest::recording_cache_writes(rc, mc.destination);
  cache_release(rc);
  EXPECT_TRUE(written == expected) << written.difference(expected);
  EXPECT_EQ(written.runs().rbegin()->second, p.length / 512) << "the tail moves";
  expect_reads_at(tmp, p, mc.destination);
  // Our engine opens it there too, and its consistency check passes.
  HFSVolume *moved = open_at(img.c, p, mc.destination);
  ASSERT_NE(nullptr, moved) << hfstest::last_error_text();
  // (A wrapper whose bitmap holds the extent lacks the bad-block record for
  // it, which the check asks for.)
  if (!p.marked_extent) {
    EXPECT_EQ(0, hfs_check_volume(moved, false, false)) << hfstest::last_error_text();
  }
  if (p.kind == Kind::Wrapper) {
    HFSVolume *inner = hfs_fs_open_embedded(moved, "r");
    ASSERT_NE(nullptr, inner) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_check_volume(inner, false, false)) << hfstest::last_error_text();
    hfs_fs_close(inner);
  }
  hfs_fs_close(moved);
}

INSTANTIATE_TEST_SUITE_P(
    HfsMoves, HfsVolumeMove,
    ::testing::Values(
        // HFS Plus with a length that is not a multiple of the block size.
        MoveCase{"plus_up_overlapping", Kind::Plus, 8 * MiB, 11 * MiB + 1536, 32 * MiB + 1536, 4096},
        MoveCase{"plus_up_apart", Kind::Plus, 8 * MiB, 48 * MiB, 32 * MiB, 4096},
        MoveCase{"plus_down_overlapping", Kind::Plus, 12 * MiB, 9 * MiB + 512, 32 * MiB + 512, 2048},
        MoveCase{"plus_down_apart", Kind::Plus, 40 * MiB, 1 * MiB, 32 * MiB, 512},
        MoveCase{"hfs_up_overlapping", Kind::Hfs, 4 * MiB, 6 * MiB + 512, 24 * MiB, 0},
        MoveCase{"hfs_down_apart", Kind::Hfs, 30 * MiB, 2 * MiB, 24 * MiB, 0},
        MoveCase{"wrapper_up_overlapping", Kind::Wrapper, 4 * MiB, 9 * MiB + 1024, 32 * MiB, 0},
        MoveCase{"wrapper_down_overlapping", Kind::Wrapper, 20 * MiB, 3 * MiB, 32 * MiB, 0},
        MoveCase{"wrapper_marked_up_apart", Kind::Wrapper, 2 * MiB, 40 * MiB, 32 * MiB, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

void expect_same(const hfsrig::Listing &a, const hfsrig::Listing &b) {
  EXPECT_FALSE(a.empty());
  auto d = hfsrig::compare_listings(a, b, true);
  EXPECT_TRUE(d.empty()) << ::testing::PrintToString(d);
}

struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int cancel_at = 0; // answer 1 on this call (1-based), 0 never
};

int log_progress(uint64_t total, uint64_t done, void *context) {
  auto *log = static_cast<ProgressLog *>(context);
  log->calls.emplace_back(total, done);
  return log->cancel_at && int(log->calls.size()) == log->cancel_at ? 1 : 0;
}

class HfsVolumeMoveProgress : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("blkls");
    p_ = make_plus_volume(tmp_, 64 * MiB, 8 * MiB, 40 * MiB, 4096);
    ASSERT_FALSE(HasFailure());
    used_ = expected_used(p_).total();
    before_ = hfsrig::sleuthkit_list(hfsrig::Volume{p_.image, p_.offset, p_.length});
  }
  testsupport::TempDir tmp_;
  Placed p_;
  uint64_t used_ = 0;
  hfsrig::Listing before_;
};

// Progress counts against the used sectors and ends at their total.
TEST_F(HfsVolumeMoveProgress, CountsAgainstUsedSectorsAndEndsAtTheirTotal) {
  Image img(p_.image, O_RDWR);
  HFSVolume *v = open_at(img.c, p_, p_.offset);
  ASSERT_NE(nullptr, v);
  ProgressLog log;
  ASSERT_EQ(0, hfs_fs_move(v, p_.offset + 3 * MiB + 512, BM_RESTORE_ON_FAILURE, log_progress, &log));
  ASSERT_FALSE(log.calls.empty());
  uint64_t last = 0;
  for (const auto &[total, done] : log.calls) {
    EXPECT_EQ(used_, total);
    EXPECT_GE(done, last);
    EXPECT_LE(done, total);
    last = done;
  }
  EXPECT_EQ(used_, log.calls.back().second);
  expect_same(before_, hfsrig::sleuthkit_list(hfsrig::Volume{p_.image, p_.offset + 3 * MiB + 512, p_.length}));
}

// A cancel fails with ECANCELED, and with BM_RESTORE_ON_FAILURE the volume
// still reads at its old offset.
TEST_F(HfsVolumeMoveProgress, CancelRestoresTheVolumeAtItsOldPlace) {
  Image img(p_.image, O_RDWR);
  HFSVolume *v = open_at(img.c, p_, p_.offset);
  ASSERT_NE(nullptr, v);
  ProgressLog log;
  log.cancel_at = 3;
  errno = 0;
  EXPECT_EQ(-1, hfs_fs_move(v, p_.offset + 2 * MiB + 1024, BM_RESTORE_ON_FAILURE, log_progress, &log));
  EXPECT_EQ(ECANCELED, errno);
  expect_reads_at(tmp_, p_, p_.offset);
  HFSVolume *again = open_at(img.c, p_, p_.offset);
  ASSERT_NE(nullptr, again) << hfstest::last_error_text();
  EXPECT_EQ(0, hfs_check_volume(again, false, false)) << hfstest::last_error_text();
  hfs_fs_close(again);
}

// A volume opened on a plain descriptor cache: the engine made the simple
// cache itself and the volume held its only reference, which must outlive
// the close for the move (AddressSanitizer watches).
TEST_F(HfsVolumeMoveProgress, PlainDescriptorCacheOutlivesTheClose) {
  int fd = ::open(p_.image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  cache *c = kx_fd_create(fd);
  ASSERT_NE(nullptr, c);
  HFSVolume *v = open_at(c, p_, p_.offset);
  ASSERT_NE(nullptr, v);
  cache_release(c); // the volume's cache is now the only thing holding it
  ASSERT_EQ(0, hfs_fs_move(v, 52 * MiB - p_.length, 0, nullptr, nullptr)) << strerror(errno);
  expect_same(before_, hfsrig::sleuthkit_list(hfsrig::Volume{p_.image, 52 * MiB - p_.length, p_.length}));
}

// ---------------------------------------------------------------------------

// When the embedded volume of a wrapper does not open, the map cannot be
// built and the whole wrapper is moved.
TEST(HfsVolumeMoveWhole, WrapperWithBrokenEmbeddedVolumeMovesWhole) {
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  Placed p = make_wrapper_volume(tmp, 72 * MiB, 4 * MiB, 32 * MiB);
  ASSERT_FALSE(HasFailure());
  // The embedded header's signature goes.
  testsupport::write_file_range(p.image, p.offset + p.wrapper.embedded.offset + 1024, std::string(2, '\0'));
  Image img(p.image, O_RDWR);
  cache *rc = hfstest::recording_cache_create(img.c);
  HFSVolume *v = open_at(rc, p, p.offset);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, hfs_used_region_map_create(v));
  ProgressLog log;
  ASSERT_EQ(0, hfs_fs_move(v, 40 * MiB, 0, log_progress, &log)) << strerror(errno);
  RunSet written = hfstest::recording_cache_writes(rc, 40 * MiB);
  cache_release(rc);
  RunSet whole;
  whole.add(0, p.length / 512);
  EXPECT_TRUE(written == whole) << written.difference(whole);
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(p.length / 512, log.calls.back().first);
  EXPECT_EQ(p.hfs_files, hfs_read_files(tmp, cut_out(tmp, p.image, 40 * MiB, p.length, "cut.img")));
}

// Volumes of 2^32 sectors and more are moved sparsely too: an HFS Plus
// volume over 2 TiB on a sparse image, moved up by a little.
TEST(HfsVolumeMoveHuge, VolumeOverTwoTebibytesMovesOnlyUsedSectors) {
  REQUIRE_TOOL("fsstat");
  testsupport::TempDir tmp;
  std::string image = tmp.file("huge.img");
  const uint64_t length = 2 * TiB + 64 * MiB + 1536;
  const uint64_t offset = 1 * MiB;
  const uint64_t destination = offset + 8 * MiB + 512;
  try {
    testsupport::make_sparse_image(image, destination + length + MiB);
  } catch (const std::exception &e) {
    TAMSEL_SKIP("no sparse file of over 2 TiB here (" + std::string(e.what()) + ")");
  }
  std::string data = random_bytes(300 * KiB, 77);
  uint32_t cnid = 0;
  RunSet expected;
  Image img(image, O_RDWR);
  ASSERT_NE(nullptr, img.c);
  {
    hfs_format_parameters fp{};
    fp.block_size = 65536;
    fp.volume_name = "Huge";
    HFSVolume *v = hfs_fs_create(img.c, offset, length, &fp);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "data", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    cnid = hfs_file_cnid(f);
    hfs_close(f);
    used_bitmap bm{};
    ASSERT_EQ(0, hfs_fs_get_used_bitmap(v, &bm, 0));
    for (uint64_t b = 0; b < bm.length; b++)
      if (used_bitmap_test(&bm, b))
        expected.add(b * 128, 128);
    expected.add(bm.length * 128, length / 512 - bm.length * 128);
    used_bitmap_release(&bm);
    hfs_fs_close(v);
  }
  ASSERT_GT(length / 512, uint64_t(UINT32_MAX));
  cache *rc = hfstest::recording_cache_create(img.c);
  HFSVolume *v = hfs_open(rc, offset, 0, length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ProgressLog log;
  ASSERT_EQ(0, hfs_fs_move(v, destination, BM_RESTORE_ON_FAILURE, log_progress, &log)) << strerror(errno);
  RunSet written = hfstest::recording_cache_writes(rc, destination);
  cache_release(rc);
  EXPECT_TRUE(written == expected) << written.difference(expected);
  EXPECT_GT(written.runs().rbegin()->first, uint64_t(UINT32_MAX)) << "the tail lies beyond 2^32 sectors";
  EXPECT_EQ(expected.total(), log.calls.back().second);
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(destination / 512), image});
  EXPECT_NE(std::string::npos, fs.find("Huge")) << fs;
  EXPECT_EQ(md5(data), md5(testsupport::run_tool_ok(
                           {"icat", "-o", std::to_string(destination / 512), image, std::to_string(cnid)})));
  EXPECT_EQ(testsupport::read_file_range(image, destination + 1024, 512),
            testsupport::read_file_range(image, destination + length - 1024, 512));
}

// A move the mover refuses (the destination runs past the provider's end)
// fails, still consumes the handle, and leaves the volume where it was.
TEST_F(HfsVolumeMoveProgress, RefusedMoveConsumesTheHandleAndChangesNothing) {
  Image img(p_.image, O_RDWR);
  HFSVolume *v = open_at(img.c, p_, p_.offset);
  ASSERT_NE(nullptr, v);
  errno = 0;
  EXPECT_EQ(-1, hfs_fs_move(v, 60 * MiB, BM_RESTORE_ON_FAILURE, nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
  expect_same(before_, hfsrig::sleuthkit_list(hfsrig::Volume{p_.image, p_.offset, p_.length}));
}

TEST(HfsVolumeMoveArguments, NullVolumeIsRefused) {
  errno = 0;
  EXPECT_EQ(-1, hfs_fs_move(nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

} // namespace
