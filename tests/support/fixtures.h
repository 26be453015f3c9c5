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
  std::string path_;
  std::string error_;
};

} // namespace testsupport

// Skips the current test, saying why, when a tool is missing.
#define REQUIRE_TOOL(name)                                                                         \
  do {                                                                                             \
    if (!tool_exists(name))                                                                        \
      GTEST_SKIP() << "skipped: " << (name) << " is not installed";                               \
  } while (0)

// Skips the current test unless it runs as root with loop devices.
#define REQUIRE_LOOP_DEVICES()                                                                     \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_loop_devices();                                       \
    if (!why_.empty())                                                                             \
      GTEST_SKIP() << "skipped: " << why_;                                                         \
  } while (0)

#define REQUIRE_ROOT()                                                                             \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_root();                                               \
    if (!why_.empty())                                                                             \
      GTEST_SKIP() << "skipped: " << why_;                                                         \
  } while (0)

// Skips the current test unless the test program's private X server runs
// and the tools that drive it are installed.
#define REQUIRE_XVFB()                                                                             \
  do {                                                                                             \
    std::string why_ = ::testsupport::why_no_xvfb();                                               \
    if (!why_.empty())                                                                             \
      GTEST_SKIP() << "skipped: " << why_;                                                         \
  } while (0)
