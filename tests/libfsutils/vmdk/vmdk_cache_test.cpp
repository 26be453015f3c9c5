// VMDK images as caches, judged by qemu-img: reads give the bytes of
// `qemu-img convert -O raw`, writes leave images that `qemu-img check` and
// `qemu-img compare` accept.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "platform/device/errno_compat.h"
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
constexpr uint64_t kGiB = 1u << 30;

// One image layout to test. The text size goes to qemu-img and the byte size to the checks, so the
// two must describe the same capacity, as "64M" and 64 * kMiB do.
struct Format {
  const char *subformat;
  const char *size_text;
  uint64_t size;
  // True where grains are allocated on demand, so that unwritten space can be a hole and there are
  // grain tables for qemu-img to check.
  bool sparse;
};

class ImageFormat : public ::testing::TestWithParam<Format> {};

// Data written by qemu-io before we read: inside a grain, across grains and,
// for split images, across the 2 GiB extent boundary.
std::vector<Range> qemu_writes(uint64_t size) {
  // With grains of 65536 bytes, the second range runs from 65024 to 135024 and so touches grains
  // 0, 1 and 2. The third starts at an odd offset that is aligned to neither sector nor grain.
  std::vector<Range> w = {{0, 4096}, {65536 - 512, 70000}, {3 * kMiB + 123, 5000}};
  if (size > 2 * kGiB)
    w.push_back({2 * kGiB - 100000, 250000});
  // Ends exactly at the capacity, so the last byte of the disk is covered.
  w.push_back({size - 200000, 200000});
  return w;
}

// A raw copy made by qemu-img serves as the reference throughout. It first checks our reads of
// qemu's data, then receives the same random writes as the image, and finally lets qemu-img
// compare the two. The raw file must therefore change in step with the image, or the later
// comparisons mean nothing.
TEST_P(ImageFormat, ReadsWhatQemuWroteAndWritesWhatQemuReads) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  const Format &f = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  std::string raw = dir.file("disk.raw");
  qemu_create(image, f.subformat, f.size_text);
  unsigned pattern = 0x31;
  std::vector<Range> written = qemu_writes(f.size);
  // Each range gets its own pattern byte, so data returned from the wrong range is noticed.
  for (const Range &r : written)
    qemu_write(image, r.offset, r.length, pattern++);
  qemu_to_raw(image, raw);

  std::vector<Range> compare = ranges_of_interest(f.size, written);
  {
    LogCapture log;
    Held img(open_image(image, false));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    // Of the four formats, monolithicSparse alone opens directly as a sparse extent. The split
    // sparse format opens as a master, since its descriptor is a separate text file.
    EXPECT_EQ(is_vmdk_sparse(img.get()), std::string(f.subformat) == "monolithicSparse");
    EXPECT_EQ(is_vmdk_master(img.get()), std::string(f.subformat) != "monolithicSparse");
    EXPECT_EQ(cache_size(img.get()), f.size);
    EXPECT_EQ(cache_sector_length(img.get()), 512u);
    for (const Range &r : compare)
      EXPECT_TRUE(same_bytes(read_image(img.get(), r.offset, r.length), read_file_range(raw, r.offset, r.length)))
          << "at " << r.offset;
    // Whole-image comparison loads both sides into memory, so it is kept to the 64 MiB formats;
    // the 2200 MiB ones rely on the chosen ranges.
    if (f.size <= 64 * kMiB) {
      EXPECT_TRUE(same_bytes(read_image(img.get(), 0, f.size), read_file(raw)));
    }
    // Never-written space of a sparse image is a hole.
    if (f.sparse) {
      // The range from 8 to 9 MiB lies clear of the qemu-io writes for both image sizes.
      EXPECT_TRUE(cache_range_is_hole(img.get(), 8 * kMiB, kMiB, false));
    }
    // Past the capacity: EIO.
    char byte;
    errno = 0;
    EXPECT_EQ(cache_read(img.get(), f.size, &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    // The first of the two bytes would still fit, but a request crossing the end must fail as a
    // whole.
    EXPECT_EQ(cache_write(img.get(), f.size - 1, "ab", 2), -1);
    EXPECT_EQ(errno, EIO);
    std::string type = std::string(f.subformat) == "monolithicSparse" ? "vmdk_sparse" : "vmdk_master";
    EXPECT_EQ(vmdk_cache_description(img.get()), "<" + type + " \"" + image + "\">");
  }

  // Random writes through our cache, and the same writes on the raw copy.
  std::mt19937_64 random(std::hash<std::string>{}(f.subformat));
  // Writes are confined to small windows at the start, at the end and, for large images, 2 MiB
  // either side of the 2 GiB boundary. This makes them overlap often and lets each window be
  // compared in full.
  std::vector<Range> regions = {{0, 4 * kMiB}, {f.size - 4 * kMiB, 4 * kMiB}};
  if (f.size > 2 * kGiB)
    regions.push_back({2 * kGiB - 2 * kMiB, 4 * kMiB});
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    int fd = open(raw.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 60; i++) {
      const Range &region = regions[random() % regions.size()];
      uint64_t length = 1 + random() % 300000;
      // The length is at most 300000 and a region is 4194304 bytes, so the divisor stays positive
      // and the write stays inside its region.
      uint64_t offset = region.offset + random() % (region.length - length);
      std::vector<uint8_t> bytes(length);
      // The buffer starts out as zeros and is filled just for kinds 2 and 3. Kinds 0 and 1 must
      // therefore have the same visible effect, one through the zero call and the other through a
      // plain write.
      int kind = static_cast<int>(random() % 4);   // 0 zero op, 1 zero bytes, else data
      if (kind >= 2)
        for (auto &b : bytes)
          b = static_cast<uint8_t>(random());
      if (kind == 0)
        ASSERT_EQ(cache_zero(img.get(), offset, length), 0) << strerror(errno);
      else
        ASSERT_EQ(cache_write(img.get(), offset, bytes.data(), length), 0) << strerror(errno);
      // The raw file gets the same bytes for every kind, including zeros for the zero call.
      ASSERT_EQ(pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
      // A flush halfway makes the remaining writes work on an image whose earlier changes are
      // already on disk.
      if (i == 30) {
        ASSERT_EQ(cache_flush(img.get()), 0) << strerror(errno);
      }
    }
    close(fd);
    // Compared before the last flush, so reads must also see writes that are still held in the
    // cache.
    for (const Range &r : regions)
      EXPECT_TRUE(same_bytes(read_image(img.get(), r.offset, r.length), read_file_range(raw, r.offset, r.length)));
    ASSERT_EQ(cache_flush(img.get()), 0) << strerror(errno);
  }
  // The image has been released by the end of the block above, so qemu-img looks at a finished
  // file.
  if (f.sparse)
    run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
  // Run without the checking variant so that a mismatch reports the tool's own output. An exit
  // status of 0 means identical contents.
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", image, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;

  // Our own reading after reopening agrees too, and the image still opens
  // cleanly (no orphaned grains, no extra space).
  LogCapture log;
  Held img(open_image(image, false));
  ASSERT_NE(img.get(), nullptr) << strerror(errno);
  for (const Range &r : regions)
    EXPECT_TRUE(same_bytes(read_image(img.get(), r.offset, r.length), read_file_range(raw, r.offset, r.length)));
  // The consistency complaints expected by the header and grain table tests begin with this
  // prefix, so its absence shows that no such complaint was made.
  EXPECT_FALSE(log.contains("vmdk_cache:"));
}

INSTANTIATE_TEST_SUITE_P(Vmdk, ImageFormat,
                         ::testing::Values(Format{"monolithicSparse", "64M", 64 * kMiB, true},
                                           Format{"monolithicFlat", "64M", 64 * kMiB, false},
                                           Format{"twoGbMaxExtentSparse", "2200M", 2200 * kMiB, true},
                                           Format{"twoGbMaxExtentFlat", "2200M", 2200 * kMiB, false}),
                         [](const ::testing::TestParamInfo<Format> &info) { return info.param.subformat; });

// ---- the CID

std::string cid_of(cache *image) {
  // Copied into a string so that it can be compared after a later flush has replaced the CID.
  return std::string(vm_string_view(vmdk_get_value_for_key(image, "CID")));
}

// The image is opened twice: once without a write, where even a flush must leave the file
// identical, and once with two writes and two flushes, where the first flush changes the CID and
// the second keeps it.
TEST(VmdkCid, ChangesOnceAfterAWriteAndNotWithout) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  std::string before = read_file(image);
  std::string cid;
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr);
    cid = cid_of(img.get());
    ASSERT_EQ(cache_flush(img.get()), 0);
  }
  EXPECT_TRUE(same_bytes(read_file(image), before)) << "an image opened and closed without writes is unchanged";
  std::string first;
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr);
    ASSERT_EQ(cache_write(img.get(), 1000, "hello", 5), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    // Read after the flush; the second value is taken after another write and flush in the same
    // open, so a change per flush would be caught.
    first = cid_of(img.get());
    EXPECT_NE(first, cid);
    ASSERT_EQ(cache_write(img.get(), 9000, "again", 5), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    EXPECT_EQ(cid_of(img.get()), first) << "the CID changes once per open image";
  }
  // Looks in the file itself, to show that the value seen in memory also reached the disk. The
  // newline makes the whole value match, not just its beginning.
  EXPECT_NE(embedded_descriptor(image).find("CID=" + first + "\n"), std::string::npos);
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
}

TEST(VmdkCid, MasterDescriptorIsRewrittenWithNewCid) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  // For this format the created path is the text descriptor, so plain file reads give the text
  // before and after.
  qemu_create(image, "twoGbMaxExtentSparse", "16M");
  std::string text = read_file(image);
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr);
    ASSERT_EQ(cache_write(img.get(), 0, "x", 1), 0);
  }   // the last release flushes
  std::string after = read_file(image);
  // Only the CID line differs (qemu-img does not pad its CIDs to 8 digits).
  size_t at = text.find("CID=");
  ASSERT_NE(at, std::string::npos);
  // The old and new CID may differ in length, so each text gets its own line end and the tails are
  // compared from there.
  size_t end = text.find('\n', at), after_end = after.find('\n', at);
  ASSERT_NE(after_end, std::string::npos);
  EXPECT_EQ(after.substr(0, at), text.substr(0, at));
  EXPECT_TRUE(same_bytes(after.substr(after_end), text.substr(end)));
  // Four characters for "CID=" and eight digits, as the new value is padded.
  EXPECT_EQ(after_end - at, 12u);
  EXPECT_NE(after.substr(at, 12), text.substr(at, end - at));
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
}

// ---- flat descriptors around raw images

TEST(VmdkFlat, DescriptorWrittenAroundARawImage) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string raw = dir.file("plain disk.img");
  testsupport::make_sparse_image(raw, 8 * kMiB);
  std::string data;
  for (int i = 0; i < 70000; i++)
    data.push_back(static_cast<char>(i * 7));
  // Placed at sector 1000, the offset the windowed descriptor further down uses.
  write_file_range(raw, 512 * 1000, data);
  std::string descriptor = dir.file("plain.vmdk");
  ASSERT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), 0) << strerror(errno);
  // 8 MiB is 16384 sectors of 512 bytes. The raw file is in the descriptor's own folder, so the
  // bare name is written.
  EXPECT_NE(read_file(descriptor).find("RW 16384 FLAT \"plain disk.img\" 0\n"), std::string::npos);
  std::string info = run_tool_ok({"qemu-img", "info", "-f", "vmdk", descriptor});
  EXPECT_NE(info.find("virtual size: 8 MiB"), std::string::npos) << info;
  Held img(open_image(descriptor, false));
  ASSERT_NE(img.get(), nullptr) << strerror(errno);
  EXPECT_TRUE(same_bytes(read_image(img.get(), 0, 8 * kMiB), read_file(raw)));

  {
    LogCapture log;
    EXPECT_EQ(read_image(img.get(), 0, 1).size(), 1u);
    EXPECT_TRUE(log.lines().empty()) << "a descriptor of ours reads without warnings";
  }

  // Never over an existing file; only whole sectors; names qemu-img and we
  // both read back.
  errno = 0;
  EXPECT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  std::string odd = dir.file("odd.img");
  // 1000 is not a multiple of 512, so the size cannot be stated in whole sectors.
  testsupport::make_sparse_image(odd, 1000);
  errno = 0;
  EXPECT_EQ(vmdk_write_flat_descriptor(dir.file("odd.vmdk").c_str(), odd.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  std::string quoted = dir.file("a\"b.img");
  // 4096 bytes are whole sectors, so the quote in the name is the one thing left to refuse.
  testsupport::make_sparse_image(quoted, 4096);
  errno = 0;
  EXPECT_EQ(vmdk_write_flat_descriptor(dir.file("q.vmdk").c_str(), quoted.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  // A raw file in another folder is named by its absolute path.
  TempDir elsewhere;
  std::string far = elsewhere.file("far.vmdk");
  ASSERT_EQ(vmdk_write_flat_descriptor(far.c_str(), raw.c_str()), 0);
  EXPECT_NE(read_file(far).find("FLAT \"" + raw + "\" 0"), std::string::npos) << read_file(far);
  // Opening through the far descriptor proves that the absolute path is really followed and not
  // just written.
  Held far_image(open_image(far, false));
  ASSERT_NE(far_image.get(), nullptr);
  EXPECT_TRUE(same_bytes(read_image(far_image.get(), 512 * 1000, data.size()), data));
  run_tool_ok({"qemu-img", "info", "-f", "vmdk", far});

  // An extent at an offset inside a larger file is a window onto it.
  std::string windowed = dir.file("window.vmdk");
  write_new_file(windowed, "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                                "RW 200 FLAT \"plain disk.img\" 1000\n");
  Held w(open_image(windowed, false));
  ASSERT_NE(w.get(), nullptr) << strerror(errno);
  // The window is 200 sectors, or 102400 bytes, although the file behind it has 8 MiB.
  EXPECT_EQ(cache_size(w.get()), 200u * 512);
  EXPECT_TRUE(same_bytes(read_image(w.get(), 0, data.size()), data));
  // The 70000 data bytes fill the start of the window, and the remaining 32400 must read as zeros.
  EXPECT_TRUE(same_bytes(read_image(w.get(), data.size(), 200 * 512 - data.size()), std::string(200 * 512 - data.size(), 0)));
  // Disk usage: the descriptor file and the raw file, each in whole blocks.
  struct stat st;
  ASSERT_EQ(stat(descriptor.c_str(), &st), 0);
  uint64_t block = static_cast<uint64_t>(st.st_blksize);
  // Rounds the descriptor up to whole blocks: with blocks of 4096, a file of 300 bytes counts as
  // 4096. The raw file counts with its full 8 MiB even though it was created sparse.
  uint64_t expected = (static_cast<uint64_t>(st.st_size) + block - 1) / block * block + 8 * kMiB;
  EXPECT_EQ(vmdk_disk_usage(img.get()), static_cast<int64_t>(expected));
}

// ---- refusals

TEST(VmdkOpen, RefusesWhatIsNoUsableImage) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  LogCapture log;
  std::string stream = dir.file("stream.vmdk");
  qemu_create(stream, "streamOptimized", "16M");
  errno = 0;
  EXPECT_EQ(open_image(stream, false), nullptr);
  EXPECT_EQ(errno, EFTYPE);

  std::string text = dir.file("text.vmdk");
  write_new_file(text, "just some text\n");
  errno = 0;
  EXPECT_EQ(open_image(text, false), nullptr);
  EXPECT_EQ(errno, EFTYPE);

  std::string no_type = dir.file("notype.vmdk");
  // The extent line is well formed; what is lacking is the createType key.
  write_new_file(no_type, "version=1\nRW 8 FLAT \"x\" 0\n");
  errno = 0;
  EXPECT_EQ(open_image(no_type, false), nullptr);
  EXPECT_EQ(errno, EFTYPE);

  std::string vmfs = dir.file("vmfs.vmdk");
  write_new_file(vmfs, "version=1\ncreateType=\"vmfs\"\nRW 8 VMFS \"x\"\n");
  errno = 0;
  EXPECT_EQ(open_image(vmfs, false), nullptr);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_TRUE(log.contains("vmdk-cache: Unsupported type: vmfs"));

  std::string mixed = dir.file("mixed.vmdk");
  // The type promises flat extents but the line declares a sparse one, and the contradiction is
  // refused before the file "x" is needed.
  write_new_file(mixed, "version=1\ncreateType=\"monolithicFlat\"\nRW 8 SPARSE \"x\"\n");
  errno = 0;
  EXPECT_EQ(open_image(mixed, false), nullptr);
  EXPECT_EQ(errno, EFTYPE);

  std::string big = dir.file("big.vmdk");
  testsupport::make_sparse_image(big, 40000);
  write_file_range(big, 0, "version=1\n");
  errno = 0;
  EXPECT_EQ(open_image(big, false), nullptr);
  EXPECT_EQ(errno, EFTYPE);

  std::string missing = dir.file("missing.vmdk");
  write_new_file(missing, "version=1\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"nothere.raw\" 0\n");
  Held m(open_image(missing, false));
  ASSERT_NE(m.get(), nullptr);   // extents open on first use
  char byte;
  // The missing file is noticed here, and the error from opening it reaches the reader.
  EXPECT_EQ(cache_read(m.get(), 0, &byte, 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.contains("vmdk: unable to open `nothere.raw'"));
}

// A sparse extent made by qemu-img with one header field changed.
struct HeaderCase {
  const char *name;
  // Byte position from the start of the file, where the sparse header lies.
  unsigned offset;
  unsigned width;
  uint64_t value;
  int error;
  // Matched as a substring of the log, so a case may give just the start of a message. An empty
  // text skips the log check.
  const char *message;   // or ""
};

class SparseHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SparseHeader, BadFieldIsRefused) {
  REQUIRE_TOOL("qemu-img");
  const HeaderCase &c = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  // The field is built lowest byte first, as the header stores it: 0x13 with width 4 becomes 13 00
  // 00 00.
  std::string field(c.width, '\0');
  for (unsigned i = 0; i < c.width; i++)
    field[i] = static_cast<char>(c.value >> (8 * i));
  write_file_range(image, c.offset, field);
  LogCapture log;
  errno = 0;
  EXPECT_EQ(open_image(image, false), nullptr);
  EXPECT_EQ(errno, c.error);
  if (*c.message) {
    EXPECT_TRUE(log.contains(c.message)) << "expected " << c.message;
  }
}

// Each case changes one field of an otherwise good 16M header, so the refusal can be traced to it.
// Grain size 96 fails as no power of two, while 4 is one and fails for being too small. Flags 0x13
// sets bit 4, which is not supported; 0x7 sets the zeroed-grain bit 2, which is valid in general
// but not with this header's version 1.
const HeaderCase kHeaderCases[] = {
    {"Version3", 4, 4, 3, EFTYPE, ""},
    {"GtesPerTable", 44, 4, 256, EFTYPE, ""},
    {"Flags", 8, 4, 0x13, EFTYPE, "vmdk: flags 0x13 not supported"},
    {"ZeroedGrainsVersion1", 8, 4, 0x7, EILSEQ, "vmdk: zeroed grains not allowed with version < 2"},
    {"GrainNotPowerOfTwo", 20, 8, 96, EILSEQ, "vmdk: bad grain size 96"},
    {"GrainTooSmall", 20, 8, 4, EILSEQ, "vmdk: bad grain size 4"},
    {"GrainHuge", 20, 8, 1ull << 40, EILSEQ, "vmdk: bad grain size 1099511627776"},
    {"CapacityZero", 12, 8, 0, EILSEQ, "vmdk: bad capacity: 0 (grain size: 128)"},
    {"CapacityHuge", 12, 8, (1ull << 44) + 1, EILSEQ, "vmdk: bad capacity"},
    {"CapacityLargerThanTables", 12, 8, 1ull << 40, EILSEQ, ""},
    {"DescriptorTooBig", 36, 8, 65, EILSEQ, "vmdk_cache: descriptor too big!"},
    {"GrainDirectoryOutside", 56, 8, 1ull << 50, EILSEQ, "vmdk_cache: bad gdes!"},
    {"RedundantDirectoryOverlaps", 48, 8, 30, EILSEQ, "vmdk_cache: bad rgdes!"},
    {"OverheadPastEnd", 64, 8, 1ull << 40, EILSEQ, "vmdk_cache: end not on grain boundary!"},
};

INSTANTIATE_TEST_SUITE_P(Vmdk, SparseHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

// Grain table entries that do not describe the file.
struct GteCase {
  const char *name;
  uint32_t entry;   // relative to the first data grain's sector when `relative`
  // When true, the header's overhead is added to the entry, so that the case follows the place
  // where data grains start.
  bool relative;
  const char *message;
};

class GrainTable : public ::testing::TestWithParam<GteCase> {};

// Grain 0 is allocated properly and the entry of grain 1 is overwritten. Both copies of the table
// are located through their directories and get the same value, because differing copies would be
// refused for that reason before the bad entry is judged.
TEST_P(GrainTable, BadEntryIsRefused) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  const GteCase &c = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  qemu_write(image, 0, 65536, 0x55);   // grain 0 allocated
  // Header of qemu's image: grain 128 sectors, overhead at 64, tables from
  // the grain directory; find the first table through the directory.
  std::string header = read_file_range(image, 0, 512);
  // Reads a little-endian header field. The cast through uint8_t matters: a char of 0x80 or more
  // could otherwise be sign-extended and set all the higher bits.
  auto le = [&](unsigned at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(header[at + i])) << (8 * i);
    return v;
  };
  uint64_t gd = le(56, 8), rgd = le(48, 8), overhead = le(64, 8);
  // Directory positions are in sectors, hence the factor 512. The first four bytes of a directory
  // are the sector of its first grain table.
  std::string d = read_file_range(image, gd * 512, 4);
  std::string rd = read_file_range(image, rgd * 512, 4);
  // Three bytes are enough for sectors below 2^24, and the tables of this small image lie far
  // below that.
  uint32_t gt = static_cast<uint8_t>(d[0]) | static_cast<uint8_t>(d[1]) << 8 | static_cast<uint8_t>(d[2]) << 16;
  uint32_t rgt = static_cast<uint8_t>(rd[0]) | static_cast<uint8_t>(rd[1]) << 8 | static_cast<uint8_t>(rd[2]) << 16;
  uint32_t value = c.relative ? static_cast<uint32_t>(overhead) + c.entry : c.entry;
  std::string entry(4, '\0');
  for (int i = 0; i < 4; i++)
    entry[i] = static_cast<char>(value >> (8 * i));
  // Grain 1's entry, in both tables so that they stay consistent.
  write_file_range(image, gt * 512ull + 4, entry);
  // Entries are four bytes wide, so offset 4 is the entry of grain 1. The ull suffix keeps the
  // product in 64 bits.
  write_file_range(image, rgt * 512ull + 4, entry);
  LogCapture log;
  errno = 0;
  EXPECT_EQ(open_image(image, false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains(c.message)) << "expected " << c.message;
}

// With an overhead of 128 sectors, the relative cases come out as follows. PastCapacity gives 128
// + 32768 = 32896, the figure in its message. OffGrain gives 192, half a grain in. BeyondEnd gives
// 256, right behind the single grain in the file. Overlapping gives 128, which grain 0 already
// uses. The absolute entry 1 marks a zeroed grain, which this image's flags do not allow.
const GteCase kGteCases[] = {
    {"ZeroedWithoutFlag", 1, false, "vmdk_cache: unexpected sparse grain!"},
    {"BelowOverhead", 5, false, "vmdk_cache: Bad GTE: < 128!"},
    {"PastCapacity", 32768, true, "vmdk_cache: Bad GTE: > 32896!"},
    {"OffGrain", 64, true, "vmdk_cache: Bad GTE: not on grain boundary!"},
    {"BeyondEnd", 128, true, "vmdk_cache: GTE beyond end!"},
    {"Overlapping", 0, true, "vmdk_cache: Bad GTE: overlapping!"},
};

INSTANTIATE_TEST_SUITE_P(Vmdk, GrainTable, ::testing::ValuesIn(kGteCases),
                         [](const ::testing::TestParamInfo<GteCase> &info) { return info.param.name; });

TEST(VmdkOpen, RedundantTablesMustAgreeAndGrainsMustBeUsed) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  qemu_write(image, 0, 65536, 0x55);
  // The full original is kept so that each block can undo the previous damage before doing its
  // own.
  std::string pristine = read_file(image);
  std::string header = pristine.substr(0, 512);
  // Two bytes suffice here because the directory and table sectors of this small image are below
  // 65536.
  uint64_t rgd = static_cast<uint8_t>(header[48]) | static_cast<uint8_t>(header[49]) << 8;
  std::string rd = pristine.substr(rgd * 512, 4);
  uint32_t rgt = static_cast<uint8_t>(rd[0]) | static_cast<uint8_t>(rd[1]) << 8;
  {
    // Redundant entry of grain 0 cleared: the tables disagree.
    write_file_range(image, rgt * 512ull, std::string(4, '\0'));
    LogCapture log;
    EXPECT_EQ(open_image(image, false), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_TRUE(log.contains("vmdk_cache: redundant GTEs inconsistent!"));
  }
  {
    // A grain appended that no entry uses.
    write_file_range(image, 0, pristine);
    // The added 65536 bytes are exactly one grain, so the length itself stays acceptable. Grain 0
    // is in use, which makes the extra one number 1 in the message.
    write_file_range(image, pristine.size(), std::string(65536, 'x'));
    LogCapture log;
    EXPECT_EQ(open_image(image, false), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_TRUE(log.contains("vmdk_cache: orphaned grain at 1"));
  }
  {
    // A file that does not end on a grain boundary.
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(pristine.size() + 512)), 0);
    // The file has just been cut to one sector more than the original. Writing the original bytes
    // back does not change that length, so the odd sector at the end remains.
    write_file_range(image, 0, pristine);
    LogCapture log;
    EXPECT_EQ(open_image(image, false), nullptr);
    EXPECT_TRUE(log.contains("vmdk_cache: end not on grain boundary!"));
  }
}

TEST(VmdkOpen, EmbeddedDescriptorMustNameTheExtent) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  std::string text = embedded_descriptor(image);
  size_t at = text.find("RW 32768 SPARSE");
  ASSERT_NE(at, std::string::npos) << text;
  // Both texts are 15 characters long, so the descriptor keeps its length and the rest of it stays
  // in place.
  text.replace(at, 15, "RW 32767 SPARSE");
  // The embedded descriptor begins at the second sector of the file, byte 512.
  write_file_range(image, 512, text);
  LogCapture log;
  EXPECT_EQ(open_image(image, false), nullptr);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_TRUE(log.contains("vmdk_cache: bad descriptor extents!"));
}

TEST(VmdkOpen, SplitExtentsWithEmptyDescriptorAreaOpenAlone) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "twoGbMaxExtentSparse", "16M");
  // Opens the data file of the split image directly, bypassing the descriptor that names it.
  Held extent(open_image(dir.file("disk-s001.vmdk"), false));
  ASSERT_NE(extent.get(), nullptr) << strerror(errno);
  EXPECT_TRUE(is_vmdk_sparse(extent.get()));
  // An empty descriptor area yields null instead of making the open fail, so code handling sparse
  // extents must allow for a missing descriptor.
  EXPECT_EQ(vmdk_descriptor(extent.get()), nullptr);
  // 16M is below the 2 GiB split size, so this single extent holds the whole disk.
  EXPECT_EQ(cache_size(extent.get()), 16 * kMiB);
}

TEST(VmdkGrains, PartialWritesAllocateWholeGrainsAtTheEnd) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  uint64_t empty_size = read_file(image).size();
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr);
    // Zeros into holes allocate nothing.
    std::vector<uint8_t> zeros(100000, 0);
    // Covers bytes 5000 to 105000, parts of grains 0 and 1, so zeros must be recognised even when
    // a grain is not covered completely.
    ASSERT_EQ(cache_write(img.get(), 5000, zeros.data(), zeros.size()), 0);
    ASSERT_EQ(cache_zero(img.get(), 0, kMiB), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    EXPECT_EQ(read_file(image).size(), empty_size);
    // One byte allocates one grain of 64 KiB.
    ASSERT_EQ(cache_write(img.get(), 70000, "z", 1), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    EXPECT_EQ(read_file(image).size(), empty_size + 65536);
    // Byte 70000 lies in grain 1, which spans 65536 to 131071. Grain 0 has received nothing but
    // zeros and must still be a hole.
    EXPECT_FALSE(cache_range_is_hole(img.get(), 65536, 65536, false));
    EXPECT_TRUE(cache_range_is_hole(img.get(), 0, 65536, false));
    // The neighbours of the written byte must read as zeros, as the rest of the new grain is
    // filled in. The explicit length 3 is needed because the expected text starts with a NUL.
    EXPECT_EQ(read_image(img.get(), 69999, 3), std::string("\0z\0", 3));
  }
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
}

TEST(VmdkGrains, ZeroedGrainsReadAsZerosAndTakeData) {
  REQUIRE_TOOL("qemu-img");
  REQUIRE_TOOL("qemu-io");
  TempDir dir;
  std::string image = dir.file("disk.vmdk"), raw = dir.file("disk.raw");
  // Version 2 with zeroed-grain entries: qemu-io's zero write over
  // unallocated grains marks them zeroed (entry 1).
  qemu_create(image, "", "16M", {"-o", "zeroed_grain=on"});
  qemu_write(image, 0, kMiB, 0x33);
  // Offset 2097152 is 2 MiB and the length covers two grains, numbers 32 and 33. The earlier write
  // stops at 1 MiB, so neither is allocated.
  testsupport::run_tool_ok({"qemu-io", "-f", "vmdk", "-c", "write -z 2097152 131072", image});
  qemu_to_raw(image, raw);
  uint64_t file_size = read_file(image).size();
  {
    Held img(open_image(image, true));
    ASSERT_NE(img.get(), nullptr) << strerror(errno);
    EXPECT_TRUE(same_bytes(read_image(img.get(), 0, 16 * kMiB), read_file(raw)));
    EXPECT_TRUE(cache_range_is_hole(img.get(), 2 * kMiB, 131072, false));
    // Zeros into a zeroed grain need no grain; data does.
    std::vector<uint8_t> zeros(4096, 0);
    // Writes zeros inside grain 32, which can stay marked as zeroed, so the file size must not
    // change.
    ASSERT_EQ(cache_write(img.get(), 2 * kMiB + 100, zeros.data(), zeros.size()), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    EXPECT_EQ(read_file(image).size(), file_size);
    // Four bytes at offset 7 of grain 33 turn it into a real grain, and the file grows by exactly
    // 65536 bytes.
    ASSERT_EQ(cache_write(img.get(), 2 * kMiB + 65536 + 7, "data", 4), 0);
    ASSERT_EQ(cache_flush(img.get()), 0);
    EXPECT_EQ(read_file(image).size(), file_size + 65536);
  }
  // Repeats the data write on the raw copy. The zero write needs no counterpart, since those bytes
  // are zero there already.
  write_file_range(raw, 2 * kMiB + 65536 + 7, "data");
  run_tool_ok({"qemu-img", "check", "-f", "vmdk", image});
  TaskResult same = run_tool({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", image, raw});
  EXPECT_EQ(same.exitStatus, 0) << same.output << same.error;
}

TEST(VmdkGrains, GrainTableEntriesCannotPassTwoTerabytes) {
  REQUIRE_TOOL("qemu-img");
  TempDir dir;
  std::string image = dir.file("disk.vmdk");
  qemu_create(image, "monolithicSparse", "16M");
  // Move the start of the grains to just below 2^32 sectors (a sparse file
  // of 2 TiB): the next grain would need a sector number of 33 bits.
  const uint64_t overhead = (1ull << 32) - 128;
  std::string field(8, '\0');
  for (int i = 0; i < 8; i++)
    field[i] = static_cast<char>(overhead >> (8 * i));
  // Byte 64 of the header holds the overhead, the sector at which grains begin.
  write_file_range(image, 64, field);
  // The file has to end where the grains begin. As the new start is a multiple of 128 sectors and
  // no grain is allocated, the image still passes the checks made on opening.
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(overhead * 512)), 0);
  Held img(open_image(image, true));
  ASSERT_NE(img.get(), nullptr) << strerror(errno);
  errno = 0;
  EXPECT_EQ(cache_write(img.get(), 0, "x", 1), -1);
  EXPECT_EQ(errno, EFBIG);
  // The refused write must leave no trace: the byte still reads as zero.
  EXPECT_EQ(read_image(img.get(), 0, 1), std::string(1, '\0'));
}

} // namespace
