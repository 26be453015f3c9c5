// Engine progress as the delegate sees it, the engines' error lines in the
// process log, and the support error domain.
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libfat/fat.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_write.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/PartitionSupportJob.h"
#include "shared/support/PartitionSupportProgress.h"
#include "tests/shared/operations/operation_test_support.h"

namespace {

// The progress callback fits every engine's resize, and the job's continue
// callback every engine's scan.
static_assert(std::is_same_v<decltype(&PartitionSupportProgress::engineProgress), hfs_progress_fn>);
static_assert(std::is_same_v<decltype(&PartitionSupportProgress::engineProgress), fat_progress_fn>);
static_assert(std::is_same_v<decltype(&PartitionSupportProgress::engineProgress), ntfs_progress_fn>);
static_assert(std::is_same_v<decltype(&partitionSupportJobContinue), hfs_continue_fn>);
static_assert(std::is_same_v<decltype(&partitionSupportJobContinue), fat_continue_fn>);

std::string phaseName(uint32_t phase) { return "phase " + std::to_string(phase); }

std::string fraction(float f) { return "progress " + std::to_string(f); }

TEST(SupportBaseProgress, EngineReportsBecomeDelegateMessages) {
  struct Step {
    bool reset; // a new resize starts before the report
    uint32_t phase, value;
    std::vector<std::string> calls;
  };
  const std::vector<Step> steps = {
      {true, 0, 0, {"sub phase 0", fraction(0.0f)}},
      {false, 0, 5000, {fraction(0.5f)}},            // same phase: no name again
      {false, 0, 0xFFFFFFFFu, {"indeterminate"}},    // all ones: never a fraction
      {false, 2, 0xFFFFFFFFu, {"sub phase 2", "indeterminate"}},
      {false, 2, 10000, {fraction(1.0f)}},
      {false, 0, 2500, {"sub phase 0", fraction(0.25f)}}, // back to an earlier phase
      {true, 0, 100, {"sub phase 0", fraction(0.01f)}},   // the reset names the first phase again
      {false, 0, 100, {fraction(0.01f)}},
  };
  PartitionSupportPhase lastPhase;
  optest::RecordingOperationDelegate delegate;
  size_t seen = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step &s = steps[i];
    if (s.reset)
      lastPhase.reset();
    PartitionSupportProgress progress(lastPhase, phaseName, &delegate);
    // Through the engines' callback, as they call it.
    PartitionSupportProgress::engineProgress(s.phase, s.value, &progress);
    auto calls = delegate.calls();
    std::vector<std::string> added(calls.begin() + long(seen), calls.end());
    seen = calls.size();
    EXPECT_EQ(added, s.calls) << "step " << i;
    EXPECT_EQ(lastPhase.last(), int64_t(s.phase));
  }
}

TEST(SupportBaseProgress, ADelegateThatAnswersNothingGetsNothing) {
  PartitionSupportPhase lastPhase;
  lastPhase.reset();
  // No delegate at all: nothing is sent, and the phase is still remembered.
  PartitionSupportProgress none(lastPhase, phaseName, nullptr);
  none.report(1, 0xFFFFFFFFu);
  none.report(1, 5000);
  EXPECT_EQ(lastPhase.last(), 1);
  PartitionSupportProgress::formatWillStart(nullptr);
  PartitionSupportProgress::formatDidFinish(nullptr);
  PartitionSupportProgress::engineProgress(2, 0, nullptr);
  EXPECT_EQ(lastPhase.last(), 1);

  // A delegate that overrides nothing hears the defaults, which do nothing.
  PartOperationDelegate quiet;
  PartitionSupportProgress progress(lastPhase, nullptr, &quiet);
  progress.report(3, 10);
  EXPECT_EQ(lastPhase.last(), 3);
}

TEST(SupportBaseProgress, AFormatIsIndeterminateUntilItEnds) {
  optest::RecordingOperationDelegate delegate;
  PartitionSupportProgress::formatWillStart(&delegate);
  PartitionSupportProgress::formatDidFinish(&delegate);
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"indeterminate", fraction(1.0f)}));
}

// ---------------------------------------------------------------- log lines

TEST(SupportBaseLog, EngineErrorLinesGoToTheProcessLog) {
  LogCapture capture;
  hfs_log_error("cannot read block %u of %s", 17u, "catalog");
  fat_set_error(77, "cluster chain of %s is broken", "FOO.TXT");
  fat_set_error(FAT_ERR_IO, nullptr); // a code alone writes nothing
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"HFS error: cannot read block 17 of catalog",
                                                      "FAT error: cluster chain of FOO.TXT is broken"}));
  EXPECT_EQ(fat_last_error(), FAT_ERR_IO);
}

void logThroughList(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
}

TEST(SupportBaseLog, TheHFSArgumentListFormWritesTheSameLine) {
  LogCapture capture;
  logThroughList("extent %d at %llu", 3, 4096ull);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"HFS error: extent 3 at 4096"}));
}

TEST(SupportBaseErrors, DomainAndCodes) {
  EXPECT_STREQ(PartitionSupportErrorDomain, "PartitionSupportErrorDomain");
  EXPECT_EQ(kPartitionSupportErrorCannotOpen, 1);
  EXPECT_EQ(kPartitionSupportErrorInconsistent, 2);
  EXPECT_EQ(kPartitionSupportErrorCannotShrink, 3);
  EXPECT_EQ(kPartitionSupportErrorOther, 4);
  // Keys are their own names.
  const std::pair<const char *, const char *> keys[] = {
      {kFormatVolumeName, "kFormatVolumeName"},
      {kFormatFilesystemSupportClass, "kFormatFilesystemSupportClass"},
      {kFormatClusterSize, "kFormatClusterSize"},
      {kFormatOperationController, "kFormatOperationController"},
      {kPropVolumeName, "kPropVolumeName"},
      {kPropFSType, "kPropFSType"},
      {kPropFreeCount, "kPropFreeCount"},
      {kPropClusterSize, "kPropClusterSize"},
      {kPropNumClusters, "kPropNumClusters"},
      {kPropSectorSize, "kPropSectorSize"},
      {kPropHiddenSectors, "kPropHiddenSectors"},
      {kSupportClass, "kSupportClass"},
  };
  for (const auto &[key, text] : keys)
    EXPECT_STREQ(key, text);
}

} // namespace
