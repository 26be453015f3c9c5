// Telling the kernel of a disk's partitions after a map write, on this
// machine's loop devices (attached with partition scanning; this kernel has
// no partition parsers, so only BLKPG makes slices).  The maps are written by
// independent tools (sgdisk, sfdisk, parted, wipefs) on image files and
// copied onto the device with dd, so that no tool tells the kernel itself;
// the kernel's slices (sysfs) are then judged against sfdisk's listing of
// the map, or mmls's for the Apple map.  As the other live tests, each test
// runs in its own process as root and undoes what it made.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "libfsutils/kxreadwrite.h"
#include "shared/disk/DescriptorHolder.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/KXDiskArbitrationErrors.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "tests/platform/diskarb/live_fixture.h"

namespace {

constexpr uint64_t kImageSize = 64 << 20;

// A slice as the kernel has it (sysfs, 512-byte units) and its device number.
struct KernelSlice {
  uint64_t start = 0;
  uint64_t size = 0;
  dev_t device = 0;
};

std::map<int, KernelSlice> kernelSlices(const std::string &whole) {
  std::map<int, KernelSlice> slices;
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator("/sys/class/block/" + whole, ec)) {
    std::ifstream partition(entry.path() / "partition"), start(entry.path() / "start"),
        size(entry.path() / "size"), dev(entry.path() / "dev");
    int number = 0;
    KernelSlice slice;
    unsigned major = 0, minor = 0;
    char colon = 0;
    if (!(partition >> number) || !(start >> slice.start) || !(size >> slice.size) ||
        !(dev >> major >> colon >> minor))
      continue;
    slice.device = makedev(major, minor);
    slices[number] = slice;
  }
  return slices;
}

// The number at the end of a node name ("/dev/loop3p5" -> 5).
int trailingNumber(const std::string &node) {
  size_t at = node.size();
  while (at > 0 && std::isdigit(static_cast<unsigned char>(node[at - 1])))
    --at;
  return at == node.size() ? 0 : std::stoi(node.substr(at));
}

// What the kernel is to have, by sfdisk's (libfdisk's) reading of the map on
// `device`, in 512-byte units; an extended partition cut to 1 KiB or one
// logical sector, as the kernel's parser cuts it, and short of the first
// logical partition where that begins sooner.  Empty without a map.
std::map<int, std::pair<uint64_t, uint64_t>> sfdiskSlices(const std::string &device) {
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  std::vector<int> extended;
  TaskResult listed = run_tool({"sfdisk", "-J", device});
  if (!listed.succeeded())
    return slices;
  uint64_t sector = 512;
  for (const auto &table : jsonObjects(listed.output, "label"))
    if (table.count("sectorsize"))
      sector = std::stoull(table.at("sectorsize"));
  const uint64_t units = sector / 512;
  for (const auto &part : jsonObjects(listed.output, "node")) {
    uint64_t start = std::stoull(part.at("start")) * units, size = std::stoull(part.at("size")) * units;
    const std::string type = part.count("type") ? part.at("type") : "";
    if (type == "5" || type == "f" || type == "85") {
      size = std::min<uint64_t>(size, std::max<uint64_t>(2, units));
      extended.push_back(trailingNumber(part.at("node")));
    }
    slices[trailingNumber(part.at("node"))] = {start, size};
  }
  for (int number : extended) {
    auto &[start, size] = slices[number];
    for (const auto &[other, place] : slices)
      if (place.first > start && place.first < start + size)
        size = place.first - start;
  }
  return slices;
}

// The Apple map's entries as mmls lists them: slot + 1 -> start, length.
std::map<int, std::pair<uint64_t, uint64_t>> mmlsAppleSlices(const std::string &image) {
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  std::stringstream in(run_tool_ok({"mmls", "-t", "mac", image}));
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::string index, slot;
    uint64_t start = 0, end = 0, length = 0;
    if (!(fields >> index >> slot >> start >> end >> length))
      continue;
    if (slot.empty() || !std::all_of(slot.begin(), slot.end(), [](char c) { return std::isdigit(c); }))
      continue;
    slices[std::stoi(slot) + 1] = {start, length};
  }
  return slices;
}

std::map<int, std::pair<uint64_t, uint64_t>> placesOf(const std::map<int, KernelSlice> &slices) {
  std::map<int, std::pair<uint64_t, uint64_t>> places;
  for (const auto &[number, slice] : slices)
    places[number] = {slice.start, slice.size};
  return places;
}

// Runs a writer's command with "IMG" replaced by the path it works on; a
// last argument "<text" is its standard input.
void runWriter(const std::vector<std::string> &argv, const std::string &path) {
  std::vector<std::string> args = argv;
  std::string input;
  if (!args.empty() && !args.back().empty() && args.back()[0] == '<') {
    input = args.back().substr(1);
    args.pop_back();
  }
  for (std::string &arg : args)
    if (arg == "IMG")
      arg = path;
  run_tool_ok(args, input);
}

// A program apart from the layer that mounts each new slice of one disk the
// moment the kernel announces it (as a desktop's automounter would), once,
// read-only, and counts the mounts that worked.
class AddEventMounter {
public:
  AddEventMounter(const std::string &slicePrefix, const std::string &point) : prefix_(slicePrefix), point_(point) {
    fs::create_directories(point_);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    ready_ = socket_ >= 0 && stop_ >= 0 && bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (ready_)
      thread_ = std::thread([this] { body(); });
  }
  ~AddEventMounter() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {socket_, stop_})
      if (fd >= 0)
        close(fd);
  }
  bool ready() const { return ready_; }
  int adds() const { return adds_.load(); }
  int mounts() const { return mounts_.load(); }

private:
  void body() {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0)
        continue;
      if (fds[1].revents)
        return;
      const ssize_t got = recv(socket_, buffer, sizeof buffer - 1, 0);
      if (got <= 0)
        continue;
      buffer[got] = 0;
      std::string action, devname, subsystem;
      for (const char *at = buffer; at < buffer + got; at += std::strlen(at) + 1) {
        const std::string field(at);
        if (field.compare(0, 7, "ACTION=") == 0)
          action = field.substr(7);
        else if (field.compare(0, 8, "DEVNAME=") == 0)
          devname = field.substr(8);
        else if (field.compare(0, 10, "SUBSYSTEM=") == 0)
          subsystem = field.substr(10);
      }
      if (action != "add" || subsystem != "block" || devname.compare(0, prefix_.size(), prefix_) != 0)
        continue;
      ++adds_;
      const std::string node = "/dev/" + devname;
      if (::mount(node.c_str(), point_.c_str(), "ext4", MS_RDONLY | MS_NOSUID | MS_NODEV, "noload") == 0) {
        ++mounts_;
        if (umount2(point_.c_str(), 0) != 0)
          umount2(point_.c_str(), MNT_DETACH);
      }
    }
  }

  std::string prefix_, point_;
  int socket_ = -1, stop_ = -1;
  bool ready_ = false;
  std::atomic<int> adds_{0}, mounts_{0};
  std::thread thread_;
};

// Deletes the slices the kernel has of a device however the test ends;
// declared after the loop device, so it runs before the detach (the kernel
// keeps a detached device's slices).
class SlicesDeleted {
public:
  explicit SlicesDeleted(const testsupport::LoopDevice &loop) : path_(loop.path()) {}
  ~SlicesDeleted() {
    if (!path_.empty())
      run_tool({"partx", "-d", path_});
  }
  SlicesDeleted(const SlicesDeleted &) = delete;
  SlicesDeleted &operator=(const SlicesDeleted &) = delete;

private:
  std::string path_;
};

// A peek target that claims the new slices it is told to.
class ClaimingPeek : public KXDiskPeekTarget {
public:
  std::mutex m;
  std::set<std::string> toClaim;
  std::vector<std::shared_ptr<KXDADisk>> claimed;
  std::vector<std::pair<std::string, uint64_t>> seen; // name, size at the peek

  void peek(const KXDiskRef &disk, void *) {
    auto da = std::dynamic_pointer_cast<KXDADisk>(disk);
    if (!da)
      return;
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(da->mediaBSDName(), da->mediaSize());
    if (toClaim.count(da->mediaBSDName())) {
      claimed.push_back(da);
      da->claimWithCallback(nullptr);
    }
  }
};

class PartitionRereads : public LinuxDiskArbitration {
protected:
  void SetUp() override {
    LinuxDiskArbitration::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    for (const char *tool : {"sgdisk", "sfdisk", "parted", "mmls", "wipefs", "addpart", "partx", "mkfs.ext4"})
      REQUIRE_TOOL(tool);
  }

  // A loop device of its own blank image, with its disk present.
  std::unique_ptr<testsupport::LoopDevice> blankDevice(const std::string &name, unsigned sectorSize = 512) {
    const std::string image = dir.file(name);
    testsupport::make_sparse_image(image, kImageSize);
    auto loop = std::make_unique<testsupport::LoopDevice>(image, sectorSize, true);
    if (loop->attached()) {
      EXPECT_TRUE(told("appeared", kernelName(*loop)));
    }
    return loop;
  }

  // dd, as a writer that does not tell the kernel; `region` limits it to
  // the first and last MiB (the maps' places) so the slices' data stays.
  static void copyOnto(const std::string &image, const std::string &device, bool mapsOnly = false) {
    if (!mapsOnly) {
      run_tool_ok({"dd", "if=" + image, "of=" + device, "bs=1M", "conv=fsync,notrunc", "status=none"});
      return;
    }
    const std::string last = std::to_string((kImageSize >> 20) - 1);
    run_tool_ok({"dd", "if=" + image, "of=" + device, "bs=1M", "count=1", "conv=fsync,notrunc", "status=none"});
    run_tool_ok({"dd", "if=" + image, "of=" + device, "bs=1M", "skip=" + last, "seek=" + last, "count=1",
                 "conv=fsync,notrunc", "status=none"});
  }

  int32_t reread(const std::string &name, std::optional<std::string> *reason = nullptr) {
    std::shared_ptr<KXDADisk> d = disk(name);
    if (!d) {
      ADD_FAILURE() << "no disk " << name;
      return kDAReturnNotFound;
    }
    return arbitration->rereadPartitions(d, reason);
  }

  int calls(const std::string &what, const std::string &name) {
    int n = 0;
    for (const datest::Call &call : recorder->callsOf(what))
      n += call.disk == name;
    return n;
  }

  // Whether mount(8), run from outside the layer, mounts the device.
  bool outsideMountWorks(const std::string &kernelName) {
    Mounted mounted({"mount", "-o", "ro,noload", "/dev/" + kernelName, dir.file("outside")}, dir.file("outside"));
    return mounted.ok();
  }

  // A stale ext4 in the first 16 MiB slot (2048 sectors on), and one in the
  // second, written on the image file without a map.
  static void staleExt4(const std::string &image, int slots = 1) {
    for (int slot = 0; slot < slots; ++slot)
      run_tool_ok({"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string((1 << 20) + slot * (16 << 20)), image,
                   "16M"});
  }
};

struct MapChange {
  const char *name;
  unsigned sectorSize;
  std::vector<std::vector<std::string>> before;
  std::vector<std::vector<std::string>> after;
  bool apple = false;
};

const std::vector<MapChange> &mapChanges() {
  static const std::vector<MapChange> cases = {
      {"create", 512, {{"sgdisk", "-o", "IMG"}}, {{"sgdisk", "-n1:2048:+16M", "-n2:0:+8M", "IMG"}}},
      {"delete",
       512,
       {{"sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "-n3:0:+8M", "IMG"}},
       {{"sgdisk", "-d2", "IMG"}}},
      {"grow and shrink",
       512,
       {{"sgdisk", "-n1:2048:+8M", "-n2:40960:+16M", "IMG"}},
       {{"sgdisk", "-d1", "-d2", "-n1:2048:+12M", "-n2:40960:+4M", "IMG"}}},
      {"move",
       512,
       {{"sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "IMG"}},
       {{"sgdisk", "-d2", "-n2:40960:+8M", "IMG"}}},
      {"renumber",
       512,
       {{"sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "IMG"}},
       {{"sgdisk", "-r1:2", "IMG"}}},
      {"sparse entries",
       512,
       {{"sgdisk", "-n3:2048:+8M", "IMG"}},
       {{"sgdisk", "-n7:0:+8M", "-n128:0:+4M", "IMG"}}},
      {"pc map with logical partitions",
       512,
       {{"sfdisk", "-q", "IMG", "<label: dos\n2048,16384,83\n"}},
       {{"sfdisk", "-q", "IMG", "<label: dos\n2048,16384,83\n18432,,5\n,8192,83\n,8192,83\n,4096,83\n"}}},
      {"pc map with boot records right before their logical partitions",
       512,
       {{"sfdisk", "-q", "IMG", "<label: dos\n2048,16384,83\n"}},
       {{"sfdisk", "-q", "IMG", "<label: dos\n2048,16384,83\n18432,,5\n18433,8192,83\n26626,8192,83\n"}}},
      {"apple map",
       512,
       {{"parted", "-s", "IMG", "mklabel", "mac", "mkpart", "a", "ext2", "1MiB", "17MiB"}},
       {{"parted", "-s", "IMG", "mkpart", "b", "ext2", "17MiB", "33MiB"}},
       true},
      {"hybrid mbr",
       512,
       {{"sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "IMG"}},
       {{"sgdisk", "-n3:0:+8M", "IMG"}, {"sgdisk", "-h", "1:3", "IMG"}}},
      {"4096-byte sectors",
       4096,
       {{"sgdisk", "-n1:256:+8M", "IMG"}},
       {{"sgdisk", "-n2:0:+8M", "-n3:0:+4M", "IMG"}}},
      {"4096-byte pc map",
       4096,
       {{"sfdisk", "-q", "IMG", "<label: dos\n256,2048,83\n"}},
       {{"sfdisk", "-q", "IMG", "<label: dos\n256,2048,83\n4096,,5\n,1024,83\n"}}},
      {"wiped", 512, {{"sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "IMG"}}, {{"wipefs", "-q", "-a", "-f", "IMG"}}},
  };
  return cases;
}

TEST_F(PartitionRereads, TheKernelsSlicesFollowEveryKindOfMapChange) {
  for (const MapChange &change : mapChanges()) {
    SCOPED_TRACE(change.name);
    std::string file = std::string(change.name) + ".img";
    std::replace(file.begin(), file.end(), ' ', '-');
    std::unique_ptr<testsupport::LoopDevice> target = blankDevice("target-" + file, change.sectorSize);
    ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
    const std::string whole = kernelName(*target);
    // The writer's image; with large sectors the writer works on a device
    // of that sector size.
    const std::string writerImage = dir.file("writer-" + file);
    testsupport::make_sparse_image(writerImage, kImageSize);
    std::unique_ptr<testsupport::LoopDevice> writer;
    std::string written = writerImage;
    if (change.sectorSize != 512) {
      writer = std::make_unique<testsupport::LoopDevice>(writerImage, change.sectorSize);
      ASSERT_TRUE(writer->attached()) << writer->error();
      written = writer->path();
    }
    auto write = [&](const std::vector<std::vector<std::string>> &commands) {
      for (const auto &command : commands)
        runWriter(command, written);
      if (writer)
        run_tool_ok({"blockdev", "--flushbufs", written});
      copyOnto(writerImage, target->path());
    };
    auto expected = [&] {
      return change.apple ? mmlsAppleSlices(target->path()) : sfdiskSlices(target->path());
    };

    write(change.before);
    std::optional<std::string> reason;
    ASSERT_EQ(reread(whole, &reason), kDAReturnSuccess) << reason.value_or("");
    const std::map<int, KernelSlice> before = kernelSlices(whole);
    EXPECT_EQ(placesOf(before), expected());
    std::map<std::string, std::pair<int, int>> eventsBefore;
    for (const auto &[number, slice] : before) {
      const std::string name = whole + "p" + std::to_string(number);
      eventsBefore[name] = {calls("appeared", name), calls("disappeared", name)};
    }

    write(change.after);
    ASSERT_EQ(reread(whole, &reason), kDAReturnSuccess) << reason.value_or("");
    const std::map<int, KernelSlice> after = kernelSlices(whole);
    const auto wanted = expected();
    EXPECT_EQ(placesOf(after), wanted);
    if (std::string(change.name) == "wiped") {
      EXPECT_TRUE(after.empty());
    }

    for (const auto &[number, slice] : after) {
      const std::string name = whole + "p" + std::to_string(number);
      auto old = before.find(number);
      if (old != before.end() && old->second.start == slice.start) {
        // Unchanged (or resized in place): the same device, no new disk.
        EXPECT_EQ(slice.device, old->second.device) << name;
        EXPECT_EQ(calls("appeared", name), eventsBefore[name].first) << name;
        EXPECT_EQ(calls("disappeared", name), eventsBefore[name].second) << name;
        std::shared_ptr<KXDADisk> d = disk(name);
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(d->mediaSize(), slice.size * 512) << name;
      } else {
        // New: its disk appeared at full size.
        ASSERT_TRUE(told("appeared", name)) << name;
        std::optional<plist::Dictionary> properties;
        for (const datest::Call &call : recorder->callsOf("appeared"))
          if (call.disk == name)
            properties = call.properties;
        ASSERT_TRUE(properties) << name;
        const int64_t *size = properties->at(diskarb::kDescriptionMediaSizeKey).integer();
        ASSERT_TRUE(size) << name;
        EXPECT_EQ(static_cast<uint64_t>(*size), slice.size * 512) << name;
      }
    }
    for (const auto &[number, slice] : before) {
      if (!after.count(number)) {
        EXPECT_TRUE(told("disappeared", whole + "p" + std::to_string(number))) << number;
      }
    }

    // Told again with nothing changed: nothing happens.
    const int appeared = recorder->count("appeared"), disappeared = recorder->count("disappeared");
    ASSERT_EQ(reread(whole, &reason), kDAReturnSuccess) << reason.value_or("");
    EXPECT_EQ(recorder->count("appeared"), appeared);
    EXPECT_EQ(recorder->count("disappeared"), disappeared);

  }
}

TEST_F(PartitionRereads, SlicesTheMapLacksAreRemoved) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("extra.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target);
  const std::string writer = dir.file("extra-writer.img");
  testsupport::make_sparse_image(writer, kImageSize);
  run_tool_ok({"sgdisk", "-n1:2048:+8M", writer});
  copyOnto(writer, target->path());
  ASSERT_EQ(reread(whole), kDAReturnSuccess);
  run_tool_ok({"addpart", target->path(), "5", "100000", "2048"});
  run_tool_ok({"addpart", target->path(), "9", "110000", "2048"});
  ASSERT_EQ(kernelSlices(whole).size(), 3u);
  ASSERT_EQ(reread(whole), kDAReturnSuccess);
  EXPECT_EQ(placesOf(kernelSlices(whole)), sfdiskSlices(target->path()));
  EXPECT_EQ(kernelSlices(whole).size(), 1u);
}

TEST_F(PartitionRereads, AMountedSliceThatMovedStaysBusyAndTheRestIsDone) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("busy.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target);
  const std::string writer = dir.file("busy-writer.img");
  testsupport::make_sparse_image(writer, kImageSize);
  auto pcMap = [&](const std::string &lines) {
    run_tool_ok({"sfdisk", "-q", writer}, "label: dos\n" + lines);
    copyOnto(writer, target->path(), true);
  };
  pcMap("2048,16384,83\n20480,16384,83\n");
  ASSERT_EQ(reread(whole), kDAReturnSuccess);
  const std::string p1 = whole + "p1", p2 = whole + "p2", p3 = whole + "p3";
  run_tool_ok({"mkfs.ext4", "-q", "-F", "/dev/" + p1});
  run_tool_ok({"mkfs.ext4", "-q", "-F", "/dev/" + p2});
  Mounted first({"mount", "/dev/" + p1, dir.file("p1")}, dir.file("p1"));
  Mounted second({"mount", "/dev/" + p2, dir.file("p2")}, dir.file("p2"));
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  const std::map<int, KernelSlice> before = kernelSlices(whole);

  // p1 unchanged, p2 moved (mounted: it stays), p3 new.
  pcMap("2048,16384,83\n22528,16384,83\n40960,8192,83\n");
  std::optional<std::string> reason;
  EXPECT_EQ(reread(whole, &reason), kDAReturnBusy);
  EXPECT_NE(reason.value_or("").find(p2), std::string::npos) << reason.value_or("");
  const std::map<int, KernelSlice> after = kernelSlices(whole);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at(1).device, before.at(1).device);
  EXPECT_EQ(after.at(2).start, before.at(2).start);
  EXPECT_EQ(after.at(3).start, 40960u);
  EXPECT_EQ(after.at(3).size, 8192u);
  EXPECT_EQ(trim(run_tool({"findmnt", "-nro", "TARGET", "-S", "/dev/" + p1}).output), dir.file("p1"));
  EXPECT_EQ(trim(run_tool({"findmnt", "-nro", "TARGET", "-S", "/dev/" + p2}).output), dir.file("p2"));

  // Once it is let go, the next re-read moves it.
  second.unmount();
  EXPECT_EQ(reread(whole, &reason), kDAReturnSuccess) << reason.value_or("");
  EXPECT_EQ(placesOf(kernelSlices(whole)), sfdiskSlices(target->path()));
  first.unmount();
}

TEST_F(PartitionRereads, NewSlicesAreKeptFromAnAutomounterUntilThePeeksRan) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("automount.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target), p1 = whole + "p1";
  // The stale file system the new slice lies over, and the two maps.
  staleExt4(target->path());
  const std::string with = dir.file("with.img"), without = dir.file("without.img");
  testsupport::make_sparse_image(with, kImageSize);
  testsupport::make_sparse_image(without, kImageSize);
  run_tool_ok({"sgdisk", "-n1:2048:+16M", with});
  run_tool_ok({"sgdisk", "-o", without});

  ClaimingPeek target_;
  auto registration = arbitration->registerDiskPeekCallback(
      std::nullopt, 0, &target_, static_cast<KXDiskPeekSelector>(&ClaimingPeek::peek), nullptr);
  ASSERT_TRUE(registration);
  AddEventMounter listener(p1, dir.file("automount"));
  ASSERT_TRUE(listener.ready());

  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool claims = round % 2 == 0;
    {
      std::lock_guard<std::mutex> lock(target_.m);
      target_.toClaim = claims ? std::set<std::string>{p1} : std::set<std::string>{};
    }
    copyOnto(with, target->path(), true);
    ASSERT_EQ(reread(whole), kDAReturnSuccess);
    ASSERT_EQ(kernelSlices(whole).count(1), 1u);
    if (claims) {
      EXPECT_FALSE(outsideMountWorks(p1));
      std::lock_guard<std::mutex> lock(target_.m);
      ASSERT_FALSE(target_.claimed.empty());
      target_.claimed.back()->unclaim();
    } else {
      EXPECT_TRUE(outsideMountWorks(p1));
    }
    copyOnto(without, target->path(), true);
    ASSERT_EQ(reread(whole), kDAReturnSuccess);
    ASSERT_TRUE(kernelSlices(whole).empty());
  }
  EXPECT_EQ(listener.mounts(), 0);
  EXPECT_GE(listener.adds(), kRounds);
  // The peeks saw the slice at its full size.
  {
    std::lock_guard<std::mutex> lock(target_.m);
    ASSERT_FALSE(target_.seen.empty());
    for (const auto &[name, size] : target_.seen) {
      if (name == p1) {
        EXPECT_EQ(size, uint64_t(16) << 20);
      }
    }
  }
  registration.reset();

  // The listener does win against partx, which adds the slice at its size.
  const int before = listener.mounts();
  copyOnto(with, target->path(), true);
  for (int round = 0; round < 60 && listener.mounts() == before; ++round) {
    run_tool_ok({"partx", "-a", "-n", "1", target->path()});
    eventually([&] { return listener.adds() > kRounds + round; });
    // The listener's mount may still be under way: the slice goes once it
    // is deleted, or the mount it won is counted.
    eventually([&] {
      return listener.mounts() > before || run_tool({"partx", "-d", target->path()}).succeeded();
    });
  }
  EXPECT_GT(listener.mounts(), before) << "the listener never mounted a slice partx added";
}

TEST_F(PartitionRereads, AClaimedWholeDiskHoldsTheSlicesItGets) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("claimed.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target), p1 = whole + "p1", p2 = whole + "p2";
  staleExt4(target->path(), 2);
  std::shared_ptr<KXDADisk> wholeDisk = disk(whole);
  ASSERT_TRUE(wholeDisk);
  Error error;
  ASSERT_TRUE(wholeDisk->claimWithOptions(0, &error)) << error.localizedFailureReason();
  AddEventMounter listener(whole + "p", dir.file("automount"));
  ASSERT_TRUE(listener.ready());

  const std::string writer = dir.file("claimed-writer.img");
  testsupport::make_sparse_image(writer, kImageSize);
  run_tool_ok({"sgdisk", "-n1:2048:+16M", "-n2:0:+16M", writer});
  copyOnto(writer, target->path(), true);
  std::optional<std::string> reason;
  ASSERT_EQ(reread(whole, &reason), kDAReturnSuccess) << reason.value_or("");
  EXPECT_EQ(placesOf(kernelSlices(whole)), sfdiskSlices(target->path()));
  EXPECT_FALSE(outsideMountWorks(p1));
  EXPECT_FALSE(outsideMountWorks(p2));
  wholeDisk->unclaim();
  EXPECT_TRUE(outsideMountWorks(p1));
  EXPECT_TRUE(outsideMountWorks(p2));
  EXPECT_EQ(listener.mounts(), 0);
  EXPECT_GE(listener.adds(), 2);
}

// The privileged steps of a process without root (until the helper carries
// them): every one refused.
class UnprivilegedDeviceOps : public diskarb::DeviceOps {
public:
  bool privileged() const override { return false; }
  int holdDevice(const std::string &) override {
    errno = EPERM;
    return -1;
  }
  diskarb::DAResult mount(const std::string &, uint32_t) override { return refused(); }
  diskarb::DAResult unmount(const std::string &, uint32_t) override { return refused(); }
  diskarb::DAResult detachLoop(const std::string &) override { return refused(); }
  diskarb::DAResult ejectMedia(const std::string &) override { return refused(); }
  int addPartition(const std::string &, int, uint64_t, uint64_t) override { return ++calls, EPERM; }
  int resizePartition(const std::string &, int, uint64_t, uint64_t) override { return ++calls, EPERM; }
  int deletePartition(const std::string &, int) override { return ++calls, EPERM; }
  std::atomic<int> calls{0};

private:
  static diskarb::DAResult refused() { return {diskarb::kMountStatusNotPrivileged, "the request needs root"}; }
};

TEST_F(PartitionRereads, WithoutRootTheKernelIsNotToldAndTheAnswerSaysSo) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("unprivileged.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target);
  const std::string writer = dir.file("unprivileged-writer.img");
  testsupport::make_sparse_image(writer, kImageSize);
  run_tool_ok({"sgdisk", "-n1:2048:+8M", writer});
  copyOnto(writer, target->path());

  auto ops = std::make_shared<UnprivilegedDeviceOps>();
  diskarb::LinuxBackend::Options options;
  options.filter = acceptedDevice;
  options.deviceOps = ops;
  diskarb::LinuxBackend service(options);
  std::string why;
  ASSERT_TRUE(service.start(&why)) << why;
  std::optional<diskarb::DiskRef> ref = service.diskForName(whole);
  ASSERT_TRUE(ref);
  const uint64_t token = service.rereadPartitions(*ref);
  std::optional<diskarb::Event> answer;
  ASSERT_TRUE(eventually([&] {
    while (std::optional<diskarb::Event> event = service.nextEvent())
      if (event->kind == diskarb::Event::Kind::Completion && event->token == token)
        answer = event;
    return answer.has_value();
  }));
  EXPECT_EQ(answer->request, diskarb::RequestKind::RereadPartitions);
  ASSERT_TRUE(answer->dissenter);
  EXPECT_EQ(answer->dissenter->status, diskarb::kMountStatusNotPrivileged);
  EXPECT_EQ(ops->calls.load(), 0);
  EXPECT_TRUE(kernelSlices(whole).empty());
}

// A map that cannot be read (here the device's node is a folder, so every
// read fails) is not taken for no map: nothing changes.
TEST_F(PartitionRereads, AnUnreadableMapChangesNothing) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("unreadable.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target);
  const std::string writer = dir.file("unreadable-writer.img");
  testsupport::make_sparse_image(writer, kImageSize);
  run_tool_ok({"sgdisk", "-n1:2048:+8M", writer});
  copyOnto(writer, target->path());
  run_tool_ok({"addpart", target->path(), "1", "2048", "16384"});
  run_tool_ok({"addpart", target->path(), "5", "100000", "2048"});
  const std::map<int, KernelSlice> before = kernelSlices(whole);
  ASSERT_EQ(before.size(), 2u);

  const std::string nodes = dir.file("nodes");
  fs::create_directories(nodes + "/" + whole);
  diskarb::LinuxBackend::Options options;
  options.filter = acceptedDevice;
  options.devRoot = nodes;
  diskarb::LinuxBackend service(options);
  std::string why;
  ASSERT_TRUE(service.start(&why)) << why;
  std::optional<diskarb::DiskRef> ref = service.diskForName(whole);
  ASSERT_TRUE(ref);
  LogCapture log;
  const uint64_t token = service.rereadPartitions(*ref);
  std::optional<diskarb::Event> answer;
  ASSERT_TRUE(eventually([&] {
    while (std::optional<diskarb::Event> event = service.nextEvent())
      if (event->kind == diskarb::Event::Kind::Completion && event->token == token)
        answer = event;
    return answer.has_value();
  }));
  ASSERT_TRUE(answer->dissenter);
  EXPECT_EQ(answer->dissenter->status, diskarb::kMountStatusError);
  EXPECT_TRUE(log.contains("are left as they are"));
  EXPECT_EQ(placesOf(kernelSlices(whole)), placesOf(before));
}

TEST_F(PartitionRereads, ANewMapWrittenThroughAWholeDiskCacheAppearsWhenItsDescriptorCloses) {
  std::unique_ptr<testsupport::LoopDevice> target = blankDevice("cache.img");
  ASSERT_TRUE(target->attached()) << target->error();
  SlicesDeleted slicesDeleted(*target);
  const std::string whole = kernelName(*target);
  std::shared_ptr<KXDADisk> device = disk(whole);
  ASSERT_TRUE(device);

  // The application's road: one shared writable descriptor of the disk and
  // a disk cache over it.
  DescriptorHolderRef holder = DescriptorHolder::holderForDevice(device, true);
  ASSERT_TRUE(holder);
  {
    const int raw = open(target->path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    ::cache *descriptor = kx_fd_create(raw);
    ASSERT_TRUE(descriptor);
    holder->setFd(descriptor);
    cache_release(descriptor);
  }
  std::shared_ptr<DiskCache> cache = DiskCache::diskCacheWithFileDescriptor(holder->fd());
  ASSERT_TRUE(cache);
  std::shared_ptr<GPTPartitionMap> map = GPTPartitionMap::make(device);
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048, 16 << 11, "first", -1, nullptr));
  ASSERT_TRUE(map->createPartitionOfType("MS_Data_Partition", 40960, 8 << 11, "second", -1, nullptr));
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(*cache));
  ASSERT_TRUE(cache->flush());
  std::vector<std::string> uuids;
  for (const auto &partition : map->partitions())
    if (!partition->uuid().empty())
      uuids.push_back(partition->uuid());
  ASSERT_EQ(uuids.size(), 2u);
  cache.reset();
  // Nothing is told the kernel while the descriptor is open.
  EXPECT_TRUE(kernelSlices(whole).empty());
  holder->close();
  holder->decrementUseCount();
  ASSERT_EQ(holder->state(), DescriptorHolder::kStateClosed);

  for (const std::string &uuid : uuids) {
    SCOPED_TRACE(uuid);
    KXDiskRef found = arbitration->diskFromUUID(KXUUID::uuidFromString(uuid), 30);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->wholeDisk(), KXDiskRef(device));
  }
  run_tool_ok({"sgdisk", "-v", target->path()});
  EXPECT_EQ(placesOf(kernelSlices(whole)), sfdiskSlices(target->path()));
}

} // namespace
