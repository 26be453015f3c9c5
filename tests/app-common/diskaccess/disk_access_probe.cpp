// The main controller's disk access in a program of its own, installed as
// "Tamsel" beside the production helper and run by the test user:
//
//   disk_access_probe perform --wait COMMAND...
//
// prints "waiting PID", waits for a line on standard input (so that a test
// can register a polkit agent for it), then runs each COMMAND (one argument
// each, words split at blanks) and prints one line for it:
//   open PATH OPTIONS   authOpenDisk (OPTIONS the options word, "-" none):
//                       "open rdev MAJ:MIN authorised 0|1" or
//                       "open -1 error E authorised 0|1 logged N fds N"
//                       (log lines written, descriptors of the device gained); an opened
//                       descriptor stays open
//   deauth PATH         deauthoriseAccessTo NO: "deauth authorised 0|1"
//   procs PATH          processesUsingDisk: "procs nil" or "procs" and the
//                       process IDs in ascending order
// Log lines go to standard error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "app-common/diskaccess/TMMainController.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "tests/shared/disk/disk_test_support.h"

namespace {

class ProbeController : public TMDiskAccessController {
protected:
  void flushPartitionMapsForDevice(const KXDiskRef &) override {}
};

// How many of this process's descriptors are of the device at `path`.
int deviceDescriptors(const std::string &path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0)
    return -1;
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (dirent *entry = readdir(dir)) {
      struct stat st {};
      if (entry->d_name[0] != '.' && fstat(std::atoi(entry->d_name), &st) == 0 && S_ISBLK(st.st_mode) &&
          st.st_rdev == device.st_rdev)
        count++;
    }
    closedir(dir);
  }
  return count;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || std::string(argv[1]) != "perform" || std::string(argv[2]) != "--wait") {
    std::fprintf(stderr, "usage: disk_access_probe perform --wait COMMAND...\n");
    return 2;
  }
  std::printf("waiting %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);

  auto controller = std::make_shared<ProbeController>();
  TMDiskAccessController::setMainController(controller);
  for (int i = 3; i < argc; i++) {
    std::istringstream words(argv[i]);
    std::string verb, path, word;
    words >> verb >> path >> word;
    auto disk = disktest::TestDisk::make(path);
    if (verb == "open") {
      KXDiskCacheOptions options;
      if (word != "-")
        options.word = static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
      int before = deviceDescriptors(path);
      int error = 0;
      std::vector<std::string> lines;
      int fd;
      {
        LogCapture log;
        fd = controller->authOpenDisk(disk, word == "-" ? nullptr : &options, &error);
        lines = log.lines();
      }
      for (const std::string &line : lines)
        std::fprintf(stderr, "%s\n", line.c_str());
      int authorised = controller->haveAuthorisedAccessFor(disk) ? 1 : 0;
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0)
        std::printf("open rdev %u:%u authorised %d\n", major(st.st_rdev), minor(st.st_rdev), authorised);
      else
        std::printf("open -1 error %d authorised %d logged %zu fds %d\n", error, authorised, lines.size(),
                    deviceDescriptors(path) - before);
    } else if (verb == "deauth") {
      controller->deauthoriseAccessTo(disk, false);
      std::printf("deauth authorised %d\n", controller->haveAuthorisedAccessFor(disk) ? 1 : 0);
    } else if (verb == "procs") {
      auto processes = controller->authController()->processesUsingDisk(path);
      if (!processes) {
        std::printf("procs nil\n");
      } else {
        std::vector<long> ids;
        for (const TMDiskProcess &process : *processes)
          ids.push_back(std::atol(process.processID.c_str()));
        std::sort(ids.begin(), ids.end());
        std::printf("procs");
        for (long id : ids)
          std::printf(" %ld", id);
        std::printf("\n");
      }
    } else {
      std::printf("unknown %s\n", verb.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
