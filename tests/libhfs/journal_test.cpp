// Journal replay: journals in both byte orders, written by a small writer
// here into volumes we format, replay to the blocks they record; the
// refusals (foreign last-mounted version, bad header, bad block lists,
// destinations outside the volume) leave the volume as it was.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libhfs/hfs.h"
// Internals: this file reads the journal header image and its byte order.
#include "libhfs/hfs_internal.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kJhdrSize = 512;

// One block of a transaction: where it goes (in units of the journal's
// header size from the volume's start) and what it holds.
struct JBlock {
  uint64_t bnum;
  std::string bytes;
};

struct JournalShape {
  bool swapped = false;
  uint32_t blhdr_size = 4096;
  int num_blocks_extra = 0; // added to num_blocks (too-large lists)
  bool bad_list_checksum = false;
  bool bad_header_checksum = false;
};

template <typename T> void put(std::string &s, size_t at, T value, bool swapped) {
  if (swapped) {
    if constexpr (sizeof(T) == 2)
      value = __builtin_bswap16(value);
    else if constexpr (sizeof(T) == 4)
      value = __builtin_bswap32(value);
    else
      value = __builtin_bswap64(value);
  }
  memcpy(&s[at], &value, sizeof value);
}

class HfsJournal : public ::testing::Test {
public:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, size_);
    Image img(path_, O_RDWR);
    hfs_format_parameters p{};
    p.flags = HFS_FORMAT_JOURNALED;
    p.volume_name = "Journaled";
    HFSVolume *v = hfs_fs_create(img.c, 0, size_, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    jib_block_ = hfs_fs_info(v)->journal_info_block;
    blk_ = hfs_fs_block_size(v);
    num_blks_ = hfs_fs_total_blocks(v);
    hfs_fs_close(v);
    std::string jib = testsupport::read_file_range(path_, uint64_t(jib_block_) * blk_, 180);
    auto *d = reinterpret_cast<const uint8_t *>(jib.data());
    EXPECT_EQ(5u, load_be32(d));
    jnl_offset_ = load_be64(d + 36);
    jnl_size_ = load_be64(d + 44);
  }

  // Writes a journal holding one transaction of `blocks` and marks it in the
  // file system (info block flags 1) and last mounted by a journaling system.
  void write_journal(const std::vector<JBlock> &blocks, const JournalShape &shape = {}) {
    bool sw = shape.swapped;
    std::string list(shape.blhdr_size < 32 ? 32 : shape.blhdr_size, '\0');
    uint16_t n = uint16_t(blocks.size() + 1 + shape.num_blocks_extra);
    put<uint16_t>(list, 0, uint16_t(shape.blhdr_size / 16 - 1), sw);
    put<uint16_t>(list, 2, n, sw);
    uint32_t used = shape.blhdr_size;
    for (size_t i = 0; i < blocks.size(); i++) {
      size_t at = 16 + 16 * (i + 1);
      if (at + 16 > list.size())
        break;
      put<uint64_t>(list, at, blocks[i].bnum, sw);
      put<uint32_t>(list, at + 8, uint32_t(blocks[i].bytes.size()), sw);
      used += uint32_t(blocks[i].bytes.size());
    }
    put<uint32_t>(list, 4, used, sw);
    uint32_t sum = hfs_journal_checksum(list.data(), 32);
    put<uint32_t>(list, 8, shape.bad_list_checksum ? sum ^ 1 : sum, sw);
    std::string body = list;
    for (const JBlock &b : blocks)
      body += b.bytes;
    uint64_t start = kJhdrSize, end = blocks.empty() ? start : start + body.size();
    std::string hdr(kJhdrSize, '\0');
    put<uint32_t>(hdr, 0, kJournalMagic, sw);
    put<uint32_t>(hdr, 4, kJournalEndian, sw);
    put<uint64_t>(hdr, 8, start, sw);
    put<uint64_t>(hdr, 16, end, sw);
    put<uint64_t>(hdr, 24, jnl_size_, sw);
    put<uint32_t>(hdr, 32, shape.blhdr_size, sw);
    put<uint32_t>(hdr, 40, kJhdrSize, sw);
    uint32_t hsum = hfs_journal_checksum(hdr.data(), 44);
    put<uint32_t>(hdr, 36, shape.bad_header_checksum ? hsum + 1 : hsum, sw);
    testsupport::write_file_range(path_, jnl_offset_, hdr);
    testsupport::write_file_range(path_, jnl_offset_ + start, body);
    set_info_flags(1);
    set_last_mounted(kHFSJMountVersion);
  }
  void set_info_flags(uint32_t flags) {
    std::string f(4, '\0');
    store_be32(reinterpret_cast<uint8_t *>(f.data()), flags);
    testsupport::write_file_range(path_, uint64_t(jib_block_) * blk_, f);
  }
  void set_last_mounted(uint32_t version) {
    std::string f(4, '\0');
    store_be32(reinterpret_cast<uint8_t *>(f.data()), version);
    testsupport::write_file_range(path_, 1024 + 8, f);
  }
  // The journal header's start and end, in the journal's byte order.
  std::pair<uint64_t, uint64_t> start_end(bool swapped) {
    std::string h = testsupport::read_file_range(path_, jnl_offset_, 44);
    uint64_t s, e;
    memcpy(&s, h.data() + 8, 8);
    memcpy(&e, h.data() + 16, 8);
    if (swapped) {
      s = __builtin_bswap64(s);
      e = __builtin_bswap64(e);
    }
    return {s, e};
  }
  HFSVolume *open(const char *mode) {
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_clear_errors();
    return hfs_open(img_->c, 0, 0, size_, mode);
  }
  // A destination block far from the metadata, in units of kJhdrSize.
  uint64_t free_unit(uint32_t n) const { return (uint64_t(num_blks_) - 100 + n) * blk_ / kJhdrSize; }

  testsupport::TempDir tmp_;
  std::string path_;
  uint64_t size_ = 64 * MiB;
  uint32_t jib_block_ = 0, blk_ = 0, num_blks_ = 0;
  uint64_t jnl_offset_ = 0, jnl_size_ = 0;
  std::unique_ptr<Image> img_;
};

TEST_F(HfsJournal, ReplaysInBothByteOrders) {
  for (bool swapped : {false, true}) {
    std::string a(512, 'A'), b(3 * 512, 'B'), skip(512, 'S');
    write_journal({{free_unit(0), a}, {UINT64_MAX, skip}, {free_unit(8), b}}, JournalShape{swapped});
    HFSVolume *v = open("w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(swapped, v->journal_swapped);
    hfs_fs_close(v);
    EXPECT_EQ(a, testsupport::read_file_range(path_, free_unit(0) * kJhdrSize, 512));
    EXPECT_EQ(b, testsupport::read_file_range(path_, free_unit(8) * kJhdrSize, b.size()));
    // The cancelled block went nowhere; the header, in its own byte order,
    // now says empty and carries a good checksum.
    auto [s, e] = start_end(swapped);
    EXPECT_EQ(s, e);
    std::string h = testsupport::read_file_range(path_, jnl_offset_, 44);
    uint32_t stored;
    memcpy(&stored, h.data() + 36, 4);
    if (swapped)
      stored = __builtin_bswap32(stored);
    memset(h.data() + 36, 0, 4);
    EXPECT_EQ(hfs_journal_checksum(h.data(), 44), stored);
    // Cleared for the next round.
    testsupport::write_file_range(path_, free_unit(0) * kJhdrSize, std::string(4 * 512, '\0'));
    testsupport::write_file_range(path_, free_unit(8) * kJhdrSize, std::string(3 * 512, '\0'));
  }
}

TEST_F(HfsJournal, ForeignWriterIsRefusedForWritingAndIgnoredForReading) {
  write_journal({{free_unit(0), std::string(512, 'Z')}});
  set_last_mounted(0x31302E30); // "10.0": some other system
  EXPECT_EQ(nullptr, open("w"));
  EXPECT_EQ(14u, hfs_last_error());
  HFSVolume *v = open("r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
  EXPECT_EQ(std::string(512, '\0'), testsupport::read_file_range(path_, free_unit(0) * kJhdrSize, 512));
  // An empty journal is no reason to refuse, whoever mounted it last.
  write_journal({});
  set_last_mounted(0x31302E30);
  v = open("w");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
}

TEST_F(HfsJournal, DamagedJournalsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char *what;
    std::function<std::vector<JBlock>(HfsJournal &)> blocks;
    JournalShape shape;
    uint32_t code;
  };
  std::string x(512, 'X');
  Case cases[] = {
      {"too many blocks", [&](HfsJournal &t) { return std::vector<JBlock>{{t.free_unit(0), x}}; },
       JournalShape{false, 4096, 300}, 25},
      {"block list checksum", [&](HfsJournal &t) { return std::vector<JBlock>{{t.free_unit(0), x}}; },
       JournalShape{false, 4096, 0, true}, 24},
      {"header checksum", [&](HfsJournal &t) { return std::vector<JBlock>{{t.free_unit(0), x}}; },
       JournalShape{false, 4096, 0, false, true}, 13},
      {"block list header below 32 bytes", [&](HfsJournal &t) { return std::vector<JBlock>{{t.free_unit(0), x}}; },
       JournalShape{false, 16}, 12},
      {"past the end", [&](HfsJournal &t) { return std::vector<JBlock>{{t.size_ / kJhdrSize, x}}; }, {}, 29},
      {"wrapping destination",
       [&](HfsJournal &) { return std::vector<JBlock>{{UINT64_MAX / kJhdrSize + 2, x}}; }, {}, 29},
  };
  for (Case &c : cases) {
    auto blocks = c.blocks(*this);
    // The block list of the 16-byte case is written as 32 bytes so the
    // writer has room; its header still says 16.
    write_journal(blocks, c.shape);
    EXPECT_EQ(nullptr, open("w")) << c.what;
    EXPECT_EQ(c.code, hfs_last_error()) << c.what << ": " << hfstest::last_error_text();
    EXPECT_EQ(std::string(512, '\0'), testsupport::read_file_range(path_, free_unit(0) * kJhdrSize, 512)) << c.what;
    img_.reset();
  }
  // A journal placed past the volume's end is refused before its header is
  // read or written.
  write_journal({});
  std::string off(8, '\0');
  store_be64(reinterpret_cast<uint8_t *>(off.data()), size_ - 4096);
  testsupport::write_file_range(path_, uint64_t(jib_block_) * blk_ + 36, off);
  EXPECT_EQ(nullptr, open("w"));
  EXPECT_EQ(12u, hfs_last_error());
}

TEST_F(HfsJournal, NeedsInitialisationMeansNoJournal) {
  HFSVolume *v = open("w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, v->jhdr_image);
  EXPECT_EQ(0, hfs_journal_flush(v));
  EXPECT_FALSE(hfs_journal_is_external(v));
  EXPECT_EQ(nullptr, hfs_fs_journal_device_uuid(v));
  hfs_fs_close(v);
  // Marked as on another device with a UUID that no host knows.
  set_info_flags(0);
  testsupport::write_file_range(path_, uint64_t(jib_block_) * blk_ + 52,
                                std::string("0E0A2F0B-0000-4000-8000-00000000000A") + '\0');
  EXPECT_EQ(nullptr, open("r"));
  EXPECT_EQ(10u, hfs_last_error());
}

TEST_F(HfsJournal, ResizeKeepsOneExtentAndMarksTheJournalForInitialisation) {
  HFSVolume *v = open("w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  uint32_t jib_block = hfs_fs_info(v)->journal_info_block;
  for (uint64_t want : {uint64_t(2 * MiB), uint64_t(1 * MiB), uint64_t(0)}) {
    ASSERT_EQ(0, hfs_journal_resize(v, want)) << hfstest::last_error_text();
    HFSFile *j = hfs_open_in_folder(v, kHFSRootFolderID, ".journal", "r");
    ASSERT_NE(nullptr, j);
    uint64_t expect = want ? want : hfs_journal_size_for_volume(size_, blk_, 512);
    EXPECT_EQ(expect, hfs_file_fork(j, HFSDataFork)->logicalSize);
    EXPECT_EQ(hfs_file_fork(j, HFSDataFork)->totalBlocks, hfs_file_fork(j, HFSDataFork)->extents[0].blockCount);
    EXPECT_EQ(uint64_t(hfs_file_fork(j, HFSDataFork)->extents[0].startBlock) * blk_, hfs_fs_journal_info(v)->offset);
    hfs_close(j);
    EXPECT_EQ(5u, hfs_fs_journal_info(v)->flags);
    EXPECT_EQ(expect, hfs_fs_journal_info(v)->size);
    EXPECT_EQ(jib_block, hfs_fs_info(v)->journal_info_block);
  }
  hfs_fs_close(v);
  std::string jib = testsupport::read_file_range(path_, uint64_t(jib_block_) * blk_, 180);
  auto *d = reinterpret_cast<const uint8_t *>(jib.data());
  EXPECT_EQ(5u, load_be32(d));
  EXPECT_EQ(hfs_journal_size_for_volume(size_, blk_, 512), load_be64(d + 44));
  testsupport::run_tool_ok({"fsstat", path_});
  v = open("r");
  ASSERT_NE(nullptr, v);
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_journal_resize(v, 2 * MiB));
  EXPECT_EQ(154u, hfs_last_error());
  hfs_fs_close(v);
}

} // namespace
