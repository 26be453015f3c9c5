// Threads writing and reading their own parts of one image at once, over a
// delta image so that reads go through the parent too; the result is judged
// by qemu-img.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/vmdk-cache.h"
#include "tests/libfsutils/vmdk/vmdk_test_util.h"

namespace {

using namespace vmdktest;
using testsupport::read_file;
using testsupport::run_tool;
using testsupport::run_tool_ok;
using testsupport::TempDir;

TEST(VmdkThreads, ConcurrentWritersAndReaders) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  const uint64_t size = 32u << 20;
  std::string base = dir.file("base.vmdk"), child = dir.file("child.vmdk"), raw = dir.file("child.raw");
  qemu_create(base, "monolithicSparse", "32M");
  qemu_write(base, 0, size, 0x5A);
  qemu_create(child, "twoGbMaxExtentSparse", "", {"-b", "base.vmdk", "-F", "vmdk"});
  qemu_to_raw(child, raw);
  std::string expected = read_file(raw);

  const unsigned threads = 4;
  const uint64_t part = size / threads;
  {
    Held img(open_image(child, true));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (unsigned t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        std::mt19937_64 random(t + 1);
        std::vector<uint8_t> bytes, back;
        for (int i = 0; i < 150; i++) {
          uint64_t length = 1 + random() % 100000;
          uint64_t offset = t * part + random() % (part - length);
          bytes.resize(length);
          for (auto &b : bytes)
            b = static_cast<uint8_t>(random());
          if (cache_write(img.get(), offset, bytes.data(), length) != 0) {
            failures[t]++;
            continue;
          }
          std::memcpy(&expected[offset], bytes.data(), length);   // own part only
          back.resize(length);
          if (cache_read(img.get(), offset, back.data(), length) != 0 || back != bytes)
            failures[t]++;
          if (i % 50 == 49 && cache_flush(img.get()) != 0)
            failures[t]++;
        }
      });
    }
    for (auto &w : workers)
      w.join();
    for (unsigned t = 0; t < threads; t++)
      EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_TRUE(same_bytes(read_image(img.get(), 0, size), expected));
  }
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", child});
  testsupport::write_file_range(raw, 0, expected);
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", child, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
}

} // namespace
