// The $LogFile check: reset logs of 0xFF, and restart pages built byte by
// byte (versions, page sizes, clean and dirty volumes under every mode).
#include <gtest/gtest.h>

#include <cstring>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

struct Page {
  uint16_t major = 1, minor = 1;
  uint32_t log_page = 4096;
  uint16_t clients = 0xFFFF;
  uint16_t flags = 0;
};

// One 4096-byte restart page, protected with a 512-byte stride.
std::vector<uint8_t> restart_page(const Page &p) {
  std::vector<uint8_t> b(4096, 0);
  auto p16 = [&](size_t o, uint16_t v) { b[o] = v & 0xFF; b[o + 1] = v >> 8; };
  auto p32 = [&](size_t o, uint32_t v) { for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i)); };
  std::memcpy(b.data(), "RSTR", 4);
  p16(4, 0x1E);
  p16(6, 9);
  p32(16, 4096);
  p32(20, p.log_page);
  p16(24, 0x30);
  p16(26, p.minor);
  p16(28, p.major);
  p16(0x30 + 12, p.clients);
  p16(0x30 + 14, p.flags);
  p16(0x30 + 8, 1);   // log clients
  const uint16_t usn = 3;
  p16(0x1E, usn);
  for (int i = 1; i <= 8; ++i) {
    b[0x1E + 2 * i] = b[i * 512 - 2];
    b[0x1E + 2 * i + 1] = b[i * 512 - 1];
    p16(i * 512 - 2, usn);
  }
  return b;
}

// A memory copy of the c4096 fixture with its $LogFile's first two pages
// replaced.
struct LogVolume {
  cache *c;
  explicit LogVolume(const Fixture &f, const Page &first, const Page &second) {
    c = memory_copy(f.image);
    ntfs_volume *vol = open_volume(c);
    EXPECT_NE(vol, nullptr);
    ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
    ntfs_run_iterator *it = ntfs_runs_of_stream(log, 0);
    const ntfs_run *r = ntfs_next_run(it);
    uint64_t at = static_cast<uint64_t>(r->offset) * ntfs_cluster_size(vol);
    EXPECT_GE(r->count * ntfs_cluster_size(vol), 8192u);
    ntfs_free_run_iterator(it);
    ntfs_close_stream(log);
    ntfs_close_volume(vol);
    auto a = restart_page(first), b = restart_page(second);
    std::memcpy(memory_bytes(c) + at, a.data(), a.size());
    std::memcpy(memory_bytes(c) + at + 4096, b.data(), b.size());
  }
  ~LogVolume() { cache_release(c); }
};

TEST(NtfsLogFile, ResetLogIsCleanAndMarked) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  bool clean = false;
  EXPECT_EQ(ntfs_check_log_file(vol, &clean), 0);
  EXPECT_TRUE(clean);
  EXPECT_TRUE(ntfs_log_was_reset(vol));
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsLogFile, ResetLogWithAForeignPageIsDirty) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
  ntfs_run_iterator *it = ntfs_runs_of_stream(log, 0);
  uint64_t at = static_cast<uint64_t>(ntfs_next_run(it)->offset) * ntfs_cluster_size(vol);
  ntfs_free_run_iterator(it);
  ntfs_close_stream(log);
  ntfs_close_volume(vol);
  std::memset(memory_bytes(c) + at + 2048, 0, 4);
  LogCapture capture;
  ntfs_error_code code;
  EXPECT_EQ(open_volume(c, "r", &code), nullptr);
  EXPECT_EQ(code, NTFS_EDIRTY);
  EXPECT_TRUE(capture.contains("ntfs: volume is dirty"));
  cache_release(c);
}

struct VersionCase {
  uint16_t major, minor;
  ntfs_error_code code;
};

TEST(NtfsLogFile, RestartPageVersions) {
  USE_FIXTURE(f, "c4096");
  const VersionCase cases[] = {{1, 1, NTFS_OK}, {2, 0, NTFS_OK}, {1, 0, NTFS_ELOGVERSION}, {2, 1, NTFS_ELOGVERSION}};
  for (const VersionCase &vc : cases) {
    Page p;
    p.major = vc.major;
    p.minor = vc.minor;
    LogVolume lv(f, p, p);
    ntfs_error_code code;
    ntfs_volume *vol = open_volume(lv.c, "r", &code);
    EXPECT_EQ(code, vc.code) << vc.major << "." << vc.minor;
    if (vol) {
      EXPECT_FALSE(ntfs_log_was_reset(vol));
      ntfs_close_volume(vol);
    }
  }
}

TEST(NtfsLogFile, UnequalLogPageSizesGiveCode11) {
  USE_FIXTURE(f, "c4096");
  Page a, b;
  b.log_page = 8192;
  LogVolume lv(f, a, b);
  ntfs_error_code code;
  EXPECT_EQ(open_volume(lv.c, "r!", &code), nullptr);
  EXPECT_EQ(code, NTFS_EDIRTY);
}

TEST(NtfsLogFile, CleanFlagMakesAClientInUseClean) {
  USE_FIXTURE(f, "c4096");
  Page p;
  p.clients = 0;
  p.flags = 0x2;
  LogVolume lv(f, p, p);
  LogCapture capture;
  ntfs_volume *vol = open_volume(lv.c, "r");
  EXPECT_NE(vol, nullptr);
  EXPECT_TRUE(capture.lines().empty());
  ntfs_close_volume(vol);
}

TEST(NtfsLogFile, DirtyVolumeOpensOnlyWithBangOrStar) {
  USE_FIXTURE(f, "c4096");
  Page p;
  p.clients = 0;
  LogVolume lv(f, p, p);
  struct ModeCase {
    const char *mode;
    bool opens;
  } modes[] = {{"r", false}, {"w", false}, {"r!", true}, {"w!", true}, {"w*", true}};
  for (const ModeCase &m : modes) {
    LogCapture capture;
    ntfs_error_code code;
    ntfs_volume *vol = open_volume(lv.c, m.mode, &code);
    EXPECT_EQ(vol != nullptr, m.opens) << m.mode;
    if (!m.opens) {
      EXPECT_EQ(code, NTFS_EDIRTY) << m.mode;
    }
    ASSERT_EQ(capture.lines().size(), 1u) << m.mode;
    EXPECT_EQ(capture.lines()[0], "ntfs: volume is dirty");
    ntfs_close_volume(vol);
  }
}

TEST(NtfsLogFile, DifferentRestartAreasAreDirty) {
  USE_FIXTURE(f, "c4096");
  Page a, b;
  b.flags = 0x2;   // the areas differ in their first 48 bytes
  LogVolume lv(f, a, b);
  ntfs_error_code code;
  EXPECT_EQ(open_volume(lv.c, "r", &code), nullptr);
  EXPECT_EQ(code, NTFS_EDIRTY);
}

} // namespace

namespace {

// Restart pages of a clean volume: the first close after a write fills the
// log with 0xFF, and the next one leaves it alone.
TEST(NtfsLogFile, ResetAtTheFirstCloseAfterWriting) {
  USE_FIXTURE(f, "c4096");
  Page clean;
  LogVolume lv(f, clean, clean);
  uint64_t hello = 0;
  for (int round = 0; round < 3; ++round) {
    ntfs_volume *vol = open_volume(lv.c, "w");
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(ntfs_log_was_reset(vol), round > 0);
    if (!hello)
      hello = ntfs_lookup_name(vol, NTFS_FILE_ROOT, "hello.txt");
    if (round != 1) {   // round 1 writes nothing
      ntfs_stream *s = ntfs_open_stream(vol, hello, NTFS_AT_DATA, nullptr);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(ntfs_write_stream(s, 0, "J", 1), 1);
      ntfs_close_stream(s);
    }
    LogCapture capture;
    ntfs_close_volume(vol);
    EXPECT_EQ(capture.contains("ntfs: resetting log file"), round == 0) << round;
  }
  ntfs_volume *vol = open_volume(lv.c, "r");
  ASSERT_NE(vol, nullptr);
  ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
  bool ok = false;
  std::string bytes = read_all(log, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes.find_first_not_of('\xff'), std::string::npos);
  ntfs_close_stream(log);
  ntfs_close_volume(vol);
}

} // namespace
