// Fixture helpers shared by every test program: per-test temporary folders,
// sparse image files, independent tools run with an argument vector, loop
// devices for tests that need real block devices, and the guard of tests
// that need a private X server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/task.h"

namespace testsupport {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

private:
  std::string path_;
};

// Creates (or truncates) a sparse file of `size` bytes.
void make_sparse_image(const std::string &path, uint64_t size);

// Whole contents of a file, or of `length` bytes at `offset`.
std::string read_file(const std::string &path);
std::string read_file_range(const std::string &path, uint64_t offset, size_t length);
void write_file_range(const std::string &path, uint64_t offset, const std::string &bytes);

// Runs an independent tool.  The result carries exit status and output.
TaskResult run_tool(const std::vector<std::string> &argv, const std::string &input = {});
// Runs it and fails the current test (returning the output anyway) when the
// tool does not exit with 0.
std::string run_tool_ok(const std::vector<std::string> &argv, const std::string &input = {});

// Why root-only tests cannot run here, or "" when they can.
std::string why_no_root();
// Why a loop device cannot be attached here, or "" when one can.
std::string why_no_loop_devices();
// Why real-window tests cannot run here (Xvfb, xdotool or ImageMagick's
// import missing, or the test program's X server would not start; see
// tests/support/xvfb.h), or "" when they can.
std::string why_no_xvfb();

// A loop device attached to an image file, detached however the test ends.
class LoopDevice {
public:
  // Attaches `image` (losetup --find --show [--sector-size N]).  On failure
  // path() is empty and error() says why.
  explicit LoopDevice(const std::string &image, unsigned sectorSize = 512, bool partscan = false);
  ~LoopDevice();
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  const std::string &path() const { return path_; }
  const std::string &error() const { return error_; }
  bool attached() const { return !path_.empty(); }

private:
  void drop_stale_partitions();

  std::string path_;
  std::string error_;
};

} // namespace testsupport

// Every test that cannot run here says why through TAMSEL_SKIP, so that CI
// can refuse: with CI=true in the environment a skip fails the test instead
// ("CI=true: skip not allowed: <reason>"), unless the reason starts with an
// entry of tests/skip-allowlist.txt.  CI installs every package and runs as
// root, so a skip there means a missing package or a rig that cannot start.
namespace testsupport {

// True when the environment says CI (CI=true or CI=1).
bool running_in_ci();
// "" when a test may skip for `reason` here, else why it may not.
std::string why_skip_is_refused(const std::string &reason);
// The same under CI for an allowlist's text (lines "reason start | why",
// '#' comments): "" when an entry's text starts `reason`.
std::string refusal_under(const std::string &allowlist, const std::string &reason);
// For a part of a test that is left out here while the rest runs: where a
// skip for `reason` would be refused, records a (non-fatal) failure saying
// so; elsewhere does nothing.
void note_left_out(const std::string &reason);
// For a judge a test uses when it is there (a second reader, a cross-check):
// whether `name` is installed; a missing one goes through note_left_out.
bool judge_installed(const std::string &name);

} // namespace testsupport

#define TAMSEL_SKIP(reason)                                                                        \
  do {                                                                                             \
    const std::string tamsel_skip_reason_ = (reason);                                              \
    const std::string tamsel_skip_refused_ = ::testsupport::why_skip_is_refused(tamsel_skip_reason_); \
    if (!tamsel_skip_refused_.empty())                                                             \
      GTEST_FAIL() << tamsel_skip_refused_;                                                        \
    else                                                                                           \
      GTEST_SKIP() << "skipped: " << tamsel_skip_reason_;                                          \
  } while (0)

// Skips the current test, saying why, when a tool is missing.
#define REQUIRE_TOOL(name)                                                                         \
  do {                                                                                             \
    if (!tool_exists(name))                                                                        \
      TAMSEL_SKIP(std::string(name) + " is not installed");                                        \
  } while (0)

// Skips the current test unless it runs as root with loop devices.
#define REQUIRE_LOOP_DEVICES()                                                                     \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_loop_devices();                                       \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)

#define REQUIRE_ROOT()                                                                             \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_root();                                               \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)

// Skips the current test unless the test program's private X server runs
// and the tools that drive it are installed.
#define REQUIRE_XVFB()                                                                             \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_xvfb();                                               \
    if (!why_.empty())                                                                             \
      TAMSEL_SKIP(why_);                                                                           \
  } while (0)
