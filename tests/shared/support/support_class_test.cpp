// The support base on real maps: which class and object a partition gets,
// the format sheet request, whether a class can format a partition, the
// format-parameter dictionary, classes stored as plain values, and the
// registration of the classes whichever of the detector and the type table
// is made first.
#include <any>
#include <cstdlib>
#include <ostream>
#include <typeinfo>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/controllers/KXOperationContext.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/PartitionSupportJob.h"
#include "tests/shared/support/support_test_classes.h"

using namespace supporttest;

namespace {

TMDiskAccessController *fakeMainController() {
  static char controller;
  return reinterpret_cast<TMDiskAccessController *>(&controller);
}

const FilesystemSupportObject *asBase(const std::unique_ptr<PartitionSupportObject> &object) {
  return dynamic_cast<const FilesystemSupportObject *>(object.get());
}

// ---------------------------------------------------------------- class choice

struct ChoiceCase {
  Scheme scheme;
  bool registered;   // the scheme's test type, else a type without a class
  uint64_t size;     // kRefinedSize refines the class
  const char *expectedClass; // null: no class
  bool opensSheet;
};

void PrintTo(const ChoiceCase &c, std::ostream *os) {
  *os << schemeName(c.scheme) << (c.registered ? " registered type" : " unregistered type") << ", " << c.size
      << " blocks";
}

class SupportBaseClassChoice : public SupportMapTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(SupportBaseClassChoice, ClassObjectAndFormatSheetFollowTheType) {
  const ChoiceCase &c = GetParam();
  const std::string type = c.registered ? testTypeFor(c.scheme) : unregisteredTypeFor(c.scheme);
  PartitionMapRef map = mapWithPartitions(c.scheme, {{type, c.size}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p;
  for (auto &q : map->partitions())
    if (q->type() == type)
      p = q;
  ASSERT_TRUE(p);

  const PartitionSupportClass *cls = FilesystemSupportClass::base().supportClassForPartition(*p);
  if (!c.expectedClass) {
    EXPECT_EQ(cls, nullptr);
    EXPECT_EQ(PartitionSupportClass::supportClassFor(*p), nullptr);
  } else {
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->className(), c.expectedClass);
    EXPECT_EQ(cls, PartitionSupportClass::supportClassFor(*p));
    EXPECT_EQ(cls, FilesystemSupportClass::classNamed(c.expectedClass));
  }

  // The base's object is the partition's own: none without a class; else
  // a new one of the chosen class each time, holding the partition.
  auto first = FilesystemSupportClass::base().supportObjectWithPartition(*p);
  auto second = FilesystemSupportClass::base().supportObjectWithPartition(*p);
  if (!c.expectedClass) {
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
  } else {
    ASSERT_TRUE(asBase(first));
    ASSERT_TRUE(asBase(second));
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(&asBase(first)->partition(), p.get());
    auto own = cls->makeSupportObject(*p);
    EXPECT_EQ(typeid(*first), typeid(*own));
  }

  // A subclass asked directly makes an object of its own for any partition.
  for (const FilesystemSupportClass *sub : std::vector<const FilesystemSupportClass *>{
           &FormatTestClass::shared(), &RefinedTestClass::shared(), &FormatOnlyTestClass::shared()}) {
    auto a = sub->supportObjectWithPartition(*p);
    auto b = sub->supportObjectWithPartition(*p);
    ASSERT_TRUE(asBase(a)) << sub->className();
    ASSERT_TRUE(asBase(b)) << sub->className();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(&asBase(a)->partition(), p.get());
    auto own = sub->makeSupportObject(*p);
    EXPECT_EQ(typeid(*a), typeid(*own)) << sub->className();
  }

  FilesystemSupportClass::runFormatUIForController(fakeMainController(), *p);
  auto calls = sheets->calls();
  if (!c.opensSheet) {
    EXPECT_TRUE(calls.empty());
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sheet, "generic");
    EXPECT_EQ(calls[0].controller, fakeMainController());
    EXPECT_EQ(calls[0].partition, p.get());
    EXPECT_EQ(calls[0].chosen, &FormatTestClass::shared());
  }
}

std::string choiceName(const ::testing::TestParamInfo<ChoiceCase> &info) {
  const ChoiceCase &c = info.param;
  return std::string(schemeName(c.scheme)) + (c.registered ? "Registered" : "Unregistered") +
         (c.size == kRefinedSize ? "Refined" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, SupportBaseClassChoice,
    ::testing::Values(ChoiceCase{Scheme::GPT, true, 8192, "TestFormatSupportClass", true},
                      ChoiceCase{Scheme::GPT, true, kRefinedSize, "TestRefinedSupportClass", false},
                      ChoiceCase{Scheme::GPT, false, 8192, nullptr, false},
                      ChoiceCase{Scheme::PC, true, 8192, "TestFormatSupportClass", true},
                      ChoiceCase{Scheme::PC, true, kRefinedSize, "TestRefinedSupportClass", false},
                      ChoiceCase{Scheme::PC, false, 8192, nullptr, false},
                      ChoiceCase{Scheme::Apple, true, 8192, "TestFormatSupportClass", true},
                      ChoiceCase{Scheme::Apple, true, kRefinedSize, "TestRefinedSupportClass", false},
                      ChoiceCase{Scheme::Apple, false, 8192, nullptr, false}),
    choiceName);

// ---------------------------------------------------------------- canFormatPartition

class SupportBaseCanFormat : public SupportMapTest, public ::testing::WithParamInterface<Scheme> {};

TEST_P(SupportBaseCanFormat, BoundsAfterFormatAreInclusiveAndTheSheetIsRequired) {
  const Scheme scheme = GetParam();
  const uint64_t size = 8192;
  PartitionMapRef map = mapWithPartitions(
      scheme, {{testTypeFor(scheme), size}, {unregisteredTypeFor(scheme), size}, {testTypeFor(scheme), kRefinedSize}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> own, other, refined;
  for (auto &q : map->partitions()) {
    if (q->type() == testTypeFor(scheme))
      (q->size() == kRefinedSize ? refined : own) = q;
    else if (q->type() == unregisteredTypeFor(scheme))
      other = q;
  }
  ASSERT_TRUE(own && other && refined);

  struct Row {
    uint64_t minimum, maximum;
    bool expected;
  };
  const Row rows[] = {
      {size, size, true},              // exactly at both bounds
      {1, size, true},                 // at the maximum
      {size, ~0ull, true},             // at the minimum
      {size + 1, ~0ull, false},        // one block below the minimum
      {1, size - 1, false},            // one block above the maximum
  };
  for (const Row &row : rows) {
    FormatBounds::shared().minimum = row.minimum;
    FormatBounds::shared().maximum = row.maximum;
    SCOPED_TRACE(std::to_string(row.minimum) + ".." + std::to_string(row.maximum));
    EXPECT_EQ(FormatTestClass::shared().canFormatPartition(*own), row.expected);
    // Asked of a partition of another type, the class still judges by its
    // own bounds.
    EXPECT_EQ(FormatTestClass::shared().canFormatPartition(*other), row.expected);
    // The base forwards to the partition's own class.
    EXPECT_EQ(FilesystemSupportClass::base().canFormatPartition(*own), row.expected);
  }
  // Every bound was asked without parameters.
  EXPECT_GT(FormatBounds::shared().askedWithout.load(), 0);
  EXPECT_EQ(FormatBounds::shared().askedWithParameters.load(), 0);

  FormatBounds::shared().minimum = 1;
  FormatBounds::shared().maximum = ~0ull;
  // Formatting without a format sheet is not enough.
  EXPECT_FALSE(FormatOnlyTestClass::shared().canFormatPartition(*own));
  // A class without the formatting capability.
  EXPECT_FALSE(RefinedTestClass::shared().canFormatPartition(*own));
  // The base: no class, or a refined class that does not format.
  EXPECT_FALSE(FilesystemSupportClass::base().canFormatPartition(*other));
  EXPECT_FALSE(FilesystemSupportClass::base().canFormatPartition(*refined));
}

INSTANTIATE_TEST_SUITE_P(Schemes, SupportBaseCanFormat, ::testing::Values(Scheme::GPT, Scheme::PC, Scheme::Apple),
                         [](const ::testing::TestParamInfo<Scheme> &info) { return schemeName(info.param); });

// ---------------------------------------------------------------- format parameters

// An operation controller that answers nothing.
class NullOperationController : public KXOperationControllerServices {
public:
  std::shared_ptr<PartMapController> mapController() const override { return nullptr; }
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &, uint32_t) override { return nullptr; }
  void setPartitionMap(const FrozenPartitionMapRef &, const KXDiskRef &) override {}
  std::optional<std::vector<std::shared_ptr<PartOperation>>>
  operationsFollowing(const std::shared_ptr<PartOperation> &) override {
    return std::nullopt;
  }
  bool willOverwritePartition(const PartitionObj &, const std::shared_ptr<PartOperation> &) override { return false; }
};

TEST(SupportBaseFormatParameters, EnumerationFollowsInsertionAndAReplacedKeyKeepsItsPlace) {
  installTestClasses();
  FormatParameters p;
  p.set("Wrapped", FormatNull{});
  p.set(kFormatVolumeName, "Data");
  p.set(kFormatFilesystemSupportClass, &formatTestClass());
  p.set("Journaled", true);
  p.set(kFormatClusterSize, 4096u);
  p.set(kFormatVolumeName, "Renamed");
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"Wrapped", kFormatVolumeName, kFormatFilesystemSupportClass,
                                                "Journaled", kFormatClusterSize}));
  EXPECT_EQ(p.find(kFormatVolumeName)->stringValue(), "Renamed");
  EXPECT_EQ(p.find(kFormatClusterSize)->uint64Value(), 4096u);
  p.remove("Wrapped");
  p.set("Wrapped", false);
  EXPECT_EQ(p.keys().back(), "Wrapped");
  EXPECT_EQ(p.description(), "{kFormatVolumeName = Renamed; kFormatFilesystemSupportClass = TestFormatSupportClass; "
                             "Journaled = 1; kFormatClusterSize = 4096; Wrapped = 0}");
}

TEST(SupportBaseFormatParameters, FlagsAndClasses) {
  installTestClasses();
  FormatParameters p{{"Null", FormatNull{}}, {"Yes", true}, {"No", false}, {"Zero", 0}, {"One", 1},
                     {"Text", "YES"},         {"Empty", ""}};
  struct Row {
    const char *key;
    bool set;
  };
  // A string is never a set flag, whatever it says.
  for (const Row &row : {Row{"Null", true}, Row{"Yes", true}, Row{"No", false}, Row{"Zero", false},
                         Row{"One", true}, Row{"Text", false}, Row{"Empty", false}, Row{"Absent", false}})
    EXPECT_EQ(p.isFlagSet(row.key), row.set) << row.key;
  EXPECT_TRUE(p.find("Null")->isNull());
  EXPECT_FALSE(p.contains("Absent"));

  // The request names the class that is to format: another class's
  // descriptor, a class name instead of the class, or no class at all do
  // not count as this one.
  EXPECT_FALSE(p.isForSupportClass(formatTestClass()));
  p.set(kFormatFilesystemSupportClass, &FormatOnlyTestClass::shared());
  EXPECT_FALSE(p.isForSupportClass(formatTestClass()));
  EXPECT_TRUE(p.isForSupportClass(FormatOnlyTestClass::shared()));
  p.set(kFormatFilesystemSupportClass, "TestFormatSupportClass");
  EXPECT_FALSE(p.isForSupportClass(formatTestClass()));
  p.set(kFormatFilesystemSupportClass, &formatTestClass());
  EXPECT_TRUE(p.isForSupportClass(formatTestClass()));
  EXPECT_EQ(p.supportClass(), &formatTestClass());
}

TEST(SupportBaseFormatParameters, TheOperationControllerIsHeldWeakly) {
  auto controller = std::make_shared<NullOperationController>();
  FormatParameters p{{kFormatOperationController, controller}, {"Journal Device", FormatNull{}}};
  EXPECT_EQ(p.find(kFormatOperationController)->operationController(), controller);
  std::weak_ptr<NullOperationController> weak = controller;
  controller.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(p.find(kFormatOperationController)->operationController(), nullptr);
}

// ---------------------------------------------------------------- classes as values

class SupportBaseValues : public SupportMapTest {};

TEST_F(SupportBaseValues, AClassStoredAsAttributeOrDetailReadsBackAsTheSameClass) {
  PartitionMapRef map = mapWithPartitions(Scheme::GPT, {{kTestType, 8192}});
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p = map->partitions().back();
  ASSERT_EQ(p->type(), kTestType);

  p->setAttributeValue(FilesystemSupportClass::classValue(&FormatOnlyTestClass::shared()), kSupportClass);
  EXPECT_TRUE(p->attributeValueForKey(kSupportClass).isString());
  // Through a copy of the map, as every edit makes one.
  PartitionMapRef copy = map->copy();
  auto q = copy->partitionByID(p->partitionID());
  ASSERT_TRUE(q);
  EXPECT_EQ(FilesystemSupportClass::classFromValue(q->attributeValueForKey(kSupportClass)),
            &FormatOnlyTestClass::shared());
  // An unknown name and no value are no class.
  q->setAttributeValue(TMValue("NoSuchSupportClass"), kSupportClass);
  EXPECT_EQ(FilesystemSupportClass::classFromValue(q->attributeValueForKey(kSupportClass)), nullptr);
  EXPECT_TRUE(FilesystemSupportClass::classValue(nullptr).isNil());
  EXPECT_EQ(FilesystemSupportClass::classFromValue(TMValue()), nullptr);

  // Details: the class itself, or its name; the null marker is a value.
  KXDiskRef device = kxDiskFromMapDevice(map->device());
  ASSERT_TRUE(device);
  controller->setValue(static_cast<const PartitionSupportClass *>(&formatTestClass()), kSupportClass, *p, device);
  EXPECT_EQ(FilesystemSupportClass::classFromDetail(controller->valueForKey(kSupportClass, *p, device)),
            &formatTestClass());
  controller->setValue(std::string("TestRefinedSupportClass"), kSupportClass, *p, device);
  EXPECT_EQ(FilesystemSupportClass::classFromDetail(controller->valueForKey(kSupportClass, *p, device)),
            &RefinedTestClass::shared());
  controller->setValue(partitionSupportNullDetail(), "Pending", *p, device);
  std::any pending = controller->valueForKey("Pending", *p, device);
  EXPECT_TRUE(pending.has_value());
  EXPECT_TRUE(isPartitionSupportNullDetail(pending));
  EXPECT_FALSE(isPartitionSupportNullDetail(controller->valueForKey("Absent", *p, device)));
  EXPECT_EQ(FilesystemSupportClass::classFromDetail(pending), nullptr);
}

// ---------------------------------------------------------------- registration order

// A class the registrar binds, to see whether and how often it ran.
class ProbeClass : public FilesystemSupportClass {
public:
  std::string className() const override { return "TestProbeSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<PlainTestObject>(partition);
  }
  static const ProbeClass &shared() {
    static ProbeClass c;
    return c;
  }
};

int registrarRuns = 0;

void probeRegistrar(PartitionMapDetector &detector) {
  registrarRuns++;
  // The detector is complete when its registrar runs.
  if (detector.schemes().size() != 4)
    _exit(3);
  FilesystemSupportClass::registerClassForTypes(ProbeClass::shared(), {kTestType});
}

// 0 when the probe class is bound for GPT maps and the registrar ran once.
int probeOutcome() {
  const bool bound =
      PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(kTestType, "GPTPartitionMap") ==
      &ProbeClass::shared();
  PartitionMapDetector::sharedPartitionMapDetector();
  PartitionTypeMap::sharedPartitionTypeMap();
  if (!bound)
    return 1;
  return registrarRuns == 1 ? 0 : 2;
}

// Each case runs in a fresh process: the detector and the type table exist
// once per process.
class SupportBaseRegistrationOrder : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SupportBaseRegistrationOrder, TypeTableAskedFirst) {
  EXPECT_EXIT(
      {
        setPartitionMapDetectorRegistrar(probeRegistrar);
        if (registrarRuns != 0 || partitionTypeMapExists())
          _exit(4);
        PartitionTypeMap::sharedPartitionTypeMap();
        _exit(probeOutcome());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SupportBaseRegistrationOrder, DetectorAskedFirst) {
  EXPECT_EXIT(
      {
        setPartitionMapDetectorRegistrar(probeRegistrar);
        PartitionMapDetector::sharedPartitionMapDetector();
        _exit(probeOutcome());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SupportBaseRegistrationOrder, TypeTableMadeBeforeTheRegistrar) {
  EXPECT_EXIT(
      {
        PartitionTypeMap::sharedPartitionTypeMap();
        setPartitionMapDetectorRegistrar(probeRegistrar);
        if (registrarRuns != 1)
          _exit(5);
        _exit(probeOutcome());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SupportBaseRegistrationOrder, DetectorMadeBeforeTheRegistrar) {
  EXPECT_EXIT(
      {
        PartitionMapDetector::sharedPartitionMapDetector();
        setPartitionMapDetectorRegistrar(probeRegistrar);
        if (registrarRuns != 1)
          _exit(5);
        _exit(probeOutcome());
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
