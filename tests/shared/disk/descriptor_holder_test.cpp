// DescriptorHolder: one descriptor per disk, use counts, the delayed close
// on the main run loop (on the fake clock), waiting closes and dependents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "disk_test_support.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "shared/disk/DescriptorHolder.h"
#include "tests/support/fixtures.h"

using disktest::TestDisk;

namespace {

class DescriptorHolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RunLoop::isMainThread());
    path = dir.file("device.img");
    testsupport::make_sparse_image(path, 1 << 20);
  }
  void TearDown() override { DescriptorHolder::closeAllDescriptors(); }

  // A fresh kx_fd over the image (one reference for the caller).
  cache *openDescriptor(int flags = O_RDWR) {
    int d = ::open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(d, 0);
    return kx_fd_create(d);
  }
  // Gets a holder with one use and gives it a descriptor.
  DescriptorHolderRef openHolder(const KXDiskRef &disk) {
    auto h = DescriptorHolder::holderForDevice(disk, true);
    std::lock_guard<std::recursive_mutex> own(h->objectLock());
    if (!h->fd()) {
      cache *fd = openDescriptor();
      h->setFd(fd);
      cache_release(fd);
    }
    return h;
  }
  // Lets the clock run on and serves the main run loop once.
  void advance(double seconds) {
    clock.advance(seconds);
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  }

  ScopedFakeClock clock;
  testsupport::TempDir dir;
  std::string path;
};

} // namespace

TEST_F(DescriptorHolderTest, OneHolderPerDiskWithCountedUses) {
  auto disk = TestDisk::make("disk11");
  EXPECT_EQ(DescriptorHolder::holderForDevice(disk, false), nullptr);
  auto a = DescriptorHolder::holderForDevice(disk, true);
  auto b = DescriptorHolder::holderForDevice(disk, true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->useCount(), 2);
  EXPECT_EQ(DescriptorHolder::holderForDevice(disk, false), a);
  EXPECT_EQ(a->useCount(), 2);
  EXPECT_EQ(a->state(), DescriptorHolder::kStateNew);
  EXPECT_FALSE(a->isOpen());
  EXPECT_EQ(a->device(), disk);
  EXPECT_EQ(a->description().rfind("<DescriptorHolder: 0x", 0), 0u);
  EXPECT_NE(a->description().find(" disk11 (2)"), std::string::npos);

  cache *fd = openDescriptor(O_RDONLY);
  a->setFd(fd);
  EXPECT_TRUE(a->isOpen());
  EXPECT_FALSE(a->writable());
  EXPECT_EQ(DescriptorHolder::holderFromFD(fd, false), a);
  EXPECT_EQ(DescriptorHolder::holderFromFD(fd, true), a);
  EXPECT_EQ(a->useCount(), 3);
  a->decrementUseCount();
  a->decrementUseCount();
  a->decrementUseCount();
  advance(DescriptorHolder::kCloseDelay + 0.1);
  EXPECT_EQ(a->state(), DescriptorHolder::kStateClosed);
  cache_release(fd);
}

TEST_F(DescriptorHolderTest, ClosesTwoSecondsAfterTheLastUseUnlessUsedAgain) {
  auto disk = TestDisk::make("disk12");
  auto h = openHolder(disk);
  cache *fd = h->fd();
  EXPECT_TRUE(h->writable());
  h->decrementUseCount();
  EXPECT_EQ(h->useCount(), 0);
  advance(1.9);
  EXPECT_EQ(h->state(), DescriptorHolder::kStateOpen);

  // A new use within the delay cancels the close.
  auto again = DescriptorHolder::holderForDevice(disk, true);
  EXPECT_EQ(again, h);
  advance(5.0);
  EXPECT_EQ(h->state(), DescriptorHolder::kStateOpen);
  EXPECT_EQ(h->fd(), fd);

  h->decrementUseCount();
  advance(1.9);
  EXPECT_TRUE(h->isOpen());
  advance(0.2);
  EXPECT_EQ(h->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(h->fd(), nullptr);
  EXPECT_EQ(DescriptorHolder::holderFromFD(fd, false), nullptr);

  auto fresh = DescriptorHolder::holderForDevice(disk, true);
  EXPECT_NE(fresh, h);
  EXPECT_EQ(fresh->state(), DescriptorHolder::kStateNew);
  fresh->decrementUseCount();
}

TEST_F(DescriptorHolderTest, CloseWaitsForTheOtherUser) {
  auto disk = TestDisk::make("disk13");
  auto h = openHolder(disk);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    DescriptorHolder::closeDescriptorForDevice(disk);
    closed = true;
  });
  while (h->state() != DescriptorHolder::kStateClosing)
    std::this_thread::yield();
  EXPECT_FALSE(closed);
  // A closing holder still answers (and counts) new uses.
  auto same = DescriptorHolder::holderForDevice(disk, true);
  EXPECT_EQ(same, h);
  EXPECT_TRUE(h->fd());
  same->decrementUseCount();
  EXPECT_TRUE(h->isOpen());
  h->decrementUseCount(); // the last user: closes at once, no timer
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(h->state(), DescriptorHolder::kStateClosed);
}

TEST_F(DescriptorHolderTest, Misuse) {
  auto disk = TestDisk::make("disk14");
  auto h = DescriptorHolder::holderForDevice(disk, true);
  try {
    h->setFd(nullptr);
    FAIL();
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("Cannot set newFd to NULL!"), std::string::npos);
  }
  cache *fd = openDescriptor();
  h->setFd(fd);
  try {
    h->setFd(fd);
    FAIL();
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("Descriptor has already been set!"), std::string::npos);
  }
  cache_release(fd);
  h->decrementUseCount();
  try {
    h->decrementUseCount();
    FAIL();
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("Reference count mismatch!"), std::string::npos);
  }
  EXPECT_EQ(h->useCount(), 0);
  h->closeAndWait();
  EXPECT_EQ(h->state(), DescriptorHolder::kStateClosed);
  cache *another = openDescriptor();
  EXPECT_THROW(h->setFd(another), AssertionFailure); // closed is not new either
  cache_release(another);

  LogCapture log;
  { auto leaked = std::make_shared<DescriptorHolder>(TestDisk::make("disk15")); }
  EXPECT_TRUE(log.contains("Leaked descriptor reference!"));
}

TEST_F(DescriptorHolderTest, DependentsStayInUseUntilTheHolderCloses) {
  auto whole = TestDisk::make("disk16");
  auto slice = TestDisk::make("disk16s1");
  auto wh = openHolder(whole);
  auto sh = openHolder(slice);
  sh->addDependentDescriptor(wh);
  sh->addDependentDescriptor(nullptr);
  EXPECT_EQ(wh->useCount(), 2);
  wh->decrementUseCount();
  advance(10);
  EXPECT_EQ(wh->state(), DescriptorHolder::kStateOpen);

  sh->decrementUseCount();
  advance(DescriptorHolder::kCloseDelay + 0.1);
  EXPECT_EQ(sh->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(wh->useCount(), 0);
  EXPECT_EQ(wh->state(), DescriptorHolder::kStateOpen);
  advance(DescriptorHolder::kCloseDelay + 0.1);
  EXPECT_EQ(wh->state(), DescriptorHolder::kStateClosed);
}

TEST_F(DescriptorHolderTest, CloseAllDescriptors) {
  auto d1 = TestDisk::make("disk17"), d2 = TestDisk::make("disk18");
  auto h1 = openHolder(d1), h2 = openHolder(d2);
  h1->decrementUseCount();
  h2->decrementUseCount();
  DescriptorHolder::closeAllDescriptors();
  EXPECT_EQ(h1->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(h2->state(), DescriptorHolder::kStateClosed);
  EXPECT_EQ(DescriptorHolder::holderForDevice(d1, false), nullptr);
}
