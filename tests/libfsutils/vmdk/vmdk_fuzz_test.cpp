// Randomised mutations of descriptors and sparse extent headers, for a fixed
// few seconds each: nothing may crash or read out of bounds (the sanitizers
// judge), and every descriptor that parses writes itself back exactly and
// reads back an edit it was given.

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vm-descriptor.h"
#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/log.h"
#include "tests/libfsutils/vmdk/vmdk_test_util.h"

namespace {

using namespace vmdktest;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file_range;

constexpr auto kBudget = std::chrono::milliseconds(2500);

const char kSample[] =
    "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=9d678e70\nparentCID=ffffffff\n"
    "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"base |22x|22.vmdk\"\n\n"
    "# Extent description\nRW 4194304 SPARSE \"disk-s001.vmdk\"\nRDONLY 100 FLAT \"raw.img\" 7 partitionUUID abc\n"
    "RW 5 ZERO\n\nddb.geometry.heads = \"16\"\nddb.uuid = \"60 00 C2 9b\"\n";

std::string mutate(std::string text, std::mt19937_64 &random) {
  static const char kInteresting[] = "\"|=#\n \t\0\xFF\xC3" "0123456789ABCDEFRWSPARSEFLATZERO";
  int edits = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < edits; i++) {
    size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 5) {
    case 0:
      if (at < text.size())
        text[at] = static_cast<char>(random());
      break;
    case 1:
      text.insert(at, 1, kInteresting[random() % (sizeof kInteresting - 1)]);
      break;
    case 2:
      if (at < text.size())
        text.erase(at, 1 + random() % 8);
      break;
    case 3: {   // duplicate a line
      size_t start = text.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = text.find('\n', start);
      if (end != std::string::npos)
        text.insert(start, text.substr(start, end - start + 1));
      break;
    }
    default:
      if (at < text.size())
        text[at] = kInteresting[random() % (sizeof kInteresting - 1)];
    }
  }
  return text;
}

TEST(VmdkFuzz, DescriptorParser) {
  std::mt19937_64 random(20261217);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  unsigned parsed = 0, runs = 0;
  while (std::chrono::steady_clock::now() - start < kBudget) {
    std::string text = mutate(kSample, random);
    runs++;
    if (runs % 256 == 0)
      log.clear();
    vm_props_t *props = vm_parse_descriptor(text.data(), text.size(), true);
    if (props == nullptr)
      continue;
    parsed++;
    size_t length = 0;
    const char *data = vm_props_get_data(props, &length);
    std::string kept = text.substr(0, text.find('\0'));
    ASSERT_EQ(std::string(data, length), kept);
    // An edit of a key and of an extent reads back.
    vm_entry *key = vm_props_first_key(props);
    const vm_extent_array *extents = vm_props_extents(props);
    std::string edited(1 + random() % 12, ' ');
    for (auto &c : edited)
      c = static_cast<char>(0x20 + random() % 0x5F);
    if (key) {
      const void *v = vm_string_create(edited);
      vm_props_set_entry_value(props, key, v);
      vm_release(v);
    }
    if (extents->count)
      vm_props_set_extent_file_name(props, extents->entries[0], "new \"name\".vmdk");
    data = vm_props_get_data(props, &length);
    vm_props_t *again = vm_parse_descriptor(data, length, true);
    // An edited encoding line may name no encoding: the text is then refused.
    if (again) {
      if (key) {
        size_t key_length = 0;
        const char *key_text = vm_props_key_text(props, key, &key_length);
        const void *v = vm_entry_value(vm_props_find(again, std::string(key_text, key_length).c_str(), key_length));
        if (vm_props_find(props, key_text, key_length) == key) {
          EXPECT_EQ(std::string(vm_string_view(v)), edited) << data;
        }
      }
      if (extents->count) {
        EXPECT_STREQ(vm_props_extent_at(vm_props_extents(again), 0)->file_name, "new \"name\".vmdk") << data;
      }
      vm_props_t *copy = vm_copy_props(again);
      vm_props_merge(copy, props);
      vm_release(copy);
    }
    vm_release(again);
    vm_release(props);
  }
  EXPECT_GT(parsed, 0u);
  RecordProperty("runs", static_cast<int>(runs));
}

uint64_t interesting_value(std::mt19937_64 &random) {
  static const uint64_t kValues[] = {0, 1, 2, 3, 4, 7, 8, 16, 20, 21, 64, 65, 127, 128, 129, 256, 512, 2048,
                                     0x7FFFFFFF, 0xFFFFFFFF, 0x100000000ull, 1ull << 44, (1ull << 44) + 1,
                                     0x7FFFFFFFFFFFFFFFull, UINT64_MAX};
  if (random() % 3 == 0)
    return random();
  return kValues[random() % std::size(kValues)];
}

TEST(VmdkFuzz, SparseHeaderReader) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string seed = dir.file("seed.vmdk");
  qemu_create(seed, "monolithicSparse", "1M");
  qemu_write(seed, 0, 1000, 0x42);
  qemu_write(seed, 700000, 70000, 0x43);
  const std::string pristine = read_file(seed);
  // Field offsets and widths of the header.
  const unsigned kFields[][2] = {{4, 4}, {8, 4}, {12, 8}, {20, 8}, {28, 8}, {36, 8}, {44, 4}, {48, 8}, {56, 8}, {64, 8}};
  std::mt19937_64 random(42);
  LogCapture log;
  std::string path = dir.file("fuzz.vmdk");
  auto start = std::chrono::steady_clock::now();
  unsigned opened = 0, runs = 0;
  std::vector<char> buffer(1 << 20);
  while (std::chrono::steady_clock::now() - start < kBudget) {
    std::string bytes = pristine;
    int edits = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < edits; i++) {
      if (random() % 2) {
        const unsigned *f = kFields[random() % std::size(kFields)];
        uint64_t v = interesting_value(random);
        for (unsigned b = 0; b < f[1]; b++)
          bytes[f[0] + b] = static_cast<char>(v >> (8 * b));
      } else {
        // A byte of the descriptor, directories or tables.
        size_t at = 512 + random() % (65536 - 512);
        bytes[at] = static_cast<char>(random() % 4 == 0 ? 0 : random());
      }
    }
    if (random() % 8 == 0)
      bytes.resize(random() % bytes.size());
    {
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    runs++;
    if (runs % 64 == 0)
      log.clear();
    Held img(open_image(path, true));
    if (img.get() == nullptr)
      continue;
    opened++;
    uint64_t size = cache_size(img.get());
    uint64_t length = std::min<uint64_t>(size, buffer.size());
    (void)cache_read(img.get(), 0, buffer.data(), length);
    (void)cache_read(img.get(), size - length, buffer.data(), length);
    (void)cache_write(img.get(), random() % size, "fuzz", std::min<uint64_t>(4, size));
    (void)cache_flush(img.get());
  }
  EXPECT_GT(opened, 0u);
  RecordProperty("runs", static_cast<int>(runs));
  RecordProperty("opened", static_cast<int>(opened));
}

TEST(VmdkFuzz, DescriptorFiles) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  // A split sparse image, a flat one and a delta, whose descriptor files are
  // mutated and opened (extents and parents found through the mutated text).
  qemu_create(dir.file("base.vmdk"), "monolithicSparse", "4M");
  qemu_write(dir.file("base.vmdk"), 0, 70000, 0x11);
  qemu_create(dir.file("split.vmdk"), "twoGbMaxExtentSparse", "4M");
  qemu_write(dir.file("split.vmdk"), 100000, 5000, 0x12);
  qemu_create(dir.file("flat.vmdk"), "monolithicFlat", "4M");
  qemu_create(dir.file("delta.vmdk"), "twoGbMaxExtentSparse", "", {"-b", "base.vmdk", "-F", "vmdk"});
  const std::vector<std::string> seeds = {read_file(dir.file("split.vmdk")), read_file(dir.file("flat.vmdk")),
                                          read_file(dir.file("delta.vmdk"))};
  std::mt19937_64 random(7);
  LogCapture log;
  std::string path = dir.file("fuzz.vmdk");
  auto start = std::chrono::steady_clock::now();
  unsigned opened = 0, runs = 0;
  std::vector<char> buffer(4 << 20);
  while (std::chrono::steady_clock::now() - start < kBudget) {
    std::string text = mutate(seeds[random() % seeds.size()], random);
    write_new_file(path, text);
    runs++;
    if (runs % 64 == 0)
      log.clear();
    Held img(open_image(path, false));
    if (img.get() == nullptr)
      continue;
    opened++;
    uint64_t size = cache_size(img.get());
    uint64_t length = std::min<uint64_t>(size, buffer.size());
    (void)cache_read(img.get(), 0, buffer.data(), length);
    (void)cache_read(img.get(), size - length, buffer.data(), length);
    (void)vmdk_disk_usage(img.get());
  }
  EXPECT_GT(opened, 0u);
  RecordProperty("runs", static_cast<int>(runs));
  RecordProperty("opened", static_cast<int>(opened));
}

} // namespace
