// The fixture of the live tests of the Linux disk service: the layer over a
// backend that sees only the test's own loop devices, a watchdog that cleans
// up after a hang, and helpers judged by util-linux tools.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "platform/diskarb/linux.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
    ++i;
  return s.substr(i);
}

std::string baseName(const std::string &path) { return fs::path(path).filename().string(); }

[[maybe_unused]] std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The objects of a JSON array of flat objects as util-linux prints them
// (one "key": value per line): each object as its keys' texts.
[[maybe_unused]] std::vector<std::map<std::string, std::string>> jsonObjects(const std::string &json, const std::string &firstKey) {
  std::vector<std::map<std::string, std::string>> objects;
  static const std::regex field("\"([A-Za-z:%_-]+)\":\\s*(\"((?:[^\"\\\\]|\\\\.)*)\"|[-0-9]+|true|false|null)");
  std::stringstream in(json);
  for (std::string line; std::getline(in, line);) {
    for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
      const std::string key = (*it)[1];
      const std::string value = (*it)[3].matched ? std::string((*it)[3]) : std::string((*it)[2]);
      if (key == firstKey)
        objects.emplace_back();
      if (!objects.empty())
        objects.back()[key] = value;
    }
  }
  return objects;
}

// Waits for a condition that the kernel and the layer's thread bring about
// (bounded, so a lost event fails instead of hanging).
template <class Predicate> bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The kernel name of the whole disk of a kernel name (itself for a disk).
std::string wholeOf(const std::string &name) {
  std::error_code ec;
  const fs::path dir = fs::canonical("/sys/class/block/" + name, ec);
  if (ec)
    return name;
  return fs::exists(dir / "partition", ec) ? dir.parent_path().filename().string() : name;
}

std::string rootDiskName() {
  const std::string numbers = trim(run_tool({"findmnt", "-no", "MAJ:MIN", "/"}).output);
  std::error_code ec;
  const fs::path dev = fs::canonical("/sys/dev/block/" + numbers, ec);
  return ec ? std::string() : wholeOf(dev.filename().string());
}

// A mount made by the test, undone however it ends.
class Mounted {
public:
  Mounted(std::vector<std::string> argv, std::string point) : point_(std::move(point)) {
    fs::create_directories(point_);
    TaskResult r = run_tool(argv);
    ok_ = r.succeeded();
    error_ = r.output + r.error;
  }
  ~Mounted() { unmount(); }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  void unmount() {
    if (ok_ && run_tool({"umount", point_}).succeeded())
      ok_ = false;
    if (ok_)
      run_tool({"umount", "-l", point_});
    ok_ = false;
  }

private:
  std::string point_;
  bool ok_ = false;
  std::string error_;
};

// The images the backend may see lie below these folders.  The backend's
// thread outlives main (the layer is immortal) and may run the filter
// while the process exits: what it reads is never destroyed.
std::mutex &gPrefixMutex = *new std::mutex;
std::vector<std::string> &gPrefixes = *new std::vector<std::string>;
std::string &gRootDisk = *new std::string;

bool acceptedDevice(const std::string &name) {
  const std::string whole = wholeOf(name);
  if (!gRootDisk.empty() && whole == gRootDisk)
    return true;
  if (whole.compare(0, 4, "loop") != 0)
    return false;
  std::ifstream in("/sys/class/block/" + whole + "/loop/backing_file");
  std::string backing;
  std::getline(in, backing);
  if (backing.empty())
    return false;
  std::lock_guard<std::mutex> lock(gPrefixMutex);
  for (const std::string &prefix : gPrefixes)
    if (backing.compare(0, prefix.size(), prefix) == 0)
      return true;
  log_debug_printf("filter: %s (%s) is not ours", name.c_str(), backing.c_str());
  return false;
}

// Undoes what the tests made below the allowed folders: mounts (innermost
// first), then slices and loop devices.  For a test that hangs, before the
// watchdog ends the process (no destructor runs then).
void cleanUpAfterAHang() {
  std::vector<std::string> prefixes;
  {
    std::lock_guard<std::mutex> lock(gPrefixMutex);
    prefixes = gPrefixes;
  }
  auto ours = [&](const std::string &path) {
    for (const std::string &prefix : prefixes)
      if (path.compare(0, prefix.size(), prefix) == 0)
        return true;
    return false;
  };
  // Our loop devices, then every mount below our folders or of them (the
  // disk service mounts below /media).
  std::vector<std::string> loopNames;
  std::stringstream loops(run_tool({"losetup", "-l", "-n", "-O", "NAME,BACK-FILE"}).output);
  for (std::string name, file; loops >> name >> file;)
    if (ours(file))
      loopNames.push_back(name);
  auto ofOurLoops = [&](const std::string &source) {
    for (const std::string &loop : loopNames)
      if (source.compare(0, loop.size(), loop) == 0 && (source.size() == loop.size() || source[loop.size()] == 'p'))
        return true;
    return false;
  };
  std::vector<std::string> points;
  std::stringstream mounts(run_tool({"findmnt", "-rno", "SOURCE,TARGET"}).output);
  for (std::string source, point; mounts >> source >> point;)
    if (ours(point + "/") || ofOurLoops(source))
      points.push_back(point);
  std::sort(points.rbegin(), points.rend());
  for (const std::string &point : points) {
    run_tool({"umount", "-l", point});
    if (point.compare(0, 7, "/media/") == 0)
      rmdir(point.c_str());
  }
  for (const std::string &name : loopNames) {
    run_tool({"partx", "-d", name});
    run_tool({"losetup", "-d", name});
  }
}

class HangWatchdog {
public:
  explicit HangWatchdog(int seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(m_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: the test hung; cleaning up and ending\n");
        cleanUpAfterAHang();
        std::abort();
      }
    });
  }
  ~HangWatchdog() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class LinuxDiskArbitration : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_LOOP_DEVICES();
    if (KXDiskArbitration::instanceIfExists())
      TAMSEL_SKIP("the Disk Arbitration object lives as long as the process: run each test in its own "
                  "process (as CTest does)");
    gRootDisk = rootDiskName();
    if (getenv("TAMSEL_DA_DEBUG"))
      log_set_debug(true);
    allow(dir.path() + "/");
    diskarb::LinuxBackend::Options options;
    options.filter = acceptedDevice;
    backend = std::make_shared<diskarb::LinuxBackend>(options);
    KXDiskArbitration::installBackend(backend);
    proxy = KXDiskArbitration::init();
    arbitration = KXDiskArbitration::instance();
    recorder = std::make_shared<datest::Recorder>(KXDiskArbitrationDelegate::kAnswersDiskAppeared |
                                                  KXDiskArbitrationDelegate::kAnswersDiskDisappeared |
                                                  KXDiskArbitrationDelegate::kAnswersPropertiesChanged);
    proxy->setDelegate(recorder);
  }

  static void allow(const std::string &prefix) {
    std::lock_guard<std::mutex> lock(gPrefixMutex);
    gPrefixes.push_back(prefix);
  }

  // A sparse image with a GPT of two named partitions (Linux data, then
  // Microsoft basic data).
  std::string gptImage(const std::string &name, uint64_t size = 64 << 20) {
    const std::string image = dir.file(name);
    testsupport::make_sparse_image(image, size);
    run_tool_ok({"sgdisk", "-n1:2048:+16M", "-c1:First", "-n2:0:+16M", "-c2:Second", "-t2:0700", image});
    return image;
  }

  static std::string kernelName(const testsupport::LoopDevice &loop) { return baseName(loop.path()); }

  std::shared_ptr<KXDADisk> disk(const std::string &name) {
    return std::dynamic_pointer_cast<KXDADisk>(arbitration->diskFromBSDName(name));
  }

  // Waits until the delegate was told `what` of the disk `name`.
  bool told(const std::string &what, const std::string &name) {
    return eventually([&] {
      for (const datest::Call &call : recorder->callsOf(what))
        if (call.disk == name)
          return true;
      return false;
    });
  }
  bool toldChange(const std::string &name, const std::string &key) {
    return eventually([&] {
      for (const datest::Call &call : recorder->callsOf("changed"))
        if (call.disk == name && std::find(call.keys.begin(), call.keys.end(), key) != call.keys.end())
          return true;
      return false;
    });
  }

  // partx -a: the kernel learns the slices (BLKPG), and so do we.
  void addSlices(const testsupport::LoopDevice &loop, int count) {
    run_tool_ok({"partx", "-a", loop.path()});
    for (int i = 1; i <= count; ++i)
      ASSERT_TRUE(told("appeared", kernelName(loop) + "p" + std::to_string(i))) << i;
  }

  HangWatchdog watchdog{240};
  testsupport::TempDir dir;
  std::shared_ptr<diskarb::LinuxBackend> backend;
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
  KXDiskArbitration *arbitration = nullptr;
  std::shared_ptr<datest::Recorder> recorder;
};

} // namespace
