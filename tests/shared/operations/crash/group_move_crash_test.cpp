// A group move on a GUID disk or an Apple map survives a crash.  The driver
// process commits the crash disk's group move and is killed just before or
// after each of its writes, or before each of its syncs, of the image (what it
// wrote stays in the page cache, as after a killed process); a power loss is
// played from the log of one run, as the image before it plus every write
// before a sync point and some of the writes up to the next one.  A fresh
// process then reads the disk and must find exactly one of: (a) the old layout
// with every block intact (the move is queued again); (b) the move recorded in
// the marks at the old bases, with all its moves (a counter of 1 or more) or
// none (counter 0): a create queued first is refused, and repairs, the first
// one stopped once, run until the layout is finished; (c) the finished layout.
// (An Apple map's journal carries the moves once its counter exceeds 1; its
// reader reports a lower counter as 0.)  Every run ends in the finished layout exactly (see crash_fixture.h).
// Left-out syncs before the counters show that the check can fail.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/foundation/task.h"
#include "tests/shared/operations/crash/crash_fixture.h"

using namespace crashtest;

namespace {

#ifdef GROUP_MOVE_CRASH_STRESS
constexpr bool kStress = true;
#else
constexpr bool kStress = false;
#endif

// The stress run tries every repair write after one stop in this many
// (short by default); TAMSEL_STRESS_FACTOR divides the stride, 28 or more
// tries every stop.
size_t stressStride() {
  const char *factor = std::getenv("TAMSEL_STRESS_FACTOR");
  const long f = factor ? std::max(1L, std::strtol(factor, nullptr, 10)) : 1;
  return size_t(std::max(1L, 28 / f));
}

// What every driver run of the current test gets (fast move), and the
// disk's sector size.
std::vector<std::string> gDriverOptions;
uint32_t gSector = 512;
// On an Apple map: its real block size, the disk before the move, and the
// byte offset of the map partition's entry (where the counter is).
bool gApple = false;
uint32_t gAppleR = 512;
std::string gAppleBefore;
uint64_t gAppleMapEntry = 0;

const std::string kOld = "2048+2048 4096+2048 6144+3072";
const std::string kFinal = "2048+2048 4096+2048 7168+3072";
const std::string kAllMoves = "2048:4096 4096:2048 6144:7168";

// One disk the driver works on: a raw image behind its flat descriptor.
struct Disk {
  std::string raw, descriptor;
};

Disk makeDisk(const testsupport::TempDir &dir, const std::string &name) {
  Disk d{dir.file(name + ".raw"), dir.file(name + ".vmdk")};
  testsupport::make_sparse_image(d.raw, kImageBytes);
  vmdk_write_flat_descriptor(d.descriptor.c_str(), d.raw.c_str());
  return d;
}

struct DriverRun {
  TaskResult result;
  std::string command;
  bool killed() const { return result.terminationSignal == SIGKILL; }
  bool ok() const { return result.succeeded(); }
  std::string text() const {
    return command + " -> status " + std::to_string(result.exitStatus) + " signal " +
           std::to_string(result.terminationSignal) + "\n" + result.output + result.error;
  }
};

DriverRun driver(const Disk &disk, const std::vector<std::string> &options, const std::vector<std::string> &command) {
  std::vector<std::string> argv{GROUP_MOVE_CRASH_DRIVER, "--data", disk.raw};
  argv.insert(argv.end(), gDriverOptions.begin(), gDriverOptions.end());
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(disk.descriptor);
  argv.insert(argv.end(), command.begin(), command.end());
  DriverRun r;
  for (const auto &a : argv)
    r.command += (r.command.empty() ? "" : " ") + a;
  TaskOptions task;
  r.result = run_task(argv, task);
  return r;
}

std::vector<std::string> moveCommand() {
  std::vector<std::string> c{"move"};
  for (const auto &m : fixtureMoves())
    c.push_back(m);
  return c;
}

// The counts a finished command printed.
bool parseCounts(const std::string &out, uint64_t *writes, uint64_t *syncs) {
  size_t at = out.rfind("writes ");
  if (at == std::string::npos)
    return false;
  unsigned long long w = 0, s = 0;
  if (std::sscanf(out.c_str() + at, "writes %llu syncs %llu", &w, &s) != 2)
    return false;
  *writes = w;
  *syncs = s;
  return true;
}

struct Reading {
  bool read = false;
  int state = -1;
  uint64_t counter = 0;
  std::string moves, partitions, text;
};

std::string lineAfter(const std::string &out, const std::string &key) {
  size_t at = out.find(key);
  if (at == std::string::npos)
    return {};
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

Reading readDisk(const Disk &disk) {
  DriverRun r = driver(disk, {}, {"read"});
  Reading reading;
  reading.text = r.text();
  if (!r.ok())
    return reading;
  reading.read = true;
  reading.state = std::atoi(lineAfter(r.result.output, "state ").c_str());
  reading.counter = std::strtoull(lineAfter(r.result.output, "counter ").c_str(), nullptr, 10);
  std::string m = lineAfter(r.result.output, "moves");
  reading.moves = m.empty() ? m : m.substr(1);
  std::string p = lineAfter(r.result.output, "partitions");
  reading.partitions = p.empty() ? p : p.substr(1);
  return reading;
}

enum Outcome { OldLayout = 0, Marked = 1, Finished = 2, Unknown = 3 };
const char *const kOutcomeNames[] = {"(a) old layout", "(b) marked", "(c) finished", "other"};

Outcome classify(const Reading &r) {
  if (!r.read)
    return Unknown;
  if (r.state == 0 && r.partitions == kOld)
    return OldLayout;
  if (r.state == 0 && r.partitions == kFinal)
    return Finished;
  if (r.state == 1 && r.partitions == kOld &&
      ((r.counter >= 1 && r.moves == kAllMoves) || (r.counter == 0 && r.moves.empty())))
    return Marked;
  // The final map's write cut short: the finished layout, to be written
  // again by the repair.
  if (r.state == 1 && r.partitions == kFinal && r.counter == 0 && r.moves.empty())
    return Marked;
  return Unknown;
}

// What the bytes say of a disk our reader calls clean (state 0): "" when
// the map is whole (GUID: both headers and arrays valid and equal, sector 0
// a protective MBR; Apple: block 0 and every entry plain), so that no
// other system sees it without partitions.  sgdisk -v (GUID) or parted
// (Apple maps of 512-byte blocks) judges every kJudgeEvery-th such reading
// too.
size_t gCleanReadings = 0;
constexpr size_t kJudgeEvery = 8;
std::string cleanDiskProblem(const std::string &raw) {
  const std::string image = testsupport::read_file(raw);
  if (gApple) {
    std::string why = appleMapProblem(image, gAppleR);
    // parted reads maps of the device's block size.
    if (why.empty() && gAppleR == 512 && gCleanReadings++ % kJudgeEvery == 0)
      if (auto judged = testsupport::partedJudge(raw); !judged)
        why += "parted: " + judged.why + " " + judged.output;
    return why;
  }
  std::string why;
  const uint64_t N = image.size() / gSector;
  why += headerProblem(image, 1, gSector, "primary");
  why += headerProblem(image, N - 1, gSector, "alternate");
  if (why.empty()) {
    const std::string p = image.substr(gSector, gSector), a = image.substr(size_t((N - 1) * gSector), gSector);
    const uint64_t bytes = uint64_t(le32(p, 80)) * le32(p, 84);
    if (image.compare(size_t(le64(p, 72) * gSector), bytes, image, size_t(le64(a, 72) * gSector), bytes) != 0)
      why += "the alternate array differs from the primary; ";
  }
  if (uint8_t(image[510]) != 0x55 || uint8_t(image[511]) != 0xAA)
    why += "sector 0 does not end in 55 AA; ";
  if (why.empty() && gCleanReadings++ % kJudgeEvery == 0) {
    auto judged = testsupport::sgdiskJudge(raw);
    if (!judged)
      why += "sgdisk -v: " + judged.why + " " + judged.output;
  }
  return why;
}

// Every block of every partition where it was.
std::string oldBlocksProblem(const std::string &raw) {
  std::string why;
  for (const auto &p : fixtureParts()) {
    std::string where;
    if (!testsupport::holdsPattern(raw, p.base * kBlock, p.size * kBlock, p.seed, p.base * kBlock, &where))
      why += std::string(p.name) + ": " + where + "; ";
  }
  return why;
}

// A run that was to stop at a write or sync it never made (a device's
// write-back thread may join writes differently from one run to the
// next) and finished.
bool finishedBeforeStop(const DriverRun &run, const std::string &stop) {
  uint64_t w = 0, s = 0;
  if (!run.ok() || !parseCounts(run.result.output, &w, &s))
    return false;
  const size_t colon = stop.find(':');
  const uint64_t at = std::strtoull(stop.c_str() + colon + 1, nullptr, 10);
  return stop.rfind("before-sync", 0) == 0 ? s < at : w < at;
}

// The last repair run on a copy (for failure texts).
std::string lastRepairCopy;

// How the disk was found first, and whether it ended in F (failure names
// the first thing that went wrong).
struct Ending {
  Outcome first = Unknown;
  std::string failure;
  int repairs = 0;
};

// From a disk as a crash left it to the finished layout: the readings
// judged on the way, the move queued again after (a), repairs after (b),
// the first repair stopped before its write 1 + (k mod W') when `k` is set.
Ending finish(const Disk &disk, const Disk &scratch, std::optional<uint64_t> k) {
  Ending e;
  bool stoppedOnce = !k.has_value();
  bool moveQueuedAgain = false;
  Reading previous;
  Outcome previousOutcome = Unknown;
  for (int round = 0; round < 12; round++) {
    Reading r = readDisk(disk);
    const Outcome o = classify(r);
    if (round == 0)
      e.first = o;
    if (o == Unknown) {
      e.failure = "an unexpected reading: " + r.text;
      return e;
    }
    if (r.state == 0)
      if (std::string why = cleanDiskProblem(disk.raw); !why.empty()) {
        e.failure = "read as clean, but " + why + "\n" + r.text;
        return e;
      }
    // After a stopped repair: the same moves with a counter not lower,
    // (a) only after counter 0, or (c).
    // (A reading of the finished layout to be written again has no counter.)
    if (previousOutcome == Marked && o == Marked && r.partitions == kOld && r.counter < previous.counter) {
      e.failure = "the counter went down from " + std::to_string(previous.counter) + ": " + r.text;
      return e;
    }
    if (previousOutcome == Marked && o == OldLayout && previous.counter != 0) {
      e.failure = "the old layout after a repair of counter " + std::to_string(previous.counter);
      return e;
    }
    previous = r;
    previousOutcome = o;
    if (o == OldLayout) {
      if (std::string why = oldBlocksProblem(disk.raw); !why.empty()) {
        e.failure = "the old layout with damaged blocks: " + why;
        return e;
      }
      if (moveQueuedAgain) {
        e.failure = "the move queued again left the old layout";
        return e;
      }
      DriverRun again = driver(disk, {}, moveCommand());
      moveQueuedAgain = true;
      if (!again.ok()) {
        e.failure = "the move queued again failed: " + again.text();
        return e;
      }
      continue;
    }
    if (o == Marked) {
      e.repairs++;
      std::vector<std::string> stop;
      if (!stoppedOnce) {
        // The repair's own write count, from the same disk.
        copyImage(disk.raw, scratch.raw);
        DriverRun whole = driver(scratch, {}, {"repair", "--create-first"});
        uint64_t w = 0, s = 0;
        if (!whole.ok() || !parseCounts(whole.result.output, &w, &s) || w == 0) {
          e.failure = "the repair on a copy failed: " + whole.text();
          return e;
        }
        stop = {"--stop", "before-write:" + std::to_string(1 + *k % w)};
        lastRepairCopy = whole.text();
        stoppedOnce = true;
      }
      DriverRun repair = driver(disk, stop, {"repair", "--create-first"});
      const bool fewer = !stop.empty() && finishedBeforeStop(repair, stop[1]);
      if (stop.empty() || fewer ? !repair.ok() : !repair.killed()) {
        e.failure = "the repair" + std::string(stop.empty() ? "" : " (stopped at " + stop[1] + ")") + ": " +
                    repair.text();
        return e;
      }
      continue;
    }
    // (c): judged clean above.
    return e;
  }
  e.failure = "no end after 12 rounds";
  return e;
}

// The full check of F, after finish(); with `usedOnly`, the partitions
// of the fast-move double ("8300") are judged on their used runs alone.
std::string finalProblems(const Original &original, const Disk &disk, bool usedOnly = false) {
  Reading r = readDisk(disk);
  if (gApple)
    return appleFinalLayoutProblems(gAppleBefore, disk.raw, gAppleR, r.partitions);
  return finalLayoutProblems(original, r.partitions, usedOnly);
}

// ---------------------------------------------------------------- the log

struct LoggedEvent {
  bool sync = false;
  uint64_t offset = 0;
  std::string bytes;
};

std::vector<LoggedEvent> readLog(const std::string &path) {
  const std::string log = testsupport::read_file(path);
  std::vector<LoggedEvent> events;
  size_t at = 0;
  while (at < log.size()) {
    const size_t eol = log.find('\n', at);
    if (eol == std::string::npos)
      break;
    const std::string line = log.substr(at, eol - at);
    at = eol + 1;
    LoggedEvent e;
    if (line == "S") {
      e.sync = true;
    } else {
      unsigned long long offset = 0, length = 0;
      if (std::sscanf(line.c_str(), "W %llu %llu", &offset, &length) != 2 || at + length > log.size())
        break;
      e.offset = offset;
      e.bytes = log.substr(at, size_t(length));
      at += size_t(length);
    }
    events.push_back(std::move(e));
  }
  return events;
}

[[maybe_unused]] bool isCounterWrite(const LoggedEvent &e) {
  if (gApple) {
    // The sector of the map partition's entry, "tM" with a counter above 1.
    if (e.sync || e.offset > gAppleMapEntry || e.offset + e.bytes.size() < gAppleMapEntry + kBlock)
      return false;
    const std::string entry = e.bytes.substr(size_t(gAppleMapEntry - e.offset), kBlock);
    return entry.compare(0, 2, "tM") == 0 && be32At(entry, 8) > 1;
  }
  return !e.sync && e.offset == kBlock && e.bytes.size() == kBlock && e.bytes.compare(0, 8, "TamselGM") == 0 &&
         le64(e.bytes, 24) > 0;
}

// The media a power loss can leave, from the image before a run and its
// log: at each sync point (the start, each sync, the end), every write
// before it plus, of the writes up to the next sync, none, all, only the
// last, or seeded random subsets (all single writes and all but one in the
// stress run), and seeded random subsets of their 4 KiB pages; duplicates
// dropped.
constexpr uint64_t kPage = 4096;
// The bytes at each end of the disk that hold the maps (the data starts at 1 MiB).
constexpr uint64_t kMapArea = 1024 * 1024;
constexpr int kPageSubsets = kStress ? 12 : 4;

std::vector<std::string> powerLossMedia(const std::string &before, const std::vector<LoggedEvent> &events,
                                        bool noneAndAllOnly, uint32_t seed) {
  std::vector<size_t> points{0};
  for (size_t i = 0; i < events.size(); i++)
    if (events[i].sync)
      points.push_back(i + 1);
  if (points.back() != events.size())
    points.push_back(events.size());
  std::vector<std::string> media;
  std::set<std::string> seen;
  std::mt19937 random(seed);
  std::string durable = before;
  size_t applied = 0;
  auto apply = [](std::string &image, const LoggedEvent &e) {
    if (!e.sync)
      image.replace(size_t(e.offset), e.bytes.size(), e.bytes);
  };
  for (size_t point : points) {
    for (; applied < point; applied++)
      apply(durable, events[applied]);
    std::vector<size_t> pending;
    for (size_t i = point; i < events.size() && !events[i].sync; i++)
      pending.push_back(i);
    std::vector<std::vector<bool>> subsets;
    const size_t n = pending.size();
    subsets.push_back(std::vector<bool>(n, false));
    subsets.push_back(std::vector<bool>(n, true));
    if (!noneAndAllOnly && n > 0) {
      std::vector<bool> last(n, false);
      last[n - 1] = true;
      subsets.push_back(last);
      for (int r = 0; r < 2; r++) {
        std::vector<bool> some(n);
        for (size_t i = 0; i < n; i++)
          some[i] = random() % 2 == 1;
        subsets.push_back(some);
      }
      if (kStress)
        for (size_t i = 0; i < n; i++) {
          std::vector<bool> one(n, false), allButOne(n, true);
          one[i] = true;
          allButOne[i] = false;
          subsets.push_back(one);
          subsets.push_back(allButOne);
        }
    }
    for (const auto &subset : subsets) {
      std::string medium = durable;
      for (size_t i = 0; i < n; i++)
        if (subset[i])
          apply(medium, events[pending[i]]);
      if (seen.insert(medium).second)
        media.push_back(std::move(medium));
    }
    // A device keeps whole 4 KiB pages of a write, not always all of them:
    // seeded subsets of the pages of the unsynced writes.
    std::vector<std::pair<uint64_t, std::string>> pages;
    for (size_t i : pending)
      for (uint64_t at = events[i].offset; at < events[i].offset + events[i].bytes.size();) {
        const uint64_t end = std::min<uint64_t>((at / kPage + 1) * kPage, events[i].offset + events[i].bytes.size());
        pages.push_back({at, events[i].bytes.substr(size_t(at - events[i].offset), size_t(end - at))});
        at = end;
      }
    for (int r = 0; !noneAndAllOnly && pages.size() > 1 && r < kPageSubsets; r++) {
      std::string medium = durable;
      for (const auto &[at, bytes] : pages)
        if (random() % 2 == 1)
          medium.replace(size_t(at), bytes.size(), bytes);
      if (seen.insert(medium).second)
        media.push_back(std::move(medium));
    }
  }
  return media;
}

// ---------------------------------------------------------------- the tests

class GroupMoveCrash : public ::testing::Test {
protected:
  void SetUp() override {
    gDriverOptions.clear();
    gSector = 512;
    gApple = false;
    REQUIRE_TOOL("sgdisk");
    fixture.descriptor = makeFixture(dir, "fixture", &fixture.raw);
    pristine = testsupport::read_file(fixture.raw);
    original = readOriginal(fixture.raw);
    work = makeDisk(dir, "work");
    scratch = makeDisk(dir, "scratch");
    logUninterruptedRun();
  }
  void TearDown() override {
    gDriverOptions.clear();
    gSector = 512;
    gApple = false;
    gAppleR = 512;
  }
  // The uninterrupted run from the pristine bytes, logged: its counts, its
  // events, and the finished layout it must reach.
  void logUninterruptedRun(bool usedOnly = false) {
    copyImage(fixture.raw, work.raw);
    logPath = dir.file("move.log");
    DriverRun whole = driver(work, {"--log", logPath}, moveCommand());
    ASSERT_TRUE(whole.ok()) << whole.text();
    ASSERT_TRUE(parseCounts(whole.result.output, &writes, &syncs)) << whole.text();
    // The uninterrupted run ends in F; its log is the media's source.
    original.raw = work.raw;
    ASSERT_EQ(finalProblems(original, work, usedOnly), "");
    events = readLog(logPath);
    ASSERT_EQ(size_t(writes + syncs), events.size());
  }
  void killTest(uint64_t every, bool usedOnly);
  void powerLossTest();
  void uncheckedCountersTest();
  void counterPastThePlanTest();
  void startFrom(const std::string &bytes) { testsupport::write_file_range(work.raw, 0, bytes); }
  // The kernel's view of the disk as it ended, for a few cases of a test
  // (booting the rig costs seconds): every partition at its final place.
  void judgeWithKernel(const Disk &disk) {
    if (kernelJudged >= kKernelCases)
      return;
    kernelJudged++;
    if (std::string why = hfsrig::why_no_kernel_rig(); !why.empty()) {
      if (testsupport::running_in_ci())
        ADD_FAILURE() << "no kernel judge: " << why;
      return;
    }
    std::string image = disk.raw;
    if (image.rfind("/dev/", 0) == 0) {
      image = dir.file("kernel.img");
      copyImage(disk.raw, image);
    }
    EXPECT_EQ(kernelPartitionsProblem(image, gSector, gApple), "");
  }
  static constexpr int kKernelCases = 1;
  int kernelJudged = 0;

  testsupport::TempDir dir;
  Disk fixture, work, scratch;
  std::string pristine;
  Original original;
  std::string logPath;
  uint64_t writes = 0, syncs = 0;
  std::vector<LoggedEvent> events;
};

#ifndef GROUP_MOVE_CRASH_STRESS
TEST_F(GroupMoveCrash, TheLoggedRunParksAHoleAndWritesAPieceFromMemory) {
  // A hole parked: data of a source partition written into free space
  // outside every destination (beyond 10240).  Every parked piece is also
  // held in memory (the budget is 64 MiB), and the fill of its destination
  // writes it from there: a destination written with parked bytes.
  bool parked = false, fromMemory = false;
  std::map<uint64_t, std::string> parkedBytes;
  for (const auto &e : events) {
    if (e.sync || e.offset < 2048 * kBlock)
      continue;
    if (e.offset >= 10240 * kBlock && e.offset < 16384 * kBlock - 33 * kBlock) {
      parked = true;
      parkedBytes[e.offset] = e.bytes;
    } else if (e.offset < 10240 * kBlock) {
      for (const auto &[at, bytes] : parkedBytes)
        if (bytes.size() >= kBlock && e.bytes.find(bytes.substr(0, kBlock)) != std::string::npos)
          fromMemory = true;
    }
  }
  EXPECT_TRUE(parked) << "no write to free space outside the destinations";
  EXPECT_TRUE(fromMemory) << "no destination written with parked bytes";
  std::printf("uninterrupted move: %llu writes, %llu syncs\n", (unsigned long long)writes,
              (unsigned long long)syncs);
}
#endif

// Stops before and after the k-th write and before the j-th sync for
// every `every`-th k and j, each run finished (one repair stopped at its
// write 1 + (k mod W')) and judged.
// The stress program's suite has a name of its own.
#ifdef GROUP_MOVE_CRASH_STRESS
class GroupMoveCrashStress : public GroupMoveCrash {};
#define CRASH_TEST(name) TEST_F(GroupMoveCrashStress, name)
#else
#define CRASH_TEST(name) TEST_F(GroupMoveCrash, name)
#endif

void GroupMoveCrash::killTest(uint64_t every, bool usedOnly) {
  struct Stop {
    std::string option;
    uint64_t k;
  };
  std::vector<Stop> stops;
  for (uint64_t k = 1; k <= writes; k += every) {
    stops.push_back({"before-write:" + std::to_string(k), k});
    stops.push_back({"after-write:" + std::to_string(k), k});
  }
  for (uint64_t j = 1; j <= syncs; j += every)
    stops.push_back({"before-sync:" + std::to_string(j), j});
  // The final map's writes (one for each part of the GUID map, or of the
  // Apple map, and those the write-back joins differently from one run to
  // the next on a device) are always among the stops.
  for (uint64_t k = writes > 6 ? writes - 5 : 1; k <= writes + 1; k++)
    if ((k - 1) % every != 0 || k > writes) {
      stops.push_back({"before-write:" + std::to_string(k), k});
      stops.push_back({"after-write:" + std::to_string(k), k});
    }
  if (kStress) {
    std::vector<Stop> some;
    for (size_t i = 0; i < stops.size(); i += stressStride())
      some.push_back(stops[i]);
    stops = some;
  }
  std::map<Outcome, int> outcomes;
  const auto started = std::chrono::steady_clock::now();
  for (const Stop &stop : stops) {
    SCOPED_TRACE("stopped " + stop.option);
    // Every interrupted repair the stress run tries: each of its writes.
    std::vector<std::optional<uint64_t>> repairStops{stop.k};
    if (kStress) {
      startFrom(pristine);
      DriverRun killed = driver(work, {"--stop", stop.option}, moveCommand());
      ASSERT_TRUE(killed.killed()) << killed.text();
      Reading r = readDisk(work);
      if (classify(r) == Marked) {
        copyImage(work.raw, scratch.raw);
        DriverRun whole = driver(scratch, {}, {"repair", "--create-first"});
        uint64_t w = 0, s = 0;
        ASSERT_TRUE(whole.ok() && parseCounts(whole.result.output, &w, &s)) << whole.text();
        repairStops.clear();
        for (uint64_t k2 = 0; k2 < w; k2++)
          repairStops.push_back(k2);
      }
    }
    for (const auto &repairStop : repairStops) {
      startFrom(pristine);
      DriverRun killed = driver(work, {"--stop", stop.option}, moveCommand());
      ASSERT_TRUE(killed.killed() || finishedBeforeStop(killed, stop.option)) << killed.text();
      Ending e = finish(work, scratch, repairStop);
      ASSERT_EQ(e.failure, "") << "the repair of the copy: " << lastRepairCopy;
      outcomes[e.first]++;
      original.raw = work.raw;
      ASSERT_EQ(finalProblems(original, work, usedOnly), "");
      // The kernel: after a stop in the final map's writes.
      if (!kStress && !usedOnly && stop.k == writes)
        judgeWithKernel(work);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu stops (%llu writes, %llu syncs) in %.1f s:", stops.size(), (unsigned long long)writes,
              (unsigned long long)syncs, seconds);
  for (const auto &[o, n] : outcomes)
    std::printf(" %s %d", kOutcomeNames[o], n);
  std::printf("\n");
  EXPECT_GT(outcomes[Marked], 0);
  if (!kStress) {
    EXPECT_GT(outcomes[OldLayout], 0);
    EXPECT_GT(outcomes[Finished], 0);
  }
}

CRASH_TEST(KilledBeforeOrAfterEveryWriteAndBeforeEverySyncItEndsInTheFinishedLayout) {
  killTest(1, false);
}

#ifndef GROUP_MOVE_CRASH_STRESS
// Fast move: the driver's double answers bitmaps for "one" and "three"
// whose every other run of 64 blocks is free; the repair copies whole
// partitions.  Every used block ends in place.
TEST_F(GroupMoveCrash, WithFastMoveEveryThirdStopKeepsEveryUsedBlock) {
  gDriverOptions = {"--fast"};
  logUninterruptedRun(true);
  if (HasFatalFailure())
    return;
  killTest(3, true);
}

// A loop device of 4096-byte sectors (the same layout, every base and size
// a multiple of 8 blocks): every fourth stop.
TEST_F(GroupMoveCrash, OnFourKiBSectorsEveryFourthStopEndsInTheFinishedLayout) {
  REQUIRE_LOOP_DEVICES();
  std::vector<std::unique_ptr<testsupport::LoopDevice>> loops;
  std::vector<Disk *> disks{&fixture, &work, &scratch};
  for (Disk *d : disks) {
    const std::string image = dir.file("loop" + std::to_string(loops.size()) + ".img");
    testsupport::make_sparse_image(image, kImageBytes);
    loops.push_back(std::make_unique<testsupport::LoopDevice>(image, 4096));
    ASSERT_TRUE(loops.back()->attached()) << loops.back()->error();
    *d = Disk{loops.back()->path(), loops.back()->path()};
  }
  gSector = 4096;
  partitionFixture(fixture.raw, 4096);
  pristine = testsupport::read_file(fixture.raw);
  original = readOriginal(fixture.raw, 4096);
  logUninterruptedRun();
  if (HasFatalFailure())
    return;
  killTest(4, false);
}
#endif


CRASH_TEST(EveryMediumAPowerLossCanLeaveEndsInTheFinishedLayout) { powerLossTest(); }

void GroupMoveCrash::powerLossTest() {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> media = powerLossMedia(pristine, events, false, 0x706f7765);
  std::map<Outcome, int> outcomes;
  size_t marked = 0, repairMedia = 0;
  const std::string repairLog = dir.file("repair.log");
  for (size_t i = 0; i < media.size(); i++) {
    SCOPED_TRACE("medium " + std::to_string(i));
    startFrom(media[i]);
    Ending e = finish(work, scratch, std::nullopt);
    ASSERT_EQ(e.failure, "");
    ASSERT_EQ(finalProblems(original, work), "");
    outcomes[e.first]++;
    if (e.first != Marked || marked++ % 3 != 0)
      continue;
    // The repair of this medium, logged, and the media a power loss during
    // it can leave (none and all of the writes after each sync point).
    startFrom(media[i]);
    DriverRun repair = driver(work, {"--log", repairLog}, {"repair", "--create-first"});
    ASSERT_TRUE(repair.ok()) << repair.text();
    const std::vector<LoggedEvent> repairEvents = readLog(repairLog);
    // The repair reports success only with its map on the medium: no write
    // of the map's blocks after its last sync.
    const uint64_t size = media[i].size();
    for (size_t j = repairEvents.size(); j > 0 && !repairEvents[j - 1].sync; j--) {
      const LoggedEvent &w = repairEvents[j - 1];
      EXPECT_FALSE(w.offset < kMapArea || w.offset + w.bytes.size() > size - kMapArea)
          << "the repair's write at " << w.offset << " is not synchronised";
    }
    const std::vector<std::string> during = powerLossMedia(media[i], repairEvents, true, 0);
    for (size_t j = 0; j < during.size(); j++) {
      SCOPED_TRACE("repair medium " + std::to_string(j));
      startFrom(during[j]);
      Ending r = finish(work, scratch, std::nullopt);
      ASSERT_EQ(r.failure, "");
      ASSERT_EQ(finalProblems(original, work), "");
      repairMedia++;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu media of the move and %zu of repairs in %.1f s:", media.size(), repairMedia, seconds);
  for (const auto &[o, n] : outcomes)
    std::printf(" %s %d", kOutcomeNames[o], n);
  std::printf("\n");
  EXPECT_GT(outcomes[Marked], 0);
  EXPECT_GT(repairMedia, 0u);
}

#ifndef GROUP_MOVE_CRASH_STRESS
// Without the sync before each counter (the step's data made durable
// before the counter that says it is there), a power loss can keep a
// counter whose step's data is lost; the repair then skips that step and
// a block ends wrong.  This must be seen, or the media above prove nothing.
TEST_F(GroupMoveCrash, WithoutTheSyncBeforeEachCounterSomeMediumEndsWithAWrongBlock) { uncheckedCountersTest(); }

void GroupMoveCrash::uncheckedCountersTest() {
  std::vector<LoggedEvent> unsafe;
  size_t dropped = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].sync && i + 1 < events.size() && isCounterWrite(events[i + 1])) {
      dropped++;
      continue;
    }
    unsafe.push_back(events[i]);
  }
  ASSERT_GT(dropped, 0u);
  const std::vector<std::string> media = powerLossMedia(pristine, unsafe, false, 0x706f7765);
  size_t wrong = 0;
  for (const std::string &medium : media) {
    startFrom(medium);
    Ending e = finish(work, scratch, std::nullopt);
    if (e.failure.find("damaged blocks") != std::string::npos) {
      wrong++;
      continue;
    }
    if (e.failure.empty() && finalProblems(original, work).find("does not hold the pattern") != std::string::npos)
      wrong++;
  }
  std::printf("%zu media without the syncs before the counters, %zu with a wrong block\n", media.size(), wrong);
  EXPECT_GT(wrong, 0u) << "no medium without those syncs ended with a wrong block";
}



#endif

// A marked disk whose counter is the plan's step count finishes; one whose
// counter is past it (one more, or 2^32 - 1: a damaged field in a header
// whose CRC nobody checks) is refused with the disk unchanged.  The marked
// disk is the logged run up to its last counter, the plan's last step.
// (The stress build runs none of these cases.)
#ifndef GROUP_MOVE_CRASH_STRESS
void GroupMoveCrash::counterPastThePlanTest() {
  size_t last = 0;
  for (size_t i = 0; i < events.size(); i++)
    if (isCounterWrite(events[i]))
      last = i;
  ASSERT_GT(last, 0u);
  std::string marked = pristine;
  for (size_t i = 0; i <= last; i++)
    if (!events[i].sync)
      marked.replace(size_t(events[i].offset), events[i].bytes.size(), events[i].bytes);
  const uint64_t counterAt = gApple ? gAppleMapEntry + 8 : gSector + 24;
  const uint64_t steps = gApple ? be32At(marked, counterAt) : le64(marked, counterAt);
  auto withCounter = [&](uint64_t c) {
    std::string m = marked;
    for (int b = 0; b < (gApple ? 4 : 8); b++)
      m[size_t(counterAt) + (gApple ? 3 - b : b)] = char((c >> (8 * b)) & 0xFF);
    return m;
  };
  for (uint64_t c : {steps + 1, uint64_t(0xFFFFFFFFu)}) {
    SCOPED_TRACE("counter " + std::to_string(c));
    const std::string bytes = withCounter(c);
    startFrom(bytes);
    Reading r = readDisk(work);
    ASSERT_EQ(r.state, 1) << r.text;
    ASSERT_EQ(r.counter, c) << r.text;
    DriverRun repair = driver(work, {}, {"repair"});
    EXPECT_FALSE(repair.ok()) << repair.text();
    EXPECT_NE(repair.text().find("more steps were done than the move has"), std::string::npos) << repair.text();
    EXPECT_TRUE(testsupport::read_file(work.raw) == bytes) << "the refused repair changed the disk";
  }
  startFrom(withCounter(steps));
  Ending e = finish(work, scratch, std::nullopt);
  ASSERT_EQ(e.failure, "");
  EXPECT_EQ(e.first, Marked);
  original.raw = work.raw;
  EXPECT_EQ(finalProblems(original, work), "");
}

TEST_F(GroupMoveCrash, ACounterPastThePlanIsRefusedWithTheDiskUnchanged) { counterPastThePlanTest(); }
#endif

// ---------------------------------------------------------------- Apple maps

// The same move on an Apple map made by parted (or by our writer at
// R = 2048), with parted, mmls and partx judging F and the decoded map
// (no "tM" left, every entry "PM" with one count, block 0 "ER" with R)
// standing in for the GUID header checks.
class AppleGroupMoveCrash : public GroupMoveCrash {
protected:
  void SetUp() override {}
  void setUpApple(uint32_t R, bool mapEntryThird) {
    gDriverOptions.clear();
    gSector = 512;
    gApple = true;
    gAppleR = R;
    REQUIRE_TOOL("parted");
    REQUIRE_TOOL("mmls");
    fixture = makeDisk(dir, "fixture");
    partitionAppleFixture(fixture.raw, R, mapEntryThird);
    pristine = testsupport::read_file(fixture.raw);
    gAppleBefore = pristine;
    const uint32_t slot = appleMapSlot(pristine, R);
    ASSERT_EQ(slot, mapEntryThird ? 3u : 1u);
    gAppleMapEntry = uint64_t(slot) * R;
    original.raw = fixture.raw;
    work = makeDisk(dir, "work");
    scratch = makeDisk(dir, "scratch");
    logUninterruptedRun();
  }
};

#ifdef GROUP_MOVE_CRASH_STRESS
class AppleGroupMoveCrashStress : public AppleGroupMoveCrash {};
#define APPLE_CRASH_TEST(name) TEST_F(AppleGroupMoveCrashStress, name)
constexpr uint64_t kAppleEvery = 1, kAppleSampled = 1;
#else
#define APPLE_CRASH_TEST(name) TEST_F(AppleGroupMoveCrash, name)
constexpr uint64_t kAppleEvery = 1, kAppleSampled = 4;
#endif

APPLE_CRASH_TEST(KilledBeforeOrAfterItsWritesAndBeforeItsSyncsItEndsInTheFinishedLayout) {
  setUpApple(512, false);
  if (HasFatalFailure())
    return;
  killTest(kAppleEvery, false);
}

APPLE_CRASH_TEST(WithRealBlocksOf2048SampledStopsEndInTheFinishedLayout) {
  setUpApple(2048, false);
  if (HasFatalFailure())
    return;
  killTest(kAppleSampled, false);
}

APPLE_CRASH_TEST(WithTheMapEntryThirdSampledStopsEndInTheFinishedLayout) {
  setUpApple(512, true);
  if (HasFatalFailure())
    return;
  killTest(kAppleSampled, false);
}

// With real blocks of 2048 bytes the map spans several 4 KiB pages, which a
// power loss can keep in any combination.
APPLE_CRASH_TEST(EveryMediumAPowerLossCanLeaveEndsInTheFinishedLayout) {
  setUpApple(2048, false);
  if (HasFatalFailure())
    return;
  powerLossTest();
}

#ifndef GROUP_MOVE_CRASH_STRESS
TEST_F(AppleGroupMoveCrash, ACounterPastThePlanIsRefusedWithTheDiskUnchanged) {
  setUpApple(512, false);
  if (HasFatalFailure())
    return;
  counterPastThePlanTest();
}

TEST_F(AppleGroupMoveCrash, WithoutTheSyncBeforeEachCounterSomeMediumEndsWithAWrongBlock) {
  setUpApple(512, false);
  if (HasFatalFailure())
    return;
  uncheckedCountersTest();
}
#endif

} // namespace
