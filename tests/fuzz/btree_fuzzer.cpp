// The B-tree engine over a B-tree file: the input is the file, opened,
// walked, searched, edited and read by the fast pass (the case of
// tests/libfsutils/btree/btree_fuzz_target.h).  Seeds are small trees our
// engine builds, with and without big keys and variable index keys.
#include <string>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/libfsutils/btree/btree_fixture.h"
#include "tests/libfsutils/btree/btree_fuzz_target.h"

namespace {

std::string seed_tree(uint32_t attributes, unsigned records, uint32_t max_key) {
  btreetest::MemClient client;
  BTree *t = btreetest::create_tree(client, 512, max_key, attributes, 1);
  for (unsigned i = 0; i < records; i++) {
    std::string k = btreetest::make_key("s" + std::to_string(i * 37 % 1000)), d(2 * (i % 20), 'v');
    bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size()));
  }
  bt_close(t);
  return std::string(client.file.begin(), client.file.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    return std::vector<fuzzsupport::Seed>{{"big-variable", seed_tree(BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 150, 20)},
                                          {"plain", seed_tree(0, 150, 20)},
                                          {"big", seed_tree(BT_BIG_KEYS, 40, 16)},
                                          {"variable", seed_tree(BT_VARIABLE_INDEX_KEYS, 5, 30)}};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  btreetest::btree_fuzz_one(data, size);
  return 0;
}
