// The operation controller's add rules on image disks: what the queue holds
// after a new operation is folded into the queued ones, cancels them out or
// replaces them; what a refusal leaves (queue, previewed maps, history); and
// that one undo takes back exactly the new operation's add, one redo brings
// it back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartWipeOperation.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace optest;

namespace {

// Bytes, while the bases and sizes handed to the operations count blocks of 512 bytes: 1 MiB is
// 2048 blocks, so "+8M" in an image's partition list reads back as a size of 16384.
constexpr uint64_t kMiB = 1024 * 1024;
// 32 MiB make 65536 blocks. The fourth partition of a GUID disk ends at block 55296, so the whole
// layout fits with room left for the backup table at the end.
constexpr uint64_t kImageBytes = 32 * kMiB;
// Where the tests create partitions on the GUID disks: free space after the
// second partition.
constexpr int64_t kFreeBase = 40960;

// Turns the main run loop once without waiting, which marks the end of one user action. The tests
// call it after an add so that the next undo takes back that add alone; leaving it out between two
// adds could join them into one undo step.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

// The type of partitions whose filesystem wants the 128 MB boot reserve
// after them (a GUID type no other test here binds).
constexpr const char *kInstallerType = "Apple_Boot";

// Adds nothing to the base object, because the one answer these tests need from the filesystem,
// the wish for the boot reserve, is given by the class below.
class InstallerSupportObject : public PartitionSupportObject {};
class InstallerSupportClass : public PartitionSupportClass {
public:
  // Only a name to tell the class by; the binding to a partition type is made in install().
  std::string className() const override { return "InstallerSupportClass"; }
  // This answer is what sets the type apart: a partition of this type may get its boot reserve
  // settled by the replay, as the big disk in the second test shows.
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<InstallerSupportObject>();
  }
  // Binds the class to its type in the process-wide type map. The map is given the address of a
  // local static, which stays valid until the process ends, and the once flag keeps it to one
  // registration although SetUp calls this for every test of the fixture.
  static void install() {
    static InstallerSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kInstallerType, &cls); });
  }
};

// A filesystem that formats any partition (writing nothing: the table
// never commits), unless the request holds "Refuse".
class FormatDoubleObject : public PartitionSupportObject, public PartitionSupportFormatting {
public:
  // Looks only for the presence of the key, not at its value, so the null value that format()
  // stores under "Refuse" is enough to make the format fail.
  bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &,
                                  PartOperationDelegate *) override {
    return !parameters.contains("Refuse");
  }
  std::shared_ptr<const TMPropertyList> filesystemPropertiesAfterFormatWithParameters(const FormatParameters *) override {
    return nullptr;
  }
  // Together with the minimum of 1 below, this keeps the partition's size from being a reason to
  // refuse, so the only refusal by this double is the one a row asks for.
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *) override { return kPartitionNoMaximumSize; }
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *) override { return 1; }
};
// Never registered for a partition type. A format request carries a pointer to the shared instance
// instead, so the partitions keep the support class of their own type until a request names this
// one.
class FormatDoubleClass : public PartitionSupportClass {
public:
  std::string className() const override { return "FormatDoubleClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<FormatDoubleObject>();
  }
  // One instance for the whole process: the requests hold its address, and queued operations may
  // outlive the call that made them.
  static const FormatDoubleClass &shared() {
    static FormatDoubleClass cls;
    return cls;
  }
};

// Holds the operation controller under test, short makers for the operations, and the code that
// turns the queue into text. Partitions are known by names such as "A2" throughout, and labels
// translates between these names and the partition IDs, so a disk must be labelled before an
// operation is made for it.
class CoalescingRulesTest : public ControllerTest {
protected:
  // The base fixture goes first because the operation controller is built on its map controller.
  // The installer type must be bound before a test reads a map or creates a partition of that
  // type.
  void SetUp() override {
    ControllerTest::SetUp();
    InstallerSupportClass::install();
    ops = KXOperationController::create(controller);
  }
  // Takes down in the reverse order: the run loop turns while the operation controller still
  // exists, and that controller is let go before the base fixture takes down the map controller
  // under it.
  void TearDown() override {
    endOfAction();
    ops.reset();
    ControllerTest::TearDown();
  }

public:
  // A GUID disk: partitions "X1" (8 MiB at block 2048), "X2" (4 MiB at
  // block 20480), "X3" and "X4" (1 MiB at blocks 49152 and 53248), X the
  // disk's letter, all Microsoft basic data.
  KXDiskRef gptDisk(const std::string &letter) {
    std::string raw;
    // The serial number keeps the image names apart when two disks share a letter, as the GUID and
    // the Apple disk "A" of the first test do: they become A0 and A1. The layout leaves blocks
    // 28672 to 49151 free between X2 and X3, which is the room for growing X2 and for the created
    // partitions.
    KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, letter + std::to_string(serial++), kImageBytes,
                                                 {"-n", "1:2048:+8M", "-n", "2:20480:+4M", "-n", "3:49152:+1M", "-n",
                                                  "4:53248:+1M", "-t", "1:0700", "-t", "2:0700", "-t", "3:0700",
                                                  "-t", "4:0700"},
                                                 &raw));
    label(disk, letter);
    return disk;
  }
  // An Apple disk: its map entry, then "X1" to "X4" of 4 MiB each.
  KXDiskRef appleDisk(const std::string &letter) {
    KXDiskRef disk =
        ImageDisk::make(partedImage(dir, letter + std::to_string(serial++), kImageBytes,
                                    {"mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "5MiB", "mkpart", "two", "hfs+",
                                     "5MiB", "9MiB", "mkpart", "three", "hfs+", "9MiB", "13MiB", "mkpart", "four",
                                     "hfs+", "13MiB", "17MiB"}));
    label(disk, letter);
    return disk;
  }
  // Names the disk and its partitions (numbered by base) for the queue's
  // signatures.
  void label(const KXDiskRef &disk, const std::string &letter) {
    // Goes through the map controller, not the operation controller, so labelling shows the disk
    // as read, without queued operations, and does not start a replay.
    diskLabels.emplace_back(disk, letter);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    ASSERT_TRUE(map);
    int n = 0;
    // The count rises only for zones that get a name, so free space does not use up a number.
    for (const auto &zone : map->orderedZones()) {
      auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
      // The limit of 2048 blocks (1 MiB) leaves out the Apple disk's own map entry, which lies
      // before the first partition at 1 MiB. Without it that entry would become "A1" and the names
      // would be off by one. X3 and X4 of the GUID disks have exactly 2048 blocks and still count.
      if (p && !p->isFree() && p->size() >= 2048)
        labels[p->partitionID()] = letter + std::to_string(++n);
    }
  }
  // Searches the labels by name. A created partition is found as soon as create() has made its
  // operation, even before that is queued. With two equal names the lowest ID would win, so names
  // must be unique among the labels in use.
  int64_t id(const std::string &name) const {
    for (const auto &[i, l] : labels)
      if (l == name)
        return i;
    // Fails the test but still returns. The value is -2 because labelOf() takes -1 for the disk
    // itself, so a missing name cannot pass for an operation on the whole disk.
    ADD_FAILURE() << "no partition " << name;
    return -2;
  }
  std::string labelOf(const KXDiskRef &disk, int64_t partitionID) const {
    // An operation on the disk as a whole, such as a new map, has -1 as its partition and shows
    // the disk's letter: "MakeMap A GPTPartitionMap".
    if (partitionID == -1) {
      for (const auto &[d, l] : diskLabels)
        if (d == disk)
          return l;
      return "?";
    }
    auto at = labels.find(partitionID);
    // An ID without a label prints as a number, for example "#999999999", so an unexpected
    // operation in the queue can still be read in a failure message.
    return at == labels.end() ? "#" + std::to_string(partitionID) : at->second;
  }

  // ---- operations
  PartOperationRef create(const KXDiskRef &disk, const std::string &name, uint64_t size,
                          const std::string &type = "MS_Data_Partition", int64_t base = kFreeBase) {
    // The size is in blocks. At the default base of 40960 there are 8192 blocks up to X3 at 49152,
    // so both sizes the table gives the new partition, 2048 and 4096, fit.
    auto op = PartCreateOperation::createOperationForDevice(disk, name, type, base, size, -1);
    // The operation already knows its partition's ID when it is made. Recording it here lets later
    // makers in the same row, such as resize(a, "new", 4096), name a partition that exists only in
    // the queue.
    labels[op->partition()] = name;
    return op;
  }
  // As the main window makes it: from the partition in the previewed map.
  PartOperationRef resize(const KXDiskRef &disk, const std::string &name, uint64_t size) {
    // The previewed map includes the queued operations, which is why a partition made by a queued
    // create is found here. It also means that a second resize starts from the size the first one
    // left, yet the table expects the starting size read from disk: 8192 to 12288, then to 10240,
    // must read "10240 from 8192".
    FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
    auto p = previewed ? previewed->partitionByID(id(name)) : nullptr;
    EXPECT_TRUE(p) << name;
    // A null result makes the caller's ASSERT_TRUE(op) stop the test, so no null operation is
    // added to the queue.
    return p ? PartResizeOperation::resizeOperationForDevice(disk, *p, size) : nullptr;
  }
  // Like the makers after it, this passes only an ID and looks up no map. An operation can
  // therefore be made for a partition the disk lacks, and the refusal, if there is one, comes from
  // the add.
  PartOperationRef destroy(const KXDiskRef &disk, const std::string &name) {
    return PartDestroyOperation::destroyOperationForDevice(disk, id(name));
  }
  PartOperationRef changeType(const KXDiskRef &disk, const std::string &name, const std::string &type) {
    return PartChangeTypeOperation::changeTypeOperationForDevice(disk, id(name), type);
  }
  PartOperationRef reorder(const KXDiskRef &disk, const std::string &name, uint64_t index) {
    return PartReorderOperation::reorderOperationForDevice(disk, id(name), index);
  }
  PartOperationRef rename(const KXDiskRef &disk, const std::string &name, const std::string &newName) {
    return PartRenameOperation::renameOperationForDevice(disk, id(name), newName);
  }
  PartOperationRef wipe(const KXDiskRef &disk, const std::string &name) {
    return PartWipeOperation::wipeOperationForDevice(disk, id(name));
  }
  PartOperationRef format(const KXDiskRef &disk, const std::string &name, const std::string &volumeName,
                          bool refused = false) {
    // The support class travels in the request itself, so the partition's own type plays no part
    // in whether the double accepts the format.
    FormatParameters parameters{{kFormatFilesystemSupportClass, FormatValue(&FormatDoubleClass::shared())},
                                {kFormatVolumeName, volumeName}};
    if (refused)
      parameters.set("Refuse", FormatValue(FormatNull{}));
    return PartFormatOperation::formatOperationForDevice(disk, id(name), parameters);
  }
  // The property is built with the opposite of the wanted value, which stands for its value before
  // the change. Setting A1 to true and then to false thus gives a first operation from false to
  // true, and the second one's target equals the first one's starting value: the pair cancels out.
  PartOperationRef setBool(const KXDiskRef &disk, const std::string &name, const std::string &key, bool value) {
    return PartSetPropertyOperation::setPropertyOperationForDevice(
        disk, id(name), TMProperty::boolPropertyWithKey(key, key, !value), TMValue(value));
  }
  PartOperationRef makeGPTMap(const KXDiskRef &disk) {
    return PartMakeMapOperation::createNewPartitionMapOfType(GPTPartitionMapScheme::shared(), disk);
  }

  // ---- what the queue holds: class, partition and parameters
  std::string signature(const PartOperationRef &op) const {
    auto disk = std::dynamic_pointer_cast<PartDiskOperation>(op);
    // An operation that is not bound to a disk has no device or partition to print, so its class
    // name has to do.
    if (!disk)
      return op->className();
    std::ostringstream s;
    // Drops the four letters "Part" in front and the nine letters "Operation" at the end, 13 in
    // all. "PartResizeOperation" has 19 letters, so 6 are kept from position 4: "Resize".
    s << op->className().substr(4, op->className().size() - 13) << " " << labelOf(disk->device(), disk->partition());
    // The new operation itself (not a copy of an earlier one).
    const char *mark = op == current ? " *" : "";
    if (auto r = std::dynamic_pointer_cast<PartResizeOperation>(op)) {
      // Both sizes are in blocks. The starting size is printed because the rules compare against
      // it: a resize back to it has to vanish.
      s << " " << r->size() << " from " << r->origSize();
    } else if (auto c = std::dynamic_pointer_cast<PartCreateOperation>(op)) {
      s << " " << c->size() << " at " << c->base() << " " << c->type().value_or("-") << " '"
        << c->name().value_or("-") << "'";
      // Shows the choices a create carries. "GPT Bootable=0" behind a create proves that a
      // set-property operation went into it, and a create without such choices prints nothing
      // here.
      if (c->properties())
        for (const auto &p : *c->properties())
          s << " " << p->key() << "=" << p->value().description();
    } else if (auto t = std::dynamic_pointer_cast<PartChangeTypeOperation>(op)) {
      s << " " << t->targetType();
    } else if (auto o = std::dynamic_pointer_cast<PartReorderOperation>(op)) {
      s << " " << o->newIndex();
    } else if (auto n = std::dynamic_pointer_cast<PartRenameOperation>(op)) {
      s << " '" << n->targetName() << "'";
    } else if (auto p = std::dynamic_pointer_cast<PartSetPropertyOperation>(op)) {
      s << " " << (p->property() ? p->property()->key() : "-") << "=" << p->value().description();
    } else if (auto f = std::dynamic_pointer_cast<PartFormatOperation>(op)) {
      // A request may come without a volume name, so the pointer is checked and "-" printed in its
      // place.
      const FormatValue *volumeName = f->formatParameters().find(kFormatVolumeName);
      s << " '" << (volumeName ? volumeName->stringValue() : "-") << "'";
    } else if (auto m = std::dynamic_pointer_cast<PartMakeMapOperation>(op)) {
      s << " " << (m->type() ? m->type()->className() : "-");
    } else {
      // Kinds without a branch of their own, such as wipe and destroy, print their parameter
      // dictionary. For these two it is empty, hence the "{}" in the rows.
      s << " " << describePlistDictionary(op->parameters());
    }
    return s.str() + mark;
  }
  // Keeps the order of the queue, which the comparisons therefore check as well: a wipe has to
  // stand before the delete of the same partition.
  std::vector<std::string> queue() const {
    std::vector<std::string> v;
    for (const auto &op : ops->operations())
      v.push_back(signature(op));
    return v;
  }
  // Gives "domain code: text", or an empty string when the map controller holds no error, so that
  // a row can write "" for a refusal that must stay silent.
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "";
  }

  // Created anew for each test, with an empty queue; inside the table test one controller serves
  // all rows and is emptied between them.
  std::shared_ptr<KXOperationController> ops;
  // The operation a row adds, marked in the signatures.
  PartOperationRef current;
  // Keyed by the partition ID alone, without the disk, so the partitions of the disks labelled at
  // the same time must have different IDs.
  std::map<int64_t, std::string> labels;
  // Searched only when an operation concerns a whole disk.
  std::vector<std::pair<KXDiskRef, std::string>> diskLabels;
  // Counts the images made by this fixture, whatever their letter or kind.
  int serial = 0;
};

using Queue = std::vector<std::string>;
// Makes an operation for disks A and B (and the fixture's helpers).
using Make = std::function<PartOperationRef(CoalescingRulesTest &t, const KXDiskRef &a, const KXDiskRef &b)>;

// One case of the table. Operations are held as functions, not as objects, because some can only
// be made once the earlier ones are queued: a resize of "new" needs the create to be in the
// previewed map.
struct Row {
  const char *what;
  // Only the rows that need known entry slots use the Apple disk; its entry 0 is the map, so A1 to
  // A4 start in slots 1 to 4.
  bool apple;              // disk A is an Apple disk (else GUID); B is always a GUID disk
  std::vector<Make> queued; // one user action each, each accepted
  Make added;
  // What addOperation returns, which is not the same as being queued: a delete of an unknown
  // partition answers true and leaves no entry, and a rename that goes into a queued format
  // answers true as well.
  bool answer;
  // For the reorders the slots follow the one given up. With A1 to 2, A4 to 3 and A3 to 1 queued,
  // a new reorder of A1 drops its first one: A4's slot 3 lies above 2 and becomes 2, while A3's
  // slot 1 stays.
  Queue after;
  std::string error; // the map controller's failure error after the add ("" none)
  // If a refusal records nothing, the undo reaches the last queued action instead. After the
  // refused resize to 60000 blocks the queue is therefore empty, since the accepted resize before
  // it is what gets undone. The refused reorder to slot 200 differs: its undo restores the earlier
  // reorder it had removed.
  Queue undone;      // after one undo
  // Equal to the queue after the add in every row, the marks included, so a redo has to bring back
  // the same operation object and not a copy.
  Queue redone;      // after the redo that follows
};

} // namespace

// Runs each row as a user would: queue the earlier operations one action at a time, add the new
// one, then undo and redo once. The queue is compared after the add, after the undo and after the
// redo.
TEST_F(CoalescingRulesTest, WhatTheQueueHoldsAfterEachRule) {
  // sgdisk makes the GUID images and parted the Apple image, so both must be there before the
  // first disk is made.
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  using T = CoalescingRulesTest;
  using D = const KXDiskRef &;
  // On the GUID disks A1 holds 16384 blocks from 2048 and A2 holds 8192 from 20480. Growing A2 to
  // 12288 ends it at 32768, clear of the create at 40960, so both can be queued together. Growing
  // it to 60000 would end at 80480, past A3 at 49152 and past the image's 65536 blocks, and must
  // be refused.
  const Row rows[] = {
      // ---- resize
      {"a resize of a partition a queued create makes changes the create's size",
       false,
       {[](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.resize(a, "new", 4096); },
       true,
       {"Create new 4096 at 40960 MS_Data_Partition 'new'"},
       "",
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"},
       {"Create new 4096 at 40960 MS_Data_Partition 'new'"}},
      {"a resize back to the size before an earlier resize cancels both out",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }},
       [](T &t, D a, D) { return t.resize(a, "A2", 8192); },
       true,
       {},
       "",
       {"Resize A2 12288 from 8192"},
       {}},
      {"a second resize replaces the first and keeps its starting size",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }},
       [](T &t, D a, D) { return t.resize(a, "A2", 10240); },
       true,
       {"Resize A2 10240 from 8192 *"},
       "",
       {"Resize A2 12288 from 8192"},
       {"Resize A2 10240 from 8192 *"}},
      {"resizes of other partitions and disks are left alone",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }, [](T &t, D, D b) { return t.resize(b, "B2", 12288); }},
       [](T &t, D a, D) { return t.resize(a, "A1", 8192); },
       true,
       {"Resize A2 12288 from 8192", "Resize B2 12288 from 8192", "Resize A1 8192 from 16384 *"},
       "",
       {"Resize A2 12288 from 8192", "Resize B2 12288 from 8192"},
       {"Resize A2 12288 from 8192", "Resize B2 12288 from 8192", "Resize A1 8192 from 16384 *"}},
      {"a resize beyond the free space after the partition is refused without an error",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }},
       [](T &t, D a, D) { return t.resize(a, "A2", 60000); },
       false,
       {"Resize A2 12288 from 8192"},
       "",
       {},
       {"Resize A2 12288 from 8192"}},

      // ---- destroy
      {"a delete of a partition a queued create makes cancels the create",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }, [](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.destroy(a, "new"); },
       true,
       {"Resize A2 12288 from 8192"},
       "",
       {"Resize A2 12288 from 8192", "Create new 2048 at 40960 MS_Data_Partition 'new'"},
       {"Resize A2 12288 from 8192"}},
      {"a delete drops the partition's other operations",
       false,
       {[](T &t, D a, D) { return t.changeType(a, "A2", "Apple_HFS"); },
        [](T &t, D a, D) { return t.resize(a, "A1", 8192); }, [](T &t, D a, D) { return t.resize(a, "A2", 4096); }},
       [](T &t, D a, D) { return t.destroy(a, "A2"); },
       true,
       {"Resize A1 8192 from 16384", "Destroy A2 {} *"},
       "",
       {"ChangeType A2 Apple_HFS", "Resize A1 8192 from 16384", "Resize A2 4096 from 8192"},
       {"Resize A1 8192 from 16384", "Destroy A2 {} *"}},
      {"a delete keeps a wipe of the partition, before it, and drops its rename and type change",
       false,
       {[](T &t, D a, D) { return t.wipe(a, "A2"); }, [](T &t, D a, D) { return t.rename(a, "A2", "two"); },
        [](T &t, D a, D) { return t.changeType(a, "A2", "Apple_HFS"); },
        [](T &t, D a, D) { return t.rename(a, "A1", "one"); }},
       [](T &t, D a, D) { return t.destroy(a, "A2"); },
       true,
       {"Wipe A2 {}", "Rename A1 'one'", "Destroy A2 {} *"},
       "",
       {"Wipe A2 {}", "Rename A2 'two'", "ChangeType A2 Apple_HFS", "Rename A1 'one'"},
       {"Wipe A2 {}", "Rename A1 'one'", "Destroy A2 {} *"}},
      {"a delete the replay cannot apply still answers YES, and is not queued",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }},
       [](T &, D a, D) { return PartDestroyOperation::destroyOperationForDevice(a, 999999999); },
       true,
       {"Resize A2 12288 from 8192"},
       "",
       {"Resize A2 12288 from 8192"},
       {"Resize A2 12288 from 8192"}},

      // ---- new map
      {"a new map drops every operation of its disk, and only of its disk",
       false,
       {[](T &t, D a, D) { return t.resize(a, "A2", 12288); }, [](T &t, D, D b) { return t.resize(b, "B2", 12288); },
        [](T &t, D a, D) { return t.create(a, "new", 2048); }, [](T &t, D, D b) { return t.destroy(b, "B1"); }},
       [](T &t, D a, D) { return t.makeGPTMap(a); },
       true,
       {"Resize B2 12288 from 8192", "Destroy B1 {}", "MakeMap A GPTPartitionMap *"},
       "",
       {"Resize A2 12288 from 8192", "Resize B2 12288 from 8192", "Create new 2048 at 40960 MS_Data_Partition 'new'",
        "Destroy B1 {}"},
       {"Resize B2 12288 from 8192", "Destroy B1 {}", "MakeMap A GPTPartitionMap *"}},

      // ---- rename
      {"a second rename replaces the first",
       false,
       {[](T &t, D a, D) { return t.rename(a, "A2", "first"); }, [](T &t, D a, D) { return t.rename(a, "A1", "one"); }},
       [](T &t, D a, D) { return t.rename(a, "A2", "second"); },
       true,
       {"Rename A1 'one'", "Rename A2 'second' *"},
       "",
       {"Rename A2 'first'", "Rename A1 'one'"},
       {"Rename A1 'one'", "Rename A2 'second' *"}},
      {"a rename of a partition a queued create makes names the create, and is queued as well",
       false,
       {[](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.rename(a, "new", "named"); },
       true,
       {"Create new 2048 at 40960 MS_Data_Partition 'named'", "Rename new 'named' *"},
       "",
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"},
       {"Create new 2048 at 40960 MS_Data_Partition 'named'", "Rename new 'named' *"}},
      {"a rename to an empty name is refused, and the earlier rename stays",
       false,
       {[](T &t, D a, D) { return t.rename(a, "A2", "first"); }},
       [](T &t, D a, D) { return t.rename(a, "A2", ""); },
       false,
       {"Rename A2 'first'"},
       "",
       {},
       {"Rename A2 'first'"}},
      {"an empty name for a partition a queued create makes: the create keeps its name",
       false,
       {[](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.rename(a, "new", ""); },
       false,
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"},
       "",
       {},
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"}},

      // ---- set property
      {"a boot reserve choice for a partition a queued create makes goes into the create",
       false,
       {[](T &t, D a, D) { return t.create(a, "boot", 2048, kInstallerType); }},
       [](T &t, D a, D) { return t.setBool(a, "boot", kGPTPropBootable, false); },
       true,
       {"Create boot 2048 at 40960 Apple_Boot 'boot' GPT Bootable=0"},
       "",
       {"Create boot 2048 at 40960 Apple_Boot 'boot'"},
       {"Create boot 2048 at 40960 Apple_Boot 'boot' GPT Bootable=0"}},
      {"a property set back to its value before an earlier change cancels both out",
       false,
       {[](T &t, D a, D) { return t.setBool(a, "A1", kGPTPropVisibleInWindows, true); },
        [](T &t, D a, D) { return t.setBool(a, "A2", kGPTPropVisibleInWindows, true); }},
       [](T &t, D a, D) { return t.setBool(a, "A1", kGPTPropVisibleInWindows, false); },
       true,
       {"SetProperty A2 GPT Visible In Windows=1"},
       "",
       {"SetProperty A1 GPT Visible In Windows=1", "SetProperty A2 GPT Visible In Windows=1"},
       {"SetProperty A2 GPT Visible In Windows=1"}},
      {"a property set to a value other than its value before: only the new change",
       false,
       {[](T &t, D a, D) { return t.setBool(a, "A1", kGPTPropVisibleInWindows, true); },
        [](T &t, D a, D) { return t.setBool(a, "A2", kGPTPropVisibleInWindows, true); }},
       [](T &t, D a, D) { return t.setBool(a, "A1", kGPTPropVisibleInWindows, true); },
       true,
       {"SetProperty A2 GPT Visible In Windows=1", "SetProperty A1 GPT Visible In Windows=1 *"},
       "",
       {"SetProperty A1 GPT Visible In Windows=1", "SetProperty A2 GPT Visible In Windows=1"},
       {"SetProperty A2 GPT Visible In Windows=1", "SetProperty A1 GPT Visible In Windows=1 *"}},
      {"a fourth partition visible in Windows is refused with the map's error",
       false,
       {[](T &t, D a, D) { return t.setBool(a, "A1", kGPTPropVisibleInWindows, true); },
        [](T &t, D a, D) { return t.setBool(a, "A2", kGPTPropVisibleInWindows, true); },
        [](T &t, D a, D) { return t.setBool(a, "A3", kGPTPropVisibleInWindows, true); }},
       [](T &t, D a, D) { return t.setBool(a, "A4", kGPTPropVisibleInWindows, true); },
       false,
       {"SetProperty A1 GPT Visible In Windows=1", "SetProperty A2 GPT Visible In Windows=1",
        "SetProperty A3 GPT Visible In Windows=1"},
       "GPTErrorDomain 1: Due to technical constraints, Tamsel will only allow you to have up to three partitions "
       "visible to Windows. If you want this partition to be visible in Windows, uncheck this property on one of "
       "your other partitions.",
       {"SetProperty A1 GPT Visible In Windows=1", "SetProperty A2 GPT Visible In Windows=1"},
       {"SetProperty A1 GPT Visible In Windows=1", "SetProperty A2 GPT Visible In Windows=1",
        "SetProperty A3 GPT Visible In Windows=1"}},

      // ---- change type
      {"a type change back to the type before an earlier one cancels both out",
       false,
       {[](T &t, D a, D) { return t.changeType(a, "A2", "Apple_HFS"); }},
       [](T &t, D a, D) { return t.changeType(a, "A2", "MS_Data_Partition"); },
       true,
       {},
       "",
       {"ChangeType A2 Apple_HFS"},
       {}},
      {"a second type change takes the first one's place",
       false,
       {[](T &t, D a, D) { return t.changeType(a, "A2", "Apple_HFS"); },
        [](T &t, D a, D) { return t.resize(a, "A1", 8192); }},
       [](T &t, D a, D) { return t.changeType(a, "A2", "Linux_Ext2FS"); },
       true,
       {"ChangeType A2 Linux_Ext2FS *", "Resize A1 8192 from 16384"},
       "",
       {"ChangeType A2 Apple_HFS", "Resize A1 8192 from 16384"},
       {"ChangeType A2 Linux_Ext2FS *", "Resize A1 8192 from 16384"}},
      {"a type change of a partition a queued create makes goes into the create",
       false,
       {[](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.changeType(a, "new", "Apple_HFS"); },
       true,
       {"Create new 2048 at 40960 Apple_HFS 'new'"},
       "",
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"},
       {"Create new 2048 at 40960 Apple_HFS 'new'"}},
      {"a first type change is queued",
       false,
       {},
       [](T &t, D a, D) { return t.changeType(a, "A1", "Apple_HFS"); },
       true,
       {"ChangeType A1 Apple_HFS *"},
       "",
       {},
       {"ChangeType A1 Apple_HFS *"}},

      // ---- reorder (entries of the Apple disk: 0 the map, 1 to 4 A1 to A4,
      // then free entries)
      {"a second reorder of a partition replaces the first",
       true,
       {[](T &t, D a, D) { return t.reorder(a, "A1", 3); }},
       [](T &t, D a, D) { return t.reorder(a, "A1", 4); },
       true,
       {"Reorder A1 4 *"},
       "",
       {"Reorder A1 3"},
       {"Reorder A1 4 *"}},
      {"the later reorders' slots above the one given up shift down by one",
       true,
       {[](T &t, D a, D) { return t.reorder(a, "A1", 2); }, [](T &t, D a, D) { return t.reorder(a, "A4", 3); },
        [](T &t, D a, D) { return t.reorder(a, "A3", 1); }},
       [](T &t, D a, D) { return t.reorder(a, "A1", 4); },
       true,
       {"Reorder A4 2", "Reorder A3 1", "Reorder A1 4 *"},
       "",
       {"Reorder A1 2", "Reorder A4 3", "Reorder A3 1"},
       {"Reorder A4 2", "Reorder A3 1", "Reorder A1 4 *"}},
      {"reorders that end up changing nothing go, the new one included",
       true,
       {[](T &t, D a, D) { return t.reorder(a, "A1", 3); }, [](T &t, D a, D) { return t.reorder(a, "A2", 2); }},
       [](T &t, D a, D) { return t.reorder(a, "A1", 1); },
       true,
       {},
       "",
       {"Reorder A1 3", "Reorder A2 2"},
       {}},
      {"a reorder to a slot the map lacks: the earlier reorder it replaced stays gone",
       false,
       {[](T &t, D a, D) { return t.reorder(a, "A1", 3); }, [](T &t, D, D b) { return t.reorder(b, "B1", 3); }},
       [](T &t, D a, D) { return t.reorder(a, "A1", 200); },
       false,
       {"Reorder B1 3"},
       "",
       {"Reorder A1 3", "Reorder B1 3"},
       {"Reorder B1 3"}},

      // ---- format
      {"a format after a format of the partition replaces it",
       false,
       {[](T &t, D a, D) { return t.format(a, "A2", "one"); }},
       [](T &t, D a, D) { return t.format(a, "A2", "two"); },
       true,
       {"Format A2 'two' *"},
       "",
       {"Format A2 'one'"},
       {"Format A2 'two' *"}},
      {"a format of a partition a queued create makes gives the create the volume name; both are queued",
       false,
       {[](T &t, D a, D) { return t.create(a, "new", 2048); }},
       [](T &t, D a, D) { return t.format(a, "new", "vol"); },
       true,
       {"Create new 2048 at 40960 MS_Data_Partition 'vol'", "Format new 'vol' *"},
       "",
       {"Create new 2048 at 40960 MS_Data_Partition 'new'"},
       {"Create new 2048 at 40960 MS_Data_Partition 'vol'", "Format new 'vol' *"}},
      {"a rename after a format goes into the format, and is not queued",
       false,
       {[](T &t, D a, D) { return t.format(a, "A2", "one"); }, [](T &t, D a, D) { return t.format(a, "A1", "x"); }},
       [](T &t, D a, D) { return t.rename(a, "A2", "two"); },
       true,
       {"Format A2 'two'", "Format A1 'x'"},
       "",
       {"Format A2 'one'", "Format A1 'x'"},
       {"Format A2 'two'", "Format A1 'x'"}},
      {"a delete after a format and a wipe: the format is gone, the wipe stays before the delete",
       false,
       {[](T &t, D a, D) { return t.format(a, "A2", "one"); }, [](T &t, D a, D) { return t.wipe(a, "A2"); }},
       [](T &t, D a, D) { return t.destroy(a, "A2"); },
       true,
       {"Wipe A2 {}", "Destroy A2 {} *"},
       "",
       {"Wipe A2 {}"},
       {"Wipe A2 {}", "Destroy A2 {} *"}},
      {"a format its support object refuses leaves the queue",
       false,
       {[](T &t, D a, D) { return t.format(a, "A1", "x"); }},
       [](T &t, D a, D) { return t.format(a, "A2", "two", true); },
       false,
       {"Format A1 'x'"},
       "",
       {},
       {"Format A1 'x'"}},
  };
  // The disks are never written: each row starts from an empty queue and
  // the maps read again.
  const KXDiskRef gptA = gptDisk("A"), appleA = appleDisk("A"), b = gptDisk("B");
  // The rows share disks and controller, so what one row leaves behind has to be cleared at the
  // top of the next. A failed EXPECT lets the loop go on, but a failed ASSERT ends the whole test
  // and the later rows do not run.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ops->cancelAllOperations();
    endOfAction();
    const KXDiskRef &a = row.apple ? appleA : gptA;
    // Needed because the GUID and the Apple disk are both called "A": with the labels of both
    // present, id("A1") could return the partition of the wrong disk. It also forgets the
    // partitions created by the row before.
    labels.clear();
    diskLabels.clear();
    label(a, "A");
    label(b, "B");
    // No operation is marked while the row's starting queue is built, so the copy taken in before
    // holds no " *".
    current = nullptr;
    // Comes after the cancelling and the run loop turn, so that nothing from the row before, nor
    // the cancelling itself, is left for this row's undo to reach.
    ops->undoManager()->removeAllActions();
    for (const Make &make : row.queued) {
      // Made just before it is added, when the previewed map already holds the operations queued
      // ahead of it.
      PartOperationRef op = make(*this, a, b);
      ASSERT_TRUE(op);
      ASSERT_TRUE(ops->addOperation(op)) << signature(op) << ": " << failureText();
      // Closes the action here, so that the undo after the new operation leaves these earlier ones
      // alone.
      endOfAction();
    }
    const Queue before = queue();
    // Kept from before the add, to compare with the maps after a refusal. Both disks are taken,
    // since a refused operation on A must not disturb B either.
    FrozenPartitionMapRef previewed[] = {ops->partitionMapForDevice(a), ops->partitionMapForDevice(b)};
    PartOperationRef op = row.added(*this, a, b);
    ASSERT_TRUE(op);
    // Set before the add, so that from here on the signatures mark the new operation wherever the
    // queue holds this very object.
    current = op;
    bool answer;
    {
      LogCapture quiet; // refusals log the operation the replay removes
      answer = ops->addOperation(op);
    }
    EXPECT_EQ(answer, row.answer);
    // Read straight after the add, before the run loop turns, so the text belongs to this add.
    EXPECT_EQ(failureText(), row.error);
    // Ends the action of the new operation before its undo; the queue is compared only after this
    // turn.
    endOfAction();
    EXPECT_EQ(queue(), row.after);
    // A refusal may still change the queue, as the reorder to slot 200 does by losing the earlier
    // reorder of A1. The previewed map then rightly differs, so the maps are compared only where
    // the queue is the same as before.
    if (!answer && queue() == before) {
      // A refusal that leaves the queue leaves its previewed maps.
      FrozenPartitionMapRef now[] = {ops->partitionMapForDevice(a), ops->partitionMapForDevice(b)};
      for (int i = 0; i < 2; i++) {
        // Both pointers are checked first because the comparison below goes through them.
        ASSERT_TRUE(now[i] && previewed[i]);
        EXPECT_TRUE(now[i]->isEqual(*previewed[i])) << "map " << i;
      }
    }
    ops->undoManager()->undo();
    EXPECT_EQ(queue(), row.undone);
    // Follows the undo directly, with no new operation in between, which would discard what can be
    // redone.
    ops->undoManager()->redo();
    EXPECT_EQ(queue(), row.redone);
  }
}

// The values a GUID map settles after a replay enter the queue through the
// set-property rule, and the user cannot undo them.
TEST_F(CoalescingRulesTest, TieDownsEnterThroughTheSetPropertyRule) {
  REQUIRE_TOOL("sgdisk");
  // A new partition of 5 GiB whose filesystem wants the boot reserve, with
  // room for it: the replay settles the reserve, and the create carries
  // the choice.  Nothing hidden is queued.
  KXDiskRef big = ImageDisk::make(sgdiskImage(dir, "big", 6 * 1024 * kMiB, {"-o"}));
  // The image has an empty table, so this names only the disk; the partition gets its label from
  // create().
  label(big, "C");
  // Lets the first replay of this disk happen now, so that clearing the history below leaves the
  // create as the only action an undo can reach.
  ASSERT_TRUE(ops->partitionMapForDevice(big));
  endOfAction();
  ops->undoManager()->removeAllActions();
  // In blocks: 5 * 1024 MiB times 2048 blocks per MiB gives 10485760, the size that appears in the
  // expected signature.
  constexpr uint64_t k5GiB = 5 * 1024 * 2048;
  // From block 2048 the partition ends at 10487808. The 6 GiB image has 12582912 blocks, so about
  // 1 GiB stays free behind it, far more than the 128 MB the filesystem asks for.
  PartOperationRef installer = create(big, "installer", k5GiB, kInstallerType, 2048);
  ASSERT_TRUE(ops->addOperation(installer)) << failureText();
  endOfAction();
  // A single entry proves that the settled reserve went into the create. There is no " *" although
  // the create is the object added, because this test leaves current unset.
  EXPECT_EQ(queue(), Queue{"Create installer 10485760 at 2048 Apple_Boot 'installer' GPT Bootable=1"});
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(big);
  ASSERT_TRUE(previewed);
  // The reserve has to show in the previewed partition as well, not only in the text of the queued
  // create; bootState() is found on the GUID partition class, hence the cast.
  auto made = std::dynamic_pointer_cast<GPTPartitionObj>(previewed->partitionByID(id("installer")));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bootState(), 1);
  // One undo takes back the create with what it carries.
  ops->undoManager()->undo();
  // Nothing may stay behind: a leftover set-property entry would concern a partition that no
  // longer exists.
  EXPECT_EQ(queue(), Queue{});
  ops->undoManager()->redo();
  EXPECT_EQ(queue(), Queue{"Create installer 10485760 at 2048 Apple_Boot 'installer' GPT Bootable=1"});

  // An EFI System Partition read from disk with a gap before it: the
  // replay queues one hidden set-property operation, which no undo takes
  // back.
  KXDiskRef esp =
      ImageDisk::make(sgdiskImage(dir, "esp", kImageBytes, {"-a", "1", "-n", "1:40:+8M", "-t", "1:ef00"}));
  // The partition starts at block 40, while the GUID header and its table end at block 33, so six
  // free blocks lie before it. The alignment of 1 in the image's arguments keeps sgdisk from
  // moving the start to a rounder block.
  label(esp, "E");
  // Cleared before the replay that settles the value, not after it. Otherwise the canUndo() check
  // below would prove nothing about what the replay itself records.
  ops->undoManager()->removeAllActions();
  // Asking for the previewed map is what makes the replay run for this disk; no operation is added
  // by the test.
  ASSERT_TRUE(ops->partitionMapForDevice(esp));
  endOfAction();
  const std::string tieDown = "SetProperty E1 " + std::string(kGPTPropReserveSpaceBefore) + "=1";
  // The queue spans all disks, so the create on the big disk, brought back by the redo, still
  // stands in front of the settled value.
  const Queue settled{"Create installer 10485760 at 2048 Apple_Boot 'installer' GPT Bootable=1", tieDown};
  EXPECT_EQ(queue(), settled);
  // The settled value is the last entry and must be hidden from the user.
  EXPECT_FALSE(ops->operations().back()->shouldBeVisible());
  // Two operations are queued but one counts as visible: the create.
  EXPECT_EQ(ops->numVisibleOperations(), 1u);
  EXPECT_FALSE(ops->undoManager()->canUndo());
  // A user's change after it undoes without it.
  ASSERT_TRUE(ops->addOperation(rename(esp, "E1", "EFI")));
  endOfAction();
  ops->undoManager()->undo();
  EXPECT_EQ(queue(), settled);
  // The rename was the only action recorded since the history was cleared, so after its undo
  // nothing is left, and the hidden operation cannot be reached by a further undo.
  EXPECT_FALSE(ops->undoManager()->canUndo());
}
