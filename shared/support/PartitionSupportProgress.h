// How engine progress reaches an operation's delegate.  The engines report
// (phase, value): a phase other than the last one seen sends its name with
// willPerformSubOperation and becomes the last one; then a value of all
// ones sends operationProgressIsIndeterminate, any other value
// operationProgress with value / 10000.  The last phase is one process-wide
// variable per filesystem class, reset before each resize so that the
// first report always names its phase.  A null delegate gets nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class PartOperationDelegate;

// The value that says progress cannot be measured.
inline constexpr uint32_t kPartitionSupportIndeterminateProgress = 0xFFFFFFFFu;

// The last phase of one filesystem class.
class PartitionSupportPhase {
public:
  // Before each resize starts.
  void reset() { last_.store(-1); }
  int64_t last() const { return last_.load(); }
  // Remembers `phase`; true when it differs from the last one.
  bool change(uint32_t phase) { return last_.exchange(int64_t(phase)) != int64_t(phase); }

private:
  std::atomic<int64_t> last_{-1};
};

class PartitionSupportProgress {
public:
  // The localised name of an engine phase (empty when it has none).
  using PhaseNamer = std::string (*)(uint32_t phase);

  PartitionSupportProgress(PartitionSupportPhase &phase, PhaseNamer namer, PartOperationDelegate *delegate)
      : phase_(phase), namer_(namer), delegate_(delegate) {}

  void report(uint32_t phase, uint32_t value);
  // The engines' progress callback; `context` is a PartitionSupportProgress.
  static void engineProgress(uint32_t phase, uint32_t value, void *context);

  // Around a format's engine call: indeterminate before, 1.0 after.
  static void formatWillStart(PartOperationDelegate *delegate);
  static void formatDidFinish(PartOperationDelegate *delegate);

private:
  PartitionSupportPhase &phase_;
  PhaseNamer namer_;
  PartOperationDelegate *delegate_;
};
