// The randomised model: a simple cache must read and write exactly as a
// plain file would, over a kx_fd and over the fault-injecting test cache,
// from one thread and from several at once.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/simple-cache.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfsutils/simple-cache/model.h"
#include "tests/support/fixtures.h"

using namespace storagefixtures;

namespace {

constexpr uint64_t CL = 8192;

struct Provider {
  const char *name;
  bool file;   // a kx_fd over an image file, else the fault cache
};

void PrintTo(const Provider &p, std::ostream *os) { *os << p.name; }

class SimpleCacheModel : public ::testing::TestWithParam<Provider> {
protected:
  void SetUp() override {
    if (GetParam().file) {
      path_ = dir_.file("image");
      testsupport::make_sparse_image(path_, kSize);
      provider_ = kx_open(nullptr, path_.c_str(), O_RDWR);
    } else {
      provider_ = fault_cache_create(kSize);
    }
    ASSERT_NE(provider_, nullptr);
    std::vector<uint8_t> zero(kSize, 0);
    model_ = zero;
  }
  void TearDown() override { cache_release(provider_); }

  cache *make_cache(uint64_t chunks, bool writer) {
    simple_cache_options options{!writer, chunks};
    return simple_cache_create_with_options(provider_, &options);
  }

  // Everything on the provider, once flushed, is what the model holds.
  void expect_provider_matches(uint64_t base, uint64_t length) {
    std::string bytes;
    if (GetParam().file) {
      bytes = testsupport::read_file_range(path_, base, length);
    } else {
      bytes = fault_cache_contents(provider_, base, length);
    }
    ASSERT_EQ(bytes.size(), length);
    EXPECT_EQ(scmodel::first_difference(bytes, model_, base), -1);
  }

  static constexpr uint64_t kSize = 2 << 20;
  testsupport::TempDir dir_;
  std::string path_;
  cache *provider_ = nullptr;
  std::vector<uint8_t> model_;
};

TEST_P(SimpleCacheModel, OneThread) {
  for (uint64_t chunks : {6, 64}) {
    for (bool writer : {false, true}) {
      SCOPED_TRACE("chunks " + std::to_string(chunks) + (writer ? " with writer" : " without writer"));
      cache *c = make_cache(chunks, writer);
      ASSERT_NE(c, nullptr);
      scmodel::ModelOptions o;
      o.base = 0;
      o.length = 300000;   // not a multiple of the chunk length
      o.operations = 1500;
      o.seed = static_cast<uint32_t>(chunks * 2 + writer);
      std::vector<uint8_t> region(model_.begin(), model_.begin() + o.length);
      EXPECT_EQ(scmodel::run_model(c, region, o), "");
      std::copy(region.begin(), region.end(), model_.begin());
      ASSERT_EQ(cache_flush(c), 0);
      EXPECT_TRUE(cache_check_consistency(c));
      expect_provider_matches(0, o.length);
      cache_release(c);
    }
  }
}

// Several threads share one cache.  With `aligned` regions every thread owns
// whole chunks and also moves and transfers sectors; otherwise neighbours
// share the chunks at their edges and only read, write, flush and invalidate.
void run_threads(cache *c, std::vector<uint8_t> &model, bool aligned, unsigned threads, uint64_t operations) {
  uint64_t region = aligned ? 9 * CL : 9 * CL + 1234;
  std::vector<std::string> results(threads);
  std::vector<std::vector<uint8_t>> regions(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; t++) {
    regions[t].assign(model.begin() + t * region, model.begin() + (t + 1) * region);
    workers.emplace_back([&, t] {
      scmodel::ModelOptions o;
      o.base = t * region;
      o.length = region;
      o.operations = operations;
      o.moves = aligned;
      o.max_transfer = 2 * CL + 10;
      o.seed = 1000 + t;
      results[t] = scmodel::run_model(c, regions[t], o);
    });
  }
  for (auto &w : workers)
    w.join();
  for (unsigned t = 0; t < threads; t++) {
    EXPECT_EQ(results[t], "") << "thread " << t;
    std::copy(regions[t].begin(), regions[t].end(), model.begin() + t * region);
  }
}

TEST_P(SimpleCacheModel, SeveralThreads) {
  for (bool aligned : {true, false}) {
    SCOPED_TRACE(aligned ? "whole chunks per thread" : "shared edge chunks");
    cache *c = make_cache(24, /*writer=*/true);
    ASSERT_NE(c, nullptr);
    run_threads(c, model_, aligned, 6, 700);
    ASSERT_EQ(cache_flush(c), 0);
    expect_provider_matches(0, 6 * (9 * CL + 1234));
    cache_release(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, SimpleCacheModel,
                         ::testing::Values(Provider{"FaultCache", false}, Provider{"ImageFile", true}),
                         [](const ::testing::TestParamInfo<Provider> &info) { return std::string(info.param.name); });

// Faults injected at random: nothing the cache reported as written may be
// missing from the provider once a flush has succeeded.
TEST(SimpleCacheModelFaults, FlushSuccessMeansTheBytesAreThere) {
  constexpr uint64_t size = 1 << 20;
  cache *p = fault_cache_create(size);
  simple_cache_options options{true, 16};
  cache *c = simple_cache_create_with_options(p, &options);
  std::vector<uint8_t> model(size, 0);
  std::mt19937 rng(5);
  LogCapture log;   // the failed writes are reported
  for (int round = 0; round < 40; round++) {
    // A few writes, one of the provider's next writes fails.
    std::vector<std::pair<uint64_t, std::string>> written;
    for (int i = 0; i < 6; i++) {
      uint64_t at = rng() % (size - 20000);
      std::string bytes(1 + rng() % 20000, static_cast<char>('A' + round % 26));
      if (cache_write(c, at, bytes.data(), bytes.size()) == 0)
        std::copy(bytes.begin(), bytes.end(), model.begin() + at);
    }
    fault_cache_fail_nth_write(p, 1 + rng() % 4, ENOSPC);
    int result = cache_flush(c);
    fault_cache_clear_rules(p);
    if (result == 0) {
      EXPECT_EQ(scmodel::first_difference(fault_cache_contents(p, 0, size), model, 0), -1) << "round " << round;
    } else {
      EXPECT_EQ(errno, ENOSPC);
      // Recover: what the cache still holds is written; the failed chunks are
      // forgotten and the model takes the provider's bytes for them.
      cache_invalidate(c);
      std::string now = fault_cache_contents(p, 0, size);
      std::copy(now.begin(), now.end(), model.begin());
    }
  }
  cache_release(c);
  cache_release(p);
}

} // namespace
