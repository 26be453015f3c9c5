// The fast whole-tree pass: the same records as an iteration, the reader's
// runs, the structure checks, and every way the pass can fail.
#include "libfsutils/btree/btreadfast.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btrecops.h"
#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// Runs the whole-tree pass with a callback that collects leaf records, and compares them with what
// an ordinary iteration gives. build leaves its changes unflushed; tests that patch the client's
// bytes flush first, so that the pass reads the patched nodes and no later flush covers them. The
// last argument of bt_read_fast turns off the comparison of the index structure with the nodes
// found. Failures are told apart by bt_error, with errno or the client's error adding the cause.
constexpr uint32_t ns = 512;

using Records = std::vector<std::pair<std::string, std::string>>;

struct Collector {
  Records records;
  // The default of -1 never equals a record count, so the pass is not stopped.
  int stop_at = -1; // answer 1 on this call (counting from 1)
  int stop_errno = 0;
};

// The key and data are copied out as strings, so the collected records do not depend on the
// iterator's buffer. A nonzero return ends the pass, and errno carries the reason.
int collect(BTreeIterator *it, void *context) {
  auto *c = static_cast<Collector *>(context);
  uint16_t kl, dl;
  const uint8_t *k = bti_key(it, &kl);
  const uint8_t *d = bti_data(it, &dl);
  c->records.emplace_back(std::string(reinterpret_cast<const char *>(k), kl),
                          std::string(reinterpret_cast<const char *>(d), dl));
  if (static_cast<int>(c->records.size()) == c->stop_at) {
    errno = c->stop_errno;
    return 1;
  }
  return 0;
}

// The pass delivers records in node order and the iteration in key order, so both sides are sorted
// before they are compared.
Records sorted(Records r) {
  std::sort(r.begin(), r.end());
  return r;
}

// A tree of 512-byte nodes with `count` records, three levels deep.
BTree *build(MemClient &client, unsigned count = 400) {
  BTree *t = create_tree(client, ns, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1);
  for (unsigned i = 0; i < count; i++) {
    // 7919 shares no factor with 100000, so the keys are distinct for any count up to 100000. They
    // also come out of order: i = 1 gives r107919, i = 13 gives r102947.
    std::string k = make_key("r" + std::to_string(100000 + i * 7919 % 100000)), d(30, char('a' + i % 26));
    EXPECT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
  }
  return t;
}

TEST(BTreeReadFast, BufferSizesAreWholeNodes) {
  EXPECT_EQ(bt_read_fast_buffer_size(4096), 16777216u);
  // The size is 16 MiB cut down to whole nodes: 16777216 / 4000 is 4194 and a fraction, and 4194 *
  // 4000 = 16776000.
  EXPECT_EQ(bt_read_fast_buffer_size(4000), 16776000u);
}

TEST(BTreeReadFast, SeesEveryLeafRecordOnceInOnePass) {
  MemClient client;
  BTree *t = build(client);
  ASSERT_GE(bt_header(t)->treeDepth, 3);
  Records iterated = iterate_records(t);
  // Unflushed changes reach the pass too.
  std::string k = make_key("late"), d = "dd";
  ASSERT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), 2), 0);
  iterated.emplace_back(k, d);
  Collector c;
  ASSERT_EQ(bt_read_fast(t, collect, &c, nullptr, false), 0) << "tree error " << bt_error(t);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(sorted(c.records), sorted(iterated));
  bt_close(t);
}

TEST(BTreeReadFast, ReadsInUseRunsChunkByChunk) {
  // 10 000 nodes of 4096 bytes, nodes 0 to 6 999 in use (empty leaves).
  MemClient client;
  BTree *t = create_tree(client, 4096, 10, 0, 10000);
  ASSERT_NE(t, nullptr);
  // Claiming sets the map bits through the tree, while the leaf bytes go straight into the file.
  for (uint32_t n = 1; n < 7000; n++) {
    ASSERT_EQ(bt_claim_node(t, n), 0);
    uint8_t *b = client.node(n, 4096);
    b[8] = 0xFF;
    b[9] = 1;
    put16(b + 4094, 14);
  }
  ASSERT_EQ(bt_flush(t), 0);
  client.clear_counters();
  Collector c;
  // The leaves hang from no index record, so the structure comparison has to be off.
  ASSERT_EQ(bt_read_fast(t, collect, &c, nullptr, true), 0);
  ASSERT_EQ(client.reads.size(), 2u);
  EXPECT_EQ(client.reads[0], std::make_pair(uint64_t(0), uint64_t(4096) * 4096));
  // A chunk holds 4096 nodes, so the remaining in-use run is 7000 - 4096 = 2904. The free nodes
  // from 7000 on are not read.
  EXPECT_EQ(client.reads[1], std::make_pair(uint64_t(4096) * 4096, uint64_t(2904) * 4096));
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

// The root index record of the first child, as it lies in the file.
uint8_t *root_child_field(MemClient &client, BTree *t, unsigned record) {
  uint32_t root = bt_header(t)->rootNode;
  uint8_t *r = client.node(root, ns);
  // Record offsets are stored backwards from the end of the node: record 0 at byte 510, record 1
  // at byte 508.
  uint32_t off = get16(r + ns - 2 * (record + 1));
  uint32_t klen = get16(r + off);
  return r + off + 2 + klen + klen % 2;
}

TEST(BTreeReadFast, AChildBeyondTheTreeIsAnInconsistency) {
  MemClient client;
  BTree *t = build(client);
  ASSERT_EQ(bt_flush(t), 0);
  // Nodes are numbered from 0, so totalNodes is the smallest child number that lies outside the
  // tree.
  put32(root_child_field(client, t, 1), bt_header(t)->totalNodes);
  Collector c;
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, false), -1);
  EXPECT_EQ(bt_error(t), 13);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

TEST(BTreeReadFast, TwoRecordsNamingOneNodeAreAnInconsistency) {
  MemClient client;
  BTree *t = build(client);
  ASSERT_EQ(bt_flush(t), 0);
  // Node numbers stay in range here. The fault is that one child is named twice and another no
  // longer at all.
  put32(root_child_field(client, t, 1), get32(root_child_field(client, t, 0)));
  Collector c;
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, false), -1);
  EXPECT_EQ(bt_error(t), 13);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

TEST(BTreeReadFast, ALostLeafFailsTheFinalComparisonUnlessUnchecked) {
  MemClient client;
  BTree *t = build(client, 60);
  ASSERT_EQ(bt_header(t)->treeDepth, 2);
  Records iterated = iterate_records(t);
  // A used leaf that no index record reaches.
  uint32_t lost = bt_alloc_node(t);
  ASSERT_NE(lost, 0u);
  // The map bit for the new node must be in the file, and no pending write may replace the leaf
  // built by hand below.
  ASSERT_EQ(bt_flush(t), 0);
  uint8_t *b = client.node(lost, ns);
  memset(b, 0, ns);
  b[8] = 0xFF;
  b[9] = 1;
  std::string k = make_key("lost");
  put16(b + 14, k.size());
  memcpy(b + 16, k.data(), k.size());
  put16(b + 10, 1);
  put16(b + ns - 2, 14);
  // Free space starts after the only record. A key of 5 bytes, for example, ends it at 14 + 2 + 5
  // + 1 = 22.
  put16(b + ns - 4, 14 + 2 + k.size() + k.size() % 2);
  iterated.emplace_back(k, "");
  Collector c;
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, false), -1);
  EXPECT_EQ(bt_error(t), 13);
  EXPECT_EQ(sorted(c.records), sorted(iterated)) << "every leaf record came first";
  Collector unchecked;
  EXPECT_EQ(bt_read_fast(t, collect, &unchecked, nullptr, true), 0);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

TEST(BTreeReadFast, TheCallbackCanStopThePass) {
  MemClient client;
  BTree *t = build(client);
  Collector c;
  c.stop_at = 3;
  c.stop_errno = EINTR;
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, false), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(bt_error(t), 11);
  // The third record is collected before the callback answers 1, so it is counted.
  EXPECT_EQ(c.records.size(), 3u);
  bt_close(t);
}

TEST(BTreeReadFast, AFailedReadEndsThePassWithTheClientsError) {
  MemClient client;
  BTree *t = build(client);
  ASSERT_EQ(bt_flush(t), 0);
  // Single-node reads still work, so only the pass's larger read fails.
  client.fail_read = [](uint64_t, uint64_t length) { return length > ns; };
  Collector c;
  int64_t why = 0;
  EXPECT_EQ(bt_read_fast(t, collect, &c, &why, false), -1);
  EXPECT_EQ(bt_error(t), 12);
  EXPECT_EQ(why, 5);
  EXPECT_TRUE(c.records.empty());
  client.fail_read = nullptr;
  bt_close(t);
}

TEST(BTreeReadFast, AFailedFlushFailsThePass) {
  MemClient client;
  BTree *t = build(client);
  // The tree still has unwritten changes, so the flush before the pass must write and fails.
  client.fail_write = [](uint64_t, uint64_t) { return true; };
  Collector c;
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, false), -1);
  EXPECT_EQ(bt_error(t), 1);
  EXPECT_TRUE(c.records.empty()) << "the file does not hold the tree";
  // With every write failing, the changes are dropped instead of written at close.
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

TEST(BTreeReadFast, ADamagedNodeIsRefusedBeforeItsRecordsAreParsed) {
  MemClient client;
  BTree *t = build(client);
  ASSERT_EQ(bt_flush(t), 0);
  uint32_t leaf = bt_header(t)->lastLeafNode;
  uint8_t *b = client.node(leaf, ns);
  // 200 records need 201 two-byte offsets, or 402 bytes. That leaves 512 - 14 - 402 = 96 bytes for
  // the records themselves.
  put16(b + 10, 200); // far more records than the offsets hold
  Collector c;
  // The check of each node still applies when the structure comparison is off.
  EXPECT_EQ(bt_read_fast(t, collect, &c, nullptr, true), -1);
  EXPECT_EQ(bt_error(t), 6);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

} // namespace
