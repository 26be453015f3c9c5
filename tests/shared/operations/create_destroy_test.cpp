// The create and destroy operations: their IDs and copies, texts, the
// translation of a create's type after a scheme change, the GUID boot
// reserve, refusals (nothing written), the destroy's claim, and the
// destroy's row of the ordering rule.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"

#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/operations/BlockFormatter.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "tests/shared/controllers/claim_test_support.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;

namespace {

// Bytes, not blocks. The bases and kNewSize below count blocks, and the fixture turns one into the
// other with a block size of 512.
constexpr uint64_t kMiB = 1024 * 1024;
// 32 MiB is 65536 blocks of 512 bytes, so a create at 40960 with 8192 blocks ends at 49152, still
// inside the image.
constexpr uint64_t kImageBytes = 32 * kMiB;
// Partition 1 at 2048 (8 MiB), partition 2 at 20480 (4 MiB); free space
// from 28672.
constexpr int64_t kBase1 = 2048, kBase2 = 20480, kFreeBase = 40960;
// In blocks: 8192 * 512 bytes is 4 MiB.
constexpr uint64_t kNewSize = 8192;

// ---------------------------------------------------------------- the veto double

// The type bound to the double (a GUID and Apple type without a PC code).
constexpr const char *kVetoType = "Apple_CoreStorage";
// Domain, code and text are checked one by one in RefusalsWriteNothing, to show that the error set
// by the support object reaches the controller unchanged.
constexpr const char *kVetoDomain = "VetoTestDomain";
constexpr long kVetoCode = 5;
constexpr const char *kVetoText = "the test filesystem refuses";

// What the double answers, and how often it was asked.
struct VetoScript {
  // Two separate switches, so a test can refuse the destroy while creates still pass, and the
  // other way round.
  std::atomic<bool> vetoCreate{false}, vetoDestroy{false};
  std::atomic<int> creates{0}, destroys{0};
  // The chained assignments work because assigning to an atomic returns the plain value, not the
  // atomic.
  void reset() {
    vetoCreate = vetoDestroy = false;
    creates = destroys = 0;
  }
  // One script for the whole process, because the support objects are made inside the class
  // registered for the type and a test holds no reference to them. The state therefore outlives a
  // test, which is why the fixture resets it both before and after.
  static VetoScript &shared() {
    static VetoScript script;
    return script;
  }
};

// One object answers for both creation and destruction. It keeps no state of its own: each answer
// and each count goes through VetoScript::shared().
class VetoSupportObject : public PartitionSupportObject,
                          public PartitionSupportCreation,
                          public PartitionSupportDestruction {
public:
  bool willCreatePartitionWithContext(KXOperationContext &context) override {
    // Counted before the answer is given, so a refused question counts as well.
    // RefusalsWriteNothing relies on this.
    VetoScript::shared().creates++;
    return answer(context, VetoScript::shared().vetoCreate);
  }
  bool willDestroyPartitionWithContext(KXOperationContext &context) override {
    VetoScript::shared().destroys++;
    return answer(context, VetoScript::shared().vetoDestroy);
  }

private:
  // A veto takes two things together: the error placed in the context and the false returned to
  // the caller. When there is no veto the context's error is not touched.
  static bool answer(KXOperationContext &context, bool veto) {
    if (veto)
      context.setFailureError(Error(kVetoDomain, kVetoCode, {{kErrorLocalizedDescriptionKey, kVetoText}}));
    return !veto;
  }
};

// Vetoes on demand, and its GUID partitions need the 128 MB reserve.
class VetoSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "VetoSupportClass"; }
  // This answer is what lets a create of kVetoType keep its bootable property.
  // TheBootReserveOfGUIDPartitions later switches the create to MS_Data_Partition and expects the
  // property to go.
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<VetoSupportObject>();
  }
  // Called from every SetUp, but the once flag lets the registration run a single time per
  // process.
  static void install() {
    // Static because the type map is handed its address and the registration is not undone, so the
    // object has to outlive the single tests.
    static VetoSupportClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kVetoType, &cls); });
  }
};

// A GUID map whose new partitions come out with the 128 MB reserve after
// them (boot state 1) without asking, which the GUID model's own creates
// never do (they start in state 0 or -1).
class ReservingGPTMap : public GPTPartitionMap {
public:
  // The source must be a GUID map: the cast to a reference throws std::bad_cast for any other
  // class. The constructor is protected, hence the plain new in place of make_shared.
  static FrozenPartitionMapRef from(const PartitionMap &source) {
    std::shared_ptr<ReservingGPTMap> map(new ReservingGPTMap(dynamic_cast<const GPTPartitionMap &>(source)));
    return PartitionMap::freeze(map);
  }
  std::shared_ptr<PartitionObj> createPartitionOfType(const std::string &type, int64_t base, uint64_t length,
                                                      const std::optional<std::string> &name, int64_t id,
                                                      const TMPropertyList *properties) override {
    // The base class does the whole creation, including its refusals. A null result fails the cast
    // below and is returned as it is.
    auto p = GPTPartitionMap::createPartitionOfType(type, base, length, name, id, properties);
    if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p))
      g->setBootState(1);
    return p;
  }

protected:
  explicit ReservingGPTMap(const GPTPartitionMap &source) : GPTPartitionMap(source) {}
  // A copy has to be of this class too. With the base's clone, a copy taken for editing would be a
  // plain GUID map and its new partitions would come out without the reserve.
  std::shared_ptr<PartitionMap> clone() const override {
    return std::shared_ptr<PartitionMap>(new ReservingGPTMap(*this));
  }
};

// A disk operation of a given kind, for the ordering rule.
class KindOperation : public PartDiskOperation {
public:
  // The kind is set after construction. The constructor is private, so make_shared cannot be used
  // here.
  static std::shared_ptr<KindOperation> make(const KXDiskRef &device, PartOperationKind kind) {
    auto op = std::shared_ptr<KindOperation>(new KindOperation(device));
    op->kind = kind;
    return op;
  }
  // The defaulted copy constructor carries the kind over along with the base's fields.
  PartOperationRef clone() const override { return std::shared_ptr<KindOperation>(new KindOperation(*this)); }
  // Answers to its own kind and to whatever the base class accepts, so a double of kind Format
  // still counts as a disk operation.
  bool isKindOf(PartOperationKind k) const override { return k == kind || PartDiskOperation::isKindOf(k); }
  std::string descriptiveName() const override { return "Kind"; }
  std::string command() const override { return "kind"; }
  // The ordering test asks these doubles for their kind and disk and does not perform them, so
  // there is no map to return.
  PartitionMapRef applyWithContext(KXOperationContext &) override { return nullptr; }
  PartOperationKind kind = PartOperationKind::Disk;

private:
  explicit KindOperation(const KXDiskRef &device) : PartDiskOperation(device, 1) {}
  KindOperation(const KindOperation &) = default;
};

// An operation that is no disk operation.
class PlainOperation : public PartOperation {
public:
  // There are no fields to carry over, so a fresh object serves as the copy.
  PartOperationRef clone() const override { return std::make_shared<PlainOperation>(); }
  std::string descriptiveName() const override { return "Plain"; }
  bool performWithContext(KXOperationContext &) override { return true; }
  std::string command() const override { return "plain"; }
};

// The fixture ties a fresh operation table to the controller of ControllerTest. Tests make a disk
// over an image file, run operations through context() or preview(), and then look at the
// operation, the table entry, the request log or the image behind raw.
class CreateDestroyTest : public ControllerTest {
protected:
  // The base's SetUp goes first because the steps after it work on the controller.
  void SetUp() override {
    ControllerTest::SetUp();
    VetoSupportClass::install();
    VetoScript::shared().reset();
    // The list is returned by value, and the copy is made while the lock is still held, so a
    // caller on another thread gets a consistent list. The lambda captures the fixture and must
    // not be called once the fixture is gone.
    controller->setVisibleDisksSource([this] {
      std::lock_guard<std::mutex> lock(presentMutex);
      return present;
    });
    // Hands back a non-null token without keeping or calling the callback, so the test registers
    // nothing with the system.
    controller->setDiskPeekRegistrar([](PMCDiskPeekCallback) { return std::make_shared<int>(0); });
    table = std::make_shared<TableOperationController>(controller);
  }
  void TearDown() override {
    // The formatter is set globally by CreateTexts. Clearing it here also covers a test that an
    // ASSERT ended early, so the next test does not see it.
    setBlockFormatter(nullptr);
    VetoScript::shared().reset();
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // A GUID image disk with partitions named "alpha" at 2048 and "beta" at 20480.
  KXDiskRef gptDisk(const std::string &name, uint64_t bytes = kImageBytes) {
    // The image helper also stores the file's path in raw, so raw names the image made last.
    // Partition 1 takes 16384 blocks (8 MiB) and ends before 18432, which leaves a gap of 2048
    // blocks before partition 2.
    return ImageDisk::make(sgdiskImage(dir, name, bytes,
                                       {"-n", "1:2048:+8M", "-t", "1:0700", "-c", "1:alpha", "-n", "2:20480:+4M",
                                        "-t", "2:0700", "-c", "2:beta"},
                                       &raw));
  }
  // A whole disk over a GUID image whose slices are scripted disks.
  std::shared_ptr<ScriptedDisk> slicedDisk(const std::string &name) {
    sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}, &raw);
    // The whole disk and its slices write to the same log, so the order of requests can be
    // compared across them.
    auto whole = ScriptedDisk::make(raw, log);
    whole->size = kImageBytes;
    uint32_t number = 1;
    // The bases are listed in the order of the sgdisk numbers, so number 1 goes with 2048 and
    // number 2 with 20480.
    for (int64_t base : {kBase1, kBase2}) {
      auto slice = ScriptedDisk::make(raw + std::to_string(number), log);
      // The scripted disk takes its base in bytes: block 2048 becomes 1048576.
      slice->base = base * 512;
      slice->number = number;
      // Taken from the image itself, so that the slice and the entry in the partition map carry
      // the same unique GUID.
      slice->uuid = KXUUID::uuidFromString(sgdiskUniqueGUID(raw, number));
      number++;
      whole->adopt(slice);
      slices.push_back(slice);
    }
    // The lock is needed only from here on: the slices are complete before the controller's disk
    // source can see them.
    std::lock_guard<std::mutex> lock(presentMutex);
    present.push_back(whole);
    present.insert(present.end(), slices.begin(), slices.end());
    return whole;
  }
  // Null stands both for a disk without a readable map and for a map with no partition at that
  // base, so callers assert on the result before using it.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p;
    return nullptr;
  }
  // Every context made here works on the same table, so a map published by one operation is the
  // starting point of the next unless the test sets the entry again.
  std::shared_ptr<KXOperationContext> context(bool commit) {
    auto c = KXOperationContext::contextWithOperationController(table);
    c->setShouldCommit(commit);
    return c;
  }
  // Each preview gets its own context. What lasts from one to the next is the table entry and what
  // the operation itself recorded.
  bool preview(const PartOperationRef &op) { return context(false)->performOperation(op); }
  // A preview that starts from `map` (as every replay starts from the maps
  // read from the disks).
  bool previewOn(const PartOperationRef &op, const FrozenPartitionMapRef &map) {
    // The operation has to be a disk operation, as the result of the cast is used without a check.
    auto disk = std::dynamic_pointer_cast<PartDiskOperation>(op);
    // Overwrites whatever an earlier preview left in the table. Without this, a second preview of
    // the same create would start from a map that already holds the partition.
    table->setEntry(disk->device(), map);
    return preview(op);
  }
  // Meant to be streamed into a failed assertion, in the form "domain code: description".
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
  }

  std::shared_ptr<TableOperationController> table;
  // Path of the image made last. Hashes and the sgdisk judge read this file directly, past the
  // controller.
  std::string raw;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
  // In partition order from index 0, so slices[1] is the slice of partition 2.
  std::vector<std::shared_ptr<ScriptedDisk>> slices;
  std::mutex presentMutex;
  // Guarded by presentMutex, because the controller's disk source reads it through the lambda set
  // in SetUp.
  std::vector<KXDiskRef> present;
};

// ---------------------------------------------------------------- IDs and copies

TEST_F(CreateDestroyTest, ACreateHasItsIDAtOnceAndACopyKeepsEveryField) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("ids");
  // Reading the counter does not use up an ID: the first create is expected to get exactly this
  // value. An ID argument of -1 asks for a new one.
  const int64_t next = PartitionMap::nextPartitionID();
  auto first = PartCreateOperation::createOperationForDevice(disk, "one", "MS_Data_Partition", kFreeBase, kNewSize, -1);
  auto second = PartCreateOperation::createOperationForDevice(disk, "two", "MS_Data_Partition", kFreeBase, kNewSize, -1);
  EXPECT_EQ(first->partition(), next);
  EXPECT_NE(second->partition(), first->partition());
  EXPECT_GT(PartitionMap::nextPartitionID(), second->partition());
  // An ID that is given is taken as it stands and does not come from the counter.
  auto explicitID = PartCreateOperation::createOperationForDevice(disk, "x", "MS_Data_Partition", kFreeBase, 1, 4242);
  EXPECT_EQ(explicitID->partition(), 4242);

  // The base moves after creation (as the group move places creates); a
  // property is held and the scheme recorded by a preview.
  ASSERT_TRUE(preview(first)) << failureText();
  // This comes after the preview because addProperty refuses while the operation has no map yet.
  ASSERT_TRUE(first->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", false)));
  // Now 43008, while origBase() stays at 40960. Both are checked on the copy, so a copy that
  // rebuilt one from the other would be caught.
  first->setBase(kFreeBase + 2048);
  first->setSize(kNewSize / 2);
  auto copy = std::dynamic_pointer_cast<PartCreateOperation>(first->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->partition(), first->partition());
  EXPECT_EQ(copy->device(), disk);
  EXPECT_EQ(copy->name(), std::optional<std::string>("one"));
  EXPECT_EQ(copy->type(), std::optional<std::string>("MS_Data_Partition"));
  EXPECT_EQ(copy->base(), kFreeBase + 2048);
  EXPECT_EQ(copy->origBase(), kFreeBase);
  EXPECT_EQ(copy->size(), kNewSize / 2);
  EXPECT_EQ(copy->scheme(), &GPTPartitionMapScheme::shared());
  // The copy refers to the same map before, so it can answer questions about it without a preview
  // of its own.
  EXPECT_EQ(copy->partitionMapBefore(), first->partitionMapBefore());
  ASSERT_TRUE(copy->properties());
  ASSERT_EQ(copy->properties()->size(), 1u);
  EXPECT_EQ(copy->properties()->front()->key(), kGPTPropBootable);
  // The copy's list is its own.
  ASSERT_TRUE(copy->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", true)));
  // The copy's property was just replaced with true. Had the two shared one list, the original
  // would now read true as well.
  EXPECT_FALSE(first->properties()->front()->value().boolValue());
  // Changing a copy's type forgets its scheme, not the original's.
  copy->setType("Apple_HFS");
  // The recorded scheme says how to read the type, so it is dropped when the type changes and
  // taken afresh at the next apply.
  EXPECT_EQ(copy->scheme(), nullptr);
  EXPECT_EQ(first->scheme(), &GPTPartitionMapScheme::shared());
}

// ---------------------------------------------------------------- texts

TEST_F(CreateDestroyTest, CreateTexts) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("texts");
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  // The angle brackets mark the formatter's output, so the expected texts show which number went
  // through it and which was printed directly.
  setBlockFormatter([](uint64_t blocks) { return "<" + std::to_string(blocks) + ">"; });
  // The ID is not known until the create is made, so the expected commands hold a placeholder that
  // the loop fills in.
  const std::string id = "%ID%", dev = disk->identifier();
  const std::string emptyWarning = "Empty partition names are confusing and may not work on all systems.";
  struct Case {
    const char *what;
    std::optional<std::string> name, type;
    uint64_t size;
    std::string command;
    std::vector<std::string> warnings;
    std::vector<std::string> parameterKeys;
    std::string formatted;
  } cases[] = {
      {"named", "data", "MS_Data_Partition", kNewSize,
       "create %ID% " + dev + " \"MS_Data_Partition\" 8192 blocks 40960 \"data\"", {}, {"Base", "ID", "Name", "Size", "Type"},
       "Size <8192> (8192 blocks), name \"data\", type \"Microsoft Basic Data (MS_Data_Partition)\", start block 40960"},
      {"one block, empty name", "", "Linux_Ext2FS", 1,
       "create %ID% " + dev + " \"Linux_Ext2FS\" 1 blocks 40960 \"\"", {emptyWarning}, {"Base", "ID", "Name", "Size", "Type"},
       "Size <1> (1 block), name \"\", type \"Linux (Linux_Ext2FS)\", start block 40960"},
      {"no name", std::nullopt, "Apple_HFS", 2,
       "create %ID% " + dev + " \"Apple_HFS\" 2 blocks 40960 \"(null)\"", {emptyWarning}, {"Base", "Size", "Type"},
       "Size <2> (2 blocks), name \"\", type \"Mac OS Extended (Apple_HFS)\", start block 40960"},
      {"no type", "data", std::nullopt, kNewSize,
       "create %ID% " + dev + " \"(null)\" 8192 blocks 40960 \"data\"", {}, {},
       "Size <8192> (8192 blocks), name \"data\", type \"\", start block 40960"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto op = PartCreateOperation::createOperationForDevice(disk, c.name, c.type, kFreeBase, c.size, -1);
    // The result is ignored on purpose: the case without a type fails here, yet the map before
    // must be set all the same.
    previewOn(op, onDisk); // sets the map before (a create without a type is refused)
    ASSERT_TRUE(op->partitionMapBefore());
    std::string command = c.command;
    // The placeholder must be present in every expected command, since replace throws when find
    // comes back with npos. In "create %ID% ..." it starts at position 7 and is 4 characters long.
    command.replace(command.find(id), id.size(), std::to_string(op->partition()));
    EXPECT_EQ(op->descriptiveName(), "Create");
    EXPECT_EQ(op->command(), command);
    // A missing name warns just like an empty one, although the command prints "(null)" for the
    // first and "" for the second.
    EXPECT_EQ(op->warnings(), c.warnings);
    EXPECT_EQ(op->statusString(), "Create partition " + c.name.value_or("") + " on " + disk->shortDisplayName());
    EXPECT_EQ(op->partitionNames(), c.name.value_or(""));
    plist::Dictionary parameters = op->parameters();
    std::vector<std::string> keys;
    // The keys are gathered in the dictionary's own order, which is why the expected lists are
    // alphabetical. Without a name both ID and Name are left out, and without a type the
    // dictionary is empty.
    for (const auto &[key, value] : parameters)
      keys.push_back(key);
    EXPECT_EQ(keys, c.parameterKeys);
    // Checked first because the subscript below would otherwise be applied to a key that some
    // cases do not have.
    if (parameters.count("ID")) {
      EXPECT_EQ(*parameters["ID"].integer(), op->partition());
    }
    if (parameters.count("Size")) {
      EXPECT_EQ(*parameters["Size"].integer(), int64_t(c.size));
    }
    EXPECT_EQ(op->formattedParameters(), std::optional<std::string>(c.formatted));
    // The same text has to be stored in the info as a std::string: any_cast throws for any other
    // type.
    EXPECT_EQ(std::any_cast<std::string>(op->info()["Formatted Parameters"]), c.formatted);
  }
  // Without a formatter installed the size is its block count.
  setBlockFormatter(nullptr);
  auto plain = PartCreateOperation::createOperationForDevice(disk, "p", "Apple_HFS", kFreeBase, 3, -1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // ignores the rest of the text.
  EXPECT_EQ(plain->formattedParameters()->rfind("Size 3 (3 blocks)", 0), 0u) << *plain->formattedParameters();
}

TEST_F(CreateDestroyTest, DestroyTexts) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("dtexts");
  auto beta = partitionAt(disk, kBase2);
  ASSERT_TRUE(beta);
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  // Indexes count from 0, so beta, the second partition, has index 1. The command checked below
  // ends in this number.
  ASSERT_EQ(onDisk->indexFromID(beta->partitionID()), 1u);
  ASSERT_NE(beta->partitionID(), 1); // the command must show the index, not the ID
  // The operation is given just a device and an ID. The index in its command and the name in its
  // status have to be looked up in a map.
  auto op = PartDestroyOperation::destroyOperationForDevice(disk, beta->partitionID());
  EXPECT_EQ(op->descriptiveName(), "Destroy");
  EXPECT_EQ(op->warnings(), std::vector<std::string>{"Partition will be deleted."});
  ASSERT_TRUE(preview(op));
  EXPECT_EQ(op->command(), "destroy " + disk->identifier() + " 1");
  EXPECT_EQ(op->statusString(), "Destroy partition(s) beta on " + disk->shortDisplayName());
  EXPECT_TRUE(op->parameters().empty());
  // No value at all, as opposed to an empty text.
  EXPECT_FALSE(op->formattedParameters());
}

// ---------------------------------------------------------------- scheme changes

TEST_F(CreateDestroyTest, ACreateFollowsTheDiskToAnotherScheme) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("scheme");
  FrozenPartitionMapRef gpt = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(gpt);
  // The same disk as an empty Apple map (as a conversion queued before the
  // create would leave it).
  FrozenPartitionMapRef apple = PartitionMap::freeze(ApplePartitionMapScheme::shared().makeMap(gpt->device()));
  ASSERT_TRUE(apple);

  // The three types cover the three outcomes on a GUID map: translated to another type, kept as it
  // is, and refused because there is no counterpart.
  struct Case {
    const char *type;
    std::optional<std::string> onGPT; // the type created there; none: refused
  } cases[] = {{"Apple_HFSX", "Apple_HFS"}, {"Apple_CoreStorage", "Apple_CoreStorage"}, {"Apple_Driver", std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    auto op = PartCreateOperation::createOperationForDevice(disk, "moved", c.type, kFreeBase, kNewSize, -1);
    // This first preview records the Apple scheme in the operation, and every later translation
    // starts from it.
    ASSERT_TRUE(previewOn(op, apple)) << failureText();
    EXPECT_EQ(op->scheme(), &ApplePartitionMapScheme::shared());
    EXPECT_EQ(op->partitionMapAfter()->partitionByID(op->partition())->type(), c.type);

    // The same operation now meets a GUID map. Apple_HFSX was recorded under the Apple scheme, so
    // it is translated to Apple_HFS and the create succeeds; Apple_Driver has nothing to become
    // and is refused.
    EXPECT_EQ(previewOn(op, gpt), c.onGPT.has_value());
    EXPECT_EQ(op->typeToUse(), c.onGPT);
    // Applying to a GUID map must not overwrite the recorded scheme, or the next replay would take
    // Apple_HFSX for a GUID type and fail.
    EXPECT_EQ(op->scheme(), &ApplePartitionMapScheme::shared()); // recorded once
    if (c.onGPT) {
      ASSERT_TRUE(op->partitionMapAfter());
      EXPECT_EQ(op->partitionMapAfter()->partitionByID(op->partition())->type(), *c.onGPT);
    } else {
      // The preview on the Apple map had set a map after, so this also shows that a refusal clears
      // an earlier result.
      EXPECT_FALSE(op->partitionMapAfter());
      EXPECT_EQ(table->entry(disk), gpt); // nothing published
    }
    // A copy whose type changed forgets the scheme and records the current
    // one at its next apply: the type is then taken as it is.
    auto retyped = std::dynamic_pointer_cast<PartCreateOperation>(op->clone());
    // The type set here is the one it already had. Setting it is enough to forget the scheme, even
    // when the text does not change.
    retyped->setType(c.type);
    EXPECT_EQ(retyped->scheme(), nullptr);
    // With no scheme recorded, the GUID scheme is taken and nothing is translated: Apple_HFSX
    // fails here though it passed above as Apple_HFS.
    EXPECT_EQ(previewOn(retyped, gpt), std::string(c.type) == "Apple_CoreStorage"); // GUID has no HFSX or driver type
    EXPECT_EQ(retyped->scheme(), &GPTPartitionMapScheme::shared());
    EXPECT_EQ(retyped->typeToUse(), std::optional<std::string>(c.type));
  }
}

// ---------------------------------------------------------------- the GUID boot reserve

TEST_F(CreateDestroyTest, TheBootReserveOfGUIDPartitions) {
  REQUIRE_TOOL("sgdisk");
  // Room for the 128 MB reserve after the new partition.
  KXDiskRef disk = gptDisk("reserve", 512 * kMiB);
  FrozenPartitionMapRef gpt = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(gpt);
  FrozenPartitionMapRef apple = PartitionMap::freeze(ApplePartitionMapScheme::shared().makeMap(gpt->device()));
  // Null both when the operation has no property list and when the list lacks the key. Tests that
  // care about the difference look at properties() as well.
  auto bootable = [](const PartCreateOperation &op) -> TMPropertyRef {
    return op.properties() ? TMProperty::find(&*op.properties(), kGPTPropBootable) : nullptr;
  };

  // Carried on a GUID map, it reserves the space; applied to an Apple map,
  // it goes.
  auto op = PartCreateOperation::createOperationForDevice(disk, "boot", kVetoType, kFreeBase, kNewSize, -1);
  EXPECT_FALSE(op->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", true))); // no map yet
  ASSERT_TRUE(previewOn(op, gpt)) << failureText();
  EXPECT_FALSE(bootable(*op)); // a small partition: no reserve asked, none captured
  ASSERT_TRUE(op->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", true)));
  ASSERT_TRUE(previewOn(op, gpt)) << failureText();
  ASSERT_TRUE(bootable(*op));
  // The boot state belongs to the GUID partition class, so the partition has to be cast before it
  // can be read.
  auto created = std::dynamic_pointer_cast<GPTPartitionObj>(op->partitionMapAfter()->partitionByID(op->partition()));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->bootState(), 1);
  // 0x40000 is 262144 blocks, and times 512 bytes that is 128 MiB. The usual 32 MiB image has just
  // 65536 blocks, too few for the reserve; the 512 MiB image used here has 1048576.
  EXPECT_GE(op->partitionMapAfter()->freeSpaceAfter(created->end()), 0x40000u);
  ASSERT_TRUE(previewOn(op, apple)) << failureText();
  EXPECT_FALSE(bootable(*op));
  // The property was taken out of the list, but the list remains: it is empty, not absent.
  ASSERT_TRUE(op->properties());
  EXPECT_TRUE(op->properties()->empty());

  // addProperty: a property the map refuses at creation changes nothing; a
  // held key is replaced.
  auto onApple = PartCreateOperation::createOperationForDevice(disk, "a", kVetoType, kFreeBase, kNewSize, -1);
  ASSERT_TRUE(previewOn(onApple, apple));
  EXPECT_FALSE(onApple->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", true)));
  // Still absent: a refused property must not leave an empty list behind.
  EXPECT_FALSE(onApple->properties());
  auto onGPT = PartCreateOperation::createOperationForDevice(disk, "g", kVetoType, kFreeBase, kNewSize, -1);
  ASSERT_TRUE(previewOn(onGPT, gpt));
  EXPECT_FALSE(onGPT->addProperty(TMProperty::boolPropertyWithKey("GPT Visible In Windows", "Visible", true)));
  EXPECT_FALSE(onGPT->properties());
  ASSERT_TRUE(onGPT->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", true)));
  // The second call carries the same key with the opposite value, so the checks below can tell a
  // replacement from a second entry and from an ignored call.
  ASSERT_TRUE(onGPT->addProperty(TMProperty::boolPropertyWithKey(kGPTPropBootable, "Bootable", false)));
  ASSERT_EQ(onGPT->properties()->size(), 1u);
  EXPECT_FALSE(onGPT->properties()->front()->value().boolValue());

  // A new partition that comes out with the reserve without asking: the
  // create asks for it from then on.
  auto captured = PartCreateOperation::createOperationForDevice(disk, "c", kVetoType, kFreeBase, kNewSize, -1);
  // ReservingGPTMap stands in for a map that sets the reserve by itself. The operation was not
  // given the property, so finding it afterwards means it was read back from the created
  // partition.
  ASSERT_TRUE(previewOn(captured, ReservingGPTMap::from(*gpt))) << failureText();
  TMPropertyRef asked = bootable(*captured);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->value().boolValue());
  // Replayed on the plain GUID map, the explicit property keeps the reserve.
  ASSERT_TRUE(previewOn(captured, gpt)) << failureText();
  auto replayed = std::dynamic_pointer_cast<GPTPartitionObj>(
      captured->partitionMapAfter()->partitionByID(captured->partition()));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->bootState(), 1);
  // Replaying must not add the property a second time.
  EXPECT_EQ(captured->properties()->size(), 1u);
  // A type whose support class needs no reserve loses the property.
  captured->setType("MS_Data_Partition");
  ASSERT_TRUE(previewOn(captured, gpt)) << failureText();
  EXPECT_FALSE(bootable(*captured));
}

// ---------------------------------------------------------------- refusals

TEST_F(CreateDestroyTest, RefusalsWriteNothing) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  // One row per refusal. The operation is built by a function because partition IDs are known only
  // after the disk's map has been read. A null script means that nothing is vetoed, and a row's
  // code and text count only if its domain is not empty.
  struct Case {
    const char *what;
    bool apple;
    std::function<PartOperationRef(const KXDiskRef &disk, const FrozenPartitionMapRef &map)> make;
    std::function<void()> script;
    std::string domain; // empty: the failure error is left as it was
    long code;
    std::string text;
  };
  // Planted as the controller's error before each attempt, so that an error left untouched can be
  // told from one that was set.
  const std::string sentinel = "left alone";
  auto idAt = [](const FrozenPartitionMapRef &map, int64_t base) {
    for (auto &p : map->partitions())
      if (p->base() == base)
        return p->partitionID();
    // The cast gives both returns the same type, which the deduced return type of a lambda
    // requires.
    return int64_t(-1);
  };
  const Case cases[] = {
      {"a range the map refuses", false,
       [](const KXDiskRef &d, const FrozenPartitionMapRef &) {
         // Starts at block 4096 and runs to 12288, entirely within partition 1, which covers 2048
         // up to 18432.
         return PartCreateOperation::createOperationForDevice(d, "over", "MS_Data_Partition", kBase1 + 2048, kNewSize, -1);
       },
       nullptr, "PartCreateOperationErrorDomain", 1, "Unable to create new partition with specified details."},
      {"a vetoed create", false,
       [](const KXDiskRef &d, const FrozenPartitionMapRef &) {
         return PartCreateOperation::createOperationForDevice(d, "veto", kVetoType, kFreeBase, kNewSize, -1);
       },
       [] { VetoScript::shared().vetoCreate = true; }, kVetoDomain, kVetoCode, kVetoText},
      {"a vetoed destroy", false,
       [idAt](const KXDiskRef &d, const FrozenPartitionMapRef &map) {
         return PartDestroyOperation::destroyOperationForDevice(d, idAt(map, kBase2));
       },
       [] { VetoScript::shared().vetoDestroy = true; }, kVetoDomain, kVetoCode, kVetoText},
      {"a destroy of a partition that is gone", false,
       [](const KXDiskRef &d, const FrozenPartitionMapRef &) {
         // No partition has this ID, so the operation fails without setting an error. The empty
         // domain in this row makes the loop look for the sentinel.
         return PartDestroyOperation::destroyOperationForDevice(d, 987654321);
       },
       nullptr, "", 0, ""},
      {"a delete the map refuses (its own entry)", true,
       [idAt](const KXDiskRef &d, const FrozenPartitionMapRef &map) {
         // The Apple map describes itself with an entry that starts at block 1, and that is the
         // entry the map will not delete.
         return PartDestroyOperation::destroyOperationForDevice(d, idAt(map, 1));
       },
       nullptr, "com.osgrove-systems.Tamsel.PartOperation", 1, "Unable to delete the specified partition."},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VetoScript::shared().reset();
    // A separate image per row, so no row sees a file that another one worked on.
    const std::string name = "refusal" + std::to_string(n++);
    KXDiskRef disk;
    if (c.apple) {
      disk = ImageDisk::make(partedImage(dir, name, kImageBytes,
                                         {"mklabel", "mac", "mkpart", "p1", "hfs+", "1MiB", "9MiB"}, &raw));
    } else {
      disk = ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                         {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t",
                                          "2:0700"},
                                         &raw));
    }
    // Kept apart from onDisk, which may be replaced by a retyped map below. At the end the
    // controller's cached map must still be this one.
    const FrozenPartitionMapRef read = controller->partitionMapForDevice(disk);
    FrozenPartitionMapRef onDisk = read;
    ASSERT_TRUE(onDisk);
    // The second GUID partition is of the double's type.
    if (!c.apple) {
      // The edit is made on a copy, which is then frozen again. The image keeps its old type: the
      // change is seen by the operations through the table entry alone.
      PartitionMapRef retyped = onDisk->copy();
      ASSERT_TRUE(retyped->changeTypeOfPartition(idAt(onDisk, kBase2), kVetoType));
      onDisk = PartitionMap::freeze(retyped);
      table->setEntry(disk, onDisk);
    }
    if (c.script)
      c.script();
    // Taken over the whole image before the first attempt, so a change anywhere in the file would
    // show.
    const std::string hash = testsupport::sha256OfRange(raw, 0, kImageBytes);
    // Both passes use the same disk and table entry. That works because a refusal leaves both as
    // they were.
    for (bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "commit" : "preview");
      // Set again in each pass, as the pass before may have replaced it.
      controller->setFailureError(Error("Sentinel", 9, {{kErrorLocalizedDescriptionKey, sentinel}}));
      PartOperationRef op = c.make(disk, onDisk);
      EXPECT_FALSE(context(commit)->performOperation(op));
      auto diskOperation = std::dynamic_pointer_cast<PartDiskOperation>(op);
      EXPECT_FALSE(diskOperation->partitionMapAfter());
      std::optional<Error> error = controller->failureError();
      ASSERT_TRUE(error);
      if (c.domain.empty()) {
        EXPECT_EQ(error->domain(), "Sentinel");
      } else {
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.text);
      }
      EXPECT_EQ(table->entry(disk), onDisk); // nothing published
      EXPECT_EQ(controller->cachedPartitionMapForDevice(disk), read); // nor made the on-disk map
      // Everything is closed before the file is read again, so the hash sees what the controller
      // left behind.
      controller->closeEverything();
      EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), hash); // nothing written
    }
    // A veto is asked in the preview and at commit.
    if (c.script) {
      // Two passes with one question each make 2. The counters are added because a row uses either
      // the create or the destroy question, not both.
      EXPECT_EQ(VetoScript::shared().creates + VetoScript::shared().destroys, 2);
    }
  }
}

// ---------------------------------------------------------------- the destroy's claim

TEST_F(CreateDestroyTest, TheDestroyClaimsItsPartition) {
  REQUIRE_TOOL("sgdisk");
  auto whole = slicedDisk("claim");
  auto beta = partitionAt(whole, kBase2);
  ASSERT_TRUE(beta);
  const std::string hash = testsupport::sha256OfRange(raw, 0, kImageBytes);
  // The log names disks by their BSD name, so this is what to look for in the requests for beta's
  // slice.
  const std::string slice2 = slices[1]->bsdName;

  // A preview records the claim (beside the map write) and claims nothing.
  auto op = PartDestroyOperation::destroyOperationForDevice(whole, beta->partitionID());
  auto previewing = context(false);
  ASSERT_TRUE(previewing->performOperation(op)) << failureText();
  // The order matters: the claim has to come first, so that the partition is held before the whole
  // disk is opened for writing.
  ASSERT_EQ(previewing->requirements().size(), 2u);
  auto claim = std::dynamic_pointer_cast<KXPartitionClaimRequirement>(previewing->requirements()[0]);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->partition()->partitionID(), beta->partitionID());
  EXPECT_TRUE(std::dynamic_pointer_cast<KXDiskRequirement>(previewing->requirements()[1]));
  // Recording a requirement sends no request; that is left to a commit.
  EXPECT_TRUE(log->requests().empty());

  // A failed claim stops the commit with the context's error; nothing is
  // written.
  slices[1]->claimScript = {{kDAReturnExclusiveAccess, std::nullopt}};
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(whole);
  // The preview above put a map without beta into the table. The commit must start from the map
  // that still has it.
  table->setEntry(whole, onDisk);
  {
    LogCapture capture;
    // A clone is performed, so op stays usable for the successful commit further down.
    EXPECT_FALSE(context(true)->performOperation(op->clone()));
    EXPECT_TRUE(capture.contains("Claim failed for partition "));
  }
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), KXOperationContextErrorDomain);
  // The scripted exclusive access status must come out as the context's own error code.
  EXPECT_EQ(error->code(), kKXOperationContextErrorExclusiveAccess);
  EXPECT_EQ(log->count("claim " + slice2), 1);
  // An unmount without a claim would take the volume away although the destroy does not go ahead.
  EXPECT_EQ(log->count("unmount " + slice2), 0);
  controller->closeEverything();
  // Drops whatever the failed attempt may still hold, so the next commit has to claim the
  // partition again.
  controller->releaseClaimedDisks();
  EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kImageBytes), hash);

  // At commit the partition is claimed and unmounted, then the map written.
  log->clear();
  // Set once more, so that the second commit also starts from the map that includes beta.
  table->setEntry(whole, onDisk);
  auto committing = op->clone();
  ASSERT_TRUE(context(true)->performOperation(committing)) << failureText();
  // The log was cleared after the failed attempt, so this counts the new claim alone.
  EXPECT_EQ(log->count("claim " + slice2), 1);
  EXPECT_GE(log->count("unmount " + slice2), 1);
  std::vector<std::string> requests = log->requests();
  // Positions in the request list stand for order in time. A missing claim would give end(), which
  // is not less than any position, so the comparison would fail.
  auto claimed = std::find(requests.begin(), requests.end(), "claim " + slice2);
  auto unmounted = std::find(requests.begin(), requests.end(), "unmount " + slice2);
  EXPECT_LT(claimed, unmounted);
  // sgdisk reads the image on its own, so the result does not depend on the code under test.
  testsupport::JudgeResult sg = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(sg) << sg.why << "\n" << sg.output;
  // What remains is partition 1 with its 16384 blocks, which is 8 MiB at 512 bytes each.
  EXPECT_EQ(sg.layout, (std::vector<testsupport::JudgedPartition>{{uint64_t(kBase1), 16384}}))
      << testsupport::layoutText(sg.layout);
}

// ---------------------------------------------------------------- ordering

TEST_F(CreateDestroyTest, ADestroyPrecedesGroupMovesAndFormatsOfItsDisk) {
  // These disks have no image and no map. The rule must be decided from the kind of the other
  // operation and its disk, so partition 5 need not exist.
  auto disk = disktest::TestDisk::make("sda", kImageBytes);
  auto other = disktest::TestDisk::make("sdb", kImageBytes);
  auto destroy = PartDestroyOperation::destroyOperationForDevice(disk, 5);
  // The first two rows are the ones that must be true. The next two repeat them on another disk,
  // and the rest keep the disk and change the kind, so each condition is tested by itself.
  struct Case {
    PartOperationKind kind;
    bool sameDisk;
    bool precedes;
  } cases[] = {
      {PartOperationKind::GroupMove, true, true},  {PartOperationKind::Format, true, true},
      {PartOperationKind::GroupMove, false, false}, {PartOperationKind::Format, false, false},
      {PartOperationKind::Create, true, false},    {PartOperationKind::Clone, true, false},
      {PartOperationKind::Destroy, true, false},   {PartOperationKind::Resize, true, false},
      {PartOperationKind::Wipe, true, false},      {PartOperationKind::MapConvert, true, false},
      {PartOperationKind::Disk, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << (c.sameDisk ? " same disk" : " other disk"));
    auto op = KindOperation::make(c.sameDisk ? KXDiskRef(disk) : KXDiskRef(other), c.kind);
    // The table asks in one direction, from the destroy to the other operation. The opposite
    // direction is checked for a create further down.
    EXPECT_EQ(destroy->shouldPrecede(*op), c.precedes);
  }
  // A format of any partition of the disk, and never an operation that is
  // no disk operation.
  auto format = KindOperation::make(disk, PartOperationKind::Format);
  // A number other than the destroy's 5, to show that the partitions are not compared.
  format->setPartition(77);
  EXPECT_TRUE(destroy->shouldPrecede(*format));
  EXPECT_FALSE(destroy->shouldPrecede(PlainOperation()));
  // The other classes keep the base's answer facing a destroy.
  auto create = PartCreateOperation::createOperationForDevice(disk, "n", "Apple_HFS", kFreeBase, 1, -1);
  EXPECT_FALSE(create->shouldPrecede(*destroy));
  EXPECT_TRUE(destroy->isKindOf(PartOperationKind::Destroy) && destroy->isKindOf(PartOperationKind::Disk));
  // The kinds must stay distinct: a create that also answered to Destroy could be caught by rules
  // meant for the other operation.
  EXPECT_TRUE(create->isKindOf(PartOperationKind::Create) && !create->isKindOf(PartOperationKind::Destroy));
}

} // namespace
