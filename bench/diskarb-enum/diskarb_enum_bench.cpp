// The Linux disk service's enumeration with descriptions (sysfs facts and a
// libblkid probe of every device) of 8 loop devices with 4 partitions each,
// against `blkid -p -o export` of the same 40 devices in one process.
// Needs root (loop devices); detaches everything it attached.
//
//   bench_diskarb_enum [folder [rounds]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "platform/diskarb/linux.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

} // namespace

int main(int argc, char **argv) {
  if (geteuid() != 0) {
    std::printf("bench_diskarb_enum: needs root (loop devices)\n");
    return 0;
  }
  const std::string folder = bench::folder_argument(argc, argv, 1) + "/diskarb-enum-" + std::to_string(getpid());
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::filesystem::create_directories(folder);

  std::vector<std::string> loops;
  for (int i = 0; i < 8; ++i) {
    const std::string image = folder + "/disk" + std::to_string(i) + ".img";
    bench::make_sparse(image, 256 << 20);
    bench::command_output("sgdisk -n1:2048:+48M -n2:0:+48M -n3:0:+48M -n4:0:+48M -t2:0700 '" + image +
                          "' >/dev/null");
    const std::string loop = trimmed(bench::command_output("losetup --find --show --partscan '" + image + "'"));
    if (loop.empty()) {
      std::fprintf(stderr, "losetup failed\n");
      break;
    }
    loops.push_back(loop);
    bench::command_output("partx -a " + loop);
    bench::command_output("mkfs.ext4 -q -F -L data" + std::to_string(i) + " " + loop + "p1");
    bench::command_output("mkfs.fat -F 32 -n WIN" + std::to_string(i) + " " + loop + "p2 >/dev/null");
  }
  std::set<std::string> ours;
  std::string devices;
  for (const std::string &loop : loops) {
    const std::string name = loop.substr(5);
    ours.insert(name);
    devices += " " + loop;
    for (int p = 1; p <= 4; ++p) {
      ours.insert(name + "p" + std::to_string(p));
      devices += " " + loop + "p" + std::to_string(p);
    }
  }

  // A run is `rounds` start-ups of the service (or of blkid), each from a
  // dropped page cache as the runner does for every run.
  size_t described = 0;
  bench::Side oursSide{"enumeration with descriptions", [&] {
                         for (int round = 0; round < rounds; ++round) {
                           diskarb::LinuxBackend::Options options;
                           options.listen = false;
                           options.filter = [&](const std::string &name) { return ours.count(name) != 0; };
                           diskarb::LinuxBackend backend(options);
                           backend.start(nullptr);
                           described = 0;
                           for (const std::string &name : ours)
                             if (std::optional<diskarb::DiskRef> ref = backend.diskForName(name))
                               described += backend.description(*ref).has_value();
                         }
                         return true; // judged after the loop devices are gone
                       }};
  bench::Side blkidSide{"blkid -p -o export (one process)", [&] {
                          for (int round = 0; round < rounds; ++round)
                            bench::command_output("blkid -p -o export" + devices + " >/dev/null");
                          return true;
                        }};
  bench::CompareOptions options;
  options.units_per_run = rounds;
  options.unit = "start-up";
  bench::compare("disk enumeration", {oursSide, blkidSide}, options);

  for (auto it = loops.rbegin(); it != loops.rend(); ++it) {
    bench::command_output("partx -d " + *it + " 2>/dev/null");
    bench::command_output("losetup -d " + *it);
  }
  std::filesystem::remove_all(folder);

  std::printf("devices described: %zu of %zu\n", described, ours.size());
  return described == ours.size() ? 0 : 1;
}
