// The format operation with the real support classes, on sfdisk and sgdisk
// images behind VMDK descriptors: committed formats judged by each
// filesystem's own tools, the preview and what it declares, refusals that
// leave the queue as it was, the texts, the add rule's folding, and a
// format that fails at commit on a fault-injecting disk.
#include <gtest/gtest.h>

#include "libhfs/hfs.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace edittest;
using namespace optest;
using namespace storagefixtures;

namespace {

// Sizes are in bytes here, while the starts and lengths of partitions below count 512-byte blocks,
// so a constant must be divided by 512 before it goes to a partitioning tool and multiplied back
// before it addresses the image.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kImageBytes = 64 * kMiB;
// The partition formatted (24 MiB at block 2048 unless a test says) and
// the one of 8 MiB after it, at the next multiple of 2048.
constexpr int64_t kFirstStart = 2048;
constexpr uint64_t kFirstBlocks = 24 * kMiB / 512;
constexpr uint64_t kSecondBlocks = 8 * kMiB / 512;
// Rounds the end of the first partition up to a multiple of 2048. For the usual 49152 blocks the
// sum is 53247 and the result 51200, exactly where the first partition ends; one block more gives
// 53248, which leaves a gap between the two partitions.
int64_t secondStartAfter(uint64_t blocks) { return int64_t((kFirstStart + blocks + 2047) / 2048 * 2048); }

const PartitionSupportClass *fat() { return &FATPartitionSupportClass::shared(); }
const PartitionSupportClass *ntfs() { return &NTFSPartitionSupportClass::shared(); }
const PartitionSupportClass *hfs() { return &HFSPartitionSupportClass::shared(); }

// The support class is set first and the extras follow in the order given. The Texts test relies
// on that order, because it expects the command text to list the parameters in the same sequence.
FormatParameters request(const PartitionSupportClass *cls, std::initializer_list<FormatParameters::Entry> more = {}) {
  FormatParameters p{{kFormatFilesystemSupportClass, FormatValue(cls)}};
  for (const auto &e : more)
    p.set(e.first, e.second);
  return p;
}

// A support class whose objects cannot format.
class PlainSupportObject : public PartitionSupportObject {};
class PlainSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "PlainSupportClass"; }
  // The object handed out derives from PartitionSupportObject alone and adds no formatting
  // interface, which is what the refusal case with this class depends on.
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<PlainSupportObject>();
  }
};

// The commit's delegate, which also notes which disks the map controller
// is to mount once the commit ends (before it does).
class MountRecorder : public CommitRecorder {
public:
  explicit MountRecorder(std::shared_ptr<PartMapController> c) : controller_(std::move(c)) {}
  // Runs in the course of the commit. The base call comes first and has let go of its own mutex
  // before this class takes its separate one, so the two locks are never held together here. Each
  // completed operation overwrites the snapshot, so the last one stands. clear() of the base class
  // leaves it alone.
  void operationComplete(const PartOperationRef &operation) override {
    CommitRecorder::operationComplete(operation);
    std::lock_guard<std::mutex> lock(m_);
    toMount_ = controller_->unmountedDisks();
  }
  bool willMount(const KXDiskRef &disk) const {
    std::lock_guard<std::mutex> lock(m_);
    // A snapshot of an earlier commit may still be here when a test goes through several disks,
    // which is why the question is asked for one disk and not as whether the list is empty.
    for (const auto &d : toMount_)
      if (d == disk)
        return true;
    return false;
  }

private:
  std::shared_ptr<PartMapController> controller_;
  mutable std::mutex m_;
  std::vector<KXDiskRef> toMount_;
};

class FormatTest : public EditTest {
protected:
  // The base SetUp has to run first: it creates the controller that the recorder keeps and the
  // operation controller that takes the delegate. Setting the delegate again replaces the base
  // fixture's `recorder`, so tests of this fixture must read `mounts` instead.
  void SetUp() override {
    EditTest::SetUp();
    registerFilesystemSupportClasses();
    mounts = std::make_unique<MountRecorder>(controller);
    ops->setDelegate(mounts.get());
  }
  void TearDown() override {
    // The delegate is detached before the base TearDown, which still runs the main loop once and
    // then drops the operation controller; nothing posted late can then reach `mounts`.
    ops->setDelegate(nullptr);
    EditTest::TearDown();
  }

public:
  // A PC image: the partition to format at 2048 (`blocks` long, type
  // `type`), and one of 8 MiB after it holding a pattern.
  KXDiskRef pcDisk(const std::string &name, uint64_t blocks = kFirstBlocks, const char *type = "c",
                   uint64_t imageBytes = kImageBytes) {
    // Besides returning the disk, this sets `secondStart` and, through the last argument, `raw`.
    // The helpers below read both, so they speak of the disk made last, and a test that makes
    // several must finish with one before making the next.
    secondStart = secondStartAfter(blocks);
    KXDiskRef disk = ImageDisk::make(sfdiskImage(dir, name, imageBytes,
                                                 "label: dos\nstart=2048, size=" + std::to_string(blocks) +
                                                     ", type=" + type + "\nstart=" + std::to_string(secondStart) +
                                                     ", size=" + std::to_string(kSecondBlocks) + ", type=83\n",
                                                 &raw));
    // The pattern gives the neighbouring partition known contents other than zeros, so that a
    // format writing past its own end changes the hash taken by otherHash().
    testsupport::fillPattern(raw, uint64_t(secondStart) * 512, kSecondBlocks * 512, 7);
    return disk;
  }
  // A GUID image with the same two partitions (HFS Plus, then basic data).
  KXDiskRef gptDisk(const std::string &name, uint64_t blocks = kFirstBlocks, uint64_t imageBytes = kImageBytes) {
    // Sets the same two members as pcDisk(), with the same arithmetic, so the helpers and the
    // expected offsets work for both partition schemes.
    secondStart = secondStartAfter(blocks);
    KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, name, imageBytes,
                                                 {"-n", "1:2048:+" + std::to_string(blocks), "-t", "1:af00", "-n",
                                                  "2:" + std::to_string(secondStart) + ":+" +
                                                      std::to_string(kSecondBlocks),
                                                  "-t", "2:0700"},
                                                 &raw));
    testsupport::fillPattern(raw, uint64_t(secondStart) * 512, kSecondBlocks * 512, 7);
    return disk;
  }
  // Taken before a commit and compared after it. With the usual sizes the range starts at 51200 *
  // 512 = 26214400 bytes, which is 25 MiB, and runs for 8 MiB.
  std::string otherHash() { return testsupport::sha256OfRange(raw, uint64_t(secondStart) * 512, kSecondBlocks * 512); }
  // The partition copied out with dd.
  std::string extracted(const std::string &name, int64_t base, uint64_t blocks) {
    const std::string out = dir.file(name + ".part");
    // With bs=512, skip and count are both in blocks, the unit of the partition map, so `base` and
    // `blocks` go in unconverted. The checking tools then work on a copy that ends where the
    // partition ends and cannot see or change the image.
    testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + out, "bs=512", "skip=" + std::to_string(base),
                              "count=" + std::to_string(blocks), "status=none"});
    return out;
  }
  // Looks the partition up by id in the map as the queue would leave it, so it still finds a
  // partition whose size a queued operation changed. The map is stored in `keptMaps` because the
  // partition returned depends on it after this method ends. Null means no map or no such id.
  std::shared_ptr<PartitionObj> previewed(const KXDiskRef &disk, int64_t id) {
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    keptMaps.push_back(map);
    return map ? map->partitionByID(id) : nullptr;
  }
  std::string sfdiskDump() { return testsupport::run_tool_ok({"sfdisk", "-d", raw}); }
  // The operations the user sees (the replay may add hidden tie-downs of
  // the GUID map's properties).
  std::vector<PartOperationRef> visibleOperations() {
    std::vector<PartOperationRef> v;
    for (const auto &op : ops->operations())
      if (op->shouldBeVisible())
        v.push_back(op);
    return v;
  }
  std::vector<std::string> queueClasses() {
    std::vector<std::string> v;
    for (const auto &op : visibleOperations())
      v.push_back(op->className());
    return v;
  }

  std::unique_ptr<MountRecorder> mounts;
  std::string raw;
  int64_t secondStart = 0;
};

// Returns the rest of the line after the first occurrence of `key`: "Volume Name: " in "Volume
// Name: Cases\n" gives "Cases". A missing key gives an empty string, and a last line without a
// newline runs to the end of the text, since substr cuts an oversized count.
std::string lineAfter(const std::string &text, const std::string &key) {
  size_t at = text.find(key);
  if (at == std::string::npos)
    return {};
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// ---------------------------------------------------------------- committed formats

TEST_F(FormatTest, CommittedFormatsPassTheirJudges) {
  for (const char *tool : {"sfdisk", "sgdisk", "dd", "cmp", "fsck.fat", "mlabel", "ntfsfix", "ntfsresize",
                           "ntfslabel", "fsstat"})
    REQUIRE_TOOL(tool);
  enum Judge { FAT, NTFS, HFS };
  // `judge` chooses the partition scheme and the filesystem tools, and `mbrType` chooses how the
  // partition table is checked, so the two must agree: the HFS cases use the GUID image and leave
  // `mbrType` null. `fsType` is read in the HFS branch alone.
  struct Case {
    const char *what;
    Judge judge;
    FormatParameters parameters;
    const char *mbrType;   // sfdisk -d's type of the partition (PC disks)
    const char *fsType;    // fsstat's (HFS)
    bool wrapped;
  } cases[] = {
      {"FAT, automatic clusters", FAT, request(fat(), {{kFormatVolumeName, "FATVOL"}}), "e", nullptr, false},
      {"FAT, 4 KiB clusters", FAT, request(fat(), {{kFormatVolumeName, "CLUSTERS"}, {kFormatClusterSize, 4096u}}),
       "e", nullptr, false},
      {"NTFS", NTFS, request(ntfs(), {{kFormatVolumeName, "Ntfs Volume"}}), "7", nullptr, false},
      {"HFS Plus, journaled", HFS,
       request(hfs(), {{kFormatVolumeName, "Journaled"}, {"Journaled", FormatValue(FormatNull{})}}), nullptr, "HFS+",
       false},
      {"HFSX", HFS, request(hfs(), {{kFormatVolumeName, "Cases"}, {"Case Sensitive", true}}), nullptr, "HFSX", false},
      {"HFS Plus, wrapped", HFS, request(hfs(), {{kFormatVolumeName, "Wrapped"}, {"Wrapped", FormatValue(FormatNull{})}}),
       nullptr, "HFS+", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = c.judge == HFS ? gptDisk("commit" + std::to_string(n++)) : pcDisk("commit" + std::to_string(n++));
    // The id comes from the map on disk and the partition from the queue's map, which is asked
    // before anything is queued. The id is what the rest of the case uses, as it still names the
    // partition if its size changes.
    std::shared_ptr<PartitionObj> p = previewed(disk, controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID());
    ASSERT_TRUE(p);
    const int64_t id = p->partitionID();
    const std::string other = otherHash();
    // The hash spans the whole 64 MiB, partition table included, so the check after the operation
    // is queued catches a stray write anywhere and not just in the formatted partition.
    const std::string whole = testsupport::sha256OfRange(raw, 0, kImageBytes);

    ASSERT_TRUE(ops->addOperation(PartFormatOperation::formatOperationForDevice(disk, id, c.parameters))) << failure();
    endOfAction();
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), whole) << "a preview writes nothing";
    mounts->clear();
    ASSERT_TRUE(commit()) << failure();
    EXPECT_TRUE(mounts->willMount(disk));

    const std::string name = c.parameters.find(kFormatVolumeName)->stringValue();
    // The partition as the commit left it (a forced resize may have cut it
    // to the size the filesystem uses).
    std::shared_ptr<PartitionObj> onDisk = controller->partitionMapForDevice(disk)->partitionByID(id);
    ASSERT_TRUE(onDisk);
    const uint64_t blocks = onDisk->size();
    EXPECT_LE(blocks, kFirstBlocks);
    // Cut at the committed size and not at kFirstBlocks, so a filesystem that claims more blocks
    // than its partition has is handed a file that is too short for it.
    const std::string part = extracted("commit" + std::to_string(n), kFirstStart, blocks);
    switch (c.judge) {
    case FAT: {
      // With -n fsck.fat changes nothing and reports what it finds through its exit status. mlabel
      // puts the label into a sentence, so the name is searched for in its output;
      // MTOOLS_SKIP_CHECK turns off the mtools checks of the boot sector, since just the label is
      // wanted here.
      TaskResult fsck = testsupport::run_tool({"fsck.fat", "-n", part});
      EXPECT_EQ(fsck.exitStatus, 0) << fsck.output << fsck.error;
      TaskResult label = testsupport::run_tool({"env", "MTOOLS_SKIP_CHECK=1", "mlabel", "-s", "-i", part, "::"});
      EXPECT_NE(label.output.find(name), std::string::npos) << label.output << label.error;
      break;
    }
    case NTFS: {
      // Both checks leave the copy unwritten: -n makes ntfsfix a dry run and -i makes ntfsresize
      // report only. ntfslabel prints the bare name and a newline, so its output can be compared
      // whole.
      TaskResult fix = testsupport::run_tool({"ntfsfix", "-n", part});
      EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
      TaskResult info = testsupport::run_tool({"ntfsresize", "-i", "-f", part});
      EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
      TaskResult label = testsupport::run_tool({"ntfslabel", part});
      EXPECT_EQ(label.output, name + "\n") << label.error;
      break;
    }
    case HFS: {
      // Where fsstat is to look for the volume. It stays 0 for a plain volume; for a wrapped one
      // it becomes the start of the embedded volume, because at 0 fsstat would meet the HFS
      // wrapper and not the HFS Plus volume that the case expects.
      uint64_t at = 0;
      {
        // The inner scope ends the image object's life before fsstat opens the same file. The
        // volume was opened on `img.c`, so it is closed before that object goes.
        hfstest::Image img(part);
        HFSVolume *v = hfs_open(img.c, 0, 0, blocks * 512, "r");
        ASSERT_TRUE(v) << hfstest::last_error_text();
        EXPECT_EQ(hfs_check_volume(v, false, false), 0) << hfstest::last_error_text();
        EXPECT_EQ(hfs_fs_is_wrapper(v), c.wrapped);
        if (hfs_fs_is_wrapper(v)) {
          // A wrapped format makes two volumes, and the check of the outer one is followed by a
          // separate check of the inner one. The embedded volume was opened through `v`, so it is
          // closed first.
          HFSVolume *e = hfs_fs_open_embedded(v, "r");
          ASSERT_TRUE(e) << hfstest::last_error_text();
          EXPECT_EQ(hfs_check_volume(e, false, false), 0) << hfstest::last_error_text();
          hfs_fs_close(e);
        }
        hfs_fs_close(v);
      }
      if (c.wrapped) {
        // The offset is read from the map controller's partition after the commit, so this also
        // shows that the properties there describe the new filesystem. The value goes unconverted
        // to fsstat's -o, which counts sectors.
        std::shared_ptr<PartitionObj> read = controller->partitionMapForDevice(disk)->partitionByID(id);
        ASSERT_TRUE(read);
        at = read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
      }
      std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(at), part});
      EXPECT_EQ(lineAfter(fs, "File System Type: "), c.fsType) << fs;
      EXPECT_EQ(lineAfter(fs, "Volume Name: "), name) << fs;
      break;
    }
    }
    if (c.mbrType) {
      const std::string dump = sfdiskDump();
      const std::string size = std::to_string(blocks);
      // sfdisk -d pads its numbers to 12 columns: 49152 has five digits and gets seven spaces. The
      // newline after the type belongs to the match, so that "7" cannot match the beginning of a
      // longer type and no further field may follow.
      EXPECT_NE(dump.find("start=        2048, size=" + std::string(12 - size.size(), ' ') + size +
                          ", type=" + std::string(c.mbrType) + "\n"),
                std::string::npos)
          << dump;
      testsupport::JudgeResult judged = testsupport::sfdiskJudge(raw);
      EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
    } else {
      testsupport::JudgeResult judged = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
    }
    EXPECT_EQ(otherHash(), other);
    // A successful commit uses the queue up. The next case starts with an empty queue too, which
    // it needs because the operation controller is shared by all the cases.
    EXPECT_EQ(queueClasses(), std::vector<std::string>{});
  }
}

// The kernel's own driver mounts what a committed HFS format made; where it
// writes (it mounts journaled volumes read-only) it writes to it and reads
// the write back.
TEST_F(FormatTest, TheKernelMountsACommittedHFSFormat) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_KERNEL_RIG();
  struct Case {
    const char *what;
    FormatParameters parameters;
    bool writes;
  } cases[] = {
      {"HFS Plus, journaled", request(hfs(), {{kFormatVolumeName, "Kernel"}, {"Journaled", FormatValue(FormatNull{})}}),
       false},
      {"HFSX", request(hfs(), {{kFormatVolumeName, "KernelX"}, {"Case Sensitive", true}}), true},
      {"HFS Plus", request(hfs(), {{kFormatVolumeName, "Plain"}}), true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = gptDisk("kernel" + std::to_string(n++));
    const int64_t id = controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID();
    ASSERT_TRUE(ops->addOperation(PartFormatOperation::formatOperationForDevice(disk, id, c.parameters))) << failure();
    endOfAction();
    ASSERT_TRUE(commit()) << failure();
    // The size is read after the commit, since a resize may have joined the format; the kernel
    // must be given the partition as it now stands, not the 49152 blocks it was made with.
    const uint64_t blocks = controller->partitionMapForDevice(disk)->partitionByID(id)->size();
    hfsrig::KernelOptions options;
    options.writable = c.writes;
    // Both scripts print "RIG-READ formatted", so one check serves both. In the writable one the
    // text comes from the file just written, and the && chain keeps sed from running after a
    // failed write or sync; in the read-only one it means that the listing worked. RIG-DONE
    // appears only if the unmount succeeded.
    const std::string job =
        c.writes ? "rig_mount rw\necho formatted > /mnt/probe && sync && sed 's/^/RIG-READ /' /mnt/probe\n"
                   "umount /mnt && echo RIG-DONE\n"
                 : "rig_mount ro\nls -a /mnt > /dev/null && echo RIG-READ formatted\numount /mnt && echo RIG-DONE\n";
    // The volume is passed as a byte range of the whole image: it starts at 2048 * 512 = 1048576
    // bytes and is as long as the committed partition.
    hfsrig::KernelRun run = hfsrig::run_kernel(hfsrig::Volume{raw, uint64_t(kFirstStart) * 512, blocks * 512}, job, options);
    ASSERT_TRUE(run.ok) << run.error << run.output;
    EXPECT_NE(run.output.find("RIG-READ formatted"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RIG-DONE"), std::string::npos) << run.output;
    // Guards the writable cases against a driver that mounts the volume but turns writes down: the
    // shell's message about the failed redirection would contain this text.
    EXPECT_EQ(run.output.find("Read-only file system"), std::string::npos) << run.output;
  }
}

// ---------------------------------------------------------------- the preview

TEST_F(FormatTest, ThePreviewShowsTheFormattedPartitionAndWritesNothing) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("cmp");
  struct Case {
    const char *what;
    FormatParameters parameters;
    std::optional<std::string> name;
  } cases[] = {
      {"FAT with a name", request(fat(), {{kFormatVolumeName, "PREVIEW"}}), "PREVIEW"},
      {"FAT without a name", request(fat()), std::nullopt},
      {"NTFS with a name", request(ntfs(), {{kFormatVolumeName, "Win"}}), "Win"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = pcDisk("preview" + std::to_string(n++));
    const std::string copy = dir.file("preview.copy");
    // The copy is taken before the operation is queued and serves as the reference for cmp.
    // --sparse=always turns runs of zeros into holes, which read back as zeros, so the comparison
    // is unaffected while the copy takes less room.
    testsupport::run_tool_ok({"cp", "--sparse=always", raw, copy});
    const int64_t id = controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID();
    auto format = PartFormatOperation::formatOperationForDevice(disk, id, c.parameters);
    ASSERT_TRUE(ops->addOperation(format)) << failure();
    endOfAction();
    std::shared_ptr<PartitionObj> p = previewed(disk, id);
    ASSERT_TRUE(p);
    const PartitionSupportClass *cls = c.parameters.supportClass();
    // A support object made anew on the previewed partition is asked what a format with these
    // parameters promises. The partition's own properties and size limits must agree with the
    // answers, which ties the preview to the support class without writing its numbers into the
    // test.
    auto object = cls->supportObjectWithPartition(*p);
    PartitionSupportFormatting *formatting = formattingSupport(object.get());
    ASSERT_TRUE(formatting);
    auto promised = formatting->filesystemPropertiesAfterFormatWithParameters(&c.parameters);
    ASSERT_TRUE(promised && p->filesystemProperties());
    EXPECT_EQ(TMProperty::find(p->filesystemProperties().get(), kPropFSType)->value().description(),
              TMProperty::find(promised.get(), kPropFSType)->value().description());
    EXPECT_EQ(p->realMaximumSize(), formatting->maximumSizeAfterFormatWithParameters(&c.parameters));
    EXPECT_EQ(p->realMinimumSize(), formatting->minimumSizeAfterFormatWithParameters(&c.parameters));
    // A format without a name must leave the stored name absent, not empty: the optional
    // comparison tells std::nullopt from a string of length 0.
    EXPECT_EQ(p->storedPartitionName(), c.name);
    EXPECT_EQ(p->attributeValueForKey(kSupportClass), TMValue(cls->className()));
    EXPECT_EQ(p->filesystemValidity(), kFilesystemValidityValid);
    EXPECT_EQ(format->partitionSizeInBytes(), p->sizeInBytes()) << "as the apply after the forced resize found it";
    TaskResult same = testsupport::run_tool({"cmp", raw, copy});
    EXPECT_EQ(same.exitStatus, 0) << same.output;
    // Empties the queue so that the next case, on a new disk but with the same operation
    // controller, starts afresh.
    ops->cancelAllOperations();
    endOfAction();
  }
}

TEST_F(FormatTest, AFATPreviewDeclaresAnUncachedExclusiveWindow) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("requirement");
  const int64_t id = controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID();
  table->setEntry(disk, controller->partitionMapForDevice(disk));
  // The context is built here instead of through perform(), because that helper drops its context
  // and the requirements are read from it afterwards. Nothing asks this context to commit.
  auto context = KXOperationContext::contextWithOperationController(table);
  ASSERT_TRUE(context->performOperation(PartFormatOperation::formatOperationForDevice(disk, id, request(fat()))));
  std::vector<uint32_t> windows;
  for (const auto &r : context->requirements())
    if (auto w = std::dynamic_pointer_cast<KXPartitionRequirement>(r))
      if (w->partition() && w->partition()->partitionID() == id)
        windows.push_back(w->options().word);
  // Comparing the whole vector demands exactly one requirement on this partition with exactly this
  // option word; a second window, or one flag more or less, fails the test.
  EXPECT_EQ(windows, std::vector<uint32_t>{0x15});
}

// ---------------------------------------------------------------- refusals

TEST_F(FormatTest, RefusalsLeaveTheQueueAsItWas) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("sgdisk");
  // The parameters hold the address of the class and not a copy, so it has static storage and is
  // still there when the fixture is torn down after the test body.
  static PlainSupportClass plain;
  struct Case {
    const char *what;
    // The disk is made by a function that runs when its case comes up. Were the disks made in the
    // table, `raw` and `secondStart` would already belong to the last one, and the wipe below
    // would look for the second partition at the wrong block. As for the sizes, 150 GiB in
    // 512-byte clusters would be 314572800 clusters, more than the 268435456 that FAT32's 28-bit
    // cluster numbers can tell apart.
    std::function<KXDiskRef(FormatTest &)> disk;
    FormatParameters parameters;
    bool freeZone;
  } cases[] = {
      {"a free zone", [](FormatTest &t) { return t.pcDisk("free"); }, request(fat()), true},
      {"a class that does not format", [](FormatTest &t) { return t.pcDisk("plain"); }, request(&plain), false},
      {"no support class", [](FormatTest &t) { return t.pcDisk("noclass"); }, FormatParameters{{kFormatVolumeName, "X"}},
       false},
      {"a wrapped HFS Plus volume on 300 GiB",
       [](FormatTest &t) { return t.gptDisk("wrap300", 300 * kGiB / 512, 301 * kGiB); },
       request(hfs(), {{"Wrapped", FormatValue(FormatNull{})}}), false},
      {"FAT with 512-byte clusters on 150 GiB",
       [](FormatTest &t) { return t.pcDisk("fat150", 150 * kGiB / 512, "c", 151 * kGiB); },
       request(fat(), {{kFormatClusterSize, 512u}}), false},
      {"FAT on 2 MiB", [](FormatTest &t) { return t.pcDisk("fat2", 2 * kMiB / 512); }, request(fat()), false},
      {"NTFS on 8 MiB", [](FormatTest &t) { return t.pcDisk("ntfs8", 8 * kMiB / 512); }, request(ntfs()), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = c.disk(*this);
    // Something queued before, which stays.
    const int64_t second = controller->partitionMapForDevice(disk)->partitionAt(secondStart)->partitionID();
    auto kept = PartWipeOperation::wipeOperationForDevice(disk, second);
    ASSERT_TRUE(ops->addOperation(kept)) << failure();
    endOfAction();
    // Taken after the wipe is queued, so the later comparison covers the preview of the operation
    // that stays, not just the map on disk.
    FrozenPartitionMapRef before = ops->partitionMapForDevice(disk);
    int64_t id = before->partitionAt(kFirstStart)->partitionID();
    if (c.freeZone) {
      // A free zone of the map, or no partition at all where the scheme
      // keeps free space outside its partitions.
      id = 999999;
      for (const auto &z : before->orderedZones())
        if (z->isFree())
          if (auto p = std::dynamic_pointer_cast<PartitionObj>(z))
            id = p->partitionID();
    }
    EXPECT_FALSE(ops->addOperation(PartFormatOperation::formatOperationForDevice(disk, id, c.parameters)));
    endOfAction();
    EXPECT_EQ(queueClasses(), std::vector<std::string>{"PartWipeOperation"});
    // The class name would also match a new wipe put in place of the old one; comparing the
    // references demands that the very same operation object is still queued.
    EXPECT_EQ(visibleOperations(), std::vector<PartOperationRef>{kept});
    FrozenPartitionMapRef after = ops->partitionMapForDevice(disk);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->description(), before->description());
    ops->cancelAllOperations();
    endOfAction();
  }
}

// ---------------------------------------------------------------- texts

TEST_F(FormatTest, Texts) {
  REQUIRE_TOOL("sfdisk");
  KXDiskRef disk = pcDisk("texts");
  FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
  const int64_t id = map->partitionAt(kFirstStart)->partitionID();
  const std::string formatted = "Partition will be formatted.";
  const std::string empty = "Empty volume names are confusing and may not work on all systems.";
  const std::string journal = "All data on the journal partition will be lost.";
  struct Case {
    const char *what;
    FormatParameters parameters;
    std::vector<std::string> warnings;
  } cases[] = {
      {"an absent name", request(fat()), {formatted}},
      {"a name of length 0", request(fat(), {{kFormatVolumeName, ""}}), {formatted, empty}},
      {"a name", request(ntfs(), {{kFormatVolumeName, "n"}}), {formatted}},
      {"the class's own", request(hfs(), {{kFormatVolumeName, ""}, {"Journal Device", FormatValue(FormatNull{})}}),
       {formatted, empty, journal}},
  };
  // These operations are never queued, so the warnings come from the parameters and the support
  // class alone. The general ones come first and the class's own last, and an absent name, unlike
  // an empty one, brings no warning about names.
  for (const Case &c : cases)
    EXPECT_EQ(PartFormatOperation::formatOperationForDevice(disk, id, c.parameters)->warnings(), c.warnings) << c.what;

  // Without a map set, the command shows 0 for the partition's index. Parameters with a null value
  // print as the bare key, like "Journaled", and the others as key=value.
  auto format = PartFormatOperation::formatOperationForDevice(
      disk, id, request(hfs(), {{kFormatVolumeName, "Vol"}, {"Journaled", FormatValue(FormatNull{})}, {"Size", 7}}));
  EXPECT_EQ(format->descriptiveName(), "Format");
  EXPECT_EQ(format->command(), "format " + disk->identifier() +
                                   " 0 kFormatFilesystemSupportClass=HFSPartitionSupportClass kFormatVolumeName=Vol "
                                   "Journaled Size=7");
  // Once the operation knows the map before it, the command shows the index which that map gives
  // for the id. A find() result of 0 means that the text starts with the expected words.
  format->setPartitionMapBefore(map);
  EXPECT_EQ(format->command().find("format " + disk->identifier() + " " + std::to_string(map->indexFromID(id)) + " "),
            0u);
  EXPECT_EQ(format->formattedParameters(),
            std::optional<std::string>(
                HFSPartitionSupportClass::shared().formattedParametersFromFormatParameters(format->formatParameters())));
  // The name is shown in curly quotes, written as UTF-8 bytes. The literal is split before the A
  // because a hexadecimal escape takes in every hex digit that follows, and A is one.
  EXPECT_EQ(PartFormatOperation::formatOperationForDevice(disk, id, request(fat(), {{kFormatVolumeName, "A"}}))
                ->formattedParameters(),
            std::optional<std::string>("Volume Name: \xE2\x80\x9C" "A\xE2\x80\x9D"));
  EXPECT_EQ(format->filesystemSupportClass(), hfs());
  auto affected = format->affectedPartitions();
  ASSERT_TRUE(affected && affected->size() == 1);
  EXPECT_EQ(affected->front()->changes(), uint32_t(KXOverwritesPartition));
  EXPECT_TRUE(affected->front()->partition()->isEqual(*format->partitionRef()));

  // setName and the copy.
  EXPECT_TRUE(format->setName("Renamed"));
  // The clone is made after setName(), so it must carry the changed name along with the same set
  // of keys, not the parameters the operation was created with.
  auto copy = std::static_pointer_cast<PartFormatOperation>(format->clone());
  EXPECT_EQ(copy->formatParameters().find(kFormatVolumeName)->stringValue(), "Renamed");
  EXPECT_EQ(copy->formatParameters().keys(), format->formatParameters().keys());
}

// ---------------------------------------------------------------- the add rule

TEST_F(FormatTest, TheAddRuleFoldsAndOrders) {
  REQUIRE_TOOL("sfdisk");
  auto name = [](const PartOperationRef &op) {
    if (auto f = std::dynamic_pointer_cast<PartFormatOperation>(op)) {
      const FormatValue *v = f->formatParameters().find(kFormatVolumeName);
      return "Format '" + (v ? v->stringValue() : std::string("-")) + "'";
    }
    if (auto c = std::dynamic_pointer_cast<PartCreateOperation>(op))
      return "Create '" + c->name().value_or("-") + "'";
    return op->className();
  };
  // Lists all the operations, hidden ones included, unlike queueClasses(). A forced resize would
  // therefore show up as an extra entry, which is why the partition size below matters.
  auto queue = [&] {
    std::vector<std::string> v;
    for (const auto &op : ops->operations())
      v.push_back(name(op));
    return v;
  };
  using Q = std::vector<std::string>;

  // 1 + 8k blocks: a whole number of clusters for both filesystems, so
  // that no resize joins the formats.
  KXDiskRef disk = pcDisk("rules", 49153);
  const int64_t id = controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID();
  auto fmt = [&](const char *n) {
    return PartFormatOperation::formatOperationForDevice(disk, id, request(fat(), {{kFormatVolumeName, n}}));
  };

  // A format after a format: the second only; one undo brings the first
  // back.
  ASSERT_TRUE(ops->addOperation(fmt("FIRST")));
  endOfAction();
  ASSERT_TRUE(ops->addOperation(fmt("SECOND")));
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Format 'SECOND'"}));
  ops->undoManager()->undo();
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Format 'FIRST'"}));

  // A rename after a format: the format's copy takes the name.
  ASSERT_TRUE(ops->addOperation(PartRenameOperation::renameOperationForDevice(disk, id, "NAMED")));
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Format 'NAMED'"}));
  EXPECT_EQ(previewed(disk, id)->storedPartitionName(), std::optional<std::string>("NAMED"));
  // The undo brings back 'FIRST', which shows that the rename was folded into a copy and that the
  // format queued before was left unchanged.
  ops->undoManager()->undo();
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Format 'FIRST'"}));

  // Format, wipe, delete: the format goes, the wipe stays before the
  // delete.
  ASSERT_TRUE(ops->addOperation(PartWipeOperation::wipeOperationForDevice(disk, id)));
  endOfAction();
  EXPECT_EQ(queue(), (Q{"PartWipeOperation"})) << "the wipe overwrites what the format overwrites";
  ASSERT_TRUE(ops->addOperation(fmt("AGAIN")));
  endOfAction();
  ASSERT_TRUE(ops->addOperation(PartDestroyOperation::destroyOperationForDevice(disk, id)));
  endOfAction();
  // The second format was queued behind the wipe, and the delete removes it because its result
  // would be lost anyway. The wipe is kept, as overwriting the data still counts once the
  // partition is gone.
  EXPECT_EQ(queue(), (Q{"PartWipeOperation", "PartDestroyOperation"}));
  ops->cancelAllOperations();
  endOfAction();

  // A format of a partition a queued create makes: the create takes the
  // volume name, both are queued.
  const int64_t created = 0x70000001;
  // The new partition follows directly on the second one, at 53248 + 16384 = 69632, a multiple of
  // 2048, and its 16384 blocks end at 86016, well inside the 131072 blocks of the image.
  auto create = PartCreateOperation::createOperationForDevice(disk, std::string("made"), "Windows_FAT_32",
                                                              secondStart + int64_t(kSecondBlocks), 16384, created);
  ASSERT_TRUE(ops->addOperation(create)) << failure();
  endOfAction();
  // The partition is taken from the create operation, since the map on disk does not have it yet.
  ASSERT_TRUE(ops->addOperation(PartFormatOperation::formatOperationForDevice(
      disk, create->partition(), request(fat(), {{kFormatVolumeName, "MADE"}}))))
      << failure();
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Create 'MADE'", "Format 'MADE'"}));
  // One undo takes back both effects of the last add: the format leaves the queue and the create
  // gets its old name back.
  ops->undoManager()->undo();
  endOfAction();
  EXPECT_EQ(queue(), (Q{"Create 'made'"}));
}

TEST_F(FormatTest, AFATFormatOfARaggedPartitionIsPrecededByAForcedResize) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("fsck.fat");
  // 24 MiB and 3 blocks: not a whole number of clusters past the data
  // offset.
  const uint64_t blocks = kFirstBlocks + 3;
  KXDiskRef disk = pcDisk("ragged", blocks);
  const int64_t id = controller->partitionMapForDevice(disk)->partitionAt(kFirstStart)->partitionID();
  const std::string other = otherHash();
  ASSERT_TRUE(ops->addOperation(
      PartFormatOperation::formatOperationForDevice(disk, id, request(fat(), {{kFormatVolumeName, "RAGGED"}}))))
      << failure();
  endOfAction();
  std::vector<PartOperationRef> queued = ops->operations();
  // The user added one operation and the queue holds two. The order matters: the resize must come
  // first, so that the format lays out its filesystem on the size that remains.
  ASSERT_EQ(queued.size(), 2u);
  auto resize = std::dynamic_pointer_cast<PartResizeOperation>(queued[0]);
  ASSERT_TRUE(resize) << queued[0]->className();
  EXPECT_TRUE(resize->forceUnsafe());
  EXPECT_NE(resize->command().find(" (DESTRUCTIVE)"), std::string::npos) << resize->command();
  EXPECT_EQ(queued[1]->className(), "PartFormatOperation");
  std::shared_ptr<PartitionObj> p = previewed(disk, id);
  ASSERT_TRUE(p);
  const uint64_t newSize = resize->size();
  // The test does not fix the new size, only that it is smaller than the 49155 blocks asked for,
  // that the preview already has it, and that rounding it again changes nothing.
  EXPECT_LT(newSize, blocks);
  EXPECT_EQ(p->size(), newSize);
  EXPECT_EQ(p->roundSizeInBytes(p->sizeInBytes()), p->sizeInBytes());

  ASSERT_TRUE(commit()) << failure();
  // Just the blocks that remain are copied out, so fsck.fat sees the filesystem against the
  // reduced size, and the dump of the partition table below must show that size as well.
  const std::string part = extracted("ragged", kFirstStart, newSize);
  TaskResult fsck = testsupport::run_tool({"fsck.fat", "-n", part});
  EXPECT_EQ(fsck.exitStatus, 0) << fsck.output << fsck.error;
  EXPECT_NE(sfdiskDump().find("size=" + std::string(12 - std::to_string(newSize).size(), ' ') + std::to_string(newSize)),
            std::string::npos)
      << sfdiskDump();
  testsupport::JudgeResult judged = testsupport::sfdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
  EXPECT_EQ(otherHash(), other);
}

// ---------------------------------------------------------------- a failed format

class FaultDisk : public KXDisk {
public:
  // Loads the whole image into a cache in memory, so the commit writes there and the file keeps
  // its contents. The constructor is private, which rules out std::make_shared and calls for a
  // plain new.
  static std::shared_ptr<FaultDisk> make(const std::string &image) {
    auto d = std::shared_ptr<FaultDisk>(new FaultDisk);
    const std::string bytes = testsupport::read_file(image);
    d->raw = fault_cache_create(bytes.size());
    fault_cache_fill(d->raw, 0, bytes);
    return d;
  }
  ~FaultDisk() override { cache_release(raw); }
  uint64_t mediaSize() const override { return fault_cache_length(raw); }
  std::string mediaName() const override { return "fault disk"; }
  std::string bestName() const override { return "fault disk"; }
  std::string identifier() const override { return "faultdisk"; }
  KXImage mediaIcon() const override { return KXImage{{"drive-harddisk"}, {}, 0, 0}; }
  bool mediaIsEjectable() const override { return false; }
  // Answers within the call itself and always with success, as do the unmount and eject below, so
  // the one thing that can go wrong in these tests is the write fault that the test sets. A null
  // callback is accepted and skipped.
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override {
    if (cb)
      cb->mountSucceededForDisk(self());
  }
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    if (cb)
      cb->unmountSucceededForDisk(self());
  }
  using KXDisk::unmountWithOptions;
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override {
    if (cb)
      cb->ejectSucceededForDisk(self());
  }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *) override {
    return DiskCache::diskCacheWithCache(raw);
  }
  // Released by the destructor, so a test must keep the disk alive while it calls the fault_cache
  // functions on this. Not to be confused with the fixture's `raw`, which is the path of the image
  // file.
  cache *raw = nullptr;

private:
  FaultDisk() = default;
};

TEST_F(FormatTest, AFailedFormatAtCommitAnswersNoAndStillRefreshesAndMounts) {
  REQUIRE_TOOL("sfdisk");
  struct Case {
    const char *what;
    const PartitionSupportClass *cls;
    const char *reason;
  } cases[] = {
      {"FAT", fat(), "FAT filesystem format failed"},
      {"NTFS", ntfs(), "NTFS filesystem format failed."},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The returned disk is not wanted: the call is made for the image file it leaves at `raw`,
    // which the next line loads.
    pcDisk("fault" + std::to_string(n++));
    auto disk = FaultDisk::make(raw);
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(onDisk);
    // The map the commit starts from names the partition's filesystem
    // "stale": the refresh replaces that.
    PartitionMapRef scripted = onDisk->copy();
    // The map from the controller is frozen, so the changes go into a copy, which is frozen in
    // turn before it is handed to the commit.
    std::shared_ptr<PartitionObj> p = scripted->partitionAt(kFirstStart);
    ASSERT_TRUE(p && p->base() == kFirstStart);
    p->setFilesystemName(std::string("stale"));
    p->setFilesystemValidity(kFilesystemValidityPending);
    const int64_t id = p->partitionID();
    FrozenPartitionMapRef map = PartitionMap::freeze(scripted);
    // The first sector holds the PC partition table. It is saved before the commit to be compared
    // at the end.
    const std::string mapBytes = fault_cache_contents(disk->raw, 0, 512);

    // Only writes to the first partition fail, from byte 1048576 on for 24 MiB. The partition
    // table lies outside that range, so a write to it would succeed and be noticed; the check at
    // the end is thus not met merely because of the fault.
    fault_cache_fail_writes_at(disk->raw, uint64_t(kFirstStart) * 512, kFirstBlocks * 512, EIO);
    // The error and the published maps of the case before are cleared, so that the checks below
    // speak of this commit alone.
    controller->setFailureError(std::nullopt);
    table->published.clear();
    // Passing the scripted map makes the commit start from the marked partition instead of what
    // the controller reads from the disk. The failure has to come back as false from the perform
    // and as the support class's own text in the controller.
    EXPECT_FALSE(perform(disk, PartFormatOperation::formatOperationForDevice(disk, id, request(c.cls)), true, map));
    ASSERT_TRUE(controller->failureError());
    EXPECT_EQ(controller->failureError()->localizedDescription(), c.reason);
    // Refreshed, published, and the mount scheduled; the map was not
    // written (the commit stopped).
    ASSERT_EQ(table->published.size(), 1u);
    std::shared_ptr<PartitionObj> refreshed = table->published[0]->partitionByID(id);
    ASSERT_TRUE(refreshed);
    // Both marks must be gone, which shows that the filesystem information was read anew after the
    // failure and not just carried over from the map that went in.
    EXPECT_NE(refreshed->filesystemName(), std::optional<std::string>("stale"));
    EXPECT_NE(refreshed->filesystemValidity(), kFilesystemValidityPending);
    std::vector<KXDiskRef> toMount = controller->unmountedDisks();
    EXPECT_NE(std::find(toMount.begin(), toMount.end(), KXDiskRef(disk)), toMount.end());
    EXPECT_EQ(fault_cache_contents(disk->raw, 0, 512), mapBytes);
    // The controller lets go of this case's disk before the next case brings another one with the
    // same identifier.
    controller->closeEverything();
    controller->releaseClaimedDisks();
  }
}

} // namespace
