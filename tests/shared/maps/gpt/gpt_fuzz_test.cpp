// Damaged headers, entry arrays and MBRs, resealed or not: reading (and
// writing back what was read) never touches memory outside its buffers.
// A fixed number of cases per block size, then more while a few seconds
// last; clean under AddressSanitizer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>

#include "platform/foundation/log.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"

using namespace gpttest;

namespace {

uint32_t crcOf(const uint8_t *p, size_t n) { return uint32_t(crc32(crc32(0L, Z_NULL, 0), p, uInt(n))); }


// Recomputes the CRCs of the header at `lba`, where its fields allow it.
void reseal(std::vector<uint8_t> &d, uint64_t lba, uint32_t B) {
  uint8_t *h = &d[lba * B];
  uint64_t arrayLBA = load_le64(h + 72);
  uint64_t bytes = uint64_t(load_le32(h + 80)) * load_le32(h + 84);
  if (bytes <= 0x100000 && arrayLBA < d.size() / B && arrayLBA * B + bytes <= d.size())
    store_le32(h + 88, crcOf(&d[arrayLBA * B], size_t(bytes)));
  uint32_t size = std::min<uint32_t>(load_le32(h + 12), B);
  store_le32(h + 16, 0);
  store_le32(h + 16, crcOf(h, size));
}

void mutate(std::vector<uint8_t> &d, uint32_t B, std::mt19937 &rng) {
  const uint64_t N = d.size() / B;
  uint64_t headers[] = {1, N - 1};
  uint64_t hdr = headers[rng() % 2] * B;
  switch (rng() % 6) {
  case 0: { // a header field
    static const size_t fields[] = {12, 24, 32, 40, 48, 72, 80, 84};
    size_t f = fields[rng() % 8];
    uint64_t values[] = {0, 1, 19, 20, 91, 92, B, uint64_t(B) + 1, 127, 128, 129, 1024, 1025, N - 1, N, N + 1,
                         0xFFFFFFFFu, ~0ull, rng()};
    uint64_t v = values[rng() % (sizeof values / sizeof *values)];
    if (f == 12 || f == 80 || f == 84)
      store_le32(&d[hdr + f], uint32_t(v));
    else
      store_le64(&d[hdr + f], v);
    break;
  }
  case 1: // random header bytes
    for (int i = 0; i < 4; ++i)
      d[hdr + rng() % 96] = uint8_t(rng());
    break;
  case 2: { // entry bytes (LBAs, GUIDs) in either array
    uint64_t array = load_le64(&d[hdr + 72]);
    if (array < N) {
      uint64_t at = array * B + (rng() % (16 * 128));
      if (at + 8 <= d.size()) {
        uint64_t vals[] = {0, 1, N - 1, N, N + 1, ~0ull, rng()};
        store_le64(&d[at], vals[rng() % 7]);
      }
    }
    break;
  }
  case 3: // the MBR
    d[446 + rng() % 66] = uint8_t(rng());
    break;
  case 4: // duplicate a unique GUID
    std::memcpy(&d[2 * B + 128 + 16], &d[2 * B + 16], 16);
    break;
  default: // both headers the same kind of change
    store_le32(&d[1 * B + 84], 256);
    store_le32(&d[(N - 1) * B + 80], 64);
    break;
  }
  if (rng() % 3) {
    reseal(d, 1, B);
    reseal(d, N - 1, B);
  }
}

TEST(GPTFuzz, DamagedTablesReadSafely) {
  std::mt19937 rng(12345);
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  LogCapture quiet;
  unsigned reads = 0, accepted = 0;
  for (uint32_t B : {512u, 4096u}) {
    const uint64_t bytes = 2 * 1024 * 1024;
    auto device = makeDevice(B, bytes);
    MemoryDiskCache base(bytes, B);
    auto map = GPTPartitionMap::make(device);
    ASSERT_TRUE(map);
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(map->createPartitionOfType(i % 2 ? "MS_Data_Partition" : "Linux_Ext2FS", int64_t(512 + i * 128),
                                             128, std::string("p") + char('0' + i), -1, nullptr));
    auto visible = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(512 + 128));
    visible->setVisibleInWindows(true);
    visible->setMBRType(7);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(base));
    const auto until = B == 512 ? stop - std::chrono::milliseconds(1500) : stop;
    MemoryDiskCache cache(bytes, B);
    for (unsigned n = 0; n < 20000 && (n < 300 || std::chrono::steady_clock::now() < until); ++n) {
      cache.data = base.data; // same size: copied in place
      int rounds = 1 + int(rng() % 4);
      for (int r = 0; r < rounds; ++r)
        mutate(cache.data, B, rng);
      Error error;
      auto read = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
      ++reads;
      if (!read)
        continue;
      ++accepted;
      // What was read is consistent and can be written back and read again.
      read->checkInvariants();
      auto copy = asGPT(read->copy());
      if (copy->repairState() == 0 && copy->writePartitionMapWithDiskCache(cache)) {
        auto again = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
        ASSERT_TRUE(again) << "a table we wrote could not be read back (" << error.code() << ")";
        EXPECT_EQ(again->realPartitionCount(), copy->realPartitionCount());
      }
    }
  }
  EXPECT_GE(reads, 600u);
  EXPECT_GT(accepted, 0u);
}

} // namespace
