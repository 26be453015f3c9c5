// The red-black tree: insertion and removal in the usual bottom-up way, with
// augment calls where subtrees change, over a sentinel that is never
// written (it sits in a read-only page).
#include "libfsutils/rbtree.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libfsutils/cache.h"
#include "platform/foundation/assertion.h"

namespace {

// Keeps client payloads in sorted order, working on the header in front of each one and converting
// between the two with node_of and payload_of. The root hangs from the right link of a holder node
// inside the tree, so rotations and removal treat it like an ordinary child and upward walks stop
// at the holder. rbtree_create_with sets up the shared sentinel before it builds a tree. A node
// then passes through allocation, insertion, removal and release. Insertion and removal first
// relink, then report the changed subtree to the augment callback, and only then restore the
// colours.
struct rb_node {
  rb_node *left;
  rb_node *right;
  uintptr_t parent_colour; // parent | black bit
};
static_assert(sizeof(rb_node) == 24, "the node header is 24 bytes");

// Nodes are aligned to more than one byte, so bit 0 of a parent address is free to hold the
// colour. Reading the parent therefore has to mask it off.
constexpr uintptr_t kBlack = 1;

// Stays null until make_sentinel has succeeded completely; sentinel_ready takes null as failure.
rb_node *sentinel;

void make_sentinel() {
  long page = sysconf(_SC_PAGESIZE);
  void *memory = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return;
  auto *node = static_cast<rb_node *>(memory);
  // The links point back to the node itself and the colour is black, so code may read the children
  // or colour of a missing child without a null test. These are the last writes before the page
  // becomes read-only.
  node->left = node;
  node->right = node;
  node->parent_colour = reinterpret_cast<uintptr_t>(node) | kBlack;
  if (mprotect(memory, static_cast<size_t>(page), PROT_READ) != 0) {
    munmap(memory, static_cast<size_t>(page));
    return;
  }
  sentinel = node;
}

bool sentinel_ready() {
  // A failed set-up also counts as the one call, because make_sentinel returns normally. It is not
  // tried again, and each later tree creation in the process then returns null.
  static std::once_flag once;
  std::call_once(once, make_sentinel);
  return sentinel != nullptr;
}

// The private zone of a tree made with its own zone: memory handed out from
// large blocks, freed pieces kept per size for reuse, and everything given
// back at once when the zone is destroyed.
class Zone {
public:
  // Keeps the pointer only, so the string must outlive the zone.
  explicit Zone(const char *name) : name_(name) {}
  ~Zone() {
    while (blocks_ != nullptr) {
      Block *next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
  }
  // A copy would hold the same block list and free it a second time.
  Zone(const Zone &) = delete;
  Zone &operator=(const Zone &) = delete;

  // Tries a freed piece of exactly the same rounded size first, then the newest block, then a new
  // block. A 64-byte node stays 64 after rounding and takes 80 bytes of a block with its piece
  // header. Returns null when malloc fails, leaving the zone as it was.
  void *allocate_zeroed(size_t size) {
    size_t rounded = round_up(size);
    for (FreeList &list : free_lists_) {
      if (list.size == rounded && list.head != nullptr) {
        Piece *piece = list.head;
        list.head = piece->next;
        // A reused piece still holds its old contents and the free-list link, so it is cleared in
        // full.
        std::memset(piece, 0, rounded);
        return piece;
      }
    }
    size_t needed = rounded + kPieceHeader;
    // Only the newest block is examined; whatever is left at the end of older blocks stays unused
    // until the zone goes.
    if (blocks_ == nullptr || blocks_->capacity - blocks_->used < needed) {
      // A request larger than the standard block gets a block of its own exact size, which it
      // fills at once.
      size_t capacity = needed > kBlockSize ? needed : kBlockSize;
      void *memory = std::malloc(sizeof(Block) + capacity);
      if (memory == nullptr)
        return nullptr;
      auto *block = static_cast<Block *>(memory);
      block->next = blocks_;
      block->capacity = capacity;
      block->used = 0;
      blocks_ = block;
    }
    unsigned char *at = blocks_->data() + blocks_->used;
    blocks_->used += needed;
    *reinterpret_cast<size_t *>(at) = rounded;
    std::memset(at + kPieceHeader, 0, rounded);
    return at + kPieceHeader;
  }

  void free(void *memory) {
    // The rounded size was stored just in front of the piece at allocation, so callers need not
    // pass it. The pointer must be one that allocate_zeroed returned.
    size_t size = *reinterpret_cast<size_t *>(static_cast<unsigned char *>(memory) - kPieceHeader);
    auto *piece = static_cast<Piece *>(memory);
    for (FreeList &list : free_lists_) {
      // Size 0 marks a list nobody has claimed yet; the first piece of a new size claims it for
      // good. Rounded sizes are at least 16, so 0 cannot be a real size.
      if (list.size == size || list.size == 0) {
        list.size = size;
        piece->next = list.head;
        list.head = piece;
        return;
      }
    }
    // More distinct sizes than lists: the piece waits for the zone's end.
  }

  const char *name() const { return name_; }

private:
  static constexpr size_t kAlignment = 16;
  // A multiple of kAlignment, so that the memory after it keeps the alignment of the block.
  static constexpr size_t kPieceHeader = 16; // the piece's size, padded
  static constexpr size_t kBlockSize = 64 * 1024;

  struct Block {
    Block *next;
    size_t capacity;
    size_t used;
    // Brings the block header to 32 bytes, as the assertion below needs for the data behind it to
    // start on a 16-byte multiple.
    size_t padding;
    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
  };
  static_assert(sizeof(Block) % kAlignment == 0);
  // Laid over the first bytes of a freed piece, which is why round_up gives no piece less than
  // this size.
  struct Piece {
    Piece *next;
  };
  struct FreeList {
    size_t size = 0;
    Piece *head = nullptr;
  };

  static size_t round_up(size_t size) {
    if (size < sizeof(Piece))
      size = sizeof(Piece);
    // Adds 15 and clears the low four bits: 41 becomes 56 and then 48, while 48 becomes 63 and
    // then 48 again.
    return (size + kAlignment - 1) & ~(kAlignment - 1);
  }

  const char *name_;
  Block *blocks_ = nullptr;
  FreeList free_lists_[8];
};

} // namespace

struct rbtree {
  rb_node holder; // the root holder: black, its right child is the root
  rbtree_compare_fn compare;
  rbtree_augment_fn augment;
  rbtree_destroy_fn destroy;
  void *user_data;
  // Null when the nodes and the tree come from the library allocator. It must not change after
  // creation, since free_node uses it to choose where memory goes back.
  Zone *zone;
  bool keep_released;
  rb_node *released; // linked through right, ends at the sentinel
  // Counts linked nodes only, not detached or released ones.
  size_t count;
  void *user_value;
};

namespace {

// Because the header is 24 bytes, a payload in a zone starts 8 bytes past a 16-byte multiple.
// Payload types must not need more than 8-byte alignment.
constexpr size_t kHeaderSize = sizeof(rb_node);
// Leaves room for the header and the zone's rounding without overflow.
constexpr size_t kMaxPayload = SIZE_MAX / 2;

// Plain address arithmetic without a check, so the payload must have come from rbtree_alloc_node.
// A search key that merely has the payload's shape has no header and must not be passed here.
rb_node *node_of(const void *payload) {
  return reinterpret_cast<rb_node *>(const_cast<unsigned char *>(static_cast<const unsigned char *>(payload)) -
                                     kHeaderSize);
}

void *payload_of(rb_node *node) { return reinterpret_cast<unsigned char *>(node) + kHeaderSize; }

rb_node *node_parent(const rb_node *node) {
  return reinterpret_cast<rb_node *>(node->parent_colour & ~kBlack);
}
bool is_black(const rb_node *node) { return (node->parent_colour & kBlack) != 0; }
bool is_red(const rb_node *node) { return !is_black(node); }
// Keeps the colour bit, so relinking a node does not recolour it.
void set_parent(rb_node *node, rb_node *parent) {
  node->parent_colour = reinterpret_cast<uintptr_t>(parent) | (node->parent_colour & kBlack);
}
void set_black(rb_node *node) { node->parent_colour |= kBlack; }
void set_red(rb_node *node) { node->parent_colour &= ~kBlack; }
void set_colour_of(rb_node *node, const rb_node *from) {
  node->parent_colour = (node->parent_colour & ~kBlack) | (from->parent_colour & kBlack);
}

rb_node *root_node(const rbtree *tree) { return tree->holder.right; }
bool is_holder(const rbtree *tree, const rb_node *node) { return node == &tree->holder; }

void *payload_or_null(rb_node *node) { return node == sentinel ? nullptr : payload_of(node); }

// The old child must be a real node. For the holder the left link is the sentinel, so the test
// fails and the right link, which is the root, is replaced.
void replace_child(rb_node *parent, rb_node *old_child, rb_node *new_child) {
  if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
}

rb_node *leftmost(rb_node *node) {
  while (node->left != sentinel)
    node = node->left;
  return node;
}

rb_node *rightmost(rb_node *node) {
  while (node->right != sentinel)
    node = node->right;
  return node;
}

// The colour bit is left as it is; detached masks it off and insertion sets it afresh.
void detach(rb_node *node) {
  node->left = sentinel;
  node->right = sentinel;
  set_parent(node, sentinel);
}

// The parent test is what tells a detached node from the only node of a tree: both have sentinel
// children, but the latter's parent is the holder.
bool detached(const rb_node *node) {
  return node->left == sentinel && node->right == sentinel && node_parent(node) == sentinel;
}

uint64_t augment(rbtree *tree, rb_node *node, uint64_t carry) {
  return tree->augment(payload_of(node), tree->user_data, carry).carry;
}

// After a rotation: the node that moved down, the one that moved up, then
// the latter's parent unless it is the root holder.
void augment_rotation(rbtree *tree, rb_node *down, rb_node *up) {
  if (tree->augment == nullptr)
    return;
  // The lowered node is now a child of the raised one, so its summary has to be right before the
  // raised node's is computed from it. Each call receives the carry of the one before.
  uint64_t carry = augment(tree, down, 0);
  carry = augment(tree, up, carry);
  rb_node *parent = node_parent(up);
  if (!is_holder(tree, parent))
    augment(tree, parent, carry);
}

// The right child must be a real node. It takes the place of x, and its former left subtree, whose
// keys lie between the two, becomes the right subtree of x, so the sorted order is unchanged.
void rotate_left(rbtree *tree, rb_node *x) {
  rb_node *y = x->right;
  x->right = y->left;
  // Writing a parent into the sentinel would fault, as its page is read-only.
  if (y->left != sentinel)
    set_parent(y->left, x);
  rb_node *parent = node_parent(x);
  set_parent(y, parent);
  replace_child(parent, x, y);
  y->left = x;
  set_parent(x, y);
  // Runs after all links are in place, since the callback may look at children and parents through
  // the public queries.
  augment_rotation(tree, x, y);
}

void rotate_right(rbtree *tree, rb_node *x) {
  rb_node *y = x->left;
  x->left = y->right;
  if (y->right != sentinel)
    set_parent(y->right, x);
  rb_node *parent = node_parent(x);
  set_parent(y, parent);
  replace_child(parent, x, y);
  y->right = x;
  set_parent(x, y);
  augment_rotation(tree, x, y);
}

// Repairs a red node under a red parent, moving upwards. A red parent is not the root, which is
// kept black, so the grandparent is a real node; at the root the black holder ends the loop.
void insert_fixup(rbtree *tree, rb_node *z) {
  while (is_red(node_parent(z))) {
    rb_node *parent = node_parent(z);
    rb_node *grandparent = node_parent(parent);
    if (parent == grandparent->left) {
      rb_node *uncle = grandparent->right;
      // With a red uncle recolouring is enough: the grandparent's black moves down to both
      // children and the black counts stay equal. The grandparent may now clash with its own
      // parent, so the loop goes on from there. No subtree changes, so there is no augment call.
      if (is_red(uncle)) {
        set_black(parent);
        set_black(uncle);
        set_red(grandparent);
        z = grandparent;
        continue;
      }
      // An inner child is first turned into an outer one. Inserting 30, 10, 20 puts 20 to the
      // right of 10; the left rotation gives 30 over 20 over 10, and the right rotation below then
      // makes 20 the black root with red children 10 and 30.
      if (z == parent->right) {
        z = parent;
        rotate_left(tree, z);
        // After the rotation z is the lower node, so its parent has to be read again.
        parent = node_parent(z);
      }
      set_black(parent);
      set_red(grandparent);
      rotate_right(tree, grandparent);
    } else {
      rb_node *uncle = grandparent->left;
      if (is_red(uncle)) {
        set_black(parent);
        set_black(uncle);
        set_red(grandparent);
        z = grandparent;
        continue;
      }
      if (z == parent->left) {
        z = parent;
        rotate_right(tree, z);
        parent = node_parent(z);
      }
      set_black(parent);
      set_red(grandparent);
      rotate_left(tree, grandparent);
    }
  }
  // Recolouring may have turned the root red. Insertion always leaves a real root, so this does
  // not write to the sentinel.
  set_black(root_node(tree));
}

// The usual removal fix-up.  x may be the sentinel, so its parent is carried
// in xp and the sentinel itself is never written.
void remove_fixup(rbtree *tree, rb_node *x, rb_node *xp) {
  // The subtree at x is one black node short. A red x or the root ends the loop, because
  // blackening x makes up the shortage or the whole tree has become one shorter.
  while (x != root_node(tree) && is_black(x)) {
    if (x == xp->left) {
      // The sibling is a real node, because its side still has a black node more than that of x.
      // For the same reason x and its sibling are not both the sentinel, and the side test above
      // is unambiguous.
      rb_node *w = xp->right;
      // A red sibling is rotated up, which gives x a black sibling for the cases below.
      if (is_red(w)) {
        set_black(w);
        set_red(xp);
        rotate_left(tree, xp);
        w = xp->right;
      }
      // Reddening the sibling shortens its side too, and the shortage moves to the parent.
      // Removing 10 from an all-black tree of 20 with children 10 and 30 reddens 30, reaches the
      // root 20 and stops.
      if (is_black(w->left) && is_black(w->right)) {
        set_red(w);
        x = xp;
        xp = node_parent(x);
        continue;
      }
      // Only the near child is red, so it is a real node and can be written. The rotation makes it
      // the sibling, with a red far child.
      if (is_black(w->right)) {
        set_black(w->left);
        set_red(w);
        rotate_right(tree, w);
        w = xp->right;
      }
      set_colour_of(w, xp);
      set_black(xp);
      set_black(w->right);
      rotate_left(tree, xp);
      // The shortage is settled by the last rotation; moving x to the root ends the loop.
      x = root_node(tree);
    } else {
      rb_node *w = xp->left;
      if (is_red(w)) {
        set_black(w);
        set_red(xp);
        rotate_right(tree, xp);
        w = xp->left;
      }
      if (is_black(w->left) && is_black(w->right)) {
        set_red(w);
        x = xp;
        xp = node_parent(x);
        continue;
      }
      if (is_black(w->left)) {
        set_black(w->right);
        set_red(w);
        rotate_left(tree, w);
        w = xp->left;
      }
      set_colour_of(w, xp);
      set_black(xp);
      set_black(w->left);
      rotate_right(tree, xp);
      x = root_node(tree);
    }
  }
  // x is the sentinel here when the last node has been removed.
  if (x != sentinel)
    set_black(x);
}

// The destroy callback sees the payload before its memory goes. It also runs for a single node
// released from a tree with a zone.
void free_node(rbtree *tree, rb_node *node, bool run_destroy) {
  if (run_destroy && tree->destroy != nullptr)
    tree->destroy(payload_of(node), tree->user_data);
  if (tree->zone != nullptr)
    tree->zone->free(node);
  else
    mem_free(node, 0); // the library allocator does not use the size
}

void empty_released(rbtree *tree) {
  while (tree->released != sentinel) {
    rb_node *node = tree->released;
    // The link lies in the node's own header, so it is read before the node is freed.
    tree->released = node->right;
    free_node(tree, node, true);
  }
}

void check_detached(const rb_node *pnode) {
  if (!detached(pnode))
    assertion_failed("pnode->left == sentinel && pnode->right == sentinel && node_parent (pnode) == sentinel",
                     __func__, __FILE__, __LINE__);
}

// Goes down to the first leaf of the order, taking the other child wherever the preferred one is
// missing.
rb_node *postorder_first(rb_node *node, bool mirrored) {
  for (;;) {
    rb_node *first = mirrored ? node->right : node->left;
    rb_node *second = mirrored ? node->left : node->right;
    if (first != sentinel)
      node = first;
    else if (second != sentinel)
      node = second;
    else
      return node;
  }
}

rb_node *order_first(const rbtree *tree, int order) {
  rb_node *root = root_node(tree);
  if (root == sentinel)
    return sentinel;
  switch (order) {
  case RBTREE_ITER_ASCENDING:
    return leftmost(root);
  case RBTREE_ITER_DESCENDING:
    return rightmost(root);
  case RBTREE_ITER_PREORDER:
  case RBTREE_ITER_PREORDER_MIRRORED:
    return root;
  case RBTREE_ITER_POSTORDER:
    return postorder_first(root, false);
  case RBTREE_ITER_POSTORDER_MIRRORED:
    return postorder_first(root, true);
  default:
    return sentinel;
  }
}

// Without a right subtree, the next node is the first ancestor reached from its left side. The
// holder test has to come first, because the root is the holder's right child and the climb would
// otherwise go past it.
rb_node *in_order_next(const rbtree *tree, rb_node *node) {
  if (node->right != sentinel)
    return leftmost(node->right);
  rb_node *parent = node_parent(node);
  while (!is_holder(tree, parent) && node == parent->right) {
    node = parent;
    parent = node_parent(parent);
  }
  return is_holder(tree, parent) ? sentinel : parent;
}

rb_node *in_order_prev(const rbtree *tree, rb_node *node) {
  if (node->left != sentinel)
    return rightmost(node->left);
  rb_node *parent = node_parent(node);
  while (!is_holder(tree, parent) && node == parent->left) {
    node = parent;
    parent = node_parent(parent);
  }
  return is_holder(tree, parent) ? sentinel : parent;
}

rb_node *preorder_next(const rbtree *tree, rb_node *node, bool mirrored) {
  rb_node *first = mirrored ? node->right : node->left;
  rb_node *second = mirrored ? node->left : node->right;
  if (first != sentinel)
    return first;
  if (second != sentinel)
    return second;
  rb_node *parent = node_parent(node);
  // Climbs until a node was the first child of a parent that also has a second. With 20 over 10
  // and 30, the step from 10 gives 30; from 30 the climb reaches the holder and the walk ends.
  while (!is_holder(tree, parent)) {
    rb_node *parent_first = mirrored ? parent->right : parent->left;
    rb_node *parent_second = mirrored ? parent->left : parent->right;
    if (node == parent_first && parent_second != sentinel)
      return parent_second;
    node = parent;
    parent = node_parent(parent);
  }
  return sentinel;
}

rb_node *postorder_next(const rbtree *tree, rb_node *node, bool mirrored) {
  rb_node *parent = node_parent(node);
  if (is_holder(tree, parent))
    return sentinel;
  rb_node *parent_first = mirrored ? parent->right : parent->left;
  rb_node *parent_second = mirrored ? parent->left : parent->right;
  // The second subtree comes before the parent. With 20 over 10 and 30, the order is 10, 30, 20.
  if (node == parent_first && parent_second != sentinel)
    return postorder_first(parent_second, mirrored);
  return parent;
}

rb_node *order_next(const rbtree *tree, int order, rb_node *node) {
  switch (order) {
  case RBTREE_ITER_ASCENDING:
    return in_order_next(tree, node);
  case RBTREE_ITER_DESCENDING:
    return in_order_prev(tree, node);
  case RBTREE_ITER_PREORDER:
    return preorder_next(tree, node, false);
  case RBTREE_ITER_PREORDER_MIRRORED:
    return preorder_next(tree, node, true);
  case RBTREE_ITER_POSTORDER:
    return postorder_next(tree, node, false);
  case RBTREE_ITER_POSTORDER_MIRRORED:
    return postorder_next(tree, node, true);
  default:
    return sentinel;
  }
}

} // namespace

rbtree *rbtree_create_with(const rbtree_params *params) {
  if (params == nullptr || params->compare == nullptr || !sentinel_ready())
    return nullptr;
  Zone *zone = nullptr;
  rbtree *tree;
  if (params->own_zone) {
    zone = new (std::nothrow) Zone("rbtree zone");
    if (zone == nullptr)
      return nullptr;
    // The tree itself is the zone's first piece, so deleting the zone frees it as well.
    tree = static_cast<rbtree *>(zone->allocate_zeroed(sizeof(rbtree)));
    if (tree == nullptr) {
      delete zone;
      return nullptr;
    }
  } else {
    tree = static_cast<rbtree *>(mem_zalloc(sizeof(rbtree)));
    if (tree == nullptr)
      return nullptr;
  }
  tree->holder.left = sentinel;
  tree->holder.right = sentinel;
  // The black holder stops insert_fixup at the root without a separate test.
  tree->holder.parent_colour = reinterpret_cast<uintptr_t>(sentinel) | kBlack;
  tree->compare = params->compare;
  tree->augment = params->augment;
  tree->destroy = params->destroy;
  tree->user_data = params->user_data;
  tree->zone = zone;
  tree->keep_released = false;
  tree->released = sentinel;
  tree->count = 0;
  tree->user_value = nullptr;
  return tree;
}

rbtree *rbtree_create(rbtree_compare_fn compare, void *user_data, bool own_zone) {
  rbtree_params params{own_zone, user_data, compare, nullptr, nullptr};
  return rbtree_create_with(&params);
}

void rbtree_destroy(rbtree *tree) {
  if (tree == nullptr)
    return;
  if (tree->zone != nullptr) {
    delete tree->zone; // the tree itself lives in the zone
    return;
  }
  // Released nodes are no longer linked in the tree, so the walk below would not reach them.
  empty_released(tree);
  rb_node *node = order_first(tree, RBTREE_ITER_POSTORDER);
  while (node != sentinel) {
    // The successor is found before the node is freed. It is an ancestor or lies in a subtree not
    // yet visited, so the walk does not touch freed memory.
    rb_node *next = postorder_next(tree, node, false);
    free_node(tree, node, true);
    node = next;
  }
  mem_free(tree, sizeof(rbtree));
}

// Existing summaries are not recomputed; the new callback is used from the next change on.
void rbtree_set_augment(rbtree *tree, rbtree_augment_fn augment) { tree->augment = augment; }

void rbtree_set_keep_released(rbtree *tree, bool keep) {
  tree->keep_released = keep;
  if (!keep)
    empty_released(tree);
}

void rbtree_set_user_value(rbtree *tree, void *value) { tree->user_value = value; }
void *rbtree_user_value(const rbtree *tree) { return tree->user_value; }

// A node that is not inserted must be given back with rbtree_release_node; without a zone,
// rbtree_destroy does not find it.
void *rbtree_alloc_node(rbtree *tree, size_t payload_size) {
  if (payload_size > kMaxPayload)
    return nullptr;
  size_t size = kHeaderSize + payload_size;
  void *memory = tree->zone != nullptr ? tree->zone->allocate_zeroed(size) : mem_zalloc(size);
  if (memory == nullptr)
    return nullptr;
  auto *node = static_cast<rb_node *>(memory);
  detach(node);
  return payload_of(node);
}

void rbtree_insert_node(rbtree *tree, void *payload) {
  rb_node *pnode = node_of(payload);
  check_detached(pnode);
  rb_node *parent = &tree->holder;
  rb_node *x = root_node(tree);
  bool go_left = false;
  while (x != sentinel) {
    parent = x;
    // Equal payloads go right, which places the new one after those already there.
    go_left = tree->compare(payload, payload_of(x), tree->user_data) < 0;
    x = go_left ? x->left : x->right;
  }
  pnode->left = sentinel;
  pnode->right = sentinel;
  pnode->parent_colour = reinterpret_cast<uintptr_t>(parent); // red
  if (is_holder(tree, parent) || !go_left)
    parent->right = pnode;
  else
    parent->left = pnode;
  ++tree->count;
  // The first call is for the parent, not the new node, so the client sets the new payload's own
  // summary before inserting. It comes before the fix-up because rotations build on these
  // summaries.
  if (tree->augment != nullptr && !is_holder(tree, parent))
    augment(tree, parent, 0);
  insert_fixup(tree, pnode);
}

void *rbtree_remove_node(rbtree *tree, void *payload) {
  rb_node *z = node_of(payload);
  if (node_parent(z) == sentinel)
    assertion_failed("node_parent (z) != sentinel", __func__, __FILE__, __LINE__);
  // y: the position that is unlinked; x: its child that takes its place.
  rb_node *y = (z->left == sentinel || z->right == sentinel) ? z : leftmost(z->right);
  // A successor has no left child and an unlinked z has at most one, so y has at most one child to
  // hand over.
  rb_node *x = y->left != sentinel ? y->left : y->right;
  rb_node *xp = node_parent(y);
  // Read now because y may take over the colour of z below, while the fix-up depends on the colour
  // lost at the old position.
  bool unlinked_black = is_black(y);
  if (x != sentinel)
    set_parent(x, xp);
  replace_child(xp, y, x);
  // When y was the right child of z, the parent of x is y itself from now on. The replace_child
  // call above has already made z's right link point to x, so copying that link does not make y
  // its own child.
  if (y != z) {
    // The successor takes the removed node's place: links and colour.
    if (xp == z)
      xp = y;
    y->left = z->left;
    y->right = z->right;
    rb_node *zp = node_parent(z);
    y->parent_colour = reinterpret_cast<uintptr_t>(zp) | (z->parent_colour & kBlack);
    if (y->left != sentinel)
      set_parent(y->left, y);
    if (y->right != sentinel)
      set_parent(y->right, y);
    replace_child(zp, z, y);
  }
  // Works upwards: y now stands at or above xp, so the summary of xp has to be brought up to date
  // first.
  if (tree->augment != nullptr) {
    uint64_t carry = 0;
    if (!is_holder(tree, xp))
      carry = augment(tree, xp, 0);
    if (y != z)
      augment(tree, y, carry | RBTREE_AUGMENT_REPLACED);
  }
  if (unlinked_black)
    remove_fixup(tree, x, xp);
  --tree->count;
  detach(z);
  return payload;
}

void rbtree_release_node(rbtree *tree, void *payload) {
  rb_node *pnode = node_of(payload);
  check_detached(pnode);
  if (tree->keep_released) {
    // Reuses the right link of the detached node as the list link; the payload stays untouched and
    // its destroy callback waits until the list is emptied.
    pnode->right = tree->released;
    tree->released = pnode;
    return;
  }
  free_node(tree, pnode, true);
}

void rbtree_delete_node(rbtree *tree, void *payload) {
  rbtree_remove_node(tree, payload);
  rbtree_release_node(tree, payload);
}

void *rbtree_root(const rbtree *tree) { return payload_or_null(root_node(tree)); }

void *rbtree_first(const rbtree *tree) {
  rb_node *root = root_node(tree);
  return root == sentinel ? nullptr : payload_of(leftmost(root));
}

void *rbtree_last(const rbtree *tree) {
  rb_node *root = root_node(tree);
  return root == sentinel ? nullptr : payload_of(rightmost(root));
}

void *rbtree_next(const rbtree *tree, const void *payload) {
  return payload_or_null(in_order_next(tree, node_of(payload)));
}

void *rbtree_prev(const rbtree *tree, const void *payload) {
  return payload_or_null(in_order_prev(tree, node_of(payload)));
}

void *rbtree_parent(const rbtree *tree, const void *payload) {
  rb_node *parent = node_parent(node_of(payload));
  return is_holder(tree, parent) ? nullptr : payload_or_null(parent);
}

void *rbtree_left(const rbtree *, const void *payload) {
  return payload_or_null(node_of(payload)->left);
}

void *rbtree_right(const rbtree *, const void *payload) {
  return payload_or_null(node_of(payload)->right);
}

bool rbtree_is_left_child(const rbtree *tree, const void *payload) {
  rb_node *node = node_of(payload);
  rb_node *parent = node_parent(node);
  return parent != sentinel && !is_holder(tree, parent) && parent->left == node;
}

bool rbtree_is_detached(const rbtree *, const void *payload) { return detached(node_of(payload)); }

size_t rbtree_count(const rbtree *tree) { return tree->count; }

void *rbtree_find_with(const rbtree *tree, int mode, rbtree_key_compare_fn compare,
                       const void *key, void *user_data) {
  // The switch below has no default, so another mode would leave x where it is and the loop would
  // not end.
  if (mode < RBTREE_FIND_EXACT || mode > RBTREE_FIND_LT)
    return nullptr;
  // The best match so far. The search then continues between it and the key, so a later candidate
  // is always closer. With 20 over 10 and 30, GE for 25 goes right at 20, notes 30, finds nothing
  // to its left and returns 30.
  rb_node *candidate = sentinel;
  rb_node *x = root_node(tree);
  while (x != sentinel) {
    int c = compare(key, payload_of(x), user_data);
    switch (mode) {
    case RBTREE_FIND_EXACT:
      if (c == 0)
        return payload_of(x);
      x = c < 0 ? x->left : x->right;
      break;
    case RBTREE_FIND_GE:
      if (c == 0)
        return payload_of(x);
      if (c < 0) {
        candidate = x;
        x = x->left;
      } else {
        x = x->right;
      }
      break;
    case RBTREE_FIND_LE:
      if (c == 0)
        return payload_of(x);
      if (c > 0) {
        candidate = x;
        x = x->right;
      } else {
        x = x->left;
      }
      break;
    case RBTREE_FIND_GT:
      // Equal nodes count as too small here, so the search goes right past all duplicates of the
      // key.
      if (c < 0) {
        candidate = x;
        x = x->left;
      } else {
        x = x->right;
      }
      break;
    case RBTREE_FIND_LT:
      if (c > 0) {
        candidate = x;
        x = x->right;
      } else {
        x = x->left;
      }
      break;
    }
  }
  return payload_or_null(candidate);
}

void *rbtree_find(const rbtree *tree, int mode, const void *key) {
  return rbtree_find_with(tree, mode, tree->compare, key, tree->user_data);
}

void rbtree_iter_init(const rbtree *tree, int order, rbtree_iter *iter, void *start) {
  iter->tree = tree;
  iter->order = order;
  // A given start is taken as it is, even with an unknown order. The first rbtree_iter_next then
  // ends the walk, because order_next gives the sentinel.
  iter->current = start != nullptr ? start : payload_or_null(order_first(tree, order));
}

void rbtree_iter_set(rbtree_iter *iter, void *payload) { iter->current = payload; }

void *rbtree_iter_get(const rbtree_iter *iter) { return iter->current; }

// The step is computed from the links of the current node, so a caller that wants to remove that
// node has to advance first. Once at the end, further calls keep returning null.
void *rbtree_iter_next(rbtree_iter *iter) {
  if (iter->current == nullptr)
    return nullptr;
  iter->current = payload_or_null(order_next(iter->tree, iter->order, node_of(iter->current)));
  return iter->current;
}

bool rbtree_iter_at_end(const rbtree_iter *iter) { return iter->current == nullptr; }
