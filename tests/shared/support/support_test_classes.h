// Test support classes for the support base tests: a class bound to test
// partition types that formats and has a format sheet (its after-format
// bounds set by the test), the class it refines to for partitions of one
// size, and a class that formats without a sheet; a recording double of the
// main window's format sheets; and a fixture that reads fresh GPT, PC and
// Apple maps from image files through a map controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/controllers/PartMapController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/shared/controllers/controller_test_support.h"
#include "tests/support/fixtures.h"

namespace supporttest {

// The types the format test class is bound to: one for GPT and PC maps,
// one for Apple maps.
inline constexpr const char *kTestType = "Linux_Ext2FS";
inline constexpr const char *kAppleTestType = "Apple_Journal";
// Types no support class is registered for, per scheme.
inline constexpr const char *kUnregisteredType = "Apple_CoreStorage"; // GPT and Apple
inline constexpr const char *kUnregisteredPCType = "Windows_NTFS_FT";
// Partitions of this size (blocks) are refined to the refined class.
inline constexpr uint64_t kRefinedSize = 12288;

// The after-format bounds the format test class answers, and what it was
// asked with.
struct FormatBounds {
  std::atomic<uint64_t> minimum{1};
  std::atomic<uint64_t> maximum{~0ull};
  std::atomic<int> askedWithParameters{0};
  std::atomic<int> askedWithout{0};
  static FormatBounds &shared() {
    static FormatBounds b;
    return b;
  }
  void reset() {
    minimum = 1;
    maximum = ~0ull;
    askedWithParameters = 0;
    askedWithout = 0;
  }
};

// The format sheets' recording double.
class RecordingFormatSheets : public PartitionSupportFormatSheets {
public:
  struct Call {
    std::string sheet;
    TMDiskAccessController *controller = nullptr;
    PartitionObj *partition = nullptr;
    const PartitionSupportClass *chosen = nullptr;
  };
  void runHFSFormatSheet(TMDiskAccessController *controller, PartitionObj &partition) override {
    note({"hfs", controller, &partition, nullptr});
  }
  void runGenericFormatSheet(TMDiskAccessController *controller, PartitionObj &partition,
                             const PartitionSupportClass *chosen) override {
    note({"generic", controller, &partition, chosen});
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

private:
  void note(Call call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(call);
  }
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// ---------------------------------------------------------------- objects

class PlainTestObject : public FilesystemSupportObject {
public:
  using FilesystemSupportObject::FilesystemSupportObject;
};

// Formats, without a format sheet.
class FormatOnlyTestObject : public FilesystemSupportObject, public PartitionSupportFormatting {
public:
  using FilesystemSupportObject::FilesystemSupportObject;
  bool formatVolumeWithParameters(const FormatParameters &, KXOperationContext &, PartOperationDelegate *) override {
    return true;
  }
  std::shared_ptr<const TMPropertyList> filesystemPropertiesAfterFormatWithParameters(const FormatParameters *) override {
    return nullptr;
  }
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *) override { return ~0ull; }
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *) override { return 1; }
};

const PartitionSupportClass &formatTestClass();

// Formats and opens the generic sheet with its own class.
class FormatTestObject : public FilesystemSupportObject,
                         public PartitionSupportFormatting,
                         public PartitionSupportFormatUI {
public:
  using FilesystemSupportObject::FilesystemSupportObject;
  bool formatVolumeWithParameters(const FormatParameters &parameters, KXOperationContext &,
                                  PartOperationDelegate *) override {
    return parameters.isForSupportClass(formatTestClass());
  }
  std::shared_ptr<const TMPropertyList> filesystemPropertiesAfterFormatWithParameters(const FormatParameters *) override {
    return nullptr;
  }
  uint64_t maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) override {
    note(parameters);
    return FormatBounds::shared().maximum;
  }
  uint64_t minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) override {
    note(parameters);
    return FormatBounds::shared().minimum;
  }
  void runFormatUIForController(TMDiskAccessController *controller) override {
    if (auto sheets = partitionSupportFormatSheets())
      sheets->runGenericFormatSheet(controller, partition(), &formatTestClass());
  }

private:
  static void note(const FormatParameters *parameters) {
    (parameters ? FormatBounds::shared().askedWithParameters : FormatBounds::shared().askedWithout)++;
  }
};

// ---------------------------------------------------------------- classes

class RefinedTestClass : public FilesystemSupportClass {
public:
  std::string className() const override { return "TestRefinedSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<PlainTestObject>(partition);
  }
  static const RefinedTestClass &shared() {
    static RefinedTestClass c;
    return c;
  }
};

class FormatTestClass : public FilesystemSupportClass {
public:
  std::string className() const override { return "TestFormatSupportClass"; }
  const PartitionSupportClass *supportClassForPartition(const PartitionObj &partition) const override {
    if (partition.size() == kRefinedSize)
      return &RefinedTestClass::shared();
    return this;
  }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<FormatTestObject>(partition);
  }
  static const FormatTestClass &shared() {
    static FormatTestClass c;
    return c;
  }
};

inline const PartitionSupportClass &formatTestClass() { return FormatTestClass::shared(); }

class FormatOnlyTestClass : public FilesystemSupportClass {
public:
  std::string className() const override { return "TestFormatOnlySupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    return std::make_unique<FormatOnlyTestObject>(partition);
  }
  static const FormatOnlyTestClass &shared() {
    static FormatOnlyTestClass c;
    return c;
  }
};

// Registers the program's classes once: the application's registrations,
// then the test classes (the format test class for the test types, the
// others by name only).
inline void installTestClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFilesystemSupportClasses();
    FilesystemSupportClass::registerClassForTypes(FormatTestClass::shared(), {kTestType, kAppleTestType});
    FilesystemSupportClass::registerClass(RefinedTestClass::shared());
    FilesystemSupportClass::registerClass(FormatOnlyTestClass::shared());
  });
}

// ---------------------------------------------------------------- maps

enum class Scheme { GPT, PC, Apple };

inline const char *schemeName(Scheme s) {
  switch (s) {
  case Scheme::GPT:
    return "GPT";
  case Scheme::PC:
    return "PC";
  case Scheme::Apple:
    return "Apple";
  }
  return "?";
}

inline void PrintTo(Scheme s, std::ostream *os) { *os << schemeName(s); }

// The registered test type of a scheme and one without a class.
inline const char *testTypeFor(Scheme s) { return s == Scheme::Apple ? kAppleTestType : kTestType; }
inline const char *unregisteredTypeFor(Scheme s) { return s == Scheme::PC ? kUnregisteredPCType : kUnregisteredType; }

// A fresh map controller, shared for the test, and a recording double of
// the format sheets.
class SupportMapTest : public ::testing::Test {
protected:
  void SetUp() override {
    installTestClasses();
    FormatBounds::shared().reset();
    controller = PartMapController::create();
    PartMapController::setSharedController(controller);
    sheets = std::make_shared<RecordingFormatSheets>();
    setPartitionSupportFormatSheets(sheets);
  }
  void TearDown() override {
    setPartitionSupportFormatSheets(nullptr);
    controller->closeEverything();
    PartMapController::setSharedController(nullptr);
    controller.reset();
  }

  // A 64 MiB image carrying an empty map of the scheme, made by sgdisk,
  // sfdisk or parted.
  KXDiskRef imageDisk(Scheme scheme) {
    const std::string name = std::string("disk") + std::to_string(images_++);
    const uint64_t bytes = 64ull << 20;
    std::string vmdk;
    switch (scheme) {
    case Scheme::GPT:
      vmdk = controllertest::sgdiskImage(dir, name, bytes, {"-o"});
      break;
    case Scheme::PC:
      vmdk = controllertest::sfdiskImage(dir, name, bytes, "label: dos\n");
      break;
    case Scheme::Apple:
      vmdk = controllertest::partedImage(dir, name, bytes, {"mklabel", "mac"});
      break;
    }
    return VMDKDisk::diskWithPath(vmdk);
  }

  // An editable copy of the image's map as read from disk, with one
  // partition per (type, size in blocks) laid out from the first free
  // block on, 2048-aligned.
  PartitionMapRef mapWithPartitions(Scheme scheme, const std::vector<std::pair<std::string, uint64_t>> &wanted) {
    KXDiskRef disk = imageDisk(scheme);
    FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
    EXPECT_TRUE(onDisk) << schemeName(scheme);
    if (!onDisk)
      return nullptr;
    PartitionMapRef map = onDisk->copy();
    int64_t base = 0;
    uint64_t size = 0;
    EXPECT_TRUE(map->getBaseAndSizeOfLargestFreeSpace(&base, &size));
    base = (base + 2047) / 2048 * 2048;
    for (const auto &[type, blocks] : wanted) {
      auto p = map->createPartitionOfType(type, base, blocks, std::string("vol"), -1, nullptr);
      EXPECT_TRUE(p) << schemeName(scheme) << " refused " << type;
      if (!p)
        return nullptr;
      EXPECT_EQ(p->size(), blocks) << schemeName(scheme) << " " << type;
      base = (p->end() + 2047) / 2048 * 2048;
    }
    return map;
  }

  testsupport::TempDir dir;
  std::shared_ptr<PartMapController> controller;
  std::shared_ptr<RecordingFormatSheets> sheets;

private:
  int images_ = 0;
};

} // namespace supporttest
