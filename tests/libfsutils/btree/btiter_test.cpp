// Iterators: positions, stepping over empty nodes, searches, copies, and
// chains on disk that loop.
#include "libfsutils/btree/btiter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libfsutils/btree/btrecops.h"
#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// Exercises iterators on small trees of 512-byte nodes, first on intact files and then on files
// whose links were changed by hand. build writes and closes a tree, and reopen loads it again; the
// on-disk tests patch the client's bytes between the two, so the iterator reads the altered links.
// Results are judged by the iterator's position, its own error and, for broken chains, the tree's
// error. An iterator has to be let go before its tree is closed.
constexpr uint32_t ns = 512;

// Numbers from 10000 up keep five digits here, so byte order matches numeric order. For example, i
// = 10 gives k10020, and k10021 falls between records 10 and 11.
std::string key_of(unsigned i) { return make_key("k" + std::to_string(10000 + 2 * i)); }

// A file holding `count` records with keys k10000, k10002, ... (even
// numbers, so that odd ones fall between).
void build(MemClient &client, unsigned count) {
  // Creating 64 nodes at once leaves high-numbered ones unused by these few records. Nodes 60 to
  // 62 serve later as spliced-in leaves.
  BTree *t = create_tree(client, ns, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 64);
  ASSERT_NE(t, nullptr);
  for (unsigned i = 0; i < count; i++) {
    std::string k = key_of(i), d(40, char('a' + i % 26));
    ASSERT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
  }
  ASSERT_EQ(bt_close(t), 0);
}

BTree *reopen(MemClient &client) { return bt_open(client.callbacks(), &client, test_key_compare, nullptr); }

std::string key_at(BTreeIterator *it) {
  uint16_t kl;
  const uint8_t *k = bti_key(it, &kl);
  return k ? std::string(reinterpret_cast<const char *>(k), kl) : std::string("<none>");
}

// Writes an empty leaf into the file.
void write_empty_leaf(MemClient &client, uint32_t n, uint32_t flink, uint32_t blink) {
  // This changes the stored bytes directly and does not mark the node in use in the map. It must
  // run while no open tree holds the node.
  uint8_t *b = client.node(n, ns);
  memset(b, 0, ns);
  put32(b, flink);
  put32(b + 4, blink);
  b[8] = 0xFF;
  b[9] = 1;
  // The last two bytes give the start of free space. In a node without records that is 14, right
  // after the descriptor.
  put16(b + ns - 2, 14);
}

class BTreeIterators : public ::testing::Test {
protected:
  MemClient client;
  BTree *t = nullptr;
  void SetUp() override {
    build(client, 60);
    t = reopen(client);
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override { bt_close(t); }
};

TEST_F(BTreeIterators, OnePastTheLastRecordStepsBackToTheLast) {
  BTreeStackIterator it(t);
  uint32_t last = bt_header(t)->lastLeafNode;
  // A record number beyond the leaf is cut down to the record count, the position one past the
  // last record.
  ASSERT_EQ(bti_goto_record(it, last, 0xFFFFFFFF), 0);
  EXPECT_EQ(it->record, bti_num_records(it));
  EXPECT_EQ(bti_record(it, nullptr), nullptr);
  ASSERT_EQ(bti_prev_unsafe(it), 0);
  EXPECT_EQ(key_at(it), key_of(59));
}

TEST_F(BTreeIterators, NextAtTheEndOfTheLastLeaf) {
  BTreeStackIterator it(t);
  // This stops one past the last record, so the step back reaches the last record itself and the
  // following step runs off the end.
  ASSERT_EQ(bti_goto_last_record_unsafe(it), 0);
  ASSERT_EQ(bti_prev_unsafe(it), 0);
  EXPECT_EQ(bti_next_unsafe(it), -1);
  EXPECT_EQ(bti_error(it), BTI_ERR_END);
  EXPECT_EQ(it->record, bti_num_records(it));
  EXPECT_EQ(bti_key(it, nullptr), nullptr);
  EXPECT_EQ(bti_data(it, nullptr), nullptr);
}

TEST_F(BTreeIterators, SearchesEndAtTheEdges) {
  BTreeStackIterator it(t);
  std::string small = make_key("a");
  // Success here does not mean the key was found. A key below every record still returns 0 and
  // lands where it would be inserted.
  ASSERT_EQ(bti_find_key(it, small.data(), uint16_t(small.size()), nullptr), 0);
  EXPECT_EQ(bti_node(it), bt_header(t)->firstLeafNode);
  EXPECT_EQ(it->record, 0u);
  std::string large = make_key("z");
  ASSERT_EQ(bti_find_key(it, large.data(), uint16_t(large.size()), nullptr), 0);
  // The search still returns 0 for a key above every record; only the error shows that the
  // position has no record.
  EXPECT_EQ(bti_error(it), BTI_ERR_END);
  EXPECT_EQ(bti_node(it), bt_header(t)->lastLeafNode);
  EXPECT_EQ(it->record, bti_num_records(it));
}

TEST_F(BTreeIterators, FindKeyOrPrevAndOrNext) {
  BTreeStackIterator it(t);
  std::string between = make_key("k10021"); // between k10020 and k10022
  ASSERT_EQ(bti_find_key_or_prev(it, between.data(), uint16_t(between.size())), 0);
  EXPECT_EQ(key_at(it), key_of(10));
  ASSERT_EQ(bti_find_key_or_next(it, between.data(), uint16_t(between.size())), 0);
  EXPECT_EQ(key_at(it), key_of(11));
  std::string exact = key_of(30);
  ASSERT_EQ(bti_find_key_or_prev(it, exact.data(), uint16_t(exact.size())), 0);
  EXPECT_EQ(key_at(it), exact);
  std::string before = make_key("a");
  // The two directions differ at the edges: falling off the front returns 0 and sets an error,
  // while falling off the back with find_key_or_next returns -1. Callers of the former must look
  // at the error too.
  EXPECT_EQ(bti_find_key_or_prev(it, before.data(), uint16_t(before.size())), 0);
  EXPECT_EQ(bti_error(it), BTI_ERR_BEGIN);
  std::string after = make_key("z");
  EXPECT_EQ(bti_find_key_or_next(it, after.data(), uint16_t(after.size())), -1);
  EXPECT_EQ(bti_error(it), BTI_ERR_END);
  ASSERT_EQ(bti_find_key_or_prev(it, after.data(), uint16_t(after.size())), 0);
  EXPECT_EQ(key_at(it), key_of(59));
}

TEST_F(BTreeIterators, ACopySurvivesTheOriginal) {
  BTreeIterator *a = bti_create(t);
  std::string k = key_of(7);
  ASSERT_EQ(bti_find_key(a, k.data(), uint16_t(k.size()), nullptr), 0);
  BTreeIterator *b = bti_copy(a);
  ASSERT_NE(b, nullptr);
  bti_release(a);
  // The copy must keep its leaf available by itself, since the iterator it came from is gone.
  EXPECT_EQ(key_at(b), k);
  bti_release(b);
}

TEST_F(BTreeIterators, StaticIteratorsAreOnlyTakenOffTheirBuffer) {
  BTreeIterator it;
  bti_init_static(&it, t);
  ASSERT_EQ(bti_goto_first_record_unsafe(&it), 0);
  // The object belongs to the caller, so release drops the buffer but leaves the memory readable,
  // marked as released.
  bti_release(&it);
  EXPECT_EQ(it.magic, BTI_MAGIC_RELEASED);
  EXPECT_EQ(it.buffer, nullptr);
}

TEST(BTreeIteratorsOnDisk, NextSkipsEmptyLeaves) {
  MemClient client;
  build(client, 60);
  BTree *t = reopen(client);
  // Splice an empty leaf between the first leaf and its successor.
  uint32_t first = bt_header(t)->firstLeafNode;
  // The successor is read from the first four bytes of the leaf, and the buffer goes back before
  // the tree is closed.
  uint8_t *fb = bt_get_buffer(t, first);
  uint32_t second = get32(fb);
  bt_release_buffer(t, fb);
  bt_close(t);
  write_empty_leaf(client, 60, second, first);
  // Both neighbours are relinked, so the chain reads first, 60, second in either direction.
  put32(client.node(first, ns), 60);
  put32(client.node(second, ns) + 4, 60);
  t = reopen(client);
  auto records = iterate_records(t);
  EXPECT_EQ(records.size(), 60u);
  bt_close(t);
}

TEST(BTreeIteratorsOnDisk, AZeroChildFailsEverySearchThroughIt) {
  MemClient client;
  build(client, 60);
  uint32_t root = get32(client.node(0, ns) + 14 + 2);
  uint8_t *r = client.node(root, ns);
  uint32_t klen = get16(r + 14);
  // An index record is a two-byte key length, the key, a pad byte if the length is odd, and the
  // child number. With a key length of 7 the child would lie at 14 + 2 + 7 + 1 = 24.
  put32(r + 14 + 2 + klen + klen % 2, 0);
  BTree *t = reopen(client);
  BTreeStackIterator it(t);
  // The smallest key is under the first child, the one just set to zero.
  std::string k = key_of(0);
  EXPECT_EQ(bti_find_key(it, k.data(), uint16_t(k.size()), nullptr), -1);
  EXPECT_EQ(bti_error(it), BTI_ERR_ZERO_CHILD);
  EXPECT_TRUE(client.logged("Bad (zero) next node during search."));
  // The iterator stays in scope past bt_close, so it is cleaned up by hand while the tree is still
  // open.
  bti_stack_cleanup_abc(it);
  bt_close(t);
}

// Chains on disk may loop; every walk ends within the tree's node count.
TEST(BTreeIteratorsOnDisk, ALoopOfEmptyLeavesEnds) {
  MemClient client;
  build(client, 60);
  uint32_t last = get32(client.node(0, ns) + 14 + 14);
  // The chain now runs last, 61, 62, 61 and so on. With no record in either leaf, skipping empty
  // leaves alone would never stop.
  put32(client.node(last, ns), 61);
  write_empty_leaf(client, 61, 62, last);
  write_empty_leaf(client, 62, 61, 61);
  BTree *t = reopen(client);
  BTreeStackIterator it(t);
  ASSERT_EQ(bti_goto_last_record_unsafe(it), 0);
  ASSERT_EQ(bti_prev_unsafe(it), 0);
  EXPECT_EQ(bti_next_unsafe(it), -1);
  EXPECT_EQ(bti_error(it), BTI_ERR_NO_NODE);
  EXPECT_EQ(bt_error(t), 6);
  EXPECT_TRUE(client.logged("is longer than the node count"));
  bti_stack_cleanup_abc(it);
  bt_close(t);
}

TEST(BTreeIteratorsOnDisk, ALoopOfLeavesEndsAFullIteration) {
  MemClient client;
  build(client, 60);
  uint32_t first = get32(client.node(0, ns) + 14 + 10);
  uint32_t last = get32(client.node(0, ns) + 14 + 14);
  put32(client.node(last, ns), first); // the last leaf points back to the first
  BTree *t = reopen(client);
  auto records = iterate_records(t); // ends instead of cycling for ever
  // The loop closes only after the last leaf, so one full round is delivered before the walk can
  // be cut off.
  EXPECT_GE(records.size(), 60u);
  // The tree has 64 nodes and no leaf holds all 60 records, so a walk of at most 64 leaves stays
  // below 3840 records.
  EXPECT_LT(records.size(), 60u * 64);
  EXPECT_EQ(bt_error(t), 6);
  bt_close(t);
}

TEST(BTreeIteratorsOnDisk, ALoopingPrevChainEnds) {
  MemClient client;
  build(client, 60);
  uint32_t first = get32(client.node(0, ns) + 14 + 10);
  // Going backwards, the chain is first, 61, 62, 61 and so on, so the step back from the first
  // record finds only empty leaves.
  put32(client.node(first, ns) + 4, 61);
  write_empty_leaf(client, 61, first, 62);
  write_empty_leaf(client, 62, 61, 61);
  BTree *t = reopen(client);
  BTreeStackIterator it(t);
  ASSERT_EQ(bti_goto_first_record_unsafe(it), 0);
  EXPECT_EQ(bti_prev_unsafe(it), -1);
  EXPECT_EQ(bti_error(it), BTI_ERR_NO_NODE);
  bti_stack_cleanup_abc(it);
  bt_close(t);
}

} // namespace
