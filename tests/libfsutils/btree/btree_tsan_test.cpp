// Threads sharing one tree: one read per uncached node however many threads
// want it, searches and insertions from several threads under the client's
// lock, and the fast pass's reader thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/btree/btrecops.h"
#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// Adding 100000 keeps the number at six digits for small i, so text order and numeric order agree:
// 7 gives "t100007", 10 gives "t100010".
std::string key_of(unsigned i) { return make_key("t" + std::to_string(100000 + i)); }

TEST(BTreeThreads, TwoThreadsReadingOneNodeCauseOneRead) {
  MemClient client;
  BTree *t = create_tree(client, 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 16);
  ASSERT_NE(t, nullptr);
  // Forge an empty leaf by hand: kind -1 in byte 8, height 1 in byte 9, and the offset entry in
  // the last two bytes placing free space at 14, just past the node descriptor.
  uint8_t *b = client.node(5, 512);
  b[8] = 0xFF;
  b[9] = 1;
  put16(b + 510, 14);
  std::atomic<int> node5_reads{0};
  std::atomic<bool> second_started{false};
  client.on_read = [&](uint64_t offset) {
    if (offset != 5 * 512)
      return;
    node5_reads++;
    // Hold the read until the second thread is on its way to the node.
    while (!second_started)
      std::this_thread::yield();
    // The flag is raised before the second thread calls bt_get_buffer, so the pause gives that
    // call time to arrive while the read is still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  uint8_t *got[2] = {nullptr, nullptr};
  std::thread first([&] { got[0] = bt_get_buffer(t, 5); });
  // Start the second thread once the first is inside the read, so the roles of reader and waiter
  // are settled.
  while (node5_reads == 0)
    std::this_thread::yield();
  std::thread second([&] {
    // Must precede the call: the read callback spins on this flag, and a call waiting for that
    // read could not raise it afterwards.
    second_started = true;
    got[1] = bt_get_buffer(t, 5);
  });
  first.join();
  second.join();
  EXPECT_EQ(node5_reads, 1);
  EXPECT_NE(got[0], nullptr);
  // Both calls must yield the same buffer, and each takes its own release.
  EXPECT_EQ(got[0], got[1]);
  bt_release_buffer(t, got[0]);
  bt_release_buffer(t, got[1]);
  // The hook refers to locals that are destroyed before client.
  client.on_read = nullptr;
  bt_close(t);
}

TEST(BTreeThreads, SearchersAndAnInserterShareTheTree) {
  MemClient client;
  BTree *t = create_tree(client, 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1);
  ASSERT_NE(t, nullptr);
  // Initial keys are the even numbers 0 to 598 and added ones the odd numbers 1 to 599, so a
  // searched key is present from the start and insertions land between existing keys.
  constexpr unsigned kInitial = 300, kAdded = 300;
  for (unsigned i = 0; i < kInitial; i++) {
    std::string k = key_of(2 * i), d(20, 'i');
    ASSERT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
  }
  std::atomic<bool> done{false};
  std::atomic<unsigned> found{0};
  auto searcher = [&](unsigned seed) {
    unsigned x = seed;
    while (!done) {
      // Unsigned wraparound is intended. The shift below drops the low bits, which repeat quickly
      // in this kind of generator.
      x = x * 1103515245 + 12345;
      std::string k = key_of(2 * ((x >> 8) % kInitial));
      // Held until the key has been compared, so no insertion can change the tree while the
      // iterator or its key pointer is in use.
      std::lock_guard<std::recursive_mutex> lk(client.lock);
      BTreeStackIterator it(t);
      if (bti_find_key(it, k.data(), uint16_t(k.size()), nullptr) == 0) {
        uint16_t kl;
        const uint8_t *key = bti_key(it, &kl);
        if (key && std::string(reinterpret_cast<const char *>(key), kl) == k)
          found++;
      }
    }
  };
  std::thread s1(searcher, 1), s2(searcher, 2), s3(searcher, 3);
  std::thread inserter([&] {
    for (unsigned i = 0; i < kAdded; i++) {
      std::string k = key_of(2 * i + 1), d(20, 'n');
      // Taken per insertion, which lets searches run between insertions.
      std::lock_guard<std::recursive_mutex> lk(client.lock);
      EXPECT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
    }
    done = true;
  });
  inserter.join();
  s1.join();
  s2.join();
  s3.join();
  EXPECT_GT(found, 0u);
  EXPECT_EQ(verify_tree(t), "");
  EXPECT_EQ(bt_header(t)->leafRecords, kInitial + kAdded);
  bt_close(t);
}

int count_records(BTreeIterator *, void *context) {
  ++*static_cast<unsigned *>(context);
  return 0;
}

TEST(BTreeThreads, TheFastPassReaderThread) {
  MemClient client;
  BTree *t = create_tree(client, 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1);
  // With 40 data bytes per record a 512-byte node holds at most 12 records, so the 500 records
  // need at least 42 leaves.
  for (unsigned i = 0; i < 500; i++) {
    std::string k = key_of(i), d(40, 'f');
    ASSERT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
  }
  unsigned n = 0;
  ASSERT_EQ(bt_read_fast(t, count_records, &n, nullptr, false), 0);
  EXPECT_EQ(n, 500u);
  bt_close(t);
}

} // namespace
