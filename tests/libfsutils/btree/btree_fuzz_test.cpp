// A short fuzz run for every build: valid small trees with random damage to
// their descriptors, offsets, records and header, fed to the fuzz case.  The
// libFuzzer target (btree_libfuzzer) runs the same case for longer by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "libfsutils/btree/btrecops.h"
#include "tests/libfsutils/btree/btree_fixture.h"
#include "tests/libfsutils/btree/btree_fuzz_target.h"

using namespace btreetest;

namespace {

std::vector<uint8_t> seed_tree(uint32_t attributes, unsigned records, uint32_t max_key) {
  MemClient client;
  BTree *t = create_tree(client, 512, max_key, attributes, 1);
  for (unsigned i = 0; i < records; i++) {
    std::string k = make_key("s" + std::to_string(i * 37 % 1000)), d(2 * (i % 20), 'v');
    bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size()));
  }
  bt_close(t);
  return client.file;
}

TEST(BTreeFuzz, DamagedTreesNeverCrashTheEngine) {
  std::vector<std::vector<uint8_t>> seeds = {
      seed_tree(BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 150, 20), seed_tree(0, 150, 20),
      seed_tree(BT_BIG_KEYS, 40, 16), seed_tree(BT_VARIABLE_INDEX_KEYS, 5, 30)};
  std::mt19937 rng(20261217);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  unsigned runs = 0;
  while (runs < 3000 && std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> file = seeds[rng() % seeds.size()];
    const uint32_t nodes = uint32_t(file.size() / 512);
    unsigned damage = 1 + rng() % 6;
    for (unsigned d = 0; d < damage; d++) {
      uint32_t node = rng() % nodes;
      uint8_t *n = file.data() + uint64_t(node) * 512;
      switch (rng() % 5) {
      case 0: // a descriptor byte
        n[rng() % 14] = uint8_t(rng());
        break;
      case 1: // an offset slot
        n[512 - 1 - rng() % 40] = uint8_t(rng());
        break;
      case 2: // a record byte
        n[14 + rng() % 200] = uint8_t(rng());
        break;
      case 3: // a header field
        file[14 + rng() % 106] = uint8_t(rng());
        break;
      default: // a link to somewhere else
        put32(n + (rng() % 2) * 4, rng() % (nodes + 2));
        break;
      }
    }
    if (rng() % 8 == 0)
      file.resize(rng() % file.size());
    btree_fuzz_one(file.data(), file.size());
    runs++;
  }
  EXPECT_GT(runs, 0u);
  RecordProperty("runs", runs);
}

} // namespace
