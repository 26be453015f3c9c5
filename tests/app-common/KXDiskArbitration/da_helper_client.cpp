// A client of the Disk Arbitration layer over the Linux disk service whose
// privileged steps go through the root helper (KXHelperDeviceOps), for the
// end-to-end tests: installed as "Tamsel" beside the production helper and
// run as the test user.
//
//   da_helper_client NAME... -- STEP...
//
// Only the devices named before "--" (and their slices) are the service's.
// Steps: mount:NAME, unmount:NAME, claim:NAME, unclaim:NAME, eject:NAME
// reread:NAME (each prints "status N", N the request's status), and wait (prints
// "waiting" and reads one line from standard input).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/KXDiskArbitration/KXHelperDeviceOps.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/diskarb/linux.h"

namespace {

class EjectWaiter : public KXDiskEjectCallback {
public:
  void ejectSucceededForDisk(const KXDiskRef &) override { finish(0); }
  void ejectFailedForDisk(const KXDiskRef &, int32_t status, const std::optional<std::string> &) override {
    finish(status);
  }
  int32_t wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return done_; });
    return status_;
  }

private:
  void finish(int32_t status) {
    std::lock_guard<std::mutex> lock(m_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  int32_t status_ = 0;
};

int32_t statusOf(bool ok, const Error &error) { return ok ? 0 : static_cast<int32_t>(error.code()); }

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> names, steps;
  bool inSteps = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--")
      inSteps = true;
    else
      (inSteps ? steps : names).push_back(arg);
  }
  diskarb::LinuxBackend::Options options;
  options.deviceOps = std::make_shared<KXHelperDeviceOps>();
  options.filter = [names](const std::string &name) {
    for (const std::string &mine : names)
      if (name.compare(0, mine.size(), mine) == 0)
        return true;
    return false;
  };
  KXDiskArbitration::installBackend(std::make_shared<diskarb::LinuxBackend>(options));
  KXDiskArbitration *arbitration = KXDiskArbitration::instance();

  for (const std::string &step : steps) {
    if (step == "wait") {
      std::printf("waiting\n");
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      continue;
    }
    const size_t colon = step.find(':');
    const std::string op = step.substr(0, colon), name = colon == std::string::npos ? "" : step.substr(colon + 1);
    auto disk = std::dynamic_pointer_cast<KXDADisk>(arbitration->diskFromBSDName(name));
    int32_t status;
    Error error;
    if (!disk) {
      status = kDAReturnNotFound;
    } else if (op == "mount") {
      status = statusOf(disk->mountWithOptions(0, &error), error);
    } else if (op == "unmount") {
      status = statusOf(disk->unmountWithOptions(0, &error), error);
    } else if (op == "claim") {
      status = statusOf(disk->claimWithOptions(0, &error), error);
    } else if (op == "unclaim") {
      disk->unclaim();
      status = 0;
    } else if (op == "reread") {
      status = arbitration->rereadPartitions(disk);
    } else if (op == "eject") {
      auto waiter = std::make_shared<EjectWaiter>();
      disk->ejectWithCallback(waiter);
      status = waiter->wait();
    } else {
      status = kDAReturnBadArgument;
    }
    std::printf("status %d\n", status);
    std::fflush(stdout);
  }
  KXHelperTool::sharedInstance().terminateHelper();
  std::fflush(stdout);
  _exit(0); // the layer is immortal
}
