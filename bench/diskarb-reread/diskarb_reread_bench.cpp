// Telling the kernel of a disk's partitions after a map write: the Linux
// disk service's re-read (a whole process: start-up with descriptions, the
// re-read, the descriptions of the new slices) of a loop device whose
// 128-entry GPT moved every entry, against `partx -u` on the same device.
// Before every run (untimed) the kernel is given the old slices again and
// the new map is written; after it, the kernel's slices are checked against
// the new map.  Needs root (loop devices); detaches what it attached.
//
//   bench_diskarb_reread [folder]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "platform/diskarb/linux.h"
#include "platform/diskarb/partitions.h"

namespace {

constexpr int kEntries = 128;
constexpr uint64_t kSliceSectors = 2048; // 1 MiB

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// The child: the service on the one device, one re-read, its answer.
int rereadInChild(const std::string &device) {
  const std::string whole = device.substr(device.rfind('/') + 1);
  diskarb::LinuxBackend::Options options;
  options.filter = [&](const std::string &name) { return name.compare(0, whole.size(), whole) == 0; };
  diskarb::LinuxBackend backend(options);
  std::string why;
  if (!backend.start(&why)) {
    std::fprintf(stderr, "start: %s\n", why.c_str());
    return 1;
  }
  std::optional<diskarb::DiskRef> ref = backend.diskForName(whole);
  if (!ref)
    return 1;
  const uint64_t token = backend.rereadPartitions(*ref);
  for (;;) {
    pollfd fd{backend.eventDescriptor(), POLLIN, 0};
    poll(&fd, 1, 1000);
    while (std::optional<diskarb::Event> event = backend.nextEvent())
      if (event->kind == diskarb::Event::Kind::Completion && event->token == token)
        return event->dissenter ? 1 : 0;
  }
}

// A map of every entry, `shift` sectors on from the first layout.
std::string sfdiskScript(uint64_t shift) {
  std::string script = "label: gpt\nfirst-lba: 34\n";
  for (int i = 0; i < kEntries; ++i)
    script += std::to_string(2048 + shift + i * kSliceSectors * 2) + "," + std::to_string(kSliceSectors) + "\n";
  return script;
}

bool kernelHas(const std::string &whole, uint64_t shift) {
  const std::vector<diskarb::PartitionSlot> slots = diskarb::kernelPartitions("/sys", whole);
  if (slots.size() != kEntries)
    return false;
  for (int i = 0; i < kEntries; ++i)
    if (slots[i].number != i + 1 || slots[i].start != 2048 + shift + i * kSliceSectors * 2 ||
        slots[i].length != kSliceSectors)
      return false;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--reread")
    return rereadInChild(argv[2]);
  if (geteuid() != 0) {
    std::printf("bench_diskarb_reread: needs root (loop devices)\n");
    return 0;
  }
  const std::string folder = bench::folder_argument(argc, argv, 1) + "/diskarb-reread-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string image = folder + "/disk.img", before = folder + "/before.sfdisk", after = folder + "/after.sfdisk";
  bench::make_sparse(image, uint64_t(kEntries) * 2 * (1 << 20) + (8 << 20));
  const std::string loop = trimmed(bench::command_output("losetup --find --show --partscan '" + image + "'"));
  if (loop.empty()) {
    std::fprintf(stderr, "losetup failed\n");
    return 1;
  }
  const std::string whole = loop.substr(5);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    FILE *f = std::fopen(before.c_str(), "w");
    std::fputs(sfdiskScript(0).c_str(), f);
    std::fclose(f);
    f = std::fopen(after.c_str(), "w");
    std::fputs(sfdiskScript(kSliceSectors).c_str(), f);
    std::fclose(f);
  }
  // The old slices in the kernel, then the new map on the disk (written
  // without telling the kernel).
  auto prepare = [&] {
    bench::command_output("sfdisk -q --no-reread --no-tell-kernel " + loop + " < " + before + " 2>&1");
    bench::command_output("partx -u " + loop + " 2>&1");
    if (!kernelHas(whole, 0)) {
      std::fprintf(stderr, "the old slices are not in the kernel\n");
      return false;
    }
    bench::command_output("sfdisk -q --no-reread --no-tell-kernel " + loop + " < " + after + " 2>&1");
    return true;
  };
  auto check = [&](int) {
    if (kernelHas(whole, kSliceSectors))
      return true;
    std::fprintf(stderr, "the kernel's slices are not the new map's\n");
    return false;
  };
  bench::Side ours{"the disk service's re-read (whole process)",
                   [&] { return std::system(("'" + self + "' --reread " + loop).c_str()) == 0; }, prepare, check};
  bench::Side partx{"partx -u (whole process)",
                    [&] { return std::system(("partx -u " + loop).c_str()) == 0; }, prepare, check};
  bench::CompareOptions options;
  options.unit = "re-read";
  bench::compare("128 moved GPT entries told to the kernel", {ours, partx}, options);

  bench::command_output("partx -d " + loop + " 2>/dev/null");
  bench::command_output("losetup -d " + loop);
  std::filesystem::remove_all(folder);
  return 0;
}
