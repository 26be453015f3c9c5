// Fixtures of the operation tests: a table-backed double of the operation
// controller (the queue), a delegate that records every call, a small disk
// operation whose change is a function the test gives, and the real
// controller's queue committed on a worker thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/operations/PartOperation.h"
#include "tests/shared/controllers/controller_test_support.h"

namespace optest {

// The operation controller's services over a table of maps: a device
// without an entry gets the map controller's on-disk map; setPartitionMap
// replaces the entry.  The queue is a list the test fills.
class TableOperationController : public KXOperationControllerServices {
public:
  explicit TableOperationController(std::shared_ptr<PartMapController> mapController)
      : mapController_(std::move(mapController)) {}

  std::shared_ptr<PartMapController> mapController() const override { return mapController_; }
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, uint32_t options) override {
    std::lock_guard<std::mutex> lock(m_);
    readOptions.push_back(options);
    auto at = maps_.find(device);
    if (at != maps_.end())
      return at->second;
    FrozenPartitionMapRef map = mapController_ ? mapController_->partitionMapForDevice(device, int(options)) : nullptr;
    if (map)
      maps_[device] = map;
    return map;
  }
  void setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) override {
    std::lock_guard<std::mutex> lock(m_);
    published.push_back(map);
    if (map)
      maps_[device] = map;
    else
      maps_.erase(device);
  }
  std::optional<std::vector<PartOperationRef>> operationsFollowing(const PartOperationRef &operation) override {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t i = 0; i < queue.size(); i++)
      if (queue[i] == operation)
        return std::vector<PartOperationRef>(queue.begin() + long(i) + 1, queue.end());
    return std::nullopt;
  }
  bool willOverwritePartition(const PartitionObj &partition, const PartOperationRef &operation) override {
    auto following = operationsFollowing(operation);
    if (!following)
      return false;
    for (const auto &op : *following)
      if (op->willOverwritePartition(partition))
        return true;
    return false;
  }

  // Puts a map in the table (as a preview would leave it).
  void setEntry(const KXDiskRef &device, FrozenPartitionMapRef map) {
    std::lock_guard<std::mutex> lock(m_);
    maps_[device] = std::move(map);
  }
  FrozenPartitionMapRef entry(const KXDiskRef &device) const {
    std::lock_guard<std::mutex> lock(m_);
    auto at = maps_.find(device);
    return at == maps_.end() ? nullptr : at->second;
  }

  std::vector<PartOperationRef> queue;
  std::vector<FrozenPartitionMapRef> published;
  std::vector<uint32_t> readOptions;

private:
  mutable std::mutex m_;
  std::shared_ptr<PartMapController> mapController_;
  KXDiskMap<FrozenPartitionMapRef> maps_;
};

// Notes every call of a running operation.
class RecordingOperationDelegate : public PartOperationDelegate {
public:
  void willPerformSubOperation(const std::string &name) override { note("sub " + name); }
  void willPerformHiddenOperation(const PartOperationRef &operation) override {
    note("hidden " + (operation ? operation->className() : std::string("(null)")));
  }
  void operationProgress(float progress) override { note("progress " + std::to_string(progress)); }
  void operationProgressIsIndeterminate() override { note("indeterminate"); }
  int badBlockHandling() override {
    note("badBlock");
    return answer;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  int answer = 2;

private:
  void note(const std::string &call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(call);
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// A disk operation whose change is `change` (applied to a copy of the map
// before; null refuses), with settable hooks.  The change also sees the
// context, so that it can declare caches and claims.
class TestOperation : public PartDiskOperation {
public:
  using Change = std::function<bool(PartitionMap &map, KXOperationContext &context)>;

  static std::shared_ptr<TestOperation> make(const KXDiskRef &device, int64_t partitionID, Change change = nullptr) {
    auto op = std::shared_ptr<TestOperation>(new TestOperation(device, partitionID));
    op->change = std::move(change);
    return op;
  }
  PartOperationRef clone() const override { return std::shared_ptr<TestOperation>(new TestOperation(*this)); }
  std::string className() const override { return "TestOperation"; }
  std::string descriptiveName() const override { return "Test"; }
  std::string command() const override { return label.empty() ? "test " + std::to_string(partition()) : label; }
  plist::Dictionary parameters() const override { return params; }
  std::vector<std::string> warnings() const override { return warningTexts; }
  std::optional<std::string> formattedParameters() const override { return formatted; }
  std::optional<KXAffectedPartitions> affectedPartitions() const override { return affected; }
  bool needsToWritePartitionMap() const override { return writesMap; }
  bool requiresExclusiveAccess() const override { return exclusive; }
  bool worksOnDiskThatNeedsRepairing() const override { return repairs; }
  bool shouldBeVisible() const override { return visible; }
  bool commitWithContext(KXOperationContext &context) override {
    commits++;
    if (nested)
      context.performOperation(nested);
    return PartDiskOperation::commitWithContext(context);
  }

  PartitionMapRef applyWithContext(KXOperationContext &context) override {
    applies++;
    sawCommit.push_back(context.shouldCommit());
    if (!change)
      return nullptr;
    PartitionMapRef copy = partitionMapBefore()->copy();
    return change(*copy, context) ? copy : nullptr;
  }

  Change change;
  plist::Dictionary params;
  std::vector<std::string> warningTexts;
  std::optional<std::string> formatted;
  std::optional<KXAffectedPartitions> affected;
  bool writesMap = true;
  bool exclusive = false;
  bool repairs = false;
  bool visible = true;
  std::string label; // the command, when set
  PartOperationRef nested;
  int applies = 0;
  int commits = 0;
  std::vector<bool> sawCommit;

private:
  TestOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}
  TestOperation(const TestOperation &source) = default;
};

// The queue committed on a worker thread while this thread runs the main
// loop, as the main window commits; then what the commit posted to the main
// thread is run.  Answers the commit's result.
inline bool commitOnWorker(KXOperationController &ops) {
  std::atomic<bool> done{false};
  bool result = false;
  std::thread worker([&] {
    result = ops.commitAllOperations();
    done = true;
    RunLoop::main().wakeUp();
  });
  EXPECT_TRUE(controllertest::runMainLoopUntil([&] { return done.load(); }));
  worker.join();
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  return result;
}

} // namespace optest
