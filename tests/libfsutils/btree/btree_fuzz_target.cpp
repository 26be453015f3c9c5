#include "tests/libfsutils/btree/btree_fuzz_target.h"

#include <string>

#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/btree/btrecops.h"
#include "tests/libfsutils/btree/btree_fixture.h"

namespace btreetest {

namespace {

int count_record(BTreeIterator *it, void *context) {
  uint16_t kl, dl;
  bti_key(it, &kl);
  bti_data(it, &dl);
  ++*static_cast<unsigned *>(context);
  return 0;
}

constexpr unsigned kMaxSteps = 20000;

} // namespace

void btree_fuzz_one(const uint8_t *data, size_t size) {
  MemClient client;
  client.file.assign(data, data + size);
  client.max_size = 1 << 20;
  BTree *t = bt_open(client.callbacks(), &client, test_key_compare, nullptr);
  if (!t)
    return;
  BTreeHeaderRecord h = *bt_header(t);

  // Walk the leaves both ways.
  {
    BTreeStackIterator it(t);
    if (bti_goto_first_record_unsafe(it) == 0)
      for (unsigned steps = 0; steps < kMaxSteps && bti_next_unsafe(it) == 0; steps++)
        bti_key(it, nullptr);
    if (bti_goto_last_record_unsafe(it) == 0)
      for (unsigned steps = 0; steps < kMaxSteps && bti_prev_unsafe(it) == 0; steps++)
        bti_data(it, nullptr);
  }
  // Search, insert and delete keys made from the input.
  for (size_t i = 0; i + 4 <= std::min<size_t>(size, 64); i += 4) {
    std::string content(reinterpret_cast<const char *>(data + i), 1 + data[i] % 3);
    std::string key = make_key(content);
    if (key.size() > h.maxKeyLength)
      continue;
    BTreeStackIterator it(t);
    bti_find_key_or_prev(it, key.data(), uint16_t(key.size()));
    bti_find_key_or_next(it, key.data(), uint16_t(key.size()));
    bti_stack_cleanup_abc(it);
    bt_insert_record_unsafe(t, key.data(), uint16_t(key.size()), "data", 4);
    if (data[i + 1] & 1)
      bt_delete_record_unsafe(t, key.data(), uint16_t(key.size()));
  }
  // The fast pass, when the header's node count fits the file.
  BTreeHeaderRecord *now = bt_header(t);
  if (now && uint64_t(now->totalNodes) * now->nodeSize <= client.file.size() &&
      uint64_t(now->totalNodes) * now->nodeSize <= (4u << 20)) {
    unsigned n = 0;
    bt_read_fast(t, count_record, &n, nullptr, false);
  }
  bt_close(t);
}

} // namespace btreetest
