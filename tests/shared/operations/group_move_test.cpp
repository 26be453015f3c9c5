// The group move operation: its combined moves, texts and ordering, its
// claims in a preview, and moves committed through the partition mover to
// GUID and PC images made by the tools, judged by the tools and by the
// pattern every partition was filled with.
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace optest;
using testsupport::JudgedPartition;

namespace {

// Checks group moves at three depths: the operation on its own, a dry run through an operation
// context, and a real write to an image file. The fixture builds disks with sgdisk or sfdisk,
// finds partition IDs by their first block, and runs an operation from the controller's map of the
// disk. The commit test fills the partitions with a pattern, takes the expected layout from a dry
// run and commits a clone of the same operation, so the image is judged against both the preview
// and the old bytes.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;
constexpr uint64_t kBlock = 512;
// One seed serves all partitions. The check after a commit also passes the offset each partition
// was filled at, and that offset ties the data to its old place.
constexpr uint32_t kSeed = 0x6d6f7665;

// A disk operation that answers a kind and a virtual name, for the
// ordering rules.
class NamedKindOperation : public PartDiskOperation {
public:
  static std::shared_ptr<NamedKindOperation> make(const KXDiskRef &device, PartOperationKind kind,
                                                  std::string name) {
    // std::make_shared cannot reach the private constructor, so the object is made with new inside
    // a member.
    auto op = std::shared_ptr<NamedKindOperation>(new NamedKindOperation(device));
    op->kind_ = kind;
    op->name_ = std::move(name);
    return op;
  }
  // Null is enough here and in applyWithContext(), because the double is only handed to
  // shouldPrecede() and is not queued or performed.
  PartOperationRef clone() const override { return nullptr; }
  // The base class is asked as well, so the double keeps answering to the kinds every disk
  // operation has.
  bool isKindOf(PartOperationKind kind) const override { return kind == kind_ || PartDiskOperation::isKindOf(kind); }
  // The two bootable cases share the kind SetProperty and differ in this name alone, yet expect
  // opposite answers.
  std::string operationName() const override { return name_; }
  std::string descriptiveName() const override { return name_; }
  std::string command() const override { return name_; }
  PartitionMapRef applyWithContext(KXOperationContext &) override { return nullptr; }

private:
  explicit NamedKindOperation(const KXDiskRef &device) : PartDiskOperation(device, 0) {}
  PartOperationKind kind_ = PartOperationKind::Disk;
  std::string name_;
};

class GroupMoveTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The table is built on the base fixture's controller, so the base SetUp runs first.
    table = std::make_shared<TableOperationController>(controller);
  }
  void TearDown() override {
    // An ASSERT can end a test before it lets go of its disks, so the claims are dropped here,
    // while the controller is still in place.
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // A GUID image: "alpha" at 2048 and "beta" at 8192 (4096 blocks each),
  // an unnamed one at 16384 (2048 blocks); free space after.
  KXDiskRef gptImage(const std::string &name) {
    // sgdisk takes inclusive ends, so 2048:6143 is 4096 blocks. The gaps matter to the move cases:
    // blocks 6144 to 8191 and 12288 to 16383 are free.
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:6143", "-c", "1:alpha", "-n", "2:8192:12287", "-c", "2:beta",
                                        "-n", "3:16384:18431"},
                                       &raw));
  }
  // The same three extents as the GUID image, so the commit test can use one list of parts for
  // both schemes.
  KXDiskRef pcImage(const std::string &name) {
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes,
                                       "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, "
                                       "type=83\nstart=16384, size=2048, type=83\n",
                                       &raw));
  }
  // Insists on the exact first block: a partition that merely covers `base` but begins earlier is
  // answered as null.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  // A partition that is not found gives -100, which the ASSERT_GE checks on the IDs turn into a
  // failure.
  int64_t idAt(const KXDiskRef &disk, int64_t base) {
    auto p = partitionAt(disk, base);
    return p ? p->partitionID() : -100;
  }
  bool perform(const KXDiskRef &disk, const PartOperationRef &op, bool commit,
               std::shared_ptr<KXOperationContext> *used = nullptr) {
    // The entry is set anew on each call, so a commit that follows a preview starts from the
    // controller's map and not from an entry the preview left behind.
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    auto context = KXOperationContext::contextWithOperationController(table);
    context->setShouldCommit(commit);
    const bool done = context->performOperation(op);
    // The context is handed out on failure too, because the caller reads the error from it.
    if (used)
      *used = context;
    return done;
  }

  std::shared_ptr<TableOperationController> table;
  // The image behind the disk built last; building a second disk overwrites it.
  std::string raw;
};

using Moves = GroupPartMoveOperation::Moves;

// Runs four sets of moves through the combined moves and every text made from them, then looks at
// an operation without moves and at the flag for reserved spaces.
TEST_F(GroupMoveTest, CombinedMovesTextsAndParameters) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("texts");
  const int64_t a = idAt(disk, 2048), b = idAt(disk, 8192), c = idAt(disk, 16384);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // The texts name a partition as the window's tables do: a's volume name
  // over its entry name "alpha", b by its entry name, c (no name) by its
  // type.
  FrozenPartitionMapRef before;
  {
    // The controller's map is frozen, so the names are set on a copy, which is then frozen in
    // turn. The image itself does not change.
    std::shared_ptr<PartitionMap> named = controller->partitionMapForDevice(disk)->copy();
    named->partitionByID(a)->setFilesystemName(std::string("Volume A"));
    named->partitionByID(b)->setFilesystemName(std::nullopt);
    named->partitionByID(c)->setFilesystemName(std::nullopt);
    before = PartitionMap::freeze(named);
  }

  // Without a map before the combined moves are an assertion.
  auto bare = GroupPartMoveOperation::groupMoveOperationForDevice(disk, Moves{{a, 20480}}, std::nullopt);
  EXPECT_THROW(
      {
        try {
          bare->combinedMoves();
        } catch (const AssertionFailure &e) {
          EXPECT_STREQ(e.what(), "Oops!");
          // Rethrown so that EXPECT_THROW still sees the exception's type once its text has been
          // compared.
          throw;
        }
      },
      AssertionFailure);

  // An ID the map does not have. The command still mentions it by number, while the combined moves
  // and the names leave it out.
  const int64_t missing = 77;
  // (The command line keeps the entry's name, or "untitled".)
  const std::string cType = before->displayNameForPartitionType(before->partitionByID(c)->type(), false);
  // With an empty type name, the case that expects c's type could not tell a missing name from a
  // right one.
  ASSERT_FALSE(cType.empty());
  struct Case {
    const char *what;
    std::optional<Moves> calculated, manual;
    Moves combined;
    std::string command, names;
    bool several;
  } cases[] = {
      {"a calculated move beats a manual one", Moves{{a, 20480}}, Moves{{a, 24576}, {b, 26624}},
       Moves{{a, 20480}, {b, 26624}}, "move alpha (4096) from 2048 to 20480, move beta (4096) from 8192 to 26624",
       "Volume A, beta", true},
      {"a move to its own base is dropped", Moves{{a, 2048}}, Moves{{c, 22528}}, Moves{{c, 22528}},
       "move untitled (2048) from 16384 to 22528", cType, false},
      {"a partition the map lacks is dropped", Moves{{missing, 30000}}, std::nullopt, Moves{}, "move 77 to 30000", "",
       false},
      {"manual moves alone", std::nullopt, Moves{{b, 20480}}, Moves{{b, 20480}}, "move beta (4096) from 8192 to 20480",
       "beta", false},
  };
  for (const Case &k : cases) {
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(disk, k.calculated, k.manual);
    // Nothing is performed here, so the map before, which combinedMoves() needs, is set by hand
    // and the texts are cached from the same map.
    op->setPartitionMapBefore(before);
    op->cacheDescriptiveDetails(*before);
    EXPECT_EQ(op->combinedMoves(), k.combined) << k.what;
    EXPECT_EQ(op->command(), k.command) << k.what;
    EXPECT_EQ(op->partitionNames(), k.names) << k.what;
    EXPECT_EQ(op->moreThanOnePartition(), k.several) << k.what;
    EXPECT_EQ(op->statusString(), std::string(k.several ? "Moving partitions " : "Moving partition ") +
                                      op->partitionNames() + " on " + disk->shortDisplayName())
        << k.what;
    // The parameters hold the sets as they were given, not as combined: the move of a to its own
    // base 2048 is dropped from the combined moves but still puts "Moves" here.
    EXPECT_EQ(op->parameters().count("Moves"), k.calculated ? 1u : 0u) << k.what;
    EXPECT_EQ(op->parameters().count("Manual Moves"), k.manual ? 1u : 0u) << k.what;
    // A copy keeps both sets.
    auto copy = std::dynamic_pointer_cast<GroupPartMoveOperation>(op->clone());
    ASSERT_TRUE(copy);
    // The copy is given no map of its own, so clone() must carry the map before as well; without
    // it this call would throw, as it does for `bare`.
    EXPECT_EQ(copy->combinedMoves(), k.combined) << k.what;
  }

  auto op = GroupPartMoveOperation::groupMoveOperationForDevice(disk);
  EXPECT_EQ(op->descriptiveName(), "Move");
  EXPECT_EQ(op->formattedParameters(), std::string());
  EXPECT_EQ(op->warnings(),
            std::vector<std::string>{"Moving partitions can take a long time, and once started cannot be aborted."});
  EXPECT_TRUE(op->parameters().empty());
  EXPECT_FALSE(op->mover());
  // "IgnoreReservedSpaces" stays with the calculated moves.
  op->setPartitionMapBefore(before);
  // The second argument is the flag that ignoreReservedSpaces() answers.
  op->setCalculatedMoves(Moves{{a, 20480}}, true);
  EXPECT_TRUE(op->ignoreReservedSpaces());
  EXPECT_EQ(op->combinedMoves(), (Moves{{a, 20480}}));
  plist::Dictionary parameters = op->parameters();
  const plist::Dictionary *moves = parameters.at("Moves").dictionary();
  ASSERT_TRUE(moves);
  // The flag shares one dictionary with the moves, whose keys are partition IDs in decimal, so
  // code that reads the dictionary has to tell them apart.
  EXPECT_EQ(moves->count("IgnoreReservedSpaces"), 1u);
  EXPECT_EQ(moves->count(std::to_string(a)), 1u);
}

TEST_F(GroupMoveTest, OrderingBeforeTheOperationsThatNeedTheRoom) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("order");
  KXDiskRef other = gptImage("other");
  const int64_t a = idAt(disk, 2048);
  auto move = GroupPartMoveOperation::groupMoveOperationForDevice(disk, Moves{{a, 20480}}, std::nullopt);
  auto grow = PartResizeOperation::resizeOperationForDevice(disk, a, 6000, false);
  // The original size is set by hand since nothing is performed. Going from 4096 to 6000 blocks
  // counts as growing, from 4096 to 2000 as shrinking.
  grow->setOrigSize(4096);
  auto shrink = PartResizeOperation::resizeOperationForDevice(disk, a, 2000, false);
  shrink->setOrigSize(4096);
  // Uses the same partition ID on the other disk, so that only the device sets it apart from
  // `grow`.
  auto otherGrow = PartResizeOperation::resizeOperationForDevice(other, a, 6000, false);
  otherGrow->setOrigSize(4096);
  using K = PartOperationKind;
  struct Case {
    const char *what;
    PartOperationRef op;
    bool precedes;
  } cases[] = {
      {"a growing resize", grow, true},
      {"a shrink", shrink, false},
      {"a create", NamedKindOperation::make(disk, K::Create, "PartCreateOperation"), true},
      {"a wrap", NamedKindOperation::make(disk, K::Wrap, "PartWrapOperation"), true},
      {"a conversion", NamedKindOperation::make(disk, K::MapConvert, "PartMapConvertOperation"), true},
      {"bootable set", NamedKindOperation::make(disk, K::SetProperty, "PartSetBootableOperation"), true},
      {"bootable cleared", NamedKindOperation::make(disk, K::SetProperty, "PartUnsetBootableOperation"), false},
      {"a destroy", NamedKindOperation::make(disk, K::Destroy, "PartDestroyOperation"), false},
      {"a grow of another disk", otherGrow, false},
      {"a create on another disk", NamedKindOperation::make(other, K::Create, "PartCreateOperation"), false},
  };
  for (const Case &k : cases)
    EXPECT_EQ(move->shouldPrecede(*k.op), k.precedes) << k.what;
}

TEST_F(GroupMoveTest, APreviewClaimsOnlyTheMovedPartitionsExclusively) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptImage("claims");
  const int64_t a = idAt(disk, 2048), b = idAt(disk, 8192);
  // The manual move sends b to the base it already has, so it is dropped and b must not be
  // claimed.
  auto op = GroupPartMoveOperation::groupMoveOperationForDevice(disk, Moves{{a, 20480}}, Moves{{b, 8192}});
  std::shared_ptr<KXOperationContext> context;
  ASSERT_TRUE(perform(disk, op, false, &context));
  std::vector<int64_t> claimed;
  // The context can hold requirements of other types; only those on partitions are counted.
  for (const auto &r : context->requirements())
    if (auto p = std::dynamic_pointer_cast<KXPartitionRequirement>(r)) {
      claimed.push_back(p->partition()->partitionID());
      EXPECT_TRUE(p->options().writable());
      EXPECT_EQ(p->options().lock(), kKXDiskCacheOptionsWritableExclusive.lock());
    }
  // Compares the whole list, so a second claim on a would fail just as one on b would.
  EXPECT_EQ(claimed, std::vector<int64_t>{a});
  ASSERT_TRUE(op->partitionMapAfter());
  auto moved = op->partitionMapAfter()->partitionByID(a);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->base(), 20480);
  // The disk is as it was.
  EXPECT_TRUE(partitionAt(disk, 2048));

}

// ---------------------------------------------------------------- committed

enum class Scheme { GPT, PC };

TEST_F(GroupMoveTest, CommittedMovesPutEveryBlockAtItsDestination) {
  struct Case {
    const char *what;
    Scheme scheme;
    // Old base -> new base; partitions not named stay.
    std::vector<std::pair<int64_t, int64_t>> moves;
  };
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  // The order of copying matters in some cases. Moving right, a's new range 6144 to 10239 covers
  // b's old start at 8192, so b has to leave first, and b's new range from 10240 overlaps its own
  // old one. In the trade, b goes to 2048, so a has to leave first; a then ends at 16383, right
  // before the third partition.
  const Case cases[] = {
      {"GUID: one partition into free space", Scheme::GPT, {{16384, 24576}}},
      {"GUID: overlapping moves to the right", Scheme::GPT, {{2048, 6144}, {8192, 10240}}},
      {"GUID: two partitions trade places", Scheme::GPT, {{2048, 12288}, {8192, 2048}}},
      {"PC: overlapping moves to the left", Scheme::PC, {{8192, 6144}, {16384, 12288}}},
      {"PC: one partition past another", Scheme::PC, {{2048, 20480}}},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "commit" + std::to_string(n++);
    KXDiskRef disk = k.scheme == Scheme::GPT ? gptImage(name) : pcImage(name);
    const std::vector<std::pair<uint64_t, uint64_t>> parts{{2048, 4096}, {8192, 4096}, {16384, 2048}};
    for (const auto &[base, size] : parts)
      testsupport::fillPattern(raw, base * kBlock, size * kBlock, kSeed);
    // The first 446 bytes of the sector are boot code, ahead of the partition table; a move must
    // not change them.
    const std::string mbrBefore = testsupport::sha256OfRange(raw, 0, 446);

    Moves moves;
    // The operation wants moves by partition ID, while the check of the bytes goes by old base, so
    // both are filled together.
    std::map<uint64_t, uint64_t> destination;
    for (const auto &[from, to] : k.moves) {
      moves[idAt(disk, from)] = to;
      destination[uint64_t(from)] = uint64_t(to);
    }
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(disk, moves, std::nullopt);
    // The layout the preview shows.
    ASSERT_TRUE(perform(disk, op, false));
    std::vector<JudgedPartition> previewed;
    // The tools list partition entries only, so zones below block 2048 are left out. No case moves
    // a partition below that block.
    for (const auto &p : op->partitionMapAfter()->partitions())
      if (!p->isFree() && p->size() > 0 && p->base() >= 2048)
        previewed.push_back({uint64_t(p->base()), p->size()});
    std::sort(previewed.begin(), previewed.end(), [](auto &x, auto &y) { return x.start < y.start; });

    std::shared_ptr<KXOperationContext> context;
    // A clone is committed, so the previewed operation keeps its own map after.
    const bool committed = perform(disk, op->clone(), true, &context);
    // Comes before the assertion, so the claims are dropped after a failed commit too, and before
    // the tools open the image.
    controller->releaseClaimedDisks();
    ASSERT_TRUE(committed) << (context->failureError() ? context->failureError()->localizedDescription() : "");

    testsupport::JudgeResult judged =
        k.scheme == Scheme::GPT ? testsupport::sgdiskJudge(raw) : testsupport::sfdiskJudge(raw);
    EXPECT_TRUE(judged) << judged.why << judged.output;
    std::vector<JudgedPartition> listed;
    for (const auto &p : judged.layout)
      if (p.size > 0)
        listed.push_back(p);
    // Entry numbers need not follow the order on disk: after the trade, a lies at 12288 and b at
    // 2048. Both lists are therefore sorted by start.
    std::sort(listed.begin(), listed.end(), [](auto &x, auto &y) { return x.start < y.start; });
    EXPECT_EQ(testsupport::layoutText(listed), testsupport::layoutText(previewed));
    for (const auto &[base, size] : parts) {
      // A partition without a move is looked for at its old base, so damage to the neighbours of a
      // move is found too.
      const uint64_t to = destination.count(base) ? destination[base] : base;
      std::string why;
      // Reads at the new place but expects the pattern of the old one: for 2048 to 6144, the bytes
      // from 3145728 must be those written from 1048576.
      EXPECT_TRUE(testsupport::holdsPattern(raw, to * kBlock, size * kBlock, kSeed, base * kBlock, &why))
          << base << " -> " << to << ": " << why;
    }
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 446), mbrBefore);
  }
}

} // namespace
