// Wrapped volumes judged by the kernel's hfsplus driver: a volume the
// kernel filled is wrapped (the kernel then mounts it through the wrapper),
// the wrapper is grown and shrunk with its embedded volume kept in place
// and moved, and finally unwrapped (the kernel mounts the plain volume
// read-write).  After every step each file has the checksum the kernel
// gave it at the start; hfsutils lists the wrapper, sleuthkit reads the
// embedded volume and our check passes on both.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "libhfs/hfs.h"
#include "libhfs/hfs_wrapped.h"
#include "platform/foundation/task.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

std::string first_lines(const std::vector<std::string> &lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 10; i++)
    s += lines[i] + "\n";
  return s;
}

void expect_same(const hfsrig::Listing &expected, const hfsrig::Listing &actual, const std::string &what) {
  auto d = hfsrig::compare_listings(expected, actual);
  EXPECT_TRUE(d.empty()) << what << ":\n" << first_lines(d);
}

// The embedded volume's absolute offset and length, and our check on the
// wrapper and on it.
struct Embedded {
  uint64_t offset = 0, length = 0;
};
Embedded check_wrapper(const std::string &image, uint64_t offset, uint64_t length) {
  Embedded out;
  hfstest::Image img(image);
  HFSVolume *w = hfs_open(img.c, offset, offset, length, "r");
  EXPECT_NE(nullptr, w) << hfstest::last_error_text();
  if (!w)
    return out;
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  hfs_clear_errors();
  EXPECT_EQ(0, hfs_check_volume(w, false, false)) << "wrapper: " << hfstest::last_error_text();
  HFSVolume *e = hfs_fs_open_embedded(w, "r");
  EXPECT_NE(nullptr, e) << hfstest::last_error_text();
  if (e) {
    out = {hfs_fs_offset(e), hfs_fs_length(e)};
    hfs_clear_errors();
    EXPECT_EQ(0, hfs_check_volume(e, false, false)) << "embedded: " << hfstest::last_error_text();
    hfs_fs_close(e);
  }
  hfs_fs_close(w);
  return out;
}

void expect_hfsutils_lists_wrapper(const std::string &image, uint64_t offset, uint64_t length) {
  testsupport::TempDir home;
  std::string copy = home.file("wrapper.img");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + copy, "bs=512", "skip=" + std::to_string(offset / 512),
                            "count=" + std::to_string(length / 512), "conv=sparse", "status=none"});
  TaskOptions env;
  env.environment = std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", getenv("PATH")}};
  TaskResult m = run_task({"hmount", copy}, env);
  ASSERT_TRUE(m.succeeded()) << m.error << m.output;
  EXPECT_NE(std::string::npos, m.output.find("Kernel Filled")) << m.output;
  TaskResult l = run_task({"hls", "-a"}, env);
  for (const char *file : {"Desktop DB", "Desktop DF", "Finder", "ReadMe", "System"})
    EXPECT_NE(std::string::npos, l.output.find(file)) << file << "\n" << l.output;
  run_task({"humount"}, env);
}

// sleuthkit's icat at the embedded volume's offset reads the kernel's bytes
// for every file that is no hard link (sleuthkit's directory walk cannot
// follow the kernel's hard links, so the CNIDs come from our own walk).
void expect_sleuthkit_reads(const std::string &image, uint64_t offset, uint64_t length,
                            const hfsrig::Listing &kernel) {
  hfsrig::Listing ours;
  {
    hfstest::Image img(image);
    HFSVolume *v = hfs_open(img.c, offset, offset, length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    std::string failure;
    ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
    EXPECT_EQ("", failure);
    hfs_fs_close(v);
  }
  const std::string sector = std::to_string(offset / 512);
  for (const auto &[path, e] : kernel) {
    if (e.kind != 'f' || e.nlink > 1)
      continue;
    ASSERT_TRUE(ours.count(path)) << path;
    std::string bytes = testsupport::run_tool_ok({"icat", "-o", sector, image, std::to_string(ours[path].inode)});
    EXPECT_EQ(e.md5, hfsrig::md5_hex(bytes.data(), bytes.size())) << path;
  }
}

TEST(HfsWrappedKernel, KernelFilledVolumeWrapsResizesAndUnwraps) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  const uint64_t offset = 8 * MiB, size = 128 * MiB, grown = 320 * MiB, shrunk = 160 * MiB;
  std::string image = tmp.file("disk.img");
  testsupport::make_sparse_image(image, offset + grown + MiB);
  {
    hfstest::Image img(image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Kernel Filled";
    HFSVolume *v = hfs_fs_create(img.c, offset, size, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  hfsrig::KernelOptions rw;
  rw.writable = true;
  const std::string fill_job = "rig_mount rw\n"
                               "mkdir -p /mnt/d/e /mnt/g && echo hi > /mnt/d/f && ln /mnt/d/f /mnt/link\n"
                               "dd if=/dev/urandom of=/mnt/d/e/big bs=1024 count=6000 2>/dev/null\n"
                               "rig_fragment /mnt/a /mnt/g/b 40 16384\n"
                               "i=0; while [ $i -lt 30 ]; do echo $i > /mnt/g/n$i; i=$((i+1)); done\n"
                               "umount /mnt && rig_mount ro && rig_list /mnt\n";
  auto run = hfsrig::run_kernel({image, offset, size}, fill_job, rw);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  auto kernel = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(run.output));
  ASSERT_GE(kernel.size(), 36u) << run.output;

  // Wrap: the kernel mounts the embedded volume through the wrapper.
  {
    hfstest::Image img(image, O_RDWR);
    HFSVolume *w = hfs_fs_wrap(hfs_open(img.c, offset, offset, size, "w"), nullptr, nullptr, 512);
    ASSERT_NE(nullptr, w) << hfstest::last_error_text();
    hfs_fs_close(w);
  }
  Embedded e = check_wrapper(image, offset, size);
  expect_same(kernel, hfsrig::nfc_listing(hfsrig::kernel_list({image, offset, size})), "wrapped");
  expect_hfsutils_lists_wrapper(image, offset, size);
  expect_sleuthkit_reads(image, e.offset, e.length, kernel);

  // Wrapped resizes, each read back: with flag bit 0 the embedded volume
  // keeps its place on the disk and the wrapper's start moves; without it
  // the wrapper keeps its start and the embedded volume moves (the 128,
  // 160 and 320 MiB wrappers have different embedded offsets).
  struct Step {
    const char *what;
    uint64_t to;
    bool keep;
  };
  const Step steps[] = {
      {"grown in place", grown, true},
      {"shrunk and moved", shrunk, false},
      {"grown and moved", grown, false},
      {"shrunk in place", shrunk, true},
  };
  uint64_t at = offset, length = size;
  Embedded last = e;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    {
      hfstest::Image img(image, O_RDWR);
      HFSVolume *w = hfs_fs_resize(hfs_open(img.c, at, at, length, "w"), step.to, nullptr, nullptr,
                                   step.keep ? HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE : 0, 512);
      ASSERT_NE(nullptr, w) << hfstest::last_error_text();
      if (!step.keep) {
        EXPECT_EQ(at, hfs_fs_offset(w));
      }
      at = hfs_fs_offset(w);
      length = step.to;
      hfs_fs_close(w);
    }
    Embedded now = check_wrapper(image, at, length);
    if (step.keep) {
      EXPECT_EQ(last.offset, now.offset);
    } else {
      EXPECT_NE(last.offset, now.offset);
    }
    expect_same(kernel, hfsrig::nfc_listing(hfsrig::kernel_list({image, at, length})), step.what);
    expect_hfsutils_lists_wrapper(image, at, length);
    expect_sleuthkit_reads(image, now.offset, now.length, kernel);
    last = now;
  }
  ASSERT_EQ(shrunk, length);

  // Unwrapped: a plain volume the kernel writes to.
  {
    hfstest::Image img(image, O_RDWR);
    HFSVolume *v = hfs_fs_unwrap(hfs_open(img.c, at, at, shrunk, "w"), nullptr, nullptr);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(shrunk, hfs_fs_length(v));
    hfs_fs_close(v);
  }
  {
    hfstest::Image img(image);
    HFSVolume *v = hfs_open(img.c, at, at, shrunk, "rv");
    EXPECT_NE(nullptr, v) << hfstest::last_error_text();
    if (v) {
      EXPECT_TRUE(hfs_fs_is_hfs_plus(v));
      hfs_fs_close(v);
    }
  }
  auto after = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(
      hfsrig::run_kernel({image, at, shrunk},
                         "rig_mount rw && echo more > /mnt/g/new && umount /mnt && rig_mount ro && rig_list /mnt\n", rw)
          .output));
  ASSERT_TRUE(after.count("/g/new"));
  after.erase("/g/new");
  expect_same(kernel, after, "unwrapped");
  expect_sleuthkit_reads(image, at, shrunk, kernel);
}

} // namespace
