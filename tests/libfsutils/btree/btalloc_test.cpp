// Node allocation, freeing and file growth through the node map.
#include "libfsutils/btree/btalloc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/libfsutils/btree/btree_fixture.h"

using namespace btreetest;

namespace {

// Checks how nodes are claimed, allocated, freed and added, using a tree whose storage is an
// in-memory client. The fixture tests call open to build the tree, then compare results with the
// header's counts, the node map, and the requests and bytes the client holds. The extension
// failure and looping chain tests instead close a tree, damage its stored bytes and reopen it, so
// that the code meets the damage on reading. Node 0 holds the header, so even a fresh tree has a
// node in use.
class BTreeAlloc : public ::testing::Test {
protected:
  MemClient client;
  BTree *t = nullptr;
  // Clearing the counters last keeps the creation's own I/O out of what a test counts. A failed
  // assertion here returns from open only, not from the test that called it.
  void open(uint32_t node_size, uint32_t nodes) {
    t = create_tree(client, node_size, 10, 0, nodes);
    ASSERT_NE(t, nullptr);
    client.clear_counters();
  }
  // t is still null if creation failed, so the close is conditional.
  void TearDown() override {
    if (t)
      bt_close(t);
  }
  BTreeHeaderRecord *h() { return bt_header(t); }
  // Node 0 begins at offset 0, so a write there is a header write. Only writes recorded since the
  // last clear_counters are seen.
  bool header_written() {
    for (auto &[off, len] : client.writes)
      if (off == 0)
        return true;
    return false;
  }
};

TEST_F(BTreeAlloc, TakesTheLowestFreeNodeAndWritesTheHeaderAtOnce) {
  open(4096, 100);
  // Claiming 1 to 9 next to the header's node 0 leaves 100 - 10 = 90 nodes free, with 10 the
  // lowest.
  for (uint32_t n = 1; n < 10; n++)
    ASSERT_EQ(bt_claim_node(t, n), 0);
  EXPECT_EQ(h()->freeNodes, 90u);
  client.clear_counters();
  EXPECT_EQ(bt_alloc_node(t), 10u);
  EXPECT_EQ(h()->freeNodes, 89u);
  EXPECT_TRUE(header_written());
  EXPECT_EQ(bt_node_in_use(t, 10), 1);
  EXPECT_EQ(bt_node_in_use(t, 11), 0);
}

TEST_F(BTreeAlloc, ReservesBeforeTheLastFreeNodeGoes) {
  open(512, 3);
  ASSERT_EQ(bt_claim_node(t, 1), 0);
  ASSERT_EQ(h()->freeNodes, 1u);
  // With one free node left, the client is asked for room before that node is handed out. This
  // request names the present total of 3; only the next allocation, with nothing free, needs a
  // fourth node.
  EXPECT_EQ(bt_alloc_node(t), 2u);
  ASSERT_EQ(client.grow_requests.size(), 1u);
  EXPECT_EQ(client.grow_requests[0], 3u); // totalNodes + 0
  EXPECT_EQ(h()->freeNodes, 0u);
  EXPECT_EQ(bt_alloc_node(t), 3u);
  ASSERT_EQ(client.grow_requests.size(), 2u);
  EXPECT_EQ(client.grow_requests[1], 4u); // totalNodes + 1
  EXPECT_EQ(h()->totalNodes, 4u);
}

TEST_F(BTreeAlloc, GrowingPastTheHeaderMapAddsAMapNodeThatCoversItself) {
  // 512-byte nodes: the header's map holds 2048 bits.
  open(512, 2000);
  const uint32_t free_before = h()->freeNodes;
  ASSERT_EQ(bt_extend_tree(t, 3000), 0);
  EXPECT_EQ(h()->totalNodes, 3000u);
  // Of the 1000 added nodes one becomes the new map node, so only 999 are free.
  EXPECT_EQ(h()->freeNodes, free_before + 999);
  EXPECT_EQ(bt_node_in_use(t, 2048), 1);
  EXPECT_EQ(bt_node_in_use(t, 2049), 0);
  ASSERT_EQ(bt_flush(t), 0);
  // The first four bytes of a node are its forward link, which chains the header to the map node.
  EXPECT_EQ(get32(client.node(0, 512)), 2048u);
  uint8_t *m = client.node(2048, 512);
  EXPECT_EQ(int8_t(m[8]), 2);
  EXPECT_EQ(get16(m + 10), 1u);
  // Map bits run from the high bit down. The map node's first bit stands for node 2048, which is
  // the map node itself.
  EXPECT_EQ(m[14], 0x80);
  EXPECT_EQ(verify_tree(t), "");
  // Allocation now reaches into the new map node.
  uint32_t last = 0;
  // Taking the lowest free node each time uses 1 to 2047 and then 2049 to 2997, leaving 2998 and
  // 2999. Stopping there avoids asking the client to grow again.
  while (h()->freeNodes > 2) {
    last = bt_alloc_node(t);
    ASSERT_NE(last, 0u);
  }
  EXPECT_GT(last, 2048u);
  EXPECT_EQ(bt_node_in_use(t, last), 1);
}

TEST_F(BTreeAlloc, TheClientMayRoundTheGrowthUp) {
  open(512, 100);
  client.grow_unit = 64;
  ASSERT_EQ(bt_extend_tree(t, 1000), 0);
  // 1000 rounded up to a multiple of 64 is 1024. The header must record what the client granted,
  // not what was asked for; 1024 still fits the header's 2048 map bits, so no map node is taken.
  EXPECT_EQ(h()->totalNodes, 1024u);
  EXPECT_EQ(h()->freeNodes, 1023u);
}

TEST_F(BTreeAlloc, FreeingZeroesTheNodeAndNodeZeroIsNeverFreed) {
  open(512, 20);
  for (int i = 0; i < 12; i++)
    bt_alloc_node(t);
  ASSERT_EQ(bt_node_in_use(t, 12), 1);
  uint32_t free_before = h()->freeNodes;
  EXPECT_EQ(bt_free_node(t, 0), 0);
  EXPECT_EQ(h()->freeNodes, free_before);
  // The filler goes straight into the stored file, so the zeros found after the flush must have
  // been written by the free.
  memset(client.node(12, 512), 0xAB, 512);
  ASSERT_EQ(bt_free_node(t, 12), 0);
  EXPECT_EQ(bt_node_in_use(t, 12), 0);
  EXPECT_EQ(h()->freeNodes, free_before + 1);
  ASSERT_EQ(bt_flush(t), 0);
  std::vector<uint8_t> zeros(512, 0);
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), client.node(12, 512)));
  // Nodes are numbered 0 to 19, so 20 is the first number out of range.
  EXPECT_EQ(bt_free_node(t, 20), -1);
  EXPECT_EQ(bt_error(t), 5);
}

TEST_F(BTreeAlloc, ClaimingANodeInUseFails) {
  open(512, 20);
  uint32_t free_before = h()->freeNodes;
  EXPECT_EQ(bt_claim_node(t, 0), -1);
  EXPECT_EQ(h()->freeNodes, free_before);
  EXPECT_EQ(bt_claim_node(t, 5), 0);
  EXPECT_EQ(bt_claim_node(t, 5), -1);
  EXPECT_EQ(h()->freeNodes, free_before - 1);
  EXPECT_EQ(bt_claim_node(t, 100000), -1);
  // An unknown node answers -1, which callers must tell apart from 0 for free and 1 for in use.
  EXPECT_EQ(bt_node_in_use(t, 100000), -1);
}

TEST_F(BTreeAlloc, AFailedGrowChangesNothing) {
  open(512, 20);
  client.fail_grow = true;
  EXPECT_EQ(bt_extend_tree(t, 40), -1);
  EXPECT_EQ(bt_error(t), 4);
  EXPECT_EQ(h()->totalNodes, 20u);
  EXPECT_EQ(h()->freeNodes, 19u);
}

TEST_F(BTreeAlloc, AHeaderThatPromisesMissingNodesFailsInsteadOfAsserting) {
  open(512, 10);
  for (uint32_t n = 1; n < 10; n++)
    ASSERT_EQ(bt_claim_node(t, n), 0);
  h()->freeNodes = 5; // the map is full, the header says otherwise
  // The count of 5 hides the need to grow, so the search runs over a full map. It must end with
  // node 0, the failure value, and an error.
  EXPECT_EQ(bt_alloc_node(t), 0u);
  EXPECT_EQ(bt_error(t), 4);
}

// A failed extension leaves the old node counts, in memory and on disk.
struct ExtendFailure {
  const char *name;
  std::function<void(MemClient &)> damage;
};

class BTreeExtendFailures : public ::testing::TestWithParam<ExtendFailure> {};

TEST_P(BTreeExtendFailures, RestoreTheOldCounts) {
  MemClient client;
  BTree *t = create_tree(client, 512, 10, 0, 3000); // map node 1 covers nodes 2048..
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(bt_close(t), 0);
  // The damage falls between close and reopen, so no buffer of the old tree can hide or overwrite
  // it.
  GetParam().damage(client);
  t = bt_open(client.callbacks(), &client, test_key_compare, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(bt_extend_tree(t, 7000), -1); // needs a second map node
  EXPECT_EQ(bt_header(t)->totalNodes, 3000u);
  // The header and map node 1 are in use, hence 3000 - 2 free.
  EXPECT_EQ(bt_header(t)->freeNodes, 2998u);
  // Any changed count left in memory would reach the file here, where the next two checks look.
  // The header record follows the 14-byte node descriptor.
  bt_flush(t);
  EXPECT_EQ(get32(client.node(0, 512) + 14 + 22), 3000u) << "totalNodes on disk";
  EXPECT_EQ(get32(client.node(0, 512) + 14 + 26), 2998u) << "freeNodes on disk";
  bt_close_ex(t, BT_CLOSE_DISCARD);
  // The client is local to this test, so the allocation hook must not keep pointing at it.
  set_alloc_client(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BTree, BTreeExtendFailures,
                         ::testing::Values(
                             ExtendFailure{"MapNodeUnreadable",
                                           [](MemClient &c) {
                                             // Node 1 starts at byte 512, so only reads of the map
                                             // node fail.
                                             c.fail_read = [](uint64_t off, uint64_t) { return off == 512; };
                                           }},
                             ExtendFailure{"MapChainLoops", [](MemClient &c) { put32(c.node(1, 512), 1); }},
                             ExtendFailure{"MapChainReachesALeaf",
                                           [](MemClient &c) {
                                             put32(c.node(1, 512), 5);
                                             // Node 5 is made a well-formed empty leaf, so its
                                             // kind is what makes it unfit for the map chain.
                                             uint8_t *b = c.node(5, 512);
                                             b[8] = 0xFF;
                                             b[9] = 1;
                                             put16(b + 510, 14);
                                           }},
                             ExtendFailure{"NoMemoryForTheNewMapNode",
                                           [](MemClient &c) {
                                             set_alloc_client(&c);
                                             c.allocs_left = 2; // the tree and its header buffer
                                           }}),
                         [](const ::testing::TestParamInfo<ExtendFailure> &info) {
                           return std::string(info.param.name);
                         });

TEST(BTreeAllocChains, ALoopingMapChainEndsTheWalk) {
  MemClient client;
  BTree *t = create_tree(client, 512, 10, 0, 3000);
  bt_close(t);
  put32(client.node(1, 512), 1);
  t = bt_open(client.callbacks(), &client, test_key_compare, nullptr);
  // Map node 1 covers node 2500, so the answer is found before its link to itself matters.
  EXPECT_EQ(bt_node_in_use(t, 2500), 0);
  // A 512-byte node has at most 4096 bits, so header and map node together end below 2048 + 4096 =
  // 6144.
  EXPECT_EQ(bt_node_in_use(t, 6500), -1); // beyond the map: the loop is not followed for ever
  bt_close(t);
}

} // namespace
