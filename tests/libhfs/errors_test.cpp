// The error ring, its reporter and the masks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "libhfs/hfs_app.h"
#include "libhfs/hfs_errors.h"
#include "platform/foundation/log.h"

namespace {

std::string newest_message() {
  char *m = hfs_last_error_message();
  std::string s = m;
  free(m);
  return s;
}

TEST(HfsErrors, RingKeepsTheNewest64) {
  hfs_clear_errors();
  LogCapture capture;
  for (uint32_t i = 1; i <= 65; i++)
    EXPECT_EQ(-1, HFS_REPORT(hfs_error_name(i), HFS_REPORT_QUIET, "report %u", i));
  EXPECT_EQ(65u, hfs_last_error());
  EXPECT_EQ(65u, hfs_last_error_value());
  ASSERT_NE(nullptr, hfs_error_at(63));
  EXPECT_EQ(2u, hfs_error_at(63)->code);
  EXPECT_EQ(nullptr, hfs_error_at(64));
  EXPECT_TRUE(capture.lines().empty()) << "flag 4 records without logging";
}

TEST(HfsErrors, BtreeReportsOfReadAndWriteFailuresAreDropped) {
  struct Case {
    uint32_t flags;
    uint32_t value;
    bool recorded;
  } cases[] = {
      {1, 2, false}, {1, 0x10002, false}, {2, 1, false}, {1, 3, true}, {0, 2, true},
  };
  for (const Case &c : cases) {
    hfs_clear_errors();
    int rc = HFS_REPORT(HFS_ERR_SEARCH_SYSTEM_FILE, c.flags | HFS_REPORT_QUIET, "Problem searching system file (error %x, id %u)", c.value, 4u);
    EXPECT_EQ(c.recorded ? -1 : 0, rc) << c.flags << " " << c.value;
    EXPECT_EQ(c.recorded ? 158u : 0u, hfs_last_error()) << c.flags << " " << c.value;
  }
}

TEST(HfsErrors, ValueIsTheFirstConversionOnly) {
  hfs_clear_errors();
  HFS_REPORT(HFS_ERR_JOURNAL_HEADER_INCORRECT, HFS_REPORT_QUIET, "100%% sure: %u", 77u);
  EXPECT_EQ(0u, hfs_last_error_value());
  EXPECT_EQ("100% sure: 77", newest_message());
  HFS_REPORT(HFS_ERR_READ_DATA, HFS_REPORT_QUIET, "Unable to read data (errno %d, offset %llu)", 5, 1234ull);
  EXPECT_EQ(5u, hfs_last_error_value());
}

// The record keeps the low 32 bits of the first argument whatever its type,
// and reading it must not disturb the message (UBSan watches the reads).
TEST(HfsErrors, ValueIsReadAsTheFirstConversionPassedIt) {
  hfs_clear_errors();
  HFS_REPORT(HFS_ERR_VOLUME_TOO_SMALL, HFS_REPORT_QUIET,
             "Volume size smaller than computed size (size %llu, computed %llu)", 0x1234567800000009ull, 10ull);
  EXPECT_EQ(HFS_ERR_VOLUME_TOO_SMALL, hfs_last_error());
  EXPECT_EQ(9u, hfs_last_error_value());
  EXPECT_EQ("Volume size smaller than computed size (size 1311768464867721225, computed 10)", newest_message());
  HFS_REPORT(HFS_ERR_SHORT_JOURNAL_READ, HFS_REPORT_QUIET, "Insufficient bytes read from journal block (got %zu, needed %zu)",
             size_t(0x700000003), size_t(4096));
  EXPECT_EQ(3u, hfs_last_error_value());
  EXPECT_EQ("Insufficient bytes read from journal block (got 30064771075, needed 4096)", newest_message());
  HFS_REPORT(HFS_ERR_BLOCK_LIST_TOO_LARGE, HFS_REPORT_QUIET, "Block list too large (claims to be %lu bytes, max is %lu bytes)",
             0x100000005ul, 6ul);
  EXPECT_EQ(5u, hfs_last_error_value());
  HFS_REPORT(HFS_ERR_FIND_EXTENT_RECORD, HFS_REPORT_QUIET,
             "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree error %1$d)", -5, 20u,
             1u, 7u);
  EXPECT_EQ(uint32_t(-5), hfs_last_error_value()) << "argument 1$ is the first argument";
  EXPECT_EQ("Unable to find extent record for file 20 (resource fork? 1, block 7, tree error -5)", newest_message());
  HFS_REPORT(HFS_ERR_BAD_MODE_SPECIFIER, HFS_REPORT_QUIET, "Bad mode specifier '%c'", 'q');
  EXPECT_EQ(uint32_t('q'), hfs_last_error_value());
}

TEST(HfsErrors, TheTableNamesEachCodeWithItsMessage) {
  EXPECT_STREQ("Volume is inconsistent and needs repair", hfs_error_text(HFS_ERR_INCONSISTENT));
  EXPECT_EQ(29u, HFS_ERR_INCONSISTENT);
  EXPECT_STREQ("Out of memory", hfs_error_text(1));
  EXPECT_STREQ("The volume does not have enough room to shrink to that size.", hfs_error_text(179));
  for (hfs_error_code unused : {0u, 8u, 43u, 50u, 61u, 92u, 112u, 117u, 120u, 121u, 123u, 124u, 131u, 138u, 180u})
    EXPECT_EQ(nullptr, hfs_error_text(unused)) << unused;
  hfs_clear_errors();
  EXPECT_EQ(-1, HFS_REPORT_INCONSISTENT(HFS_REPORT_QUIET));
  EXPECT_EQ(HFS_ERR_INCONSISTENT, hfs_last_error());
  EXPECT_EQ(hfs_error_text(HFS_ERR_INCONSISTENT), newest_message());
}

TEST(HfsErrors, EmptyRingAndSignificantErrors) {
  hfs_clear_errors();
  EXPECT_EQ("No error", newest_message());
  EXPECT_EQ(0u, hfs_last_error());
  EXPECT_EQ(0u, hfs_last_significant_error());
  HFS_REPORT(HFS_ERR_INCONSISTENT, HFS_REPORT_QUIET, "Volume is inconsistent and needs repair");
  HFS_REPORT(HFS_ERR_FIND_THREAD, HFS_REPORT_QUIET | HFS_REPORT_EXPECTED, "Unable to locate thread record for cnid %u", 20u);
  EXPECT_EQ(111u, hfs_last_error());
  EXPECT_EQ(29u, hfs_last_significant_error());
}

TEST(HfsErrors, ReportsAreLoggedWithTheirPlace) {
  hfs_clear_errors();
  LogCapture capture;
  HFS_REPORT(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0, "Unrecognised volume header (drSigWord %04x)", 0x1234u);
  auto lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  const std::string &line = lines[0];
  EXPECT_EQ(0u, line.find("HFS error: ")) << line;
  EXPECT_NE(std::string::npos, line.find("errors_test.cpp:")) << line;
  // The source file by its name, never its path.
  EXPECT_EQ(std::string::npos, line.find('/')) << line;
  EXPECT_NE(std::string::npos, line.find("(5) Unrecognised volume header (drSigWord 1234)")) << line;
}

TEST(HfsErrors, MessagesAreCutAt4095Characters) {
  hfs_clear_errors();
  std::string big(5000, 'x');
  HFS_REPORT(HFS_ERR_WRITE_DATA, HFS_REPORT_QUIET, "%s", big.c_str());
  EXPECT_EQ(4095u, newest_message().size());
}

TEST(HfsErrors, TraceStringHasTheNewestFirst) {
  hfs_clear_errors();
  EXPECT_EQ("None", hfs_error_trace_string());
  HFS_REPORT(HFS_ERR_READ_DATA, HFS_REPORT_QUIET, "first %d", 1);
  HFS_REPORT(HFS_ERR_READ_EXTENT, HFS_REPORT_QUIET, "second %d", 2);
  std::string t = hfs_error_trace_string();
  size_t second = t.find("(86) second 2\n"), first = t.find("(16) first 1\n");
  ASSERT_NE(std::string::npos, second) << t;
  ASSERT_NE(std::string::npos, first) << t;
  EXPECT_LT(second, first);
}

TEST(HfsErrors, RingsArePerThread) {
  hfs_clear_errors();
  HFS_REPORT(HFS_ERR_VOLUME_TOO_SMALL, HFS_REPORT_QUIET, "main %d", 1);
  uint32_t other = 1;
  std::thread([&] { other = hfs_last_error(); }).join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(7u, hfs_last_error());
}

TEST(HfsErrors, DebugPrintFollowsTheMask) {
  LogCapture capture;
  hfs_clear_debug_flags(~0u);
  hfs_set_debug_flags(1);
  hfs_debug_print(2, "move: %d", 1);
  EXPECT_TRUE(capture.lines().empty());
  hfs_debug_print(1, "collapse: %d", 2);
  EXPECT_TRUE(capture.contains("collapse: 2"));
  hfs_clear_debug_flags(1);
  EXPECT_EQ(0u, hfs_debug_flags);
}

} // namespace
