// kx_fd over image files and loop devices: sizes, sector lengths, fixed and
// re-openable descriptors, the open-descriptor limit, related paths, locks
// and the sector-aligned path of O_DIRECT block devices.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/block_move.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/device/device.h"
#include "platform/foundation/log.h"
#include "tests/support/fixtures.h"

namespace {

// A new file holding `bytes`.
void write_new_file(const std::string &path, const std::string &bytes) {
  testsupport::make_sparse_image(path, 0);
  testsupport::write_file_range(path, 0, bytes);
}

struct Released {
  cache *c;
  explicit Released(cache *c) : c(c) {}
  ~Released() { cache_release(c); }
  Released(const Released &) = delete;
  Released &operator=(const Released &) = delete;
  operator cache *() const { return c; }
};

std::string pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto &ch : s)
    ch = static_cast<char>(random());
  return s;
}

TEST(CoreKxFd, ImageFileSizeSectorLengthAndTransfers) {
  testsupport::TempDir dir;
  std::string path = dir.file("disk.img");
  testsupport::make_sparse_image(path, 3 << 20);
  Released k(kx_open(nullptr, path.c_str(), O_RDWR));
  ASSERT_NE(k.c, nullptr);
  EXPECT_TRUE(is_kx_fd(k));
  EXPECT_TRUE(kx_fd_is_reopenable(k));
  EXPECT_TRUE(kx_fd_is_writable(k));
  EXPECT_STREQ(kx_fd_path(k), path.c_str());
  uint64_t size = 0;
  uint32_t sector = 0;
  ASSERT_EQ(cache_get_size(k, &size, &sector), 0);
  EXPECT_EQ(size, 3u << 20);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(sector, static_cast<uint32_t>(st.st_blksize));
  EXPECT_EQ(kx_fd_flags(k) & KX_FD_SECTOR_ALIGNED, 0u);

  std::string data = pattern(5000, 1);
  ASSERT_EQ(cache_write(k, 1234, data.data(), data.size()), 0);
  std::string back(5000, '\0');
  ASSERT_EQ(cache_read(k, 1234, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(testsupport::read_file_range(path, 1234, 5000), data);
  // a read past the end is short: the read operation fails with EIO
  EXPECT_EQ(kx_pread(k, back.data(), 100, (3 << 20) - 50), 50);
  EXPECT_EQ(cache_read(k, (3 << 20) - 50, back.data(), 100), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(kx_pread(k, back.data(), 0, 0), 0);
  uint64_t sparse = 1 << 20;
  ASSERT_EQ(cache_amount_sparse_in_range(k, 0, &sparse), 0);
  EXPECT_EQ(sparse, 0u);
  ASSERT_EQ(cache_set_size(k, 1 << 20), 0);
  EXPECT_EQ(cache_size(k), 1u << 20);
  EXPECT_EQ(cache_sync(k), 0);
}

TEST(CoreKxFd, CreationFailsCleanly) {
  EXPECT_EQ(kx_open(nullptr, "/nonexistent/tamsel/image", O_RDONLY), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kx_fd_create(-1), nullptr);
  EXPECT_FALSE(is_kx_fd(nullptr));
  EXPECT_EQ(kx_fd_open_flags(nullptr), -1);
}

TEST(CoreKxFd, CreateWithTruncateDoesNotTruncateOnReopen) {
  testsupport::TempDir dir;
  std::string path = dir.file("new.img");
  Released k(kx_open(nullptr, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_NE(k.c, nullptr);
  EXPECT_EQ(kx_fd_open_flags(k) & (O_CREAT | O_TRUNC), 0);
  ASSERT_EQ(cache_write(k, 0, "abcd", 4), 0);
  kx_close_idle_descriptors();   // the next use reopens
  char back[4];
  ASSERT_EQ(cache_read(k, 0, back, 4), 0);
  EXPECT_EQ(std::string(back, 4), "abcd");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CoreKxFd, FixedDescriptorIsReplacedOnItsNumber) {
  testsupport::TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  write_new_file(a, "AAAA");
  write_new_file(b, "BBBB");
  int fd = open(a.c_str(), O_RDONLY);
  Released k(kx_fd_create(fd));
  ASSERT_NE(k.c, nullptr);
  EXPECT_FALSE(kx_fd_is_reopenable(k));
  EXPECT_FALSE(kx_fd_is_writable(k));
  EXPECT_EQ(kx_file_descriptor(k), fd);
  int other = open(b.c_str(), O_RDWR);
  kx_set_file_descriptor(k, other);
  EXPECT_EQ(kx_file_descriptor(k), fd);            // duplicated onto the same number
  EXPECT_EQ(fcntl(other, F_GETFD), -1);             // the new one was closed
  EXPECT_TRUE(kx_fd_is_writable(k));                // flags of the descriptor held now
  char back[4];
  ASSERT_EQ(cache_read(k, 0, back, 4), 0);
  EXPECT_EQ(std::string(back, 4), "BBBB");
  kx_close(k);
  EXPECT_EQ(cache_read(k, 0, back, 4), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(CoreKxFd, ReopenableDescriptorReplacedOrClosed) {
  testsupport::TempDir dir;
  std::string a = dir.file("ra"), b = dir.file("rb");
  write_new_file(a, "AAAA");
  write_new_file(b, "BBBB");
  kx_close_idle_descriptors();
  Released k(kx_open(nullptr, a.c_str(), O_RDONLY));
  ASSERT_EQ(kx_open_reopenable_count(), 1);
  // A new descriptor replaces the open one.
  kx_set_file_descriptor(k, open(b.c_str(), O_RDONLY));
  char back[4];
  ASSERT_EQ(cache_read(k, 0, back, 4), 0);
  EXPECT_EQ(std::string(back, 4), "BBBB");
  // Closed while idle: the next use opens the path again.
  kx_close_idle_descriptors();
  EXPECT_EQ(kx_open_reopenable_count(), 0);
  int unused = open(b.c_str(), O_RDONLY);
  kx_set_file_descriptor(k, unused);   // not open now: the new one is closed unused
  EXPECT_EQ(fcntl(unused, F_GETFD), -1);
  ASSERT_EQ(cache_read(k, 0, back, 4), 0);
  EXPECT_EQ(std::string(back, 4), "AAAA");
  EXPECT_EQ(kx_open_reopenable_count(), 1);
  kx_close(k);
  EXPECT_EQ(kx_open_reopenable_count(), 0);
  EXPECT_EQ(cache_read(k, 0, back, 4), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(CoreKxFd, ReopenableDescriptorIsNotHandedOut) {
  testsupport::TempDir dir;
  std::string path = dir.file("r");
  testsupport::make_sparse_image(path, 4096);
  Released k(kx_open(nullptr, path.c_str(), O_RDONLY));
  LogCapture capture;
  EXPECT_EQ(kx_file_descriptor(k), -1);
  EXPECT_TRUE(capture.contains("warning: unsafe attempt to use kx_file_descriptor!"));
}

TEST(CoreKxFd, ReopenableObjectsBeyondTheLimitShareDescriptors) {
  testsupport::TempDir dir;
  const int n = KX_MAX_OPEN_REOPENABLE + 50;
  std::vector<cache *> objects;
  for (int i = 0; i < n; ++i) {
    std::string path = dir.file("f" + std::to_string(i));
    write_new_file(path, "file " + std::to_string(i) + "\n");
    cache *k = kx_open(nullptr, path.c_str(), O_RDWR);
    ASSERT_NE(k, nullptr) << i;
    objects.push_back(k);
    ASSERT_LE(kx_open_reopenable_count(), KX_MAX_OPEN_REOPENABLE);
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; ++i) {
      std::string want = "file " + std::to_string(i) + "\n";
      std::string got(want.size(), '\0');
      ASSERT_EQ(cache_read(objects[i], 0, got.data(), got.size()), 0) << i;
      ASSERT_EQ(got, want);
      ASSERT_LE(kx_open_reopenable_count(), KX_MAX_OPEN_REOPENABLE);
    }
  }
  for (cache *k : objects)
    cache_release(k);
}

TEST(CoreKxFd, ObjectBeyondTheLimitWaitsForAnIdleOne) {
  testsupport::TempDir dir;
  kx_close_idle_descriptors();
  int base = kx_open_reopenable_count();
  const int n = KX_MAX_OPEN_REOPENABLE - base + 1;
  std::vector<cache *> objects;
  for (int i = 0; i < n; ++i) {
    std::string path = dir.file("w" + std::to_string(i));
    testsupport::make_sparse_image(path, 512);
    objects.push_back(kx_open(nullptr, path.c_str(), O_RDONLY));
    ASSERT_NE(objects.back(), nullptr);
  }
  // Hold the first n - 1 in use: every slot is taken.
  for (int i = 0; i + 1 < n; ++i)
    ASSERT_EQ(lock_fd(objects[i]), 0);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    char b;
    got = cache_read(objects[n - 1], 0, &b, 1) == 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  unlock_fd(objects[0]);
  waiter.join();
  EXPECT_TRUE(got.load());
  for (int i = 1; i + 1 < n; ++i)
    unlock_fd(objects[i]);
  for (cache *k : objects)
    cache_release(k);
}

TEST(CoreKxFd, FailedReopenClosesForGood) {
  testsupport::TempDir dir;
  std::string path = dir.file("gone");
  testsupport::make_sparse_image(path, 4096);
  Released k(kx_open(nullptr, path.c_str(), O_RDWR));
  kx_close_idle_descriptors();
  ASSERT_EQ(unlink(path.c_str()), 0);
  LogCapture capture;
  char b;
  EXPECT_EQ(cache_read(k, 0, &b, 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(capture.contains("Failed to (re)open file descriptor (" + path + "): No such file or directory"));
  testsupport::make_sparse_image(path, 4096);
  EXPECT_EQ(cache_read(k, 0, &b, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(CoreKxFd, OpenRelatedResolvesBesideTheBase) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("x/y").c_str(), 0700), 0);
  testsupport::make_sparse_image(dir.file("x/y/a.vmdk"), 4096);
  testsupport::make_sparse_image(dir.file("x/y/b.vmdk"), 8192);
  std::string base = dir.path() + "/x/y//a.vmdk";
  Released k(kx_open(nullptr, base.c_str(), O_RDWR));
  ASSERT_NE(k.c, nullptr);
  Released related(cache_open_related(k, "b.vmdk", 0));
  ASSERT_NE(related.c, nullptr);
  EXPECT_EQ(std::string(kx_fd_path(related)), dir.path() + "/x/y/b.vmdk");
  EXPECT_EQ(cache_size(related), 8192u);
  EXPECT_TRUE(kx_fd_is_writable(related));
  Released read_only(cache_open_related(k, "b.vmdk", 1));
  ASSERT_NE(read_only.c, nullptr);
  EXPECT_FALSE(kx_fd_is_writable(read_only));
  EXPECT_EQ(kx_fd_open_flags(read_only) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(cache_open_related(k, std::string(2000, 'n').c_str(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(CoreKxFd, ResolveRelatedPathNeverShortensAPath) {
  struct Case {
    std::string base, name;
    std::string expected;   // empty: the resolve fails
  };
  std::string dir1022 = "/" + std::string(1020, 'd') + "/";   // a folder of 1022 characters
  std::string dir1023 = "/" + std::string(1021, 'd') + "/";
  const Case cases[] = {
      {"/x/y//a.vmdk", "b.vmdk", "/x/y/b.vmdk"},
      {"/x/y/a.vmdk", "/abs/c.vmdk", "/abs/c.vmdk"},
      {"a.vmdk", "b.vmdk", "b.vmdk"},
      {"//a", "b", "/b"},
      {"x///y", "z", "x/z"},
      {dir1022 + "a", "b", dir1022 + "b"},          // 1023 characters: fits
      {dir1023 + "a", "b", ""},                     // folder longer than 1022
      {"/x/a", std::string(1021, 'n'), ""},         // 1024 characters would be cut
      {"a", std::string(1023, 'n'), std::string(1023, 'n')},
      {"a", std::string(1024, 'n'), ""},
  };
  for (const Case &tc : cases) {
    char buffer[1024];
    char *r = resolve_related_path(tc.base.c_str(), tc.name.c_str(), buffer, sizeof buffer);
    if (tc.expected.empty()) {
      EXPECT_EQ(r, nullptr) << tc.base.substr(0, 20) << " + " << tc.name.substr(0, 20);
    } else {
      ASSERT_NE(r, nullptr) << tc.base.substr(0, 20);
      EXPECT_EQ(std::string(r), tc.expected);
    }
  }
}

TEST(CoreKxFd, DriverWorkaroundVersionLists) {
  struct Case {
    const char *list;
    unsigned v[3];
    bool matches;
  };
  const Case cases[] = {
      {"1.0.8-", {1, 0, 8}, true},   {"1.0.8-", {1, 0, 10}, true},  {"1.0.8-", {2, 0, 0}, true},
      {"1.0.8-", {1, 0, 7}, false},  {"1.2.0-1.3.5, 2.0.1", {1, 3, 5}, true},
      {"1.2.0-1.3.5, 2.0.1", {2, 0, 1}, true}, {"1.2.0-1.3.5, 2.0.1", {1, 3, 6}, false},
      {"1.2.0-1.3.5, 2.0.1", {2, 0, 0}, false}, {"", {1, 0, 0}, false},
      {"1.0.0", {1, 0, 0}, true},    {"1.0", {1, 0, 0}, false},      {"x, 1.0.0", {1, 0, 0}, false},
      {"1.0.0 - 1.0.2", {1, 0, 1}, true}, {"1.0.1,junk", {1, 0, 1}, true},
  };
  for (const Case &tc : cases)
    EXPECT_EQ(kx_ahci_version_matches(tc.list, tc.v[0], tc.v[1], tc.v[2]), tc.matches)
        << tc.list << " " << tc.v[0] << "." << tc.v[1] << "." << tc.v[2];
  EXPECT_FALSE(kx_ahci_version_matches(nullptr, 1, 0, 0));
}

TEST(CoreKxFd, DriverCheckLeavesTransfersWholeWhereNoDriverAnswers) {
  testsupport::TempDir dir;
  std::string path = dir.file("img");
  testsupport::make_sparse_image(path, 1 << 20);
  kx_set_ahci_workaround_versions("0.0.0-");
  Released k(kx_open(nullptr, path.c_str(), O_RDONLY));
  EXPECT_EQ(kx_fd_flags(k) & KX_FD_SMALL_TRANSFERS, 0u);
  kx_set_ahci_workaround_versions(nullptr);
}

int g_progress_total = -1;
int record_progress(uint64_t total, uint64_t done, void *) {
  g_progress_total = static_cast<int>(total * 1000 + done);
  return 0;
}

TEST(CoreKxFd, MoveModes) {
  testsupport::TempDir dir;
  std::string path = dir.file("m");
  std::string data = pattern(8192, 3);
  write_new_file(path, data);
  Released k(kx_open(nullptr, path.c_str(), O_RDWR));
  block_move_options no_copy{.block_size = 1024, .flags = BM_NO_COPY, .progress_fn = record_progress};
  ASSERT_EQ(cache_move(k, 0, 1024, 4096, &no_copy), 0);
  EXPECT_EQ(g_progress_total, 4 * 1000 + 4);
  EXPECT_EQ(testsupport::read_file(path), data);
  ASSERT_EQ(cache_move(k, 0, 1024, 4096, nullptr), 0);
  EXPECT_EQ(testsupport::read_file_range(path, 1024, 4096), data.substr(0, 4096));
  kx_fd_enable_device_move(k);
  EXPECT_EQ(cache_move(k, 0, 1024, 4096, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(CoreKxFd, LockModesAreKeptAndEnforced) {
  testsupport::TempDir dir;
  std::string path = dir.file("locked");
  testsupport::make_sparse_image(path, 4096);
  Released k(kx_open(nullptr, path.c_str(), O_RDWR | O_EXLOCK));
  ASSERT_NE(k.c, nullptr);
  EXPECT_TRUE(kx_fd_open_flags(k) & O_EXLOCK);
  int other = device_open(path.c_str(), O_RDONLY | O_SHLOCK);
  EXPECT_EQ(other, -1);
  EXPECT_EQ(errno, EBUSY);

  std::string shared = dir.file("shared");
  testsupport::make_sparse_image(shared, 4096);
  int fd = device_open(shared.c_str(), O_RDONLY | O_SHLOCK);
  ASSERT_GE(fd, 0);
  Released fixed(kx_fd_create(fd));
  EXPECT_EQ(kx_fd_open_flags(fixed) & (O_SHLOCK | O_EXLOCK), O_SHLOCK);
  int second = device_open(shared.c_str(), O_RDONLY | O_SHLOCK);
  EXPECT_GE(second, 0);
  device_close(second);
  EXPECT_EQ(device_open(shared.c_str(), O_RDWR | O_EXLOCK), -1);
  EXPECT_EQ(errno, EBUSY);
}

// ---- loop devices

class CoreKxFdLoop : public ::testing::TestWithParam<unsigned> {};

TEST_P(CoreKxFdLoop, SizeAndSectorLength) {
  REQUIRE_LOOP_DEVICES();
  testsupport::TempDir dir;
  std::string image = dir.file("loop.img");
  testsupport::make_sparse_image(image, 8 << 20);
  testsupport::LoopDevice loop(image, GetParam());
  ASSERT_TRUE(loop.attached()) << loop.error();
  Released k(kx_open(nullptr, loop.path().c_str(), O_RDONLY));
  ASSERT_NE(k.c, nullptr);
  uint64_t size = 0;
  uint32_t sector = 0;
  ASSERT_EQ(cache_get_size(k, &size, &sector), 0);
  EXPECT_EQ(size, 8u << 20);
  EXPECT_EQ(sector, GetParam());
  EXPECT_EQ(cache_sector_length(k), GetParam());
  EXPECT_EQ(kx_fd_flags(k) & KX_FD_SECTOR_ALIGNED, 0u);
  uint64_t base = 99;
  int fd = open(loop.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(device_partition_base(fd, &base), 0);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(device_synchronize_cache(fd), 0);
  char path[1024];
  ASSERT_EQ(device_descriptor_path(fd, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), loop.path());
  close(fd);
}

TEST_P(CoreKxFdLoop, DirectTransfersAtAnyOffsetMatchBufferedBytes) {
  REQUIRE_LOOP_DEVICES();
  const unsigned sector = GetParam();
  const uint64_t size = 4 << 20;
  testsupport::TempDir dir;
  std::string image = dir.file("direct.img");
  std::string initial = pattern(size, 8);
  write_new_file(image, initial);
  testsupport::LoopDevice loop(image, sector);
  ASSERT_TRUE(loop.attached()) << loop.error();
  int fd = open(loop.path().c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0) << strerror(errno);
  Released k(kx_fd_create(fd));
  ASSERT_NE(k.c, nullptr);
  EXPECT_NE(kx_fd_flags(k) & KX_FD_SECTOR_ALIGNED, 0u);
  EXPECT_EQ(cache_sector_length(k), sector);

  std::vector<uint8_t> model(initial.begin(), initial.end());
  std::mt19937_64 random(sector);
  std::vector<uint8_t> buffer(300000 + 64);
  for (int i = 0; i < 150; ++i) {
    uint64_t length = 1 + random() % (i % 3 == 0 ? 300000 : 3 * sector);
    uint64_t offset = random() % (size - length);
    uint8_t *at = buffer.data() + random() % 64;   // often not aligned
    if (i % 2 == 0) {
      ASSERT_EQ(kx_pread(k, at, length, offset), static_cast<ssize_t>(length)) << offset << "+" << length;
      ASSERT_EQ(std::memcmp(at, model.data() + offset, length), 0) << offset << "+" << length;
    } else {
      for (uint64_t j = 0; j < length; ++j)
        at[j] = static_cast<uint8_t>(random());
      ASSERT_EQ(kx_pwrite(k, at, length, offset), static_cast<ssize_t>(length)) << offset << "+" << length;
      std::memcpy(model.data() + offset, at, length);
    }
  }
  ASSERT_EQ(cache_sync(k), 0);
  // Buffered reads of the device agree.
  Released buffered(kx_open(nullptr, loop.path().c_str(), O_RDONLY));
  std::vector<uint8_t> all(size);
  ASSERT_EQ(cache_read(buffered, 0, all.data(), size), 0);
  EXPECT_TRUE(all == model);
}

INSTANTIATE_TEST_SUITE_P(CoreSectorSizes, CoreKxFdLoop, ::testing::Values(512u, 4096u));

TEST(CoreDevice, PartitionBaseAndExclusiveLockOnBlockDevices) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("sfdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("parts.img");
  testsupport::make_sparse_image(image, 8 << 20);
  testsupport::run_tool_ok({"sfdisk", "-q", image}, "label: dos\nstart=2048, size=4096, type=83\n");
  testsupport::LoopDevice loop(image, 512, true);
  ASSERT_TRUE(loop.attached()) << loop.error();
  std::string part = loop.path() + "p1";
  if (access(part.c_str(), F_OK) != 0 && tool_exists("partx"))
    testsupport::run_tool({"partx", "-a", loop.path()});   // no partition parsers in some kernels
  for (int i = 0; i < 50 && access(part.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (access(part.c_str(), F_OK) != 0)
    TAMSEL_SKIP("the partition node " + part + " did not appear");
  int fd = open(part.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint64_t base = 0;
  ASSERT_EQ(device_partition_base(fd, &base), 0);
  EXPECT_EQ(base, 2048u);
  close(fd);
  Released k(kx_open(nullptr, part.c_str(), O_RDONLY | O_EXLOCK));
  ASSERT_NE(k.c, nullptr);
  EXPECT_EQ(cache_size(k), 4096u * 512);
  EXPECT_EQ(device_open(part.c_str(), O_RDONLY | O_EXLOCK), -1);
  EXPECT_EQ(errno, EBUSY);
}

TEST(CoreDevice, ExclusiveLockOnADeviceThisProcessClaimedIsFlockAlone) {
  REQUIRE_LOOP_DEVICES();
  testsupport::TempDir dir;
  std::string image = dir.file("claimed.img");
  testsupport::make_sparse_image(image, 1 << 20);
  testsupport::LoopDevice loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  int claim = open(loop.path().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(claim, 0);
  struct stat st;
  ASSERT_EQ(fstat(claim, &st), 0);
  EXPECT_EQ(device_open(loop.path().c_str(), O_RDONLY | O_EXLOCK), -1);
  EXPECT_EQ(errno, EBUSY);
  device_set_claimed(st.st_rdev, true);
  int fd = device_open(loop.path().c_str(), O_RDONLY | O_EXLOCK);
  EXPECT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(device_lock_flags(fd), O_EXLOCK);
  EXPECT_EQ(device_open(loop.path().c_str(), O_RDONLY | O_SHLOCK), -1);   // the flock still excludes
  device_close(fd);
  device_set_claimed(st.st_rdev, false);
  close(claim);
}

} // namespace
