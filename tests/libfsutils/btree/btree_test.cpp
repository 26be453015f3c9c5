// The B-tree file format as bt_create writes it, the node checks on read,
// and the node buffer cache with its failure paths.
#include "libfsutils/btree/btree.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btrecops.h"
#include "platform/foundation/assertion.h"
#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// ---- The new-file layout ----------------------------------------------------------

struct CreateCase {
  const char *name;
  uint32_t node_size, max_key, attributes, nodes;
  uint32_t stored_attributes, map_nodes, free_nodes;
};

class BTreeCreateLayout : public ::testing::TestWithParam<CreateCase> {};

TEST_P(BTreeCreateLayout, WritesTheHeaderNodeAndMapNodesByteForByte) {
  const CreateCase &c = GetParam();
  MemClient client;
  client.grow_without_resize = true;
  BTree *t = create_tree(client, c.node_size, c.max_key, c.attributes, c.nodes);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(bt_close(t), 0);
  const uint32_t ns = c.node_size;
  const uint32_t n_nodes = c.nodes ? c.nodes : 1;
  ASSERT_EQ(client.grow_requests, std::vector<uint32_t>{n_nodes});
  ASSERT_GE(client.file.size(), uint64_t(c.map_nodes + 1) * ns);

  // Build the expected header node independently.
  std::vector<uint8_t> want(ns, 0);
  put32(&want[0], c.map_nodes ? 1 : 0);
  want[8] = 1;  // kind: header
  put16(&want[10], 3);
  uint8_t *hr = &want[14];
  put16(hr + 18, ns);
  put16(hr + 20, c.max_key);
  put32(hr + 22, n_nodes);
  put32(hr + 26, c.free_nodes);
  put32(hr + 38, c.stored_attributes);
  want[248] = 0x80;
  for (uint32_t i = 1; i <= c.map_nodes; i++)
    want[248 + i / 8] |= uint8_t(0x80 >> (i % 8));
  put16(&want[ns - 2], 14);
  put16(&want[ns - 4], 120);
  put16(&want[ns - 6], 248);
  put16(&want[ns - 8], ns - 8);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), client.node(0, ns)));

  for (uint32_t i = 1; i <= c.map_nodes; i++) {
    std::vector<uint8_t> map(ns, 0);
    put32(&map[0], i < c.map_nodes ? i + 1 : 0);
    map[8] = 2;
    put16(&map[10], 1);
    put16(&map[ns - 2], 14);
    put16(&map[ns - 4], ns - 6);
    EXPECT_TRUE(std::equal(map.begin(), map.end(), client.node(i, ns))) << "map node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BTree, BTreeCreateLayout,
    ::testing::Values(CreateCase{"Small", 512, 10, 0, 4, 0, 0, 3},
                      CreateCase{"ZeroNodesCountsAsOne", 512, 10, 0, 0, 0, 0, 0},
                      CreateCase{"LongKeysGetBigVariableKeys", 4096, 516, 0, 10, 0x6, 0, 9},
                      CreateCase{"AttributesPassThrough", 1024, 20, 0x2, 10, 0x2, 0, 9},
                      CreateCase{"HundredThousandNodesNeedThreeMapNodes", 4096, 10, 0, 100000, 0, 3, 99996},
                      CreateCase{"JustOverTheHeaderMap", 512, 10, 0, 2049, 0, 1, 2047}),
    [](const ::testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST(BTreeCreateLayout, NodeSizesBelow512AreWrittenButRefusedByOpen) {
  MemClient client;
  EXPECT_EQ(create_tree(client, 300, 10, 0, 4), nullptr);
  EXPECT_FALSE(client.writes.empty());
  EXPECT_TRUE(client.logged("bt_open: probably not a BTree file (node size: 300)"));
}

// ---- Opening ----------------------------------------------------------------------

TEST(BTreeOpen, RefusesShortFilesAndSmallNodeSizes) {
  MemClient client;
  int error = 0;
  client.file.assign(100, 0);
  EXPECT_EQ(bt_open(client.callbacks(), &client, test_key_compare, &error), nullptr);
  EXPECT_EQ(error, EIO);
  client.file.assign(1024, 0);
  put16(&client.file[32], 256);
  EXPECT_EQ(bt_open(client.callbacks(), &client, test_key_compare, &error), nullptr);
  EXPECT_EQ(error, EBADF);
  EXPECT_TRUE(client.logged("bt_open: probably not a BTree file (node size: 256)"));
}

// ---- Node checks ------------------------------------------------------------------

// A tree of 512-byte nodes with leaves 1 and 2 under index root 3.
struct SmallTree {
  MemClient client;
  static constexpr uint32_t ns = 512;
  uint32_t leaf = 0;

  SmallTree() {
    BTree *t = create_tree(client, ns, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 16);
    for (unsigned i = 0; bt_header(t)->treeDepth < 2; i++) {
      std::string k = make_key("k" + std::to_string(1000 + i)), d(40, 'd');
      bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size()));
    }
    leaf = bt_header(t)->firstLeafNode;
    bt_close(t);
  }
  uint8_t *node(uint32_t n) { return client.node(n, ns); }
  BTree *open() { return bt_open(client.callbacks(), &client, test_key_compare, nullptr); }
};

struct NodeCheckCase {
  const char *name;
  std::function<void(SmallTree &)> corrupt;
  uint32_t node_to_get; // 0: the first leaf, ~0u: the root
  const char *message;
};

class BTreeNodeChecks : public ::testing::TestWithParam<NodeCheckCase> {};

TEST_P(BTreeNodeChecks, RefuseADamagedNodeOnRead) {
  const NodeCheckCase &c = GetParam();
  SmallTree s;
  c.corrupt(s);
  BTree *t = s.open();
  ASSERT_NE(t, nullptr);
  uint32_t node = c.node_to_get == 0 ? s.leaf : c.node_to_get == ~0u ? get32(s.node(0) + 14 + 2) : c.node_to_get;
  s.client.log.clear();
  EXPECT_EQ(bt_get_buffer(t, node), nullptr);
  EXPECT_EQ(bt_error(t), 6);
  EXPECT_TRUE(s.client.logged(c.message)) << (s.client.log.empty() ? "no log line" : s.client.log[0]);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

const uint32_t ns = SmallTree::ns;

INSTANTIATE_TEST_SUITE_P(
    BTree, BTreeNodeChecks,
    ::testing::Values(
        NodeCheckCase{"HeaderKindAtAnotherNode", [](SmallTree &s) { s.node(s.leaf)[8] = 1; }, 0,
                      "Unknown node type 1 in node"},
        NodeCheckCase{"FirstRecordNot14", [](SmallTree &s) { put16(s.node(s.leaf) + ns - 2, 16); }, 0,
                      "First record pointer 16 != 14"},
        NodeCheckCase{"FLinkOutOfRange", [](SmallTree &s) { put32(s.node(s.leaf), 999); }, 0,
                      "fLink is out of range (999, node count 16)"},
        NodeCheckCase{"BLinkOutOfRange", [](SmallTree &s) { put32(s.node(s.leaf) + 4, 16); }, 0,
                      "bLink is out of range (16, node count 16)"},
        NodeCheckCase{"ReservedSet", [](SmallTree &s) { put16(s.node(s.leaf) + 12, 7); }, 0,
                      "reserved field is set to 00000007"},
        // The free-space offset may not reach into the offset table.
        NodeCheckCase{"FreeSpaceOffsetOneSlotTooFar",
                      [](SmallTree &s) {
                        uint8_t *n = s.node(s.leaf);
                        uint32_t nrec = get16(n + 10);
                        put16(n + ns - 2 * (nrec + 1), ns - 2 * nrec);
                      },
                      0, "is damaged"},
        NodeCheckCase{"OffsetsDescend",
                      [](SmallTree &s) {
                        uint8_t *n = s.node(s.leaf);
                        uint16_t a = get16(n + ns - 4), b = get16(n + ns - 6);
                        put16(n + ns - 4, b);
                        put16(n + ns - 6, a);
                      },
                      0, "is damaged"},
        NodeCheckCase{"RecordCountOverlapsTheDescriptor", [](SmallTree &s) { put16(s.node(s.leaf) + 10, 300); }, 0,
                      "is damaged"},
        NodeCheckCase{"KeyLongerThanMaxKeyLength", [](SmallTree &s) { put16(s.node(s.leaf) + 14, 21); }, 0,
                      "is damaged"},
        NodeCheckCase{"IndexChildBeyondTheTree",
                      [](SmallTree &s) {
                        uint32_t root = get32(s.node(0) + 14 + 2);
                        uint8_t *r = s.node(root);
                        uint32_t klen = get16(r + 14);
                        put32(r + 14 + 2 + klen + (klen % 2), 16);
                      },
                      ~0u, "is damaged"},
        NodeCheckCase{"MapNodeWithTwoRecords",
                      [](SmallTree &s) {
                        uint8_t *n = s.node(9);
                        memset(n, 0, ns);
                        n[8] = 2;
                        put16(n + 10, 2);
                        put16(n + ns - 2, 14);
                        put16(n + ns - 4, 100);
                        put16(n + ns - 6, 200);
                      },
                      9, "Map node 9 is invalid"}),
    [](const ::testing::TestParamInfo<NodeCheckCase> &info) { return std::string(info.param.name); });

TEST(BTreeNodeChecks, HeaderWithTwoRecordsIsRefusedAtOpen) {
  SmallTree s;
  put16(s.node(0) + 10, 2);
  int error = 0;
  EXPECT_EQ(bt_open(s.client.callbacks(), &s.client, test_key_compare, &error), nullptr);
  EXPECT_EQ(error, EBADF);
  EXPECT_TRUE(s.client.logged("bad BTree header node { fLink = 0, bLink = 0, kind = 1, height = 0, numRecords = 2"));
}

TEST(BTreeNodeChecks, HeaderRecordMustDescribeTheTree) {
  SmallTree s;
  put32(s.node(0) + 14 + 2, 40); // rootNode beyond totalNodes
  int error = 0;
  EXPECT_EQ(bt_open(s.client.callbacks(), &s.client, test_key_compare, &error), nullptr);
  EXPECT_EQ(error, EBADF);
  EXPECT_TRUE(s.client.logged("Header record is damaged"));
}

// Nodes that hold one index record of the longest key but not two: such
// trees (1024-byte catalog nodes with 516-byte keys exist in the wild) are
// read, but a split could not build a new root, so they are not changed.
TEST(BTreeNodeChecks, TreeTooSmallForTwoLongestIndexKeysIsReadButNotChanged) {
  SmallTree s;
  put16(s.node(0) + 14 + 20, 250); // maxKeyLength: one 259-byte index record fits a node, two do not
  BTree *t = s.open();
  ASSERT_NE(t, nullptr);
  std::string k = make_key("k1000");
  void *data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(bt_data_for_key(t, k.data(), uint16_t(k.size()), &data, &len), 0);
  EXPECT_EQ(len, 40u);
  free(data);
  std::string nk = make_key("new"), nd(10, 'n');
  EXPECT_EQ(bt_insert_record_unsafe(t, nk.data(), uint16_t(nk.size()), nd.data(), uint16_t(nd.size())), -1);
  EXPECT_EQ(bt_delete_record_unsafe(t, k.data(), uint16_t(k.size())), -1);
  bt_close(t);

  // Without variable-length index keys every index record has the longest
  // key, so the same header is damage.
  put32(s.node(0) + 14 + 38, BT_BIG_KEYS);
  int error = 0;
  EXPECT_EQ(bt_open(s.client.callbacks(), &s.client, test_key_compare, &error), nullptr);
  EXPECT_EQ(error, EBADF);
}

TEST(BTreeNodeChecks, ADamagedLeafFailsSearchesInsteadOfBeingTrusted) {
  SmallTree s;
  uint8_t *n = s.node(s.leaf);
  put16(n + 10, get16(n + 10) + 1); // one record more than the offsets hold
  BTree *t = s.open();
  ASSERT_NE(t, nullptr);
  std::string k = make_key("k1000");
  EXPECT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), "xx", 2), -1);
  EXPECT_EQ(bt_error(t), 0x1001);
  EXPECT_EQ(bt_delete_record_unsafe(t, k.data(), uint16_t(k.size())), -1);
  bt_close_ex(t, BT_CLOSE_DISCARD);
}

// ---- Node buffers -------------------------------------------------------------------

class BTreeBuffers : public ::testing::Test {
protected:
  MemClient client;
  BTree *t = nullptr;
  void SetUp() override {
    t = create_tree(client, 512, 10, 0, 600);
    ASSERT_NE(t, nullptr);
    client.clear_counters();
  }
  void TearDown() override {
    if (t)
      bt_close_ex(t, BT_CLOSE_DISCARD);
  }
  // A valid empty leaf in the file at node n.
  void write_empty_leaf(uint32_t n) {
    uint8_t *b = client.node(n, 512);
    memset(b, 0, 512);
    b[8] = 0xFF;
    b[9] = 1;
    put16(b + 510, 14);
  }
};

TEST_F(BTreeBuffers, TheSameNodeIsReadOnceAndShared) {
  write_empty_leaf(5);
  uint8_t *a = bt_get_buffer(t, 5);
  uint8_t *b = bt_get_buffer(t, 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(client.reads.size(), 1u);
  bt_release_buffer(t, a);
  bt_release_buffer(t, b);
  EXPECT_EQ(bt_get_buffer(t, 5), a);
  EXPECT_EQ(client.reads.size(), 1u);
  EXPECT_EQ(bt_buffer_node(a), 5u);
  bt_release_buffer(t, a);
}

TEST_F(BTreeBuffers, AShortReadFailsUntilTheCacheForgetsIt) {
  write_empty_leaf(5);
  client.fail_read = [](uint64_t off, uint64_t) { return off == 5 * 512; };
  EXPECT_EQ(bt_get_buffer(t, 5), nullptr);
  EXPECT_EQ(bt_error(t), 2);
  client.fail_read = nullptr;
  size_t reads = client.reads.size();
  EXPECT_EQ(bt_get_buffer(t, 5), nullptr);
  EXPECT_EQ(client.reads.size(), reads);
  bt_invalidate_buffers(t);
  uint8_t *b = bt_get_buffer(t, 5);
  EXPECT_NE(b, nullptr);
  bt_release_buffer(t, b);
}

TEST_F(BTreeBuffers, NewBuffersComeBackDirtyButCachedNodesUnchanged) {
  uint8_t *b = bt_get_new_buffer(t, 7);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(client.reads.empty());
  write_empty_leaf(7);
  memcpy(b, client.node(7, 512), 512);
  bt_release_buffer(t, b);
  ASSERT_EQ(bt_flush(t), 0);
  EXPECT_EQ(client.writes.size(), 1u);

  write_empty_leaf(8);
  uint8_t *c = bt_get_buffer(t, 8);
  bt_release_buffer(t, c);
  client.clear_counters();
  EXPECT_EQ(bt_get_new_buffer(t, 8), c);
  bt_release_buffer(t, c);
  ASSERT_EQ(bt_flush(t), 0);
  EXPECT_TRUE(client.writes.empty()) << "a cached clean node stays clean";
}

TEST_F(BTreeBuffers, The257thIdleBufferWritesTheOldestDirtyOneFirst) {
  std::vector<uint8_t *> held;
  for (uint32_t n = 1; n <= 257; n++) {
    write_empty_leaf(n);
    held.push_back(bt_get_buffer(t, n));
  }
  bt_mark_buffer_dirty(t, held[0]);
  for (uint32_t i = 0; i < 256; i++)
    bt_release_buffer(t, held[i]);
  EXPECT_TRUE(client.writes.empty());
  bt_release_buffer(t, held[256]);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.writes[0].first, 512u);
}

TEST_F(BTreeBuffers, AMissRecyclesTheOldestIdleBuffer) {
  write_empty_leaf(1);
  write_empty_leaf(2);
  uint8_t *a = bt_get_buffer(t, 1);
  bt_mark_buffer_dirty(t, a);
  bt_release_buffer(t, a);
  uint8_t *b = bt_get_buffer(t, 2);
  EXPECT_EQ(a, b) << "no new buffer while one is idle";
  ASSERT_EQ(client.writes.size(), 1u) << "the dirty idle buffer is written before reuse";
  bt_release_buffer(t, b);
}

TEST_F(BTreeBuffers, DirtyBuffersAreNotWrittenAfterInvalidation) {
  write_empty_leaf(5);
  uint8_t *b = bt_get_buffer(t, 5);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  bt_invalidate_buffers(t);
  size_t reads = client.reads.size();
  ASSERT_NE(bt_header(t), nullptr);
  EXPECT_EQ(client.reads.size(), reads + 1) << "the header is read again";
  ASSERT_EQ(bt_flush(t), 0);
  EXPECT_TRUE(client.writes.empty());
}

TEST_F(BTreeBuffers, FailedWriteFailsFlushAndTheNodeStaysFailed) {
  write_empty_leaf(5);
  uint8_t *b = bt_get_buffer(t, 5);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  client.fail_write = [](uint64_t off, uint64_t) { return off == 5 * 512; };
  EXPECT_EQ(bt_flush(t), -1);
  EXPECT_EQ(bt_error(t), 1);
  EXPECT_EQ(bt_get_buffer(t, 5), nullptr);
  client.clear_counters();
  EXPECT_EQ(bt_flush(t), 0) << "the failed node is not written again";
  EXPECT_TRUE(client.writes.empty());
}

TEST_F(BTreeBuffers, CloseFailsWhenItsFlushFails) {
  write_empty_leaf(5);
  uint8_t *b = bt_get_buffer(t, 5);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  client.fail_write = [](uint64_t off, uint64_t) { return off == 5 * 512; };
  EXPECT_EQ(bt_close(t), -1);
  EXPECT_EQ(client.closes, 1);
  t = nullptr;
}

TEST_F(BTreeBuffers, CloseFlushesOrDiscards) {
  write_empty_leaf(5);
  uint8_t *b = bt_get_buffer(t, 5);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  client.close_result = 3;
  EXPECT_EQ(bt_close(t), 3);
  EXPECT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.closes, 1);

  client.clear_counters();
  t = bt_open(client.callbacks(), &client, test_key_compare, nullptr);
  b = bt_get_buffer(t, 5);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  EXPECT_EQ(bt_close_ex(t, BT_CLOSE_DISCARD), 3);
  EXPECT_TRUE(client.writes.empty());
  t = nullptr;
}

TEST_F(BTreeBuffers, CloseTakesLeakedBuffersAndIteratorsBack) {
  write_empty_leaf(5);
  uint8_t *b = bt_get_buffer(t, 5);
  BTreeIterator *it = bti_create(t);
  ASSERT_EQ(bti_goto_record(it, 5, 0), 0);
  (void)b;
  EXPECT_EQ(bt_close(t), 0);
  EXPECT_TRUE(client.logged("leaked (at node 5, record 0)"));
  EXPECT_TRUE(client.logged("leaked (node 5)"));
  t = nullptr;
}

TEST_F(BTreeBuffers, AllocationFailureIsTreeError7) {
  write_empty_leaf(5);
  set_alloc_client(&client);
  client.allocs_left = 0;
  EXPECT_EQ(bt_get_buffer(t, 5), nullptr);
  EXPECT_EQ(bt_error(t), 7);
  client.allocs_left = -1;
  set_alloc_client(nullptr);
}

TEST(BTreeAssertions, RaiseThroughTheAssertionHandler) {
  MemClient client;
  BTree *t = create_tree(client, 512, 10, 0, 4);
  try {
    bt_get_buffer(t, ~0u);
    FAIL() << "no assertion";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("Assertion node != ~0u failed in bt_get_buffer_ex"), std::string::npos)
        << e.what();
  }
  bt_close(t);
}

} // namespace

namespace {

TEST(BTreeDump, PrintsHeaderIndexLevelsAndLeaves) {
  MemClient client;
  BTree *t = create_tree(client, 512, 20, BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, 1);
  for (unsigned i = 0; bt_header(t)->treeDepth < 3; i++) {
    std::string k = make_key("d" + std::to_string(1000 + i)), d(30, 'x');
    ASSERT_EQ(bt_insert_record_unsafe(t, k.data(), uint16_t(k.size()), d.data(), uint16_t(d.size())), 0);
  }
  ::testing::internal::CaptureStderr();
  bt_dump(t, true);
  BTreeStackIterator it(t);
  ASSERT_EQ(bti_goto_first_record_unsafe(it), 0);
  bti_dump_node(it);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Header\n======\n\ntreeDepth:      3\n"), std::string::npos);
  EXPECT_NE(out.find("Index Nodes\n===========\n"), std::string::npos);
  EXPECT_NE(out.find("\n\nLeaf Nodes\n==========\n"), std::string::npos);
  EXPECT_NE(out.find("{ 05 64 31 30 30 30 } "), std::string::npos) << "the first key, byte by byte";
  EXPECT_NE(out.find("30 bytes of data:"), std::string::npos);
  EXPECT_NE(out.find("node " + std::to_string(bt_header(t)->firstLeafNode) + " {\n  fLink = "), std::string::npos);
  bti_stack_cleanup_abc(it);
  bt_close(t);
}

} // namespace
