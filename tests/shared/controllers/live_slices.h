// The map controller's live tests' views of a loop device after a commit:
// the kernel's slices, the map's partitions as sfdisk lists them, mounts
// and hashes (the independent judges' side).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "tests/platform/diskarb/live_fixture.h"

namespace {

// The kernel's slices of a whole disk (sysfs, 512-byte units): number ->
// start, size.
std::map<int, std::pair<uint64_t, uint64_t>> kernelSlices(const std::string &whole) {
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator("/sys/class/block/" + whole, ec)) {
    std::ifstream partition(entry.path() / "partition"), start(entry.path() / "start"), size(entry.path() / "size");
    int number = 0;
    uint64_t from = 0, length = 0;
    if (partition >> number && start >> from && size >> length)
      slices[number] = {from, length};
  }
  return slices;
}

// The map's partitions as sfdisk -J lists them, in 512-byte units.
std::map<int, std::pair<uint64_t, uint64_t>> sfdiskSlices(const std::string &device, const std::string &whole,
                                                          unsigned sectorSize) {
  const uint64_t factor = sectorSize / 512;
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  const std::string json = run_tool_ok({"sfdisk", "-J", device});
  for (const auto &object : jsonObjects(json, "node")) {
    const std::string node = object.at("node");
    const std::string prefix = "/dev/" + whole + "p";
    if (node.compare(0, prefix.size(), prefix) != 0)
      continue;
    slices[std::stoi(node.substr(prefix.size()))] = {std::stoull(object.at("start")) * factor,
                                                     std::stoull(object.at("size")) * factor};
  }
  return slices;
}

bool mounted(const std::string &device) {
  return run_tool({"findmnt", "-n", "--source", device}).succeeded();
}

std::string sha256Of(const std::string &device) {
  return trim(run_tool_ok({"sha256sum", device})).substr(0, 64);
}

} // namespace
