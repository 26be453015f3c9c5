// The main window's arithmetic without Qt: pie shares and limits, slice
// colours kept per partition ID, the disk order, the format helper and the
// disk image files the menu opens.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/units/KXUnitFormatter.h"
#include "gui/core/TMDiskImage.h"
#include "gui/core/TMDiskList.h"
#include "gui/core/TMFormat.h"
#include "gui/core/TMPartitionList.h"
#include "tests/support/fixtures.h"

namespace {

// Only the label test reads text made with this formatter. The share and colour tests pass it
// along because building a list needs one, and they check numbers alone.
KXUnitFormatter blockFormatter() {
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(false));
  f.setUnit(100);
  f.setRoundingMultiple(512);
  f.setDividesByRoundingMultiple(true);
  return f;
}

// Sizes here are 512-byte blocks. A maximum of 0 stands for "the size itself", so a partition made
// with the defaults has no room to grow: part(11, 200) gets a maximum of 200. A true maximum of 0
// can't be asked for through this helper.
TMPartitionListSource part(int64_t id, uint64_t size, uint64_t minimum = 1, uint64_t maximum = 0) {
  TMPartitionListSource s;
  s.partitionID = id;
  s.type = "Apple_HFS";
  s.size = size;
  s.minimumSize = minimum;
  s.maximumSize = maximum ? maximum : size;
  return s;
}

TEST(PieShares, SmallPartitionsGetAVisibleMinimum) {
  struct Case {
    uint64_t bytes, usable;
    float share;
  } cases[] = {
      {1, 100, 0.026f},  // 1 %: 0.01^2 * 10 + 0.025
      {5, 100, 0.05f},   // exactly 5 % keeps its share
      {50, 100, 0.5f},   // large shares are plain fractions
      {0, 100, 0.025f},  // never below 0.025
      {4, 100, 0.041f},  // 0.04^2 * 10 + 0.025
  };
  // The curve for small shares meets the plain fraction at 5 %: 0.05^2 * 10 + 0.025 is 0.05, so a
  // slice does not jump in size as it crosses that limit. A change to either constant has to keep
  // the two sides equal there.
  for (const auto &c : cases)
    EXPECT_NEAR(TMAdjustedShare(c.bytes, c.usable), c.share, 1e-6) << c.bytes << "/" << c.usable;
}

TEST(PieShares, LimitsWithAndWithoutFreeSpace) {
  KXUnitFormatter f = blockFormatter();
  TMColorMemory colors;
  // 1000 blocks usable: A 500 (min 100, max 800), B 200; 300 free.
  TMPartitionListInput input;
  // The usable size is in bytes, while the free space and the partition sizes are in blocks.
  // Without the factor 512 the shares would not come out as 500 / 1000 and 300 / 1000.
  input.usableSizeInBytes = 1000 * 512;
  input.freeSpace = 300;
  input.partitions = {part(10, 500, 100, 800), part(11, 200)};
  float total = 0, free = -1;
  auto list = TMBuildPartitionList(input, f, colors, total, free);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NEAR(free, 0.3f, 1e-6);
  EXPECT_NEAR(total, 0.5f + 0.2f + 0.3f, 1e-6);
  EXPECT_NEAR(list[0].pieSize, 0.5f / total, 1e-6);
  // For A the minimum is 100 / 500 of its 0.5, so 0.1. The maximum on the next line is 0.5 + 0.3 *
  // (800 - 500) / 300 = 0.8, as A may take up all 300 free blocks.
  EXPECT_NEAR(list[0].pieMinSize, 0.1f / total, 1e-6);                        // (m / S) * A
  EXPECT_NEAR(list[0].pieMaxSize, (0.5f + 0.3f * (300.0f / 300.0f)) / total, 1e-6); // A + free * (M - S) / F
  // B's maximum equals its size, so the free space adds nothing to it although 300 blocks are
  // there.
  EXPECT_NEAR(list[1].pieMaxSize, list[1].pieSize, 1e-6);

  // Without free space: each maximum is its own share, and the earlier free
  // share is kept but not counted.
  input.freeSpace = 0;
  input.usableSizeInBytes = 700 * 512;
  // The free share is passed by reference and must come back untouched when there is no free
  // space. The seed 0.125 is exact in binary, so the check below can compare with plain equality.
  free = 0.125f;
  list = TMBuildPartitionList(input, f, colors, total, free);
  EXPECT_EQ(free, 0.125f);
  // 500 / 700 + 200 / 700 is 1. Were the kept free share counted, the total would be 1.125 and the
  // slices would no longer fill the pie.
  EXPECT_NEAR(total, float(500.0 / 700) + float(200.0 / 700), 1e-6);
  for (const auto &e : list)
    EXPECT_NEAR(e.pieMaxSize, e.pieSize, 1e-6);
}

TEST(PieShares, FreeEntriesTemporaryAndHiddenSystemPartitionsAreLeftOut) {
  KXUnitFormatter f = blockFormatter();
  TMColorMemory colors;
  TMPartitionListInput input;
  input.usableSizeInBytes = 1000 * 512;
  // The flags are set before the list is filled, because the braces copy the partitions; a flag
  // set on these variables afterwards would not reach the input.
  auto system = part(3, 100);
  system.isSystem = true;
  auto temporary = part(4, 100);
  temporary.isTemporary = true;
  input.partitions = {part(5, 100), system, temporary};
  float total = 0, free = 0;
  EXPECT_EQ(TMBuildPartitionList(input, f, colors, total, free).size(), 1u);
  // Showing system partitions brings back ID 3 only; the temporary ID 4 stays out in both builds.
  // The input starts with ID 5, so the order checked below comes from sorting and not from the
  // input.
  input.displaysSystemPartitions = true;
  auto list = TMBuildPartitionList(input, f, colors, total, free);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].partitionID, 3); // sorted by ID
  EXPECT_EQ(list[1].partitionID, 5);
}

TEST(PieColours, HuesBisectTheLargestGaps) {
  // From index 1 on, with p the largest power of two not above n, the hue is (2 * (n - p) + 1) /
  // (2 * p). Index 5 has p = 4 and gives 3 / 8 = 0.375; index 8 has p = 8 and starts the next
  // round at 1 / 16.
  const double hues[] = {0, 0.5, 0.25, 0.75, 0.125, 0.375, 0.625, 0.875, 0.0625};
  for (uint32_t n = 0; n < std::size(hues); n++)
    EXPECT_DOUBLE_EQ(TMHueOfColorIndex(n), hues[n]) << n;
  const KXColor c = TMColorOfIndex(2);
  EXPECT_NEAR(c.hue(), 0.25, 1e-9);
  EXPECT_NEAR(c.saturation(), 1, 1e-9);
  EXPECT_NEAR(c.brightness(), 1, 1e-9);
}

TEST(PieColours, KeptPerIDAcrossRebuildsAndCollisionsGoToTheFirstInMapOrder) {
  KXUnitFormatter f = blockFormatter();
  TMColorMemory colors;
  TMPartitionListInput input;
  input.usableSizeInBytes = 10000 * 512;
  input.partitions = {part(40, 100), part(41, 100), part(42, 100), part(43, 100)};
  float total = 0, free = 0;
  auto hueOf = [](const TMPartitionListEntry &e) { return e.color->hue(); };
  auto list = TMBuildPartitionList(input, f, colors, total, free);
  // These are the hues of indices 0 to 3, handed out to IDs 40 to 43. The same TMColorMemory has
  // to go into each rebuild, as it is what ties an ID to its index.
  std::vector<double> expected = {0, 0.5, 0.25, 0.75};
  for (size_t i = 0; i < 4; i++)
    EXPECT_NEAR(hueOf(list[i]), expected[i], 1e-9) << i;
  // A rebuild keeps them; a fifth new partition gets 0.125.
  input.partitions.push_back(part(44, 100));
  list = TMBuildPartitionList(input, f, colors, total, free);
  for (size_t i = 0; i < 4; i++)
    EXPECT_NEAR(hueOf(list[i]), expected[i], 1e-9) << i;
  EXPECT_NEAR(hueOf(list[4]), 0.125, 1e-9);

  // Two remembered indices that collide: the first in map order keeps its
  // hue, the second is coloured as a new one and remembered so.
  TMColorMemory collide;
  collide.remember(51, 1);
  collide.remember(50, 1);
  // 51 is listed ahead of 50 on purpose: if the lower ID won the collision, the expected hues
  // would be the other way round.
  input.partitions = {part(51, 100), part(50, 100)};
  list = TMBuildPartitionList(input, f, collide, total, free);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].partitionID, 50); // sorted by ID after colouring
  EXPECT_NEAR(hueOf(list[1]), 0.5, 1e-9); // 51 came first in map order: index 1
  EXPECT_NEAR(hueOf(list[0]), 0.0, 1e-9); // 50 took the first free index, 0
  // The memory now holds 0 for ID 50 in place of the colliding 1, so the two no longer share an
  // index at the next rebuild.
  EXPECT_EQ(collide.indexFor(50), 0u);
}

TEST(PieLabels, NamesInTheSystemFontTypesInTheFixedPitchFont) {
  KXUnitFormatter f = blockFormatter();
  AttributedText named = TMPieLabel(f, std::string("Data"), "Apple_HFS", 2048);
  EXPECT_NE(named.utf8().find("\nData"), std::string::npos) << named.utf8();
  // The first and the last character stand for the two parts of the label: the text ahead of the
  // line break is large and bold, and the name or type after it is smaller.
  const auto &last = named.attributesAt(named.length() - 1);
  EXPECT_EQ(last.font->face, TextFont::Face::System);
  EXPECT_EQ(last.font->pointSize, 20);
  EXPECT_EQ(*last.foregroundColor, (TextColor{1, 1, 1, 1}));
  EXPECT_EQ(named.attributesAt(0).font->face, TextFont::Face::BoldSystem);
  EXPECT_EQ(named.attributesAt(0).font->pointSize, 36);
  AttributedText unnamed = TMPieLabel(f, std::nullopt, "Linux_Swap", 2048);
  EXPECT_NE(unnamed.utf8().find("\nLinux_Swap"), std::string::npos);
  EXPECT_EQ(unnamed.attributesAt(unnamed.length() - 1).font->face, TextFont::Face::FixedPitch);
  // An empty name counts as no name, so the label falls back to the type and does not end in a
  // blank line.
  AttributedText empty = TMPieLabel(f, std::string(), "Linux_Swap", 2048);
  EXPECT_EQ(empty.utf8(), unnamed.utf8());
}

TEST(DiskOrder, EmbeddedNumbersCompareAsNumbers) {
  std::vector<std::string> names = {"disk10", "disk2", "disk9", "loop1", "disk1", "sdb", "sda", "loop10", "loop02"};
  // Runs of digits compare by value, so disk9 comes before disk10, and loop02 counts as 2 and
  // lands between loop1 and loop10.
  std::sort(names.begin(), names.end(), TMNumericLess);
  EXPECT_EQ(names, (std::vector<std::string>{"disk1", "disk2", "disk9", "disk10", "loop1", "loop02", "loop10", "sda",
                                             "sdb"}));
  // std::sort needs a strict order: a comparison that is true for equal names would make the sort
  // undefined.
  EXPECT_FALSE(TMNumericLess("disk2", "disk2"));
  EXPECT_TRUE(TMNumericLess("", "disk0"));
  EXPECT_EQ(TMLeadingInteger(std::string("6.1.0-18-amd64")), 6);
  EXPECT_EQ(TMLeadingInteger(std::nullopt), 0);
}

TEST(FormatHelper, ArgumentsAreNeverReadAsFormats) {
  EXPECT_EQ(TMFormat("%u/%u", {"8", "16"}), "8/16");
  // Arguments go in as they are and are not scanned again, so a disk name holding %@ or a lone
  // percent sign can't use up further arguments.
  EXPECT_EQ(TMFormat("Unable to mount disk %@", {"%@ %u 100%"}), "Unable to mount disk %@ %u 100%");
  EXPECT_EQ(TMFormat("100%% of %@", {"x"}), "100% of x");
  // A placeholder with no argument left becomes empty text.
  EXPECT_EQ(TMFormat("%@ and %@", {"one"}), "one and ");
}

// Files the menu is given: what is opened as it is, what gets a descriptor,
// and what is refused with which reason.
TEST(DiskImageFiles, KindsAndReasons) {
  testsupport::TempDir dir;
  auto write = [&](const std::string &name, const std::string &bytes, uint64_t size) {
    std::string path = dir.file(name);
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is resized. Resizing pads with zeros, and a size of 0 leaves the file as long as
    // its bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    if (size)
      std::filesystem::resize_file(path, size);
    return path;
  };
  std::string sparseHeader = "KDMV";
  // The length 4 is needed because the literal holds zero bytes; without it the string would stop
  // at the first one.
  sparseHeader += std::string("\x01\x00\x00\x00", 4);
  // This copy is taken before sparseHeader gets its own last four bytes, so the two headers have
  // the same length and differ only in that flag bit.
  std::string streamHeader = sparseHeader + std::string("\x03\x00\x01\x00", 4); // flags bit 16
  sparseHeader += std::string("\x03\x00\x00\x00", 4);
  struct Case {
    std::string name, bytes;
    uint64_t size;
    const char *reason; // null: accepted
    bool writesDescriptor;
  } cases[] = {
      {"empty.img", "", 0, "is empty", false},
      {"short.img", "abc", 100, "is smaller than one 512-byte sector", false},
      {"stream.vmdk", streamHeader, 4096, "is a compressed (streamOptimized) VMDK image", false},
      {"odd.img", "", 1000, "is not a whole number of 512-byte sectors long", false},
      {"raw.vmdk", "", 1 << 20, nullptr, true},   // a raw file named .vmdk is a raw image
      {"disk.img", "", 1 << 20, nullptr, true},
      {"sparse.vmdk", sparseHeader, 4096, nullptr, false},
      {"desc.vmdk", "# Disk DescriptorFile\nversion=1\n", 0, nullptr, false},
  };
  // Where two reasons fit, the table fixes which one is told: short.img with 100 bytes is no whole
  // number of sectors either, yet it must be reported as smaller than one sector.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.name, c.bytes, c.size);
    std::string reason;
    auto prepared = TMPrepareDiskImage(path, &reason);
    if (c.reason) {
      EXPECT_FALSE(prepared);
      // Only the start of the reason is compared, so more text may follow it.
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
      continue;
    }
    ASSERT_TRUE(prepared) << reason;
    EXPECT_EQ(prepared->imagePath, path);
    // An empty privateFolder means that no descriptor was written and the image is opened by its
    // own path.
    EXPECT_EQ(!prepared->privateFolder.empty(), c.writesDescriptor);
    if (c.writesDescriptor) {
      struct stat st;
      ASSERT_EQ(stat(prepared->privateFolder.c_str(), &st), 0);
      // The mask keeps the permission bits alone: the owner has full access, and group and others
      // have none.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_NE(testsupport::read_file(prepared->descriptorPath).find(path), std::string::npos);
      TMRemovePrivateImageFolder(prepared->privateFolder);
      EXPECT_FALSE(std::filesystem::exists(prepared->privateFolder));
    } else {
      EXPECT_EQ(prepared->descriptorPath, path);
    }
  }
  std::string reason;
  EXPECT_FALSE(TMPrepareDiskImage(dir.file("missing.img"), &reason));
  EXPECT_EQ(reason, "does not exist");
  EXPECT_FALSE(TMPrepareDiskImage(dir.path(), &reason));
  EXPECT_EQ(reason, "is not a disk image file");
  // Only our own folders are ever removed.
  std::filesystem::create_directory(dir.file("keep"));
  // The folder is empty, so even a plain, non-recursive remove would succeed on it; that it
  // survives shows the call declined.
  TMRemovePrivateImageFolder(dir.file("keep"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("keep")));
}

} // namespace

namespace {

// A whole disk with the mounts, root flag and erase rule a test gives it.
class FakeDisk : public KXDisk {
public:
  std::vector<std::string> mountPoints;
  bool root = false, whole = true, rewritable = true;
  uint64_t mediaSize() const override { return 1 << 20; }
  std::string mediaName() const override { return "fake"; }
  std::string bestName() const override { return "fake"; }
  KXImage mediaIcon() const override { return {}; }
  bool mediaIsEjectable() const override { return false; }
  // This and the next two do nothing and never call back, so the fake suits only code that reads a
  // disk's properties.
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &) override {}
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &) override {}
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &) override {}
  bool mediaIsWhole() const override { return whole; }
  bool isRootDevice() const override { return root; }
  bool mediaIsWritableWithoutErasing() const override { return rewritable; }
  // With no mount points the result is an empty array, not a missing value.
  std::optional<plist::Array> currentMounts() const override {
    plist::Array mounts;
    for (const auto &m : mountPoints)
      mounts.push_back(plist::Dictionary{{"Mounted At", plist::Value(m)}});
    return mounts;
  }
};

TEST(DiskFilter, BootDiscModeHidesTheDiscsOwnVolumes) {
  struct Case {
    const char *name;
    std::vector<std::string> mounts;
    bool root, whole, rewritable;
    int kernel;
    bool normal, bootDisc; // shown in each mode
  } cases[] = {
      {"plain disk", {}, false, true, true, 6, true, true},
      {"a slice", {}, false, false, true, 6, false, false},
      {"mounted at /Volumes", {"/Volumes"}, false, true, true, 6, true, false},
      {"mounted below /Volumes", {"/Volumes/X"}, false, true, true, 6, true, true},
      {"a RAM disk under /private/", {"/private/var/tmp"}, false, true, true, 6, true, false},
      {"/Library", {"/media/x", "/Library"}, false, true, true, 6, true, false},
      {"/Library/Preferences", {"/Library/Preferences"}, false, true, true, 6, true, false},
      {"/Library/Other", {"/Library/Other"}, false, true, true, 6, true, true},
      {"root on a current kernel", {}, true, true, true, 11, true, true},
      {"root on an old kernel", {}, true, true, true, 10, true, false},
      {"root that needs erasing", {}, true, true, false, 11, true, false},
  };
  // Normal mode hides just the slice. In boot disc mode /Volumes counts only as an exact path
  // while /private/ counts as a prefix, and "/Library" as the second mount shows that looking at
  // the first is not enough. A root disk stays visible only from kernel 11 on and if it can be
  // written without erasing.
  for (const auto &c : cases) {
    FakeDisk disk;
    disk.mountPoints = c.mounts;
    disk.root = c.root;
    disk.whole = c.whole;
    disk.rewritable = c.rewritable;
    EXPECT_EQ(TMShouldShowDisk(disk, false, c.kernel), c.normal) << c.name;
    EXPECT_EQ(TMShouldShowDisk(disk, true, c.kernel), c.bootDisc) << c.name;
  }
}

} // namespace
