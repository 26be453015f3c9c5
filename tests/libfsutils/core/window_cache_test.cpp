// Window caches read, write, flush, invalidate and move inside their window only.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "libfsutils/window-cache.h"
#include "platform/foundation/assertion.h"
#include "tests/fixtures/storage/fault_cache.h"

using namespace storagefixtures;

namespace {

struct CoreWindow : ::testing::Test {
  void SetUp() override {
    parent = fault_cache_create(1 << 16, 4096);
    fault_cache_fill_pattern(parent, 3);
    window = window_cache_create(parent, 4096, 8192);
    ASSERT_NE(window, nullptr);
    fault_cache_clear_log(parent);
  }
  void TearDown() override {
    cache_release(window);
    cache_release(parent);
  }
  cache *parent = nullptr;
  cache *window = nullptr;
};

TEST_F(CoreWindow, RangesInsideTheWindowReachTheParentShifted) {
  struct Case {
    const char *name;
    uint64_t offset, length;
    bool inside;
  };
  const Case cases[] = {
      {"start", 0, 100, true},         {"whole", 0, 8192, true},       {"empty at end", 8192, 0, true},
      {"one past end", 8192, 1, false}, {"crossing end", 8000, 200, false}, {"far", uint64_t{1} << 40, 1, false},
      {"huge length", 10, UINT64_MAX - 5, false},
  };
  std::string buffer(8192, '\0');
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string data(tc.length < 8192 ? tc.length : 0, 'w');
    errno = 0;
    EXPECT_EQ(cache_read(window, tc.offset, buffer.data(), tc.length), tc.inside ? 0 : -1);
    if (!tc.inside) {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(cache_write(window, tc.offset, data.data(), tc.length), -1);
      EXPECT_EQ(cache_flush_region(window, tc.offset, tc.length), -1);
    } else {
      EXPECT_EQ(buffer.substr(0, tc.length), fault_cache_contents(parent, 4096 + tc.offset, tc.length));
      EXPECT_EQ(cache_write(window, tc.offset, data.data(), data.size()), 0);
      EXPECT_EQ(fault_cache_contents(parent, 4096 + tc.offset, data.size()), data);
    }
  }
}

TEST_F(CoreWindow, InvalidationIsCutAtTheWindowEnd) {
  EXPECT_EQ(cache_invalidate_region(window, 8192, 100), 0);
  EXPECT_EQ(cache_invalidate_region(window, 9000, 100), 0);
  EXPECT_EQ(fault_cache_log(parent).size(), 0u);
  EXPECT_EQ(cache_invalidate_region(window, 8000, 1000), 0);
  auto log = fault_cache_log(parent);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].offset, 4096u + 8000);
  EXPECT_EQ(log[0].length, 192u);
  fault_cache_clear_log(parent);
  cache_invalidate(window);
  cache_flush(window);
  log = fault_cache_log(parent);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, FaultOpKind::InvalidateRegion);
  EXPECT_EQ(log[1].kind, FaultOpKind::FlushRegion);
  EXPECT_EQ(log[1].offset, 4096u);
  EXPECT_EQ(log[1].length, 8192u);
}

TEST_F(CoreWindow, MovesStayInsideTheWindow) {
  std::string before = fault_cache_contents(parent, 4096, 4096);
  std::string outside = fault_cache_contents(parent, 0, 4096) + fault_cache_contents(parent, 12288, 1 << 15);
  block_move_options options{.block_size = 512};
  ASSERT_EQ(cache_move(window, 0, 4096, 4096, &options), 0);
  EXPECT_EQ(fault_cache_contents(parent, 8192, 4096), before);
  EXPECT_EQ(fault_cache_contents(parent, 0, 4096) + fault_cache_contents(parent, 12288, 1 << 15), outside);
  EXPECT_EQ(cache_move(window, 0, 4608, 4096, &options), -1);   // destination reaches past the end
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(cache_move(window, 8192, 0, 512, &options), -1);
}

TEST_F(CoreWindow, SizeProviderAndWindowAccessors) {
  uint64_t size = 0;
  uint32_t sector = 0;
  ASSERT_EQ(cache_get_size(window, &size, &sector), 0);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(sector, 4096u);
  EXPECT_EQ(cache_sector_length(window), 4096u);

  uint64_t offset = 100, length = 10000;
  EXPECT_EQ(cache_provider(window, &offset, &length, true), parent);
  EXPECT_EQ(offset, 4196u);
  EXPECT_EQ(length, 8092u);
  offset = 8192;
  EXPECT_EQ(cache_provider(window, &offset, &length, true), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(cache_bottom_provider(window), parent);

  ASSERT_EQ(cache_set_size(window, 1 << 20), 0);   // larger than the parent: allowed
  EXPECT_EQ(cache_size(window), 1u << 20);
  EXPECT_EQ(cache_get_window_len(window), 1u << 20);
  cache_set_window(window, 0, 512);
  EXPECT_EQ(cache_get_window_start(window), 0u);
  EXPECT_EQ(cache_size(window), 512u);
  EXPECT_THROW(cache_get_window_start(parent), AssertionFailure);
  EXPECT_EQ(window_cache_create(nullptr, 0, 1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CoreWindow, SectorTransfersUseTheLibraryThroughTheWindow) {
  std::string data(1024, 's');
  block_move_options options{.block_size = 512};
  ASSERT_EQ(cache_write_sectors(window, data.data(), 2, 512, &options), 0);
  EXPECT_EQ(fault_cache_contents(parent, 4096 + 512, 1024), data);
  EXPECT_EQ(cache_write_sectors(window, data.data(), 2, 8192 - 512, &options), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(CoreWindow, WindowOverWindowStacks) {
  cache *inner = window_cache_create(window, 1024, 1024);
  std::string data(1024, 'i');
  ASSERT_EQ(cache_write(inner, 0, data.data(), data.size()), 0);
  EXPECT_EQ(fault_cache_contents(parent, 4096 + 1024, 1024), data);
  EXPECT_EQ(cache_bottom_provider(inner), parent);
  cache_release(inner);
}

} // namespace
