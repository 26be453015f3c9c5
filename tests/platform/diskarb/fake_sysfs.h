// A sysfs tree of our own making: block devices under devices/, their
// class/block links, the hardware they sit on, written as the kernel lays
// them out.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/fixtures.h"

namespace datest {

class FakeSysfs {
public:
  const std::string &root() const { return dir_.path(); }

  // Writes files below `path` (relative to the root), making folders.
  void files(const std::string &path, const std::map<std::string, std::string> &contents) {
    const std::filesystem::path at = std::filesystem::path(root()) / path;
    std::filesystem::create_directories(at);
    for (const auto &[name, text] : contents) {
      std::filesystem::create_directories((at / name).parent_path());
      std::ofstream(at / name) << text;
    }
  }

  // A block device at `path` ("devices/virtual/block/loop1" or a slice
  // folder inside its disk's), with its class/block link.
  void block(const std::string &path, const std::string &dev, uint64_t sectors,
             std::map<std::string, std::string> extra = {}) {
    extra["dev"] = dev + "\n";
    extra["size"] = std::to_string(sectors) + "\n";
    files(path, extra);
    const std::string name = std::filesystem::path(path).filename().string();
    std::filesystem::create_directories(std::filesystem::path(root()) / "class" / "block");
    const auto link = std::filesystem::path(root()) / "class" / "block" / name;
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(std::filesystem::path("../..") / path, link);
  }

  // A slice inside its disk's folder.
  void slice(const std::string &diskPath, const std::string &name, const std::string &dev, unsigned number,
             uint64_t start, uint64_t sectors) {
    block(diskPath + "/" + name, dev, sectors,
          {{"partition", std::to_string(number) + "\n"}, {"start", std::to_string(start) + "\n"}});
  }

  // The disk's "device" link to the hardware at `hardwarePath`.
  void hardware(const std::string &diskPath, const std::string &hardwarePath,
                const std::map<std::string, std::string> &contents) {
    files(hardwarePath, contents);
    const auto link = std::filesystem::path(root()) / diskPath / "device";
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(std::filesystem::path(root()) / hardwarePath, link);
  }

  void remove(const std::string &name) {
    std::filesystem::remove(std::filesystem::path(root()) / "class" / "block" / name);
  }

private:
  testsupport::TempDir dir_;
};

} // namespace datest
