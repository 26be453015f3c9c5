// Fixtures of the set-property, wipe and rename tests: the operation
// controller over the test's map controller with a commit run on a worker
// thread, a delegate of the controller that notes every commit call and
// every progress report, and the texts of errors for messages.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/controllers/KXOperationController.h"
#include "tests/shared/operations/operation_test_support.h"

namespace edittest {

inline std::string errorText(const std::optional<Error> &e) {
  return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
}

// Posted reloads and notices of one user action run.
inline void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

// The controller's delegate during a commit: "will CLASS", "done CLASS" and
// the progress fractions reported.
class CommitRecorder : public KXOperationControllerProgress, public PartOperationDelegate {
public:
  void willCommitOperation(const PartOperationRef &operation) override { note("will " + operation->className()); }
  void operationComplete(const PartOperationRef &operation) override { note("done " + operation->className()); }
  void operationProgress(float progress) override {
    std::lock_guard<std::mutex> lock(m_);
    progress_.push_back(progress);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  std::vector<float> progress() const {
    std::lock_guard<std::mutex> lock(m_);
    return progress_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    calls_.clear();
    progress_.clear();
  }

private:
  void note(const std::string &call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(call);
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<float> progress_;
};

// A map controller, the table double of the queue for single performs, and
// the real operation controller with the recorder as its delegate.
class EditTest : public controllertest::ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    table = std::make_shared<optest::TableOperationController>(controller);
    ops = KXOperationController::create(controller);
    ops->setDelegate(&recorder);
  }
  void TearDown() override {
    endOfAction();
    ops.reset();
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }
  // One perform of `op` against the disk's on-disk map (or `map`), through
  // the table double.
  bool perform(const KXDiskRef &disk, const PartOperationRef &op, bool commit, FrozenPartitionMapRef map = nullptr) {
    table->setEntry(disk, map ? map : controller->partitionMapForDevice(disk));
    auto context = KXOperationContext::contextWithOperationController(table);
    context->setShouldCommit(commit);
    return context->performOperation(op);
  }
  // The partition at `base` of the disk's previewed map, which the test
  // keeps (a partition asks its map for the block size).
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    keptMaps.push_back(map);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  std::string failure() const { return errorText(controller->failureError()); }

  CommitRecorder recorder;
  std::vector<FrozenPartitionMapRef> keptMaps;
  std::shared_ptr<optest::TableOperationController> table;
  std::shared_ptr<KXOperationController> ops;
};

} // namespace edittest
