// The operation model's texts, copies, affected partitions and info.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace optest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class OperationModelTest : public ControllerTest {
protected:
  // A GUID image with partitions named "alpha" at 2048 and "beta" at 20480.
  KXDiskRef gptDisk() {
    std::string vmdk = sgdiskImage(dir, "model", 32 * kMiB,
                                   {"-n", "1:2048:+8M", "-t", "1:0700", "-c", "1:alpha", "-n", "2:20480:+4M", "-t", "2:0700", "-c", "2:beta"}, &raw);
    return ImageDisk::make(vmdk);
  }
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p;
    return nullptr;
  }
  std::string raw;
};

TEST_F(OperationModelTest, PartitionNamesAndStatusLines) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk();
  auto seventeen = TestOperation::make(disk, 17);
  EXPECT_EQ(seventeen->partitionNames(), "17");
  EXPECT_EQ(TestOperation::make(disk, -1)->partitionNames(), "n/a");
  // Three placeholders; the parameters are not part of the line.
  seventeen->params["Size"] = int64_t(5);
  EXPECT_EQ(seventeen->statusString(), "Test partition(s) 17 on " + disk->shortDisplayName());

  // A copy freezes the computed default.
  auto copy = std::dynamic_pointer_cast<TestOperation>(seventeen->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->storedPartitionNames(), std::optional<std::string>("17"));

  // After an apply, the partition's name; a copy keeps that text, its
  // device and ID and the same two maps, but not the partition device.
  auto p = partitionAt(disk, 20480);
  ASSERT_TRUE(p);
  auto table = std::make_shared<TableOperationController>(controller);
  auto context = KXOperationContext::contextWithOperationController(table);
  auto named = TestOperation::make(disk, p->partitionID(), [](PartitionMap &, KXOperationContext &) { return true; });
  ASSERT_TRUE(context->performOperation(named));
  EXPECT_EQ(named->partitionNames(), "beta");
  EXPECT_TRUE(named->partitionDevice() == p->disk());
  auto namedCopy = std::dynamic_pointer_cast<TestOperation>(named->clone());
  EXPECT_EQ(namedCopy->partitionNames(), "beta");
  EXPECT_EQ(namedCopy->device(), disk);
  EXPECT_EQ(namedCopy->partition(), p->partitionID());
  EXPECT_EQ(namedCopy->partitionMapBefore(), named->partitionMapBefore());
  EXPECT_EQ(namedCopy->partitionMapAfter(), named->partitionMapAfter());
  EXPECT_FALSE(namedCopy->partitionDevice());
  EXPECT_EQ(namedCopy->delegate(), nullptr);
  EXPECT_EQ(named->statusString(), "Test partition(s) beta on " + disk->shortDisplayName());

  // The descriptions name class, device, partitions, parameters and maps.
  EXPECT_EQ(seventeen->description().rfind("PartOperation { Operation Type: TestOperation, Device: " +
                                               disk->identifier() + ", Partitions: 17, Parameters: {Size = 5; } } "
                                               "before: (null), after: (null)",
                                           0),
            0u)
      << seventeen->description();
}

TEST_F(OperationModelTest, FailureReasonsGoToTheSharedMapController) {
  auto op = TestOperation::make(nullptr, 3);
  {
    LogCapture log;
    op->setFailureReason(std::nullopt);
    EXPECT_TRUE(log.contains("using unspecified failure reason!"));
  }
  std::optional<Error> error = controller->failureError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "com.osgrove-systems.Tamsel.PartOperation");
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Unspecified");

  {
    LogCapture log;
    op->setFailureReason(std::string("Because."));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(controller->failureError()->localizedDescription(), "Because.");

  Error io = PartOperation::diskIOError();
  EXPECT_EQ(io.domain(), "com.osgrove-systems.Tamsel.PartOperation");
  EXPECT_EQ(io.code(), 2);
  EXPECT_EQ(io.localizedDescription(),
            "Tamsel encountered an error accessing the disk and cannot continue. This error is most likely because "
            "of a bad block on your disk, but it could also be another hardware related problem.");
}

TEST_F(OperationModelTest, AffectedPartitionsAndOverwrites) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk();
  auto p1 = partitionAt(disk, 2048), p2 = partitionAt(disk, 20480);
  ASSERT_TRUE(p1 && p2);
  auto ref1 = PartitionRef::partitionRefWithPartition(*p1);
  auto ref2 = PartitionRef::partitionRefWithPartition(*p2);

  auto none = KXAffectedPartition::affectedPartitionWithPartition(ref1, 0);
  const std::string text = none->description();
  EXPECT_EQ(text.rfind("<KXAffectedPartition: 0x", 0), 0u) << text;
  EXPECT_NE(text.find(" " + ref1->description() + " >"), std::string::npos) << text;
  auto some = KXAffectedPartition::affectedPartitionWithPartition(ref2, KXWipesPartition | KXMovesPartition |
                                                                            KXOverwritesPartition);
  EXPECT_NE(some->description().find(ref2->description() + " KXMovesPartition | KXOverwritesPartition | "
                                                            "KXWipesPartition>"),
            std::string::npos)
      << some->description();

  // Only an affected partition that is the partition and has the
  // overwrite flag makes the operation overwrite it.
  struct Case {
    uint32_t changes;
    bool overwrites;
  } cases[] = {{0, false},
               {KXMovesPartition | KXResizesPartition, false},
               {KXOverwritesPartition, true},
               {KXWipesPartition, false},
               {0xF, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.changes);
    auto op = TestOperation::make(disk, -1);
    EXPECT_FALSE(op->willOverwritePartition(*p1)); // none named
    op->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(ref1, c.changes)};
    EXPECT_EQ(op->willOverwritePartition(*p1), c.overwrites);
    EXPECT_FALSE(op->willOverwritePartition(*p2));
    // A fresh reference to the same partition counts too.
    op->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(
        PartitionRef::partitionRefWithDisk(p1->partitionMap()->device(), p1->partitionID()), c.changes)};
    EXPECT_EQ(op->willOverwritePartition(*p1), c.overwrites);
  }
}

TEST_F(OperationModelTest, InfoKindsAndOrdering) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk();
  auto op = TestOperation::make(disk, 17);
  op->warningTexts = {"careful"};
  op->params["Size"] = int64_t(9);
  PartOperationInfo info = op->info();
  std::vector<std::string> keys;
  for (const auto &[key, value] : info)
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Disk", "Operation", "Operation Object", "Parameters", "Partitions",
                                            "Warnings"}));
  EXPECT_EQ(std::any_cast<std::string>(info["Operation"]), "Test");
  EXPECT_EQ(std::any_cast<std::string>(info["Partitions"]), "17");
  EXPECT_EQ(std::any_cast<std::string>(info["Disk"]), disk->identifier());
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(info["Warnings"]), std::vector<std::string>{"careful"});
  EXPECT_EQ(std::any_cast<plist::Dictionary>(info["Parameters"]), op->params);
  EXPECT_EQ(std::any_cast<PartOperationRef>(info["Operation Object"]), op);
  // "Formatted Parameters" only from a class that has such a line.
  op->formatted = "9 blocks";
  EXPECT_EQ(std::any_cast<std::string>(op->info()["Formatted Parameters"]), "9 blocks");

  // The base's kinds and rule.
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Disk));
  EXPECT_TRUE(op->isKindOf(PartOperationKind::Operation));
  EXPECT_FALSE(op->isKindOf(PartOperationKind::Create));
  EXPECT_EQ(op->operationName(), "TestOperation");
  auto other = TestOperation::make(disk, 17);
  EXPECT_FALSE(op->shouldPrecede(*other));
  EXPECT_FALSE(other->shouldPrecede(*op));
  EXPECT_TRUE(op->shouldBeVisible());
  EXPECT_FALSE(op->overwrittenPartitions());
}

} // namespace
