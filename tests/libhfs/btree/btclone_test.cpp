// Cloning and compacting B-trees on small trees in memory, judged by the
// B-tree test verifier (node checks, order, links, node map, counts) and by
// the records read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btrecops.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/btree/btclone.h"
#include "tests/libfsutils/btree/btree_fixture.h"

namespace {

using btreetest::make_key;
using btreetest::MemClient;
using btreetest::Model;
using btreetest::verify_tree;

// Test keys compared without regard to ASCII case: "A" and "a" are one key.
int caseless_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  size_t lx = a_len ? std::min<size_t>(x[0], a_len - 1u) : 0;
  size_t ly = b_len ? std::min<size_t>(y[0], b_len - 1u) : 0;
  for (size_t i = 0; i < std::min(lx, ly); i++) {
    int cx = tolower(x[1 + i]), cy = tolower(y[1 + i]);
    if (cx != cy)
      return cx < cy ? -1 : 1;
  }
  return lx < ly ? -1 : lx > ly ? 1 : 0;
}

struct Tree {
  MemClient client;
  BTree *tree = nullptr;
  Tree(uint32_t node_size, uint32_t nodes, bt_key_comparator compare = btreetest::test_key_compare) {
    tree = bt_create(client.callbacks(), &client, compare, node_size, 40, 0, nodes);
  }
  ~Tree() {
    if (tree)
      bt_close(tree);
  }
  void insert(const std::string &content, const std::string &data) {
    std::string k = make_key(content);
    ASSERT_EQ(0, bt_insert_record_unsafe(tree, k.data(), uint16_t(k.size()), data.data(), uint16_t(data.size())))
        << content;
  }
  void erase(const std::string &content) {
    std::string k = make_key(content);
    ASSERT_EQ(0, bt_delete_record_unsafe(tree, k.data(), uint16_t(k.size()))) << content;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto &[k, d] : btreetest::iterate_records(tree))
      out.push_back(k.substr(1));
    return out;
  }
};

// Map nodes in the chain from the header node, read from the file.
uint32_t map_nodes(Tree &t) {
  EXPECT_EQ(0, bt_flush(t.tree));
  uint32_t n = 0;
  for (uint32_t node = btreetest::get32(t.client.node(0, 512)); node && n < 100; n++)
    node = btreetest::get32(t.client.node(node, 512));
  return n;
}

std::string name(int i) {
  char b[16];
  snprintf(b, sizeof b, "k%05d", i);
  return b;
}

// ---- The rename path -----------------------------------------------------------

struct RenameLog {
  std::vector<std::string> asked;      // the key in the buffer at each call
  std::vector<std::string> answers;    // what to answer, in turn ("" = give up)
  size_t next = 0;
};

int scripted_rename(void *context, uint8_t **buffer, size_t *size) {
  auto *log = static_cast<RenameLog *>(context);
  log->asked.push_back(std::string(reinterpret_cast<char *>(*buffer) + 1, (*buffer)[0]));
  if (log->next >= log->answers.size() || log->answers[log->next].empty())
    return 0;
  std::string k = make_key(log->answers[log->next++]);
  if (k.size() > *size)
    return 0;
  memcpy(*buffer, k.data(), k.size());
  return int(k.size());
}

struct RenameCase {
  const char *name;
  std::vector<std::string> old_keys;
  std::vector<std::string> answers;
  int result;
  std::vector<std::string> asked;      // keys the callback saw, in order
  std::vector<std::string> new_keys;   // the new tree's keys afterwards
};

class BtCloneRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(BtCloneRename, EqualKeysUnderTheNewOrderAreRenamed) {
  const RenameCase &rc = GetParam();
  Tree old_tree(512, 8);
  for (auto &k : rc.old_keys)
    old_tree.insert(k, "data-" + k);
  std::vector<std::string> before = old_tree.keys();
  Tree new_tree(512, 2, caseless_compare);
  RenameLog log;
  log.answers = rc.answers;
  EXPECT_EQ(rc.result, bt_clone(old_tree.tree, new_tree.tree, &log, nullptr, scripted_rename, nullptr, nullptr, true));
  EXPECT_EQ(rc.asked, log.asked);
  // The old tree is never changed by a clone.
  EXPECT_EQ(before, old_tree.keys());
  EXPECT_EQ("", verify_tree(old_tree.tree));
  if (rc.result == 0) {
    EXPECT_EQ(rc.new_keys, new_tree.keys());
    EXPECT_EQ("", verify_tree(new_tree.tree));
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(new_tree.tree, false, nullptr, false));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BtClone, BtCloneRename,
    ::testing::Values(
        // "b" meets "B": the first answer "0" is taken too, so the callback is
        // asked again with its own last answer and then gives a free key.
        RenameCase{"asked_again_while_taken", {"0", "B", "b", "c"}, {"0", "b~2"}, 0, {"b", "0"},
                   {"0", "B", "b~2", "c"}},
        RenameCase{"first_answer_free", {"Ab", "aB", "ab"}, {"ab~1", "ab~2"}, 0, {"aB", "ab"},
                   {"Ab", "ab~1", "ab~2"}},
        // Giving up fails the clone.
        RenameCase{"answer_zero_fails", {"X", "x"}, {""}, -1, {"x"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BtClone, WithoutRenameCallbackACollisionFailsWithTheIteratorError) {
  Tree old_tree(512, 8);
  old_tree.insert("Q", "1");
  old_tree.insert("q", "2");
  Tree new_tree(512, 2, caseless_compare);
  EXPECT_EQ(-1, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(0x5000 + BTI_ERR_EXISTS, bt_error(new_tree.tree));
  EXPECT_EQ(0x5000, bt_error(old_tree.tree));
}

// ---- Filters, counts, cancelling ---------------------------------------------

struct CallbackState {
  int drop_every = 0;          // filter: drop record i when i % drop_every == 1
  bool replace_dropped = false; // after-insert: insert a stand-in for each dropped record
  int stop_at = -1;            // continue: answer 0 at this index
  int filtered = 0, seen = 0;
  std::vector<std::string> pending; // dropped keys waiting for a stand-in
  uint32_t leaf_records_seen = 0;
};

int drop_filter(void *context, BTree *, BTree *, const void *key, uint16_t, const void *, uint16_t) {
  auto *s = static_cast<CallbackState *>(context);
  int i = s->seen++;
  if (s->drop_every && i % s->drop_every == 1) {
    s->filtered++;
    const auto *k = static_cast<const uint8_t *>(key);
    s->pending.push_back(std::string(reinterpret_cast<const char *>(k) + 1, k[0]));
    return 0;
  }
  return 1;
}

int stand_in_after_insert(void *context, BTreeIterator *it, const void *, uint16_t, const void *, uint16_t) {
  auto *s = static_cast<CallbackState *>(context);
  if (!s->replace_dropped)
    return 0;
  for (auto &p : s->pending) {
    std::string k = make_key(p + "-stand-in");
    if (bt_insert_record_unsafe(it->tree, k.data(), uint16_t(k.size()), "s", 1) < 0)
      return -1;
  }
  s->pending.clear();
  return 0;
}

int counting_continue(void *context, uint32_t leaf_records, uint32_t index) {
  auto *s = static_cast<CallbackState *>(context);
  s->leaf_records_seen = leaf_records;
  return int(index) != s->stop_at;
}

struct FilterCase {
  const char *name;
  int drop_every;
  bool replace_dropped;
  int stop_at;
  bool check;
  int result;
  int error; // both trees' error afterwards
  size_t new_records;
};

class BtCloneFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(BtCloneFilter, FiltersCountsAndCancelling) {
  const FilterCase &fc = GetParam();
  Tree old_tree(512, 8);
  for (int i = 0; i < 60; i++)
    old_tree.insert(name(i), std::string(20, char('a' + i % 26)));
  Tree new_tree(512, 2);
  CallbackState s;
  s.drop_every = fc.drop_every;
  s.replace_dropped = fc.replace_dropped;
  s.stop_at = fc.stop_at;
  EXPECT_EQ(fc.result, bt_clone(old_tree.tree, new_tree.tree, &s, drop_filter, nullptr, stand_in_after_insert,
                                counting_continue, fc.check));
  EXPECT_EQ(fc.error, bt_error(old_tree.tree));
  EXPECT_EQ(fc.error, bt_error(new_tree.tree));
  EXPECT_EQ(60u, s.leaf_records_seen);
  EXPECT_EQ(fc.new_records, new_tree.keys().size());
  EXPECT_EQ("", verify_tree(new_tree.tree));
  EXPECT_EQ(60u, old_tree.keys().size());
}

INSTANTIATE_TEST_SUITE_P(
    BtClone, BtCloneFilter,
    ::testing::Values(FilterCase{"all_copied_checked", 0, false, -1, true, 0, 0, 60},
                      FilterCase{"dropped_unchecked", 3, false, -1, false, 0, 0, 40},
                      FilterCase{"dropped_checked_error_8", 3, false, -1, true, -1, 8, 40},
                      FilterCase{"dropped_and_replaced_checked", 3, true, -1, true, 0, 0, 60},
                      FilterCase{"cancelled_error_11", 0, false, 25, true, -1, 11, 25}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BtClone, EmptyTreeClonesToEmptyTree) {
  Tree old_tree(512, 4);
  Tree new_tree(512, 1);
  EXPECT_EQ(0, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, true));
  EXPECT_EQ(0u, bt_header(new_tree.tree)->leafRecords);
  EXPECT_EQ(0u, bt_header(new_tree.tree)->rootNode);
  EXPECT_EQ("", verify_tree(new_tree.tree));
}

TEST(BtClone, UserDataRecordTravels) {
  Tree old_tree(512, 4);
  old_tree.insert("a", "1");
  uint8_t *h = bt_get_buffer(old_tree.tree, 0);
  for (uint32_t i = 0; i < BT_USER_DATA_SIZE; i++)
    h[BT_USER_DATA_OFFSET + i] = uint8_t(i * 7 + 1);
  std::string expected(reinterpret_cast<char *>(h + BT_USER_DATA_OFFSET), BT_USER_DATA_SIZE);
  bt_mark_buffer_dirty(old_tree.tree, h);
  bt_release_buffer(old_tree.tree, h);
  Tree new_tree(512, 1);
  ASSERT_EQ(0, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, true));
  ASSERT_EQ(0, bt_flush(new_tree.tree));
  EXPECT_EQ(expected, std::string(reinterpret_cast<char *>(new_tree.client.node(0, 512) + BT_USER_DATA_OFFSET),
                                  BT_USER_DATA_SIZE));
}

TEST(BtClone, HeaderCountingFewerLeafRecordsThanTheChainFailsWithError9) {
  Tree old_tree(512, 8);
  for (int i = 0; i < 10; i++)
    old_tree.insert(name(i), "d");
  bt_header(old_tree.tree)->leafRecords = 7;
  Tree new_tree(512, 2);
  EXPECT_EQ(-1, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(9, bt_error(old_tree.tree));
  EXPECT_EQ(9, bt_error(new_tree.tree));
  EXPECT_TRUE(old_tree.client.logged("Leaf record chain contains more records"));
}

TEST(BtClone, IndexNodeInTheLeafChainFailsWithError10) {
  Tree old_tree(512, 8);
  for (int i = 0; i < 40; i++)
    old_tree.insert(name(i), std::string(30, 'd'));
  BTreeHeaderRecord h = *bt_header(old_tree.tree);
  ASSERT_GT(h.treeDepth, 1u);
  ASSERT_EQ(0, bt_flush(old_tree.tree));
  // The first leaf's forward link names the root, an index node.
  btreetest::put32(old_tree.client.node(h.firstLeafNode, 512), h.rootNode);
  ASSERT_EQ(0, bt_invalidate_buffers(old_tree.tree));
  Tree new_tree(512, 2);
  EXPECT_EQ(-1, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(10, bt_error(old_tree.tree));
  EXPECT_EQ(10, bt_error(new_tree.tree));
  EXPECT_TRUE(old_tree.client.logged("is in the leaf node chain but has type 0"));
}

TEST(BtClone, UnreadableLeafIsAnIteratorErrorOnTheOldTree) {
  Tree old_tree(512, 8);
  for (int i = 0; i < 40; i++)
    old_tree.insert(name(i), std::string(30, 'd'));
  BTreeHeaderRecord h = *bt_header(old_tree.tree);
  ASSERT_EQ(0, bt_flush(old_tree.tree));
  ASSERT_EQ(0, bt_invalidate_buffers(old_tree.tree));
  const uint64_t last = uint64_t(h.lastLeafNode) * 512;
  old_tree.client.fail_read = [last](uint64_t offset, uint64_t) { return offset == last; };
  Tree new_tree(512, 2);
  EXPECT_EQ(-1, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(0x5000 + BTI_ERR_NO_NODE, bt_error(old_tree.tree));
  EXPECT_EQ(0x5000, bt_error(new_tree.tree));
}

// ---- Node counts with map nodes --------------------------------------------------

// 512-byte nodes: the header's map covers 2048 nodes, each map node 3936
// more.  A tree made for more nodes than that has map nodes from node 1 on;
// with few nodes in use a copy does without them.
TEST(BtClone, TreeWithMapNodesClonesIntoTheCountGiven) {
  Tree old_tree(512, 6000);
  ASSERT_EQ(2u, map_nodes(old_tree));
  Model model;
  for (int i = 0; i < 2000; i++) {
    old_tree.insert(name(i), std::string(100, 'x'));
    model[make_key(name(i))] = std::string(100, 'x');
  }
  ASSERT_EQ("", verify_tree(old_tree.tree, &model));
  BTreeHeaderRecord *h = bt_header(old_tree.tree);
  const uint32_t used = h->totalNodes - h->freeNodes;
  ASSERT_LT(used, 2048u);
  const uint32_t count = bt_clone_node_count(old_tree.tree);
  EXPECT_EQ(used - 2, count); // both map nodes lie below the nodes in use
  EXPECT_EQ(uint64_t(count) * 512, bt_clone_size(old_tree.tree));

  Tree new_tree(512, count);
  ASSERT_EQ(count, bt_header(new_tree.tree)->totalNodes);
  ASSERT_EQ(0, bt_clone(old_tree.tree, new_tree.tree, nullptr, nullptr, nullptr, nullptr, nullptr, true));
  EXPECT_EQ("", verify_tree(new_tree.tree, &model));
  EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(new_tree.tree, false, nullptr, false));
  EXPECT_EQ(count, bt_header(new_tree.tree)->totalNodes); // the copy fits without growing
  EXPECT_EQ(0u, bt_header(new_tree.tree)->freeNodes);
  EXPECT_EQ(0u, map_nodes(new_tree));
}

TEST(BtClone, MapNodesStillNeededAreCounted) {
  Tree old_tree(512, 2);
  for (int i = 0; i < 10000; i++)
    old_tree.insert(name(i), std::string(100, 'x'));
  BTreeHeaderRecord *h = bt_header(old_tree.tree);
  ASSERT_GT(h->totalNodes, 2048u);
  ASSERT_LT(0u, map_nodes(old_tree));
  EXPECT_EQ(h->totalNodes - h->freeNodes, bt_clone_node_count(old_tree.tree));
}

// ---- Compaction ------------------------------------------------------------------

struct StopAt {
  uint32_t at;
  uint32_t calls = 0;
  uint32_t used = 0;
};
int stop_compact(void *context, uint32_t used, uint32_t visited) {
  auto *s = static_cast<StopAt *>(context);
  s->calls++;
  s->used = used;
  return visited < s->at;
}

struct CompactCase {
  const char *name;
  int records;   // inserted, then all but every `keep`-th deleted
  int keep;
  uint32_t stop; // continue answers 0 from this visit on (0: never)
  size_t data = 30;
  uint32_t initial = 2; // nodes the tree is made with
};

class BtCompact : public ::testing::TestWithParam<CompactCase> {};

TEST_P(BtCompact, MovesNodesDownAndCutsTheFile) {
  const CompactCase &cc = GetParam();
  Tree t(512, cc.initial);
  for (int i = 0; i < cc.records; i++)
    t.insert(name(i), std::string(cc.data, char('a' + i % 26)));
  Model model;
  // Keep the high end and a few early ones, so nodes in use sit above the
  // nodes-in-use mark.
  for (int i = 0; i < cc.records; i++) {
    if (i % cc.keep == 0 || i > cc.records - 40)
      model[make_key(name(i))] = std::string(cc.data, char('a' + i % 26));
    else
      t.erase(name(i));
  }
  ASSERT_EQ("", verify_tree(t.tree, &model));
  BTreeHeaderRecord before = *bt_header(t.tree);
  const uint32_t maps_before = map_nodes(t);
  if (cc.data > 30 || cc.initial > 2048) {
    ASSERT_LT(0u, maps_before);
  }
  const uint32_t used = before.totalNodes - before.freeNodes;
  StopAt s{cc.stop ? cc.stop : 0xFFFFFFFF};
  ASSERT_EQ(0, bt_compact(t.tree, &s, stop_compact));
  EXPECT_EQ(used, s.used);
  BTreeHeaderRecord *h = bt_header(t.tree);
  EXPECT_EQ("", verify_tree(t.tree, &model));
  EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(t.tree, false, nullptr, false));
  if (cc.stop) { // stopped: valid and uncut
    EXPECT_EQ(before.totalNodes, h->totalNodes);
    EXPECT_EQ(cc.stop + 1, s.calls);
  } else {
    EXPECT_EQ(used, h->totalNodes);
    // Fewer than 2048 nodes in use need no map node: those dropped leave
    // free nodes behind.
    EXPECT_EQ(0u, map_nodes(t));
    EXPECT_EQ(maps_before, h->freeNodes);
    EXPECT_EQ(used, t.client.grow_requests.back());
  }
  // Reopened from the file, the tree is the same.
  ASSERT_EQ(0, bt_flush(t.tree));
  ASSERT_EQ(0, bt_close(t.tree));
  int error = 0;
  t.tree = bt_open(t.client.callbacks(), &t.client, btreetest::test_key_compare, &error);
  ASSERT_NE(nullptr, t.tree);
  EXPECT_EQ("", verify_tree(t.tree, &model));
}

INSTANTIATE_TEST_SUITE_P(BtCompact, BtCompact,
                         ::testing::Values(CompactCase{"sparse", 2000, 50, 0},
                                           CompactCase{"sparse_with_map_nodes", 10000, 60, 0, 100},
                                           CompactCase{"map_nodes_from_node_1", 3000, 40, 0, 30, 6000},
                                           CompactCase{"stopped_halfway", 2000, 50, 12}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BtCompact, EmptyTreeKeepsItsHeaderNode) {
  Tree t(512, 20);
  ASSERT_EQ(0, bt_compact(t.tree, nullptr, nullptr));
  EXPECT_EQ(1u, bt_header(t.tree)->totalNodes);
  EXPECT_EQ("", verify_tree(t.tree));
}

} // namespace
