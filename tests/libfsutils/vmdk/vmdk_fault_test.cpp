// Failed writes and flushes: an image over a cache that fails chosen
// transfers keeps working once the faults stop, and what it leaves is an
// image that qemu-img checks and compares clean.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfsutils/vmdk/vmdk_test_util.h"

namespace {

using namespace vmdktest;
using namespace storagefixtures;
using testsupport::read_file;
using testsupport::run_tool;
using testsupport::run_tool_ok;
using testsupport::TempDir;
using testsupport::write_file_range;

constexpr uint64_t kMiB = 1u << 20;

struct FaultImage {
  cache *file = nullptr;
  cache *image = nullptr;
  ~FaultImage() {
    cache_release(image);
    cache_release(file);
  }
};

void load(FaultImage &f, const std::string &path) {
  std::string bytes = read_file(path);
  f.file = fault_cache_create(bytes.size());
  fault_cache_fill(f.file, 0, bytes);
  f.image = vmdk_cache_open(f.file, nullptr);
  ASSERT_NE(f.image, nullptr) << strerror(errno);
}

void save(cache *file, const std::string &path) {
  uint64_t size = cache_size(file);
  write_new_file(path, fault_cache_contents(file, 0, size));
}

TEST(VmdkFaults, FailedGrainWriteAndFailedFlushAreRetried) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk"), raw = dir.file("disk.raw");
  qemu_create(image, "monolithicSparse", "8M");
  qemu_to_raw(image, raw);
  const uint64_t file_size = read_file(image).size();
  LogCapture log;
  FaultImage f;
  load(f, image);

  // The first grain's data cannot be written: the write fails, and the
  // grain is not taken.
  fault_cache_fail_writes_at(f.file, file_size, 65536);
  errno = 0;
  EXPECT_EQ(cache_write(f.image, 3 * kMiB + 5, "lost", 4), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(read_image(f.image, 3 * kMiB + 5, 4), std::string(4, '\0'));
  fault_cache_clear_rules(f.file);
  ASSERT_EQ(cache_write(f.image, 3 * kMiB + 5, "kept", 4), 0) << strerror(errno);
  write_file_range(raw, 3 * kMiB + 5, "kept");

  // The grain tables cannot be written: the flush fails, and the next one
  // writes them.
  fault_cache_fail_writes_at(f.file, 0, file_size);
  EXPECT_EQ(cache_flush(f.image), -1);
  fault_cache_clear_rules(f.file);
  ASSERT_EQ(cache_write(f.image, 6 * kMiB, "more", 4), 0);
  write_file_range(raw, 6 * kMiB, "more");
  ASSERT_EQ(cache_flush(f.image), 0) << strerror(errno);
  EXPECT_EQ(read_image(f.image, 3 * kMiB + 5, 4), "kept");
  EXPECT_EQ(cache_size(f.file), file_size + 2 * 65536);

  save(f.file, image);
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", image, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
}

TEST(VmdkFaults, FailingReadsFailTheOpenOrTheRead) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "8M");
  qemu_write(image, 0, 4096, 0x61);
  std::string bytes = read_file(image);
  LogCapture log;
  // Every read fails: the open fails with the read's error.
  cache *file = fault_cache_create(bytes.size());
  fault_cache_fill(file, 0, bytes);
  fault_cache_fail_reads_at(file, 0, 0, EIO);
  errno = 0;
  EXPECT_EQ(vmdk_cache_open(file, nullptr), nullptr);
  EXPECT_EQ(errno, EIO);
  fault_cache_clear_rules(file);
  cache *img = vmdk_cache_open(file, nullptr);
  ASSERT_NE(img, nullptr);
  // A failing data read fails the read; holes still read.
  fault_cache_fail_reads_at(file, bytes.size() - 65536, 65536, EIO);
  char buffer[16];
  EXPECT_EQ(cache_read(img, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cache_read(img, 4 * kMiB, buffer, sizeof buffer), 0);
  cache_release(img);
  cache_release(file);
}

} // namespace

namespace {

// A sync of the image reaches its file's sync, and a failed one fails it.
TEST(VmdkFaults, SyncReachesTheFileAndReportsItsFailure) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "8M");
  FaultImage f;
  load(f, image);
  ASSERT_EQ(cache_write(f.image, kMiB, "data", 4), 0);
  ASSERT_EQ(cache_flush(f.image), 0);
  fault_cache_clear_log(f.file);
  ASSERT_EQ(cache_sync(f.image), 0) << strerror(errno);
  EXPECT_EQ(fault_cache_count(f.file, FaultOpKind::Sync), 1u);
  FaultRule rule;
  rule.kind = FaultOpKind::Sync;
  rule.error = EIO;
  fault_cache_add_rule(f.file, rule);
  errno = 0;
  EXPECT_EQ(cache_sync(f.image), -1);
  EXPECT_EQ(errno, EIO);
}

} // namespace
