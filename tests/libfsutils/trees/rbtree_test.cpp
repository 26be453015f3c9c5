// The red-black tree against a std::multiset model under long random
// sequences, with the shape and the augmented values checked after every
// step; the documented cases; programming errors; zones, destroy callbacks
// and the read-only sentinel.
#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/rbtree.h"
#include "platform/foundation/assertion.h"
#include "tree_checks.h"

namespace {

struct Item {
  int key;
  int serial;      // insertion order, to tell equal keys apart
  int weight;      // a value unrelated to the order
  int subtree_max; // augmented: the largest weight in the subtree
};

int compare_items(const void *a, const void *b, void *) {
  int x = static_cast<const Item *>(a)->key;
  int y = static_cast<const Item *>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

int compare_key(const void *key, const void *payload, void *) {
  int x = *static_cast<const int *>(key);
  int y = static_cast<const Item *>(payload)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

int recompute(rbtree *tree, const Item *item) {
  int m = item->weight;
  if (auto *l = static_cast<const Item *>(rbtree_left(tree, item)))
    m = std::max(m, l->subtree_max);
  if (auto *r = static_cast<const Item *>(rbtree_right(tree, item)))
    m = std::max(m, r->subtree_max);
  return m;
}

// The protocol a client like the tree bitmap relies on: recompute the node,
// stop when it did not change (unless it just replaced a removed node), else
// walk up while ancestors change.
rbtree_augment_result augment_max(void *payload, void *user_data, uint64_t carry) {
  auto *tree = *static_cast<rbtree **>(user_data);
  auto *item = static_cast<Item *>(payload);
  int m = recompute(tree, item);
  if (m == item->subtree_max && !(carry & RBTREE_AUGMENT_REPLACED))
    return {0, 0};
  item->subtree_max = m;
  for (auto *p = static_cast<Item *>(rbtree_parent(tree, item)); p != nullptr;
       p = static_cast<Item *>(rbtree_parent(tree, p))) {
    int pm = recompute(tree, p);
    if (pm == p->subtree_max)
      break;
    p->subtree_max = pm;
  }
  return {1, 0};
}

struct TreeFixture {
  rbtree *tree = nullptr;
  explicit TreeFixture(bool augmented = true, bool own_zone = false) {
    rbtree_params params{own_zone, &tree, compare_items, augmented ? augment_max : nullptr, nullptr};
    tree = rbtree_create_with(&params);
  }
  ~TreeFixture() { rbtree_destroy(tree); }

  Item *insert(int key, int serial = 0) {
    auto *item = static_cast<Item *>(rbtree_alloc_node(tree, sizeof(Item)));
    item->key = key;
    item->serial = serial;
    item->weight = (serial * 7919 + key * 104729) % 1000;
    item->subtree_max = item->weight;
    rbtree_insert_node(tree, item);
    return item;
  }

  std::vector<int> keys() const {
    std::vector<int> out;
    for (auto *i = static_cast<Item *>(rbtree_first(tree)); i; i = static_cast<Item *>(rbtree_next(tree, i)))
      out.push_back(i->key);
    return out;
  }

  const Item *find(int mode, int key) const {
    return static_cast<const Item *>(rbtree_find_with(tree, mode, compare_key, &key, nullptr));
  }
};

std::string check_augment(const rbtree *tree, const void *node) {
  if (node == nullptr)
    return "";
  auto *item = static_cast<const Item *>(node);
  if (item->subtree_max != recompute(const_cast<rbtree *>(tree), item))
    return "stale subtree_max at key " + std::to_string(item->key);
  if (rbtree_left(tree, node) == nullptr && rbtree_right(tree, node) == nullptr &&
      item->subtree_max != item->weight)
    return "leaf summary differs from its weight";
  std::string why = check_augment(tree, rbtree_left(tree, node));
  return why.empty() ? check_augment(tree, rbtree_right(tree, node)) : why;
}

TEST(RbTree, EqualKeysGoAfterExistingOnes) {
  TreeFixture t;
  t.insert(1, 0);
  t.insert(2, 1);
  t.insert(2, 2);
  t.insert(3, 3);
  std::vector<int> serials;
  for (auto *i = static_cast<Item *>(rbtree_first(t.tree)); i; i = static_cast<Item *>(rbtree_next(t.tree, i)))
    serials.push_back(i->serial);
  EXPECT_EQ(t.keys(), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(serials, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RbTree, FindModes) {
  TreeFixture t;
  for (int k : {10, 20, 30})
    t.insert(k);
  struct Case {
    int mode, key, expected; // expected 0: none
  } cases[] = {
      {RBTREE_FIND_GE, 15, 20}, {RBTREE_FIND_LE, 15, 10}, {RBTREE_FIND_GT, 20, 30},
      {RBTREE_FIND_LT, 20, 10}, {RBTREE_FIND_EXACT, 15, 0}, {RBTREE_FIND_EXACT, 20, 20},
      {RBTREE_FIND_GE, 20, 20}, {RBTREE_FIND_LE, 20, 20},   {RBTREE_FIND_GT, 30, 0},
      {RBTREE_FIND_LT, 10, 0},  {RBTREE_FIND_GE, 31, 0},    {RBTREE_FIND_LE, 9, 0},
      {5, 20, 0},               {-1, 20, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " key " + std::to_string(c.key));
    const Item *found = t.find(c.mode, c.key);
    if (c.expected == 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->key, c.expected);
    }
  }
  Item key{20, 0, 0, 0};
  EXPECT_EQ(static_cast<Item *>(rbtree_find(t.tree, RBTREE_FIND_GT, &key))->key, 30);
}

TEST(RbTree, EmptyTreeAndEnds) {
  TreeFixture t;
  EXPECT_EQ(rbtree_first(t.tree), nullptr);
  EXPECT_EQ(rbtree_last(t.tree), nullptr);
  EXPECT_EQ(rbtree_root(t.tree), nullptr);
  EXPECT_EQ(rbtree_count(t.tree), 0u);
  EXPECT_EQ(rbtree_alloc_node(t.tree, SIZE_MAX - 8), nullptr) << "a size that would overflow";
  Item *a = t.insert(1);
  Item *b = t.insert(2);
  EXPECT_EQ(rbtree_next(t.tree, b), nullptr);
  EXPECT_EQ(rbtree_prev(t.tree, a), nullptr);
  EXPECT_EQ(rbtree_parent(t.tree, rbtree_root(t.tree)), nullptr);
  EXPECT_FALSE(rbtree_is_left_child(t.tree, rbtree_root(t.tree)));
  rbtree_set_user_value(t.tree, &t);
  EXPECT_EQ(rbtree_user_value(t.tree), &t);
}

TEST(RbTree, WrongNodeStatesAreProgrammingErrors) {
  TreeFixture t;
  Item *in = t.insert(1);
  auto *out = static_cast<Item *>(rbtree_alloc_node(t.tree, sizeof(Item)));
  EXPECT_TRUE(rbtree_is_detached(t.tree, out));
  EXPECT_FALSE(rbtree_is_detached(t.tree, in));
  const std::string detachedText =
      "pnode->left == sentinel && pnode->right == sentinel && node_parent (pnode) == sentinel";
  try {
    rbtree_insert_node(t.tree, in);
    FAIL() << "inserting a node that is in the tree";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find(detachedText), std::string::npos) << e.what();
  }
  try {
    rbtree_release_node(t.tree, in);
    FAIL() << "releasing a node that is in the tree";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find(detachedText), std::string::npos) << e.what();
  }
  try {
    rbtree_remove_node(t.tree, out);
    FAIL() << "removing a detached node";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("node_parent (z) != sentinel"), std::string::npos) << e.what();
  }
  EXPECT_EQ(treechecks::check_shape(t.tree), "");
  // A removed node is detached and may go in again.
  rbtree_remove_node(t.tree, in);
  EXPECT_TRUE(rbtree_is_detached(t.tree, in));
  rbtree_insert_node(t.tree, in);
  rbtree_release_node(t.tree, out);
}

// A random sequence of inserts and deletes of keys with many duplicates,
// judged by a multiset, with the shape and augment values checked each step.
TEST(RbTree, AgreesWithMultisetModel) {
  for (bool zone : {false, true}) {
    SCOPED_TRACE(zone ? "own zone" : "library allocator");
    TreeFixture t(true, zone);
    std::multiset<int> model;
    std::vector<Item *> live;
    std::mt19937 rng(zone ? 108 : 801);
    std::uniform_int_distribution<int> key(0, 300);
    for (int step = 0; step < 4000; ++step) {
      bool grow = live.size() < 20 || (rng() % 100) < (live.size() < 400 ? 60 : 40);
      if (grow) {
        int k = key(rng);
        live.push_back(t.insert(k, step));
        model.insert(k);
      } else {
        size_t index = rng() % live.size();
        Item *victim = live[index];
        live[index] = live.back();
        live.pop_back();
        model.erase(model.find(victim->key));
        rbtree_delete_node(t.tree, victim);
      }
      ASSERT_EQ(treechecks::check_shape(t.tree), "") << "step " << step;
      ASSERT_EQ(check_augment(t.tree, rbtree_root(t.tree)), "") << "step " << step;
      if (step % 16 == 0) {
        ASSERT_EQ(t.keys(), std::vector<int>(model.begin(), model.end()));
        int probe = key(rng);
        auto ge = model.lower_bound(probe);
        auto gt = model.upper_bound(probe);
        const Item *found = t.find(RBTREE_FIND_GE, probe);
        EXPECT_EQ(found ? found->key : -1, ge == model.end() ? -1 : *ge);
        found = t.find(RBTREE_FIND_GT, probe);
        EXPECT_EQ(found ? found->key : -1, gt == model.end() ? -1 : *gt);
        found = t.find(RBTREE_FIND_LT, probe);
        EXPECT_EQ(found ? found->key : -1, ge == model.begin() ? -1 : *std::prev(ge));
        found = t.find(RBTREE_FIND_LE, probe);
        EXPECT_EQ(found ? found->key : -1, gt == model.begin() ? -1 : *std::prev(gt));
        found = t.find(RBTREE_FIND_EXACT, probe);
        EXPECT_EQ(found != nullptr, model.count(probe) > 0);
      }
    }
    ASSERT_EQ(rbtree_count(t.tree), model.size());
  }
}

// Each order against a walk of the shape itself.
TEST(RbTree, IterationOrders) {
  TreeFixture t(false);
  for (int k = 0; k < 50; ++k)
    t.insert((k * 37) % 101);
  std::function<void(const void *, int, std::vector<const void *> *)> walk =
      [&](const void *n, int order, std::vector<const void *> *out) {
        if (n == nullptr)
          return;
        bool mirrored = order >= 3;
        const void *first = mirrored ? rbtree_right(t.tree, n) : rbtree_left(t.tree, n);
        const void *second = mirrored ? rbtree_left(t.tree, n) : rbtree_right(t.tree, n);
        int kind = order % 3; // 0 in-order, 1 pre-order, 2 post-order
        if (kind == 1)
          out->push_back(n);
        walk(first, order, out);
        if (kind == 0)
          out->push_back(n);
        walk(second, order, out);
        if (kind == 2)
          out->push_back(n);
      };
  for (int order = 0; order <= 5; ++order) {
    SCOPED_TRACE("order " + std::to_string(order));
    std::vector<const void *> expected;
    walk(rbtree_root(t.tree), order, &expected);
    std::vector<const void *> got;
    rbtree_iter iter;
    rbtree_iter_init(t.tree, order, &iter, nullptr);
    for (; !rbtree_iter_at_end(&iter); rbtree_iter_next(&iter))
      got.push_back(rbtree_iter_get(&iter));
    EXPECT_EQ(got, expected);
    // Starting in the middle continues the same order.
    rbtree_iter_init(t.tree, order, &iter, const_cast<void *>(expected[20]));
    EXPECT_EQ(rbtree_iter_next(&iter), expected[21]);
    rbtree_iter_set(&iter, const_cast<void *>(expected.back()));
    EXPECT_EQ(rbtree_iter_next(&iter), nullptr);
    EXPECT_TRUE(rbtree_iter_at_end(&iter));
  }
}

struct DestroyLog {
  int calls = 0;
};

void count_destroy(void *, void *user_data) { ++static_cast<DestroyLog *>(user_data)->calls; }

TEST(RbTree, DestroyCallbacksAndReleasedCache) {
  DestroyLog log;
  rbtree_params params{false, &log, compare_items, nullptr, count_destroy};
  rbtree *tree = rbtree_create_with(&params);
  std::vector<Item *> items;
  for (int k = 0; k < 10; ++k) {
    auto *item = static_cast<Item *>(rbtree_alloc_node(tree, sizeof(Item)));
    item->key = k;
    rbtree_insert_node(tree, item);
    items.push_back(item);
  }
  rbtree_set_keep_released(tree, true);
  rbtree_delete_node(tree, items[3]);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(items[3]->key, 3) << "a released node stays valid while it is kept";
  rbtree_set_keep_released(tree, false);
  EXPECT_EQ(log.calls, 1);
  rbtree_set_keep_released(tree, true);
  rbtree_delete_node(tree, items[4]);
  rbtree_destroy(tree);
  EXPECT_EQ(log.calls, 10) << "every node, cached ones included, is destroyed once";
}

TEST(RbTree, OwnZoneIsFreedWithoutDestroyCallbacks) {
  DestroyLog log;
  rbtree_params params{true, &log, compare_items, nullptr, count_destroy};
  rbtree *tree = rbtree_create_with(&params);
  ASSERT_NE(tree, nullptr);
  // Nodes of more than one size, some released and reused.
  for (int k = 0; k < 5000; ++k) {
    auto *item = static_cast<Item *>(rbtree_alloc_node(tree, sizeof(Item) + (k % 3) * 40));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->key, 0) << "nodes are zero-filled";
    item->key = k;
    rbtree_insert_node(tree, item);
    if (k % 4 == 0)
      rbtree_delete_node(tree, item);
  }
  EXPECT_EQ(log.calls, 1250) << "released nodes of a zone tree still get the callback";
  EXPECT_EQ(treechecks::check_shape(tree), "");
  rbtree_destroy(tree);
  EXPECT_EQ(log.calls, 1250) << "destroying the zone calls no destroy callback";
}

TEST(RbTree, SentinelIsReadOnly) {
  TreeFixture t(false);
  auto *item = static_cast<Item *>(rbtree_alloc_node(t.tree, sizeof(Item)));
  // A detached node's left link is the shared sentinel.
  void *sentinel = reinterpret_cast<void **>(item)[-3];
  ASSERT_NE(sentinel, nullptr);
  EXPECT_EQ(reinterpret_cast<void **>(sentinel)[0], sentinel) << "its left points to itself";
  EXPECT_DEATH({ reinterpret_cast<volatile uintptr_t *>(sentinel)[0] = 0; }, "");
  rbtree_release_node(t.tree, item);
}

} // namespace
