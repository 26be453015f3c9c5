// The controller's disk cache: descriptor uses, copies, the two registries,
// closing everything, the description, forwarding.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "controller_test_support.h"
#include "tests/shared/disk/disk_test_support.h"

using namespace controllertest;
using disktest::TestDisk;

namespace {

class PMCDiskCacheTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    path = dir.file("scratch.img");
    testsupport::make_sparse_image(path, 1 << 20);
    disk = TestDisk::make("pmc" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    holder = DescriptorHolder::holderForDevice(disk, true);
    {
      std::lock_guard<std::recursive_mutex> own(holder->objectLock());
      cache *fd = kx_fd_create(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      holder->setFd(fd);
      cache_release(fd);
    }
  }
  void TearDown() override {
    holder.reset();
    ControllerTest::TearDown();
  }
  // A wrapper over a plain cache on the holder's descriptor; the use of the
  // holder that opening counted is given back, as the controller does.
  std::shared_ptr<PMCDiskCache> wrapper() {
    auto inner = DiskCache::diskCacheWithCache(holder->fd());
    EXPECT_TRUE(inner);
    auto w = PMCDiskCache::diskCacheWithCache(inner, holder, controller);
    return w;
  }
  static bool registered(const DiskCache *c) {
    for (auto &x : DiskCache::allCaches())
      if (x.get() == c)
        return true;
    return false;
  }

  std::string path;
  std::shared_ptr<TestDisk> disk;
  DescriptorHolderRef holder;
};

TEST_F(PMCDiskCacheTest, ClosingTwiceDropsTheDescriptorUseOnce) {
  auto w = wrapper();
  holder->decrementUseCount();
  EXPECT_EQ(holder->useCount(), 1);
  EXPECT_EQ(w->holder(), holder);
  EXPECT_EQ(w->device(), disk);
  w->close();
  EXPECT_EQ(holder->useCount(), 0);
  EXPECT_FALSE(w->isOpen());
  w->close();
  EXPECT_EQ(holder->useCount(), 0);
  // The last reference closes nothing more.
  w.reset();
  EXPECT_EQ(holder->useCount(), 0);
}

TEST_F(PMCDiskCacheTest, ACopyHoldsItsOwnUseAndOutlivesTheFirst) {
  auto w = wrapper();
  holder->decrementUseCount();
  const std::string data = "written through the first cache";
  ASSERT_TRUE(w->writeTo(4096, data.data(), data.size()));
  auto copied = std::dynamic_pointer_cast<PMCDiskCache>(w->copy());
  ASSERT_TRUE(copied);
  EXPECT_EQ(holder->useCount(), 2);
  EXPECT_EQ(copied->holder(), holder);
  EXPECT_NE(copied->wrappedCache(), w->wrappedCache());
  w->close();
  EXPECT_EQ(holder->useCount(), 1);
  std::string back(data.size(), '\0');
  ASSERT_TRUE(copied->readFrom(4096, back.data(), back.size()));
  EXPECT_EQ(back, data);
  ASSERT_TRUE(copied->writeTo(8192, data.data(), data.size()));
  ASSERT_TRUE(copied->flush());
  EXPECT_EQ(testsupport::read_file_range(path, 8192, data.size()), data);
  // A closed cache has nothing to copy.
  EXPECT_FALSE(w->copy());
  copied->close();
  EXPECT_EQ(holder->useCount(), 0);
}

TEST_F(PMCDiskCacheTest, TheRegistriesListTheWrapperInPlaceOfTheWrappedCache) {
  auto w = wrapper();
  holder->decrementUseCount();
  EXPECT_TRUE(registered(w.get()));
  EXPECT_FALSE(registered(w->wrappedCache().get()));
  auto copied = std::dynamic_pointer_cast<PMCDiskCache>(w->copy());
  ASSERT_TRUE(copied);
  EXPECT_TRUE(registered(copied.get()));
  EXPECT_FALSE(registered(copied->wrappedCache().get()));
  EXPECT_EQ(controller->registeredCaches().size(), 2u);
  w->close();
  EXPECT_FALSE(registered(w.get()));
  EXPECT_EQ(controller->registeredCaches().size(), 1u);
  copied.reset(); // the last reference closes and unregisters
  EXPECT_TRUE(controller->registeredCaches().empty());
  EXPECT_EQ(holder->useCount(), 0);
}

TEST_F(PMCDiskCacheTest, CloseAllCachesClosesEveryCacheAndGivesEveryUseBack) {
  auto a = wrapper();
  auto b = wrapper();
  holder->decrementUseCount();
  auto c = a->copy();
  ASSERT_TRUE(c);
  EXPECT_EQ(holder->useCount(), 3);
  controller->closeAllCaches();
  for (auto &x : {std::static_pointer_cast<DiskCache>(a), std::static_pointer_cast<DiskCache>(b), c})
    EXPECT_FALSE(x->isOpen());
  EXPECT_EQ(holder->useCount(), 0);
  EXPECT_TRUE(controller->registeredCaches().empty());
  // And every descriptor is closed.
  EXPECT_EQ(holder->state(), DescriptorHolder::kStateClosed);
}

TEST_F(PMCDiskCacheTest, TheDescriptionShowsThePathOrWhyNot) {
  char resolved[PATH_MAX];
  ASSERT_TRUE(realpath(path.c_str(), resolved));
  auto w = wrapper();
  holder->decrementUseCount();
  const std::string open = w->description();
  EXPECT_EQ(open.rfind("<PMCDiskCache: 0x", 0), 0u) << open;
  EXPECT_NE(open.find(std::string(" ") + resolved + ">"), std::string::npos) << open;
  w->close();
  EXPECT_NE(w->description().find(" (closed)>"), std::string::npos) << w->description();

  // A descriptor object whose descriptor is closed.
  cache *fd = kx_fd_create(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto inner = DiskCache::diskCacheWithCache(fd);
  auto unheld = PMCDiskCache::diskCacheWithCache(inner, nullptr, controller);
  kx_close(fd);
  cache_release(fd);
  EXPECT_NE(unheld->description().find(" ?>"), std::string::npos) << unheld->description();
  EXPECT_FALSE(unheld->device());
}

TEST_F(PMCDiskCacheTest, AnImageDisksCacheDescribesItsDescriptorFile) {
  REQUIRE_TOOL("sgdisk");
  auto image = sgdiskImage(dir, "img", 8 << 20, {"-n", "1:2048:+1M"});
  char resolved[PATH_MAX];
  ASSERT_TRUE(realpath(image.c_str(), resolved));
  auto vmdk = VMDKDisk::diskWithPath(resolved);
  auto c = controller->diskCacheForDevice(vmdk, nullptr);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->holder());
  EXPECT_NE(c->description().find(std::string(" ") + resolved + ">"), std::string::npos) << c->description();
  EXPECT_EQ(c->maxOffset(), 8u << 20);
  c->close();
  holder->decrementUseCount();
}

TEST_F(PMCDiskCacheTest, TheDelegateReachesTheWrappedCache) {
  DiskCacheDelegate d; // outlives the caches, which tell it of their close
  auto w = wrapper();
  holder->decrementUseCount();
  w->setDelegate(&d);
  EXPECT_EQ(w->delegate(), &d);
  EXPECT_EQ(w->wrappedCache()->delegate(), &d);
  auto copied = w->copy();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->delegate(), &d);
  EXPECT_EQ(std::dynamic_pointer_cast<PMCDiskCache>(copied)->wrappedCache()->delegate(), &d);
  // Data operations are those of the wrapped cache.
  std::vector<uint8_t> block(512, 0xA5), back(512);
  ASSERT_TRUE(w->writeToFromBufferBlockCount(1024, block.data(), 1));
  ASSERT_TRUE(w->moveFrom(1024, 2048, 1));
  ASSERT_TRUE(w->readFromIntoBufferBlockCount(2048, back.data(), 1));
  EXPECT_EQ(back, block);
  ASSERT_TRUE(w->zeroFrom(2048, 512));
  ASSERT_TRUE(w->readFrom(2048, back.data(), 512));
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(w->sectorSize(), w->wrappedCache()->sectorSize());
  EXPECT_EQ(w->cache(), w->wrappedCache()->cache());
  EXPECT_EQ(w->fileDescriptor(), holder->fd());
  EXPECT_TRUE(w->writable());
}

} // namespace
