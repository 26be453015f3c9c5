// Record insertion and deletion: edge cases of the shape rules, and random
// sequences checked against a std::map model with the tree verifier.
#include "libfsutils/btree/btrecops.h"

#include <gtest/gtest.h>

#include <random>

#include "libfsutils/btree/btalloc.h"
#include "platform/foundation/log.h"
#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// Inserts, deletes and looks up records, and checks the tree's shape after the cases that matter:
// a first or last record, full leaves, new smallest keys and root collapse. Most tests go through
// insert and erase, and many keep a Model beside the tree, changed only after the tree call
// succeeded, which verify_tree compares with the real contents. The random cases do the same over
// thousands of operations and then drain the tree. The allocation hook is set before a fixture or
// random tree is created and cleared once it is closed.
int insert(BTree *t, const std::string &key, const std::string &data) {
  return bt_insert_record_unsafe(t, key.data(), static_cast<uint16_t>(key.size()), data.data(),
                                 static_cast<uint16_t>(data.size()));
}

int erase(BTree *t, const std::string &key) {
  return bt_delete_record_unsafe(t, key.data(), static_cast<uint16_t>(key.size()));
}

// Zero padding makes byte order match numeric order, so 51 becomes 000051 and sorts before 000100.
// A number already wider than the width is left as it is; without that test the unsigned
// subtraction would wrap to a huge length.
std::string numbered(unsigned i, size_t width = 6) {
  std::string s = std::to_string(i);
  return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}

class BTreeRecordOps : public ::testing::Test {
protected:
  MemClient client;
  BTree *tree = nullptr;
  void SetUp() override { set_alloc_client(&client); }
  // The close must succeed, since it is also the last chance to notice a failed write. The hook is
  // cleared after it because the client is destroyed with the fixture.
  void TearDown() override {
    if (tree) {
      EXPECT_EQ(bt_close(tree), 0);
    }
    set_alloc_client(nullptr);
  }
  // The default of one node leaves room for the header alone, so the first insertion already has
  // to grow the file. Tests that count free nodes ask for more.
  void open(uint32_t node_size = 512, uint32_t max_key = 40, uint32_t attributes = BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS,
            uint32_t nodes = 1) {
    tree = create_tree(client, node_size, max_key, attributes, nodes);
    ASSERT_NE(tree, nullptr);
  }
};

TEST_F(BTreeRecordOps, FirstInsertionMakesALeafRoot) {
  open(512, 40, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 8);
  ASSERT_EQ(insert(tree, make_key("a"), "data"), 0);
  BTreeHeaderRecord *h = bt_header(tree);
  EXPECT_EQ(h->treeDepth, 1);
  EXPECT_EQ(h->rootNode, 1u); // the lowest free node
  EXPECT_EQ(h->firstLeafNode, 1u);
  EXPECT_EQ(h->lastLeafNode, 1u);
  EXPECT_EQ(h->leafRecords, 1u);
  // Of eight nodes the header and the new leaf are in use.
  EXPECT_EQ(h->freeNodes, 6u);
  EXPECT_EQ(verify_tree(tree), "");
}

TEST_F(BTreeRecordOps, ExistingKeyIsRefused) {
  open();
  ASSERT_EQ(insert(tree, make_key("a"), "1"), 0);
  EXPECT_EQ(insert(tree, make_key("a"), "2"), -1);
  // The refused insertion reports through the tree's error, and the random test relies on the same
  // value for duplicates.
  EXPECT_EQ(bt_error(tree), 0x100A);
}

TEST_F(BTreeRecordOps, SmallerKeyRekeysEveryLevel) {
  open();
  Model model;
  // Starting at 100 leaves smaller numbers free for the insertion below.
  for (unsigned i = 100; i < 2000; i++) {
    std::string k = make_key(numbered(i)), d(20, 'x');
    ASSERT_EQ(insert(tree, k, d), 0);
    model[k] = d;
  }
  // Three levels mean that at least two index nodes, including the root, name the leftmost key.
  ASSERT_GE(bt_header(tree)->treeDepth, 3);
  std::string k = make_key(numbered(1));
  // An index record holds the first key of its child. A new smallest key therefore has to be
  // carried up from the leaf to the root, or searches would start from outdated keys.
  ASSERT_EQ(insert(tree, k, "first!"), 0);
  model[k] = "first!";
  EXPECT_EQ(verify_tree(tree, &model), "");
}

TEST_F(BTreeRecordOps, FullLeafEvensOutWithItsLeftSibling) {
  open(512, 40, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 16);
  Model model;
  // Fill until the root leaf splits, then keep adding at the right end so
  // that the right leaf fills while its left sibling has room.
  unsigned i = 0;
  while (bt_header(tree)->treeDepth < 2) {
    std::string k = make_key(numbered(i++)), d(30, 'd');
    ASSERT_EQ(insert(tree, k, d), 0);
    model[k] = d;
  }
  // Delete from the left leaf so that it has room.
  for (unsigned j = 0; j < 4; j++) {
    // Keys 0 to 3 are the smallest, so all of them leave the left leaf.
    std::string k = make_key(numbered(j));
    ASSERT_EQ(erase(tree, k), 0);
    model.erase(k);
  }
  uint32_t free_before = bt_header(tree)->freeNodes;
  // This counts insertions that took no new node, not leaves.
  uint32_t leaves_before = 0;
  for (;;) {
    std::string k = make_key(numbered(i++)), d(30, 'd');
    uint32_t free_now = bt_header(tree)->freeNodes;
    ASSERT_EQ(insert(tree, k, d), 0);
    model[k] = d;
    ASSERT_EQ(verify_tree(tree, &model), "");
    // The free count changes only when a node is taken, so a change marks the split.
    if (bt_header(tree)->freeNodes != free_now)
      break; // a split at last
    leaves_before++;
  }
  // A split right away would leave this at 0. More than two free insertions mean that records
  // moved into the space made in the left leaf.
  EXPECT_GT(leaves_before, 2u) << "the left sibling took records before any split";
  EXPECT_LT(bt_header(tree)->freeNodes, free_before);
}

TEST_F(BTreeRecordOps, DeletingTheOnlyRecordEmptiesTheTree) {
  open(512, 40, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 8);
  ASSERT_EQ(insert(tree, make_key("k"), "v"), 0);
  uint32_t leaf = bt_header(tree)->rootNode;
  ASSERT_EQ(erase(tree, make_key("k")), 0);
  BTreeHeaderRecord *h = bt_header(tree);
  // An empty tree has no root leaf: root, depth and both ends of the leaf chain return to 0, and
  // the freed node makes 7 free again.
  EXPECT_EQ(h->rootNode, 0u);
  EXPECT_EQ(h->treeDepth, 0);
  EXPECT_EQ(h->firstLeafNode, 0u);
  EXPECT_EQ(h->lastLeafNode, 0u);
  EXPECT_EQ(h->leafRecords, 0u);
  EXPECT_EQ(h->freeNodes, 7u);
  ASSERT_EQ(bt_flush(tree), 0);
  std::vector<uint8_t> zeros(512, 0);
  // The leaf number was noted before the deletion, because the header no longer names it.
  EXPECT_EQ(std::vector<uint8_t>(client.node(leaf, 512), client.node(leaf, 512) + 512), zeros);
  EXPECT_EQ(verify_tree(tree), "");
  // The next insertion starts a new leaf root.
  ASSERT_EQ(insert(tree, make_key("k2"), "v"), 0);
  EXPECT_EQ(verify_tree(tree), "");
}

TEST_F(BTreeRecordOps, EmptyingTheSecondLeafCollapsesTheRoot) {
  open();
  Model model;
  unsigned i = 0;
  while (bt_header(tree)->treeDepth < 2) {
    std::string k = make_key(numbered(i++)), d(40, 'd');
    ASSERT_EQ(insert(tree, k, d), 0);
    model[k] = d;
  }
  // Delete from the right end until the root collapses.
  while (bt_header(tree)->treeDepth == 2) {
    // The model is ordered like the tree, so its last entry is the rightmost record. Its key is
    // needed for the tree call before the entry is erased.
    auto last = std::prev(model.end());
    ASSERT_EQ(erase(tree, last->first), 0);
    model.erase(last);
    ASSERT_EQ(verify_tree(tree, &model), "");
  }
  EXPECT_EQ(bt_header(tree)->treeDepth, 1);
  // When the second leaf is gone, the root index has a single child, and that leaf takes its place
  // as root.
  EXPECT_EQ(bt_header(tree)->rootNode, bt_header(tree)->firstLeafNode);
}

TEST_F(BTreeRecordOps, MissingKeysFailWithTheSearchsReason) {
  open();
  // Only even numbers from 0 to 198 go in, so 51 falls inside the range and 999 above it.
  for (unsigned i = 0; i < 200; i += 2)
    ASSERT_EQ(insert(tree, make_key(numbered(i)), std::string(30, 'z')), 0);
  ASSERT_GE(bt_header(tree)->treeDepth, 2);
  EXPECT_EQ(erase(tree, make_key(numbered(51))), -1); // between two records of a leaf
  EXPECT_EQ(bt_error(tree), 0x200D);
  EXPECT_EQ(erase(tree, make_key(numbered(999))), -1); // after every key
  // The two misses give different errors, because the key beyond the end is reported as such and
  // not as a plain mismatch.
  EXPECT_EQ(bt_error(tree), 0x2006);
}

TEST_F(BTreeRecordOps, DataForKeyReusesOrReplacesTheBuffer) {
  open();
  std::string d(40, 'q');
  ASSERT_EQ(insert(tree, make_key("key"), d), 0);
  std::string k = make_key("key");
  // The buffer comes from malloc because the call may replace it. Whatever pointer comes back
  // belongs to the caller, who frees it.
  void *buffer = malloc(100);
  void *original = buffer;
  uint32_t len = 100;
  ASSERT_EQ(bt_data_for_key(tree, k.data(), uint16_t(k.size()), &buffer, &len), 0);
  // 100 bytes are enough for 40, so the same buffer is filled and len is lowered to the true size.
  EXPECT_EQ(buffer, original);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(std::string(static_cast<char *>(buffer), 40), d);
  free(buffer);
  buffer = malloc(10);
  len = 10;
  // 10 bytes are too few for 40, so a larger buffer is returned through the pointer and len rises
  // to 40.
  ASSERT_EQ(bt_data_for_key(tree, k.data(), uint16_t(k.size()), &buffer, &len), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(std::string(static_cast<char *>(buffer), 40), d);
  free(buffer);
  std::string missing = make_key("kex");
  buffer = nullptr;
  EXPECT_EQ(bt_data_for_key(tree, missing.data(), uint16_t(missing.size()), &buffer, &len), -1);
  EXPECT_EQ(bt_error(tree), 0x300D);
}

TEST_F(BTreeRecordOps, RecordTooLargeForANodeFailsCleanly) {
  open(512, 40);
  ASSERT_EQ(insert(tree, make_key("a"), std::string(100, 'a')), 0);
  ASSERT_EQ(insert(tree, make_key("b"), std::string(300, 'b')), 0);
  LogCapture capture;
  // A node of 512 bytes has 494 left for a single record after the descriptor and two offsets. The
  // 492 data bytes and the two-byte key length use them up, leaving none for the key.
  EXPECT_EQ(insert(tree, make_key("c"), std::string(492, 'c')), -1);
  EXPECT_EQ(bt_error(tree), 0x1005);
  EXPECT_TRUE(capture.contains("Yikes! failed to insert."));
  // The failed insertion must leave the two earlier records in a consistent tree.
  EXPECT_EQ(verify_tree(tree), "");
}

// ---- Random sequences against a model -------------------------------------------

struct RandomCase {
  const char *name;
  uint32_t node_size;
  uint32_t max_key;
  uint32_t attributes;
  unsigned operations;
  size_t max_data;
  unsigned verify_every;
  unsigned seed;
};

class BTreeRandomRecordOps : public ::testing::TestWithParam<RandomCase> {};

TEST_P(BTreeRandomRecordOps, AgreesWithAModel) {
  const RandomCase &c = GetParam();
  MemClient client;
  set_alloc_client(&client);
  BTree *tree = create_tree(client, c.node_size, c.max_key, c.attributes, 1);
  ASSERT_NE(tree, nullptr);
  // std::mt19937 is fully specified by the standard, so a seed yields the same numbers on each
  // platform.
  std::mt19937 rng(c.seed);
  Model model;
  const size_t max_content = c.max_key - 1;
  auto random_key = [&] {
    size_t len = 1 + rng() % max_content;
    std::string s(len, ' ');
    for (auto &ch : s)
      ch = static_cast<char>('a' + rng() % 4); // few letters: many shared prefixes
    return make_key(s);
  };
  unsigned inserts = 0, deletes = 0;
  uint32_t max_depth = 0, max_total = 0;
  for (unsigned op = 0; op < c.operations; op++) {
    // Grow for the first 60% of the run, then shrink.
    bool grow = op < c.operations * 6 / 10 ? rng() % 4 != 0 : rng() % 4 == 0;
    // An empty model has nothing to delete, so it forces an insertion.
    if (grow || model.empty()) {
      std::string k = random_key();
      // Data lengths are even: records pad odd data, and the pad reads back.
      std::string d(2 * (rng() % (c.max_data / 2 + 1)), static_cast<char>('A' + rng() % 26));
      int r = insert(tree, k, d);
      // The model is asked before it is changed, so a repeated key is expected to be refused and
      // its first data to stay.
      if (model.count(k)) {
        ASSERT_EQ(r, -1);
        ASSERT_EQ(bt_error(tree), 0x100A);
      } else {
        ASSERT_EQ(r, 0) << "insert failed, tree error " << bt_error(tree) << " at op " << op;
        model[k] = d;
        inserts++;
      }
    } else {
      auto it = model.begin();
      // std::map has no random access, so the victim is reached by stepping from the start.
      std::advance(it, rng() % model.size());
      ASSERT_EQ(erase(tree, it->first), 0) << "delete failed, tree error " << bt_error(tree) << " at op " << op;
      model.erase(it);
      deletes++;
    }
    max_depth = std::max<uint32_t>(max_depth, bt_header(tree)->treeDepth);
    // The highest node count seen is kept for the check after reopening, since deletions must not
    // shrink the file.
    max_total = std::max(max_total, bt_header(tree)->totalNodes);
    // The last operation is always verified, even when it is no multiple of verify_every.
    if (op % c.verify_every == 0 || op + 1 == c.operations) {
      std::string why = verify_tree(tree, &model);
      ASSERT_EQ(why, "") << "after op " << op;
    }
  }
  // Drain the rest, so that root collapse runs down to the empty tree.
  while (!model.empty()) {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    ASSERT_EQ(erase(tree, it->first), 0);
    model.erase(it);
    if (model.size() % c.verify_every == 0) {
      ASSERT_EQ(verify_tree(tree, &model), "");
    }
  }
  EXPECT_EQ(verify_tree(tree, &model), "");
  EXPECT_EQ(bt_header(tree)->rootNode, 0u);
  // A shallow tree would leave the split and merge of index nodes barely tried, so the run has to
  // reach three levels.
  EXPECT_GE(max_depth, 3u) << "the run should build a deep tree";
  ASSERT_EQ(bt_flush(tree), 0);
  ASSERT_EQ(bt_close(tree), 0);

  // The file reopens to the same empty tree.
  tree = bt_open(client.callbacks(), &client, test_key_compare, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(verify_tree(tree), "");
  EXPECT_EQ(bt_header(tree)->totalNodes, max_total);
  EXPECT_EQ(bt_close(tree), 0);
  set_alloc_client(nullptr);
  RecordProperty("inserts", inserts);
  RecordProperty("deletes", deletes);
}

// The first four cases cover the four combinations of the two key attributes. The fifth repeats
// the first combination with larger records and is verified every 250 operations.
INSTANTIATE_TEST_SUITE_P(
    BTree, BTreeRandomRecordOps,
    ::testing::Values(RandomCase{"BigVariableKeys", 512, 40, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 2000, 60, 1, 1},
                      RandomCase{"SmallKeysPaddedIndex", 512, 30, 0, 2000, 50, 1, 2},
                      RandomCase{"BigKeysPaddedIndex", 512, 24, BT_BIG_KEYS, 2000, 70, 1, 3},
                      RandomCase{"SmallKeysVariableIndex", 1024, 60, BT_VARIABLE_INDEX_KEYS, 2000, 120, 1, 4},
                      // Large records: thousands of nodes, so the file grows past
                      // the header's map and gains map nodes.
                      RandomCase{"GrowsMapNodes", 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 7000, 220, 250, 5}),
    [](const ::testing::TestParamInfo<RandomCase> &info) { return std::string(info.param.name); });

TEST(BTreeRecordOpsGrowth, TreeGrowsThroughExtendAndGainsMapNodes) {
  MemClient client;
  BTree *tree = create_tree(client, 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1);
  ASSERT_NE(tree, nullptr);
  Model model;
  // At most two records with 200 data bytes fit a 512-byte leaf, so the node count rises quickly.
  // The loop ends above 2058 nodes, past the 2048 that the header's map covers.
  for (unsigned i = 0; bt_header(tree)->totalNodes <= 2048 + 10; i++) {
    std::string k = make_key(numbered(i, 8)), d(200, 'g');
    ASSERT_EQ(insert(tree, k, d), 0);
    model[k] = d;
  }
  EXPECT_EQ(verify_tree(tree, &model), "");
  // The first map node sits at the first node it covers.
  uint8_t *header = bt_get_buffer(tree, 0);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(get32(header), 2048u);
  // The buffer is handed back before the tree is closed below.
  bt_release_buffer(tree, header);
  EXPECT_EQ(bt_node_in_use(tree, 2048), 1);
  EXPECT_EQ(bt_close(tree), 0);
}

} // namespace
