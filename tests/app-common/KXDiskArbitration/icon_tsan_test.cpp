// Icons of many disks made and flushed at once on the Disk Arbitration
// thread, the main thread and a worker: the intern table changes from each
// of them (an icon leaves it when a flush drops its last reference, which
// takes no global lock).  Run under ThreadSanitizer as well.
#include <future>

#include "app-common/KXDiskArbitration/KXMediaIcon.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
namespace dk = diskarb;

TEST_F(DiskArbitrationTest, IconsFlushedAndMadeOnThreeThreadsStayOnePerFile) {
  const std::vector<std::string> files = {"Internal.svg", "External.svg", "Removable.svg"};
  std::vector<std::shared_ptr<KXDADisk>> disks;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "sd" + std::string(1, char('a' + i));
    sim->appear(name, {},
                {{dk::kDescriptionMediaIconKey, plist::Dictionary{{kKXIconResourceFileKey, files[i % files.size()]}}}},
                8, static_cast<uint32_t>(16 * i));
  }
  sim->waitIdle();
  for (int i = 0; i < 24; ++i)
    disks.push_back(daDisk("sd" + std::string(1, char('a' + i))));

  std::atomic<bool> stop{false};
  std::atomic<int> tooMany{0};
  auto churn = [&](unsigned seed) {
    for (unsigned step = seed; !stop; ++step) {
      const std::shared_ptr<KXDADisk> &disk = disks[step % disks.size()];
      if (step % 3 == 0)
        disk->flushCachedInformation();
      const KXImage small = disk->mediaIconOfSize32By32();
      const KXImage large = disk->mediaIcon();
      if (small.width != 32 || small.filePath != large.filePath)
        ++tooMany;
      if (KXMediaIcon::internedCount() > files.size())
        ++tooMany;
    }
  };
  std::thread worker([&] { churn(7); });
  // The Disk Arbitration thread goes round the disks in posted rounds.
  std::atomic<int> rounds{0};
  std::function<void()> round = [&] {
    for (const auto &disk : disks) {
      disk->flushCachedInformation();
      disk->mediaIconOfSize32By32();
    }
    if (++rounds < 200 && !stop)
      arbitration->performOnDiskArbitrationThread(round);
  };
  arbitration->performOnDiskArbitrationThread(round);
  std::thread mainSide([&] { churn(0); });
  while (rounds < 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  worker.join();
  mainSide.join();
  EXPECT_EQ(tooMany.load(), 0);

  // Every disk of one file answers the same image; all let go, none stay.
  for (size_t i = 0; i < disks.size(); ++i)
    EXPECT_EQ(disks[i]->mediaIconOfSize32By32(), disks[i % files.size()]->mediaIconOfSize32By32()) << i;
  EXPECT_EQ(KXMediaIcon::internedCount(), files.size());
  for (const auto &disk : disks)
    disk->flushCachedInformation();
  EXPECT_EQ(KXMediaIcon::internedCount(), 0u);
}
