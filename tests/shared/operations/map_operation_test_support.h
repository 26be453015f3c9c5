// What the tests of the map-level operations (make-map, change-type,
// reorder, sort, expand-map, boot code) share: a fixture with a table-backed
// operation controller, previews and commits through fresh contexts, the
// signatures wipefs lists, and a disk in memory over a fault cache.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libfsutils/vmdk-cache.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/controllers/claim_test_support.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

namespace mapoptest {

using namespace controllertest;
using namespace optest;

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kImageBytes = 32 * kMiB;
inline constexpr uint64_t kImageBlocks = kImageBytes / 512;

// "TYPE@OFFSET" of every signature `wipefs -n` finds, sorted.
inline std::vector<std::string> wipefsSignatures(const std::string &image) {
  TaskResult r = testsupport::run_tool({"wipefs", "-n", image});
  EXPECT_EQ(r.exitStatus, 0) << r.output << r.error;
  std::vector<std::string> found;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, offset, type;
    if (!(fields >> device >> offset >> type) || device == "DEVICE")
      continue;
    found.push_back(type + "@" + offset);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every zone of a map, one line each: base+size, free, type, ID.
inline std::string zonesText(const PartitionMap &map, bool withIDs = false) {
  std::ostringstream out;
  for (const auto &zone : map.orderedZones()) {
    auto p = std::dynamic_pointer_cast<PartitionObj>(zone);
    out << zone->base() << "+" << zone->size() << (zone->isFree() ? " free" : "");
    if (p) {
      out << " " << p->type();
      if (withIDs)
        out << " #" << p->partitionID();
    }
    out << "\n";
  }
  return out.str();
}

class MapOperationTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    table = std::make_shared<TableOperationController>(controller);
  }

  std::shared_ptr<KXOperationContext> context(bool commit) {
    auto c = KXOperationContext::contextWithOperationController(table);
    c->setShouldCommit(commit);
    return c;
  }
  // The operation applied to the disk's map as read (the table's entry set
  // to it first); false when it refused.
  bool preview(const PartOperationRef &op, const KXDiskRef &disk) {
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    return context(false)->performOperation(op);
  }
  bool commit(const PartOperationRef &op, const KXDiskRef &disk) {
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    return context(true)->performOperation(op);
  }
  // The disk's map read afresh from the disk.
  FrozenPartitionMapRef reread(const KXDiskRef &disk) {
    controller->closeEverything();
    controller->flushPartitionMapsForDevice(disk);
    return controller->partitionMapForDevice(disk);
  }
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
  }

  std::shared_ptr<TableOperationController> table;
};

// A disk in memory whose own caches are block caches over a fault cache
// holding an image made by a tool.
struct FaultDisk {
  std::shared_ptr<ScriptedDisk> disk;
  cache *faults = nullptr;
  explicit FaultDisk(const std::string &image, const std::string &name) {
    const std::string bytes = testsupport::read_file(image);
    faults = storagefixtures::fault_cache_create(bytes.size());
    storagefixtures::fault_cache_fill(faults, 0, bytes);
    disk = ScriptedDisk::make(name);
    disk->size = bytes.size();
    cache *f = faults;
    disk->ownCaches = [f](const KXDiskCacheOptions *) {
      plist::Dictionary parameters{{kDCMaxChunkCount, int64_t(kPMCMaxChunkCount)}};
      return DiskCache::diskCacheWithFileDescriptor(f, &parameters);
    };
  }
  ~FaultDisk() { cache_release(faults); }
  FaultDisk(const FaultDisk &) = delete;
  FaultDisk &operator=(const FaultDisk &) = delete;
  std::string contents() const { return storagefixtures::fault_cache_contents(faults, 0, disk->size); }
};

} // namespace mapoptest
