// The consistency check on clean volumes (mkntfs, ntfs-3g over FUSE, our own
// writes) with used clusters judged by blkls; damaged copies judged by
// ntfsresize -i -f and ntfsfix -n before and after fix mode; the middle
// cluster; the used-block bitmap against blkls; the index verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>

#include "libfsutils/used-bitmap.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/libntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// Rows of blkls -l -e: true for an allocated cluster.
std::vector<bool> blkls_allocated(const std::string &image) {
  std::vector<bool> rows;
  std::istringstream in(testsupport::run_tool({"blkls", "-l", "-e", image}).output);
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.find('|');
    if (bar == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
      continue;
    uint64_t addr = std::stoull(line.substr(0, bar));
    if (rows.size() <= addr)
      rows.resize(addr + 1);
    rows[addr] = line.substr(bar + 1) == "a";
  }
  return rows;
}

int exit_of(const std::vector<std::string> &argv) { return testsupport::run_tool(argv).exitStatus; }
int ntfsresize_verdict(const std::string &image) { return exit_of({"ntfsresize", "-i", "-f", image}); }
int ntfsfix_verdict(const std::string &image) { return exit_of({"ntfsfix", "-n", image}); }

// An image file opened through the engine.
struct Opened {
  cache *c = nullptr;
  ntfs_volume *vol = nullptr;
  Opened(const std::string &image, bool writable, const char *mode = "r", uint64_t partition = 0) {
    c = open_image(image, writable);
    if (!c)
      return;
    vol = ntfs_alloc_volume();
    uint64_t size = partition ? partition : cache_size(c);
    if (ntfs_open_volume(vol, c, 0, size, mode) != 0) {
      ntfs_free_volume(vol);
      vol = nullptr;
    }
  }
  void close() {
    if (vol)
      ntfs_close_volume(vol);
    vol = nullptr;
    if (c)
      cache_release(c);
    c = nullptr;
  }
  ~Opened() { close(); }
};

// The check's answer with its log lines; the record dumps it prints on
// standard output are kept apart.
struct CheckResult {
  int answer = 0;
  uint64_t used = 0;
  std::vector<std::string> lines;
  std::string dump;
  bool has(const std::string &text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
  }
  std::string all() const {
    std::string s;
    for (const std::string &l : lines)
      s += l + "\n";
    return s;
  }
};

CheckResult run_check(ntfs_volume *vol, int fix) {
  CheckResult r;
  LogCapture capture;
  testing::internal::CaptureStdout();
  r.answer = ntfs_check_volume(vol, fix);
  r.dump = testing::internal::GetCapturedStdout();
  r.used = ntfs_used_clusters(vol);
  r.lines = capture.lines();
  return r;
}

CheckResult check_image(const std::string &image, int fix = 0, const char *mode = "r", uint64_t partition = 0) {
  Opened o(image, fix != 0, mode, partition);
  EXPECT_NE(o.vol, nullptr) << image;
  if (!o.vol)
    return {-2, 0, {}, {}};
  return run_check(o.vol, fix);
}

uint64_t count_true(const std::vector<bool> &v) { return static_cast<uint64_t>(std::count(v.begin(), v.end(), true)); }

// ---------------------------------------------------------------------------
// Clean volumes

class NtfsCheckClean : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsCheckClean, AnswersZeroAndCountsWhatBlklsMarksAllocated) {
  USE_FIXTURE(f, GetParam());
  CheckResult r = check_image(f.image);
  EXPECT_EQ(r.answer, 0) << r.all();
  EXPECT_TRUE(r.lines.empty()) << r.all();
  EXPECT_EQ(r.used, count_true(blkls_allocated(f.image)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsCheckClean,
                         ::testing::ValuesIn([] {
                           auto names = plain_fixture_names();
                           for (const std::string &n : fuse_fixture_names())
                             names.push_back(n);
                           return names;
                         }()),
                         [](const auto &info) { return info.param; });

} // namespace
