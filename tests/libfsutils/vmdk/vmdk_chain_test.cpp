// Delta images: children read through their parents, writes stay in the
// child, and broken or looping parent links are refused.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/log.h"
#include "tests/libfsutils/vmdk/vmdk_test_util.h"

namespace {

using namespace vmdktest;
using testsupport::read_file;
using testsupport::read_file_range;
using testsupport::run_tool;
using testsupport::run_tool_ok;
using testsupport::TempDir;
using testsupport::write_file_range;

constexpr uint64_t kMiB = 1u << 20;

// Replaces `from` by `to` (same length) in the embedded descriptor.
void edit_embedded(const std::string &image, const std::string &from, const std::string &to) {
  std::string text = embedded_descriptor(image);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  write_file_range(image, 512, text + std::string(20 * 512 - text.size(), '\0'));
}

std::string cid_line(const std::string &text) {
  size_t at = text.find("\nCID=");
  if (at == std::string::npos)
    return "";
  size_t end = text.find('\n', at + 5);
  return text.substr(at + 5, end == std::string::npos ? std::string::npos : end - (at + 5));
}

class DeltaImage : public ::testing::TestWithParam<const char *> {};

TEST_P(DeltaImage, ReadsThroughItsParentAndWritesIntoItself) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string base = dir.file("base.vmdk");
  std::string child = dir.file("child.vmdk");
  std::string raw = dir.file("child.raw");
  const uint64_t size = 32 * kMiB;
  qemu_create(base, "monolithicSparse", "32M");
  qemu_write(base, 0, 3 * kMiB, 0x11);
  qemu_write(base, 20 * kMiB + 5, 100000, 0x12);
  qemu_create(child, GetParam(), "", {"-b", "base.vmdk", "-F", "vmdk"});
  qemu_write(child, 40000, 30000, 0x21);
  qemu_write(child, 2 * kMiB - 1000, 5000, 0x22);
  qemu_to_raw(child, raw);
  std::string base_before = read_file(base);

  {
    Held img(open_image(child, true));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    ASSERT_NE(vmdk_parent(img.get()), nullptr);
    EXPECT_EQ(vmdk_parent(vmdk_parent(img.get())), nullptr);
    EXPECT_EQ(cache_size(img.get()), size);
    EXPECT_TRUE(same_bytes(read_image(img.get(), 0, size), read_file(raw)));
    // Values not in the child come from up the chain.
    EXPECT_EQ(std::string(vm_string_view(vmdk_get_value_for_key(img.get(), "parentFileNameHint"))), "base.vmdk");
    EXPECT_EQ(vmdk_get_value_for_key(img.get(), "no.such.key"), nullptr);
    // Disk usage counts the parent's file too.
    EXPECT_GE(vmdk_disk_usage(img.get()), static_cast<int64_t>(base_before.size()));

    std::mt19937_64 random(7);
    int fd = open(raw.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 80; i++) {
      uint64_t length = 1 + random() % 150000;
      uint64_t offset = random() % (size - length);
      if (i % 3 == 0)
        offset = random() % (4 * kMiB);   // where the parent has data
      std::vector<uint8_t> bytes(length, 0);
      if (i % 5 != 0)
        for (auto &b : bytes)
          b = static_cast<uint8_t>(random());
      // Zeros over the parent's data must be stored, not skipped.
      ASSERT_EQ(cache_write(img.get(), offset, bytes.data(), length), 0) << strerror(errno);
      ASSERT_EQ(pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    }
    close(fd);
    EXPECT_TRUE(same_bytes(read_image(img.get(), 0, size), read_file(raw)));
  }
  EXPECT_TRUE(same_bytes(read_file(base), base_before)) << "the parent is never written";
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", child});
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", child, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
}

INSTANTIATE_TEST_SUITE_P(Vmdk, DeltaImage, ::testing::Values("monolithicSparse", "twoGbMaxExtentSparse"));

TEST(VmdkChain, ParentLinkMustMatch) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string base = dir.file("base.vmdk");
  std::string child = dir.file("child.vmdk");
  qemu_create(base, "monolithicSparse", "8M");
  qemu_create(child, "monolithicSparse", "", {"-b", "base.vmdk", "-F", "vmdk"});
  std::string pristine = read_file(child);
  // qemu-img writes a CID without leading zeros, so its length varies.
  std::string parent_cid = cid_line(embedded_descriptor(base));
  ASSERT_FALSE(parent_cid.empty());
  ASSERT_LE(parent_cid.size(), 8u);
  {
    Held ok(open_image(child, false));
    EXPECT_NE(ok.get(), nullptr) << strerror(errno);
  }
  struct Case {
    const char *from;
    const char *to;
    int error;
    std::string message;
  };
  std::string wrong = parent_cid == "00000000" ? "11111111" : "00000000";
  const Case cases[] = {
      {"parentCID=", "parentCIX=", EILSEQ, "vmdk: bad/missing parentCID!"},
      {"parentCID=", "parentCID=", EILSEQ, "vmdk: bad parentCID!"},   // value replaced below
      {"parentFileNameHint=\"base.vmdk\"", "parentFileNameHint=\"gone.vmdk\"", ENOENT,
       "vmdk: unable to open parent (gone.vmdk)!"},
      {"parentCID=", "parentCID=", EILSEQ, "doesn't match (" + parent_cid + ", " + wrong + ")!"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    write_file_range(child, 0, pristine);
    edit_embedded(child, cases[i].from, cases[i].to);
    if (i == 1)
      edit_embedded(child, "parentCID=" + parent_cid, std::string("parentCID=ffffffff"));
    if (i == 3)
      edit_embedded(child, "parentCID=" + parent_cid, "parentCID=" + wrong);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(open_image(child, false), nullptr) << i;
    EXPECT_EQ(errno, cases[i].error) << i;
    EXPECT_TRUE(log.contains(cases[i].message)) << i << ": expected " << cases[i].message;
  }

  // A parent of another size.
  std::string other = dir.file("other.vmdk");
  qemu_create(other, "monolithicSparse", "16M");
  write_file_range(child, 0, pristine);
  std::string other_cid = cid_line(embedded_descriptor(other));
  edit_embedded(child, "parentFileNameHint=\"base.vmdk\"", "parentFileNameHint=\"other.vmdk\"");
  edit_embedded(child, "parentCID=" + parent_cid, "parentCID=" + other_cid);
  LogCapture log;
  EXPECT_EQ(open_image(child, false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains("vmdk: parent size doesn't match!"));
}

TEST(VmdkChain, LoopsAreRefused) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  // Children of one base, relinked by hand: a and b name each other, s
  // names itself; the CIDs match, so only the loop is wrong.
  std::string base = dir.file("base.vmdk");
  qemu_create(base, "monolithicSparse", "8M");
  std::string base_cid = cid_line(embedded_descriptor(base));
  std::string a = dir.file("a.vmdk"), b = dir.file("b.vmdk"), self = dir.file("s.vmdk");
  for (const std::string &child : {a, b, self})
    qemu_create(child, "monolithicSparse", "", {"-b", "base.vmdk", "-F", "vmdk"});
  auto relink = [&](const std::string &child, const std::string &parent) {
    edit_embedded(child, "parentFileNameHint=\"base.vmdk\"", "parentFileNameHint=\"" + parent + "\"");
    edit_embedded(child, "parentCID=" + base_cid, "parentCID=" + cid_line(embedded_descriptor(dir.file(parent))));
  };
  relink(a, "b.vmdk");
  relink(b, "a.vmdk");
  relink(self, "s.vmdk");
  LogCapture log;
  errno = 0;
  EXPECT_EQ(open_image(a, false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains("vmdk: parent chain loops at `a.vmdk'!"));
  errno = 0;
  EXPECT_EQ(open_image(self, false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains("vmdk: parent chain loops at `s.vmdk'!"));
}

TEST(VmdkChain, DepthIsCapped) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  auto name = [](unsigned i) { return "d" + std::to_string(i) + ".vmdk"; };
  qemu_create(dir.file(name(0)), "monolithicSparse", "1M");
  const unsigned levels = VMDK_MAX_CHAIN_DEPTH + 1;
  for (unsigned i = 1; i <= levels; i++)
    qemu_create(dir.file(name(i)), "monolithicSparse", "", {"-b", name(i - 1), "-F", "vmdk"});
  {
    Held ok(open_image(dir.file(name(levels - 1)), false));
    EXPECT_NE(ok.get(), nullptr) << "a chain of " << VMDK_MAX_CHAIN_DEPTH << " parents opens: " << strerror(errno);
  }
  LogCapture log;
  errno = 0;
  EXPECT_EQ(open_image(dir.file(name(levels)), false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains("vmdk: parent chain deeper than"));
}

TEST(VmdkRename, SplitImageExtentsFollowTheNewName) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string image = dir.file("old.vmdk");
  qemu_create(image, "twoGbMaxExtentSparse", "3G");
  qemu_write(image, 2147483648ull - 10, 20, 0x44);
  std::string raw = dir.file("old.raw");
  qemu_to_raw(image, raw);
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    ASSERT_EQ(vmdk_rename(img.get(), image.c_str(), dir.file("new.vmdk").c_str()), 0) << strerror(errno);
    ASSERT_EQ(std::rename(image.c_str(), dir.file("new.vmdk").c_str()), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
  }
  EXPECT_NE(access(dir.file("new-s001.vmdk").c_str(), F_OK), -1);
  EXPECT_NE(access(dir.file("new-s002.vmdk").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.file("old-s001.vmdk").c_str(), F_OK), -1);
  std::string text = read_file(dir.file("new.vmdk"));
  EXPECT_NE(text.find("RW 4194304 SPARSE \"new-s001.vmdk\"\n"), std::string::npos) << text;
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", dir.file("new.vmdk")});
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", dir.file("new.vmdk"), raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
}

} // namespace
