#include "tests/libfsutils/btree/btree_fixture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace btreetest {

namespace {

thread_local MemClient *g_alloc_client = nullptr;

MemClient *as_client(void *c) { return static_cast<MemClient *>(c); }

int64_t mem_read(uint64_t offset, void *buffer, uint64_t length, void *c) {
  MemClient *m = as_client(c);
  if (m->on_read)
    m->on_read(offset);
  {
    std::lock_guard<std::mutex> lk(m->record_mutex);
    m->reads.emplace_back(offset, length);
  }
  if (m->fail_read && m->fail_read(offset, length))
    return 0;
  if (offset >= m->file.size())
    return 0;
  uint64_t n = std::min<uint64_t>(length, m->file.size() - offset);
  memcpy(buffer, m->file.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t mem_write(uint64_t offset, const void *buffer, uint64_t length, void *c) {
  MemClient *m = as_client(c);
  {
    std::lock_guard<std::mutex> lk(m->record_mutex);
    m->writes.emplace_back(offset, length);
  }
  if (m->fail_write && m->fail_write(offset, length))
    return 0;
  if (offset + length > m->file.size())
    m->file.resize(offset + length);
  memcpy(m->file.data() + offset, buffer, length);
  return static_cast<int64_t>(length);
}

int mem_grow(uint32_t *count, uint32_t node_size, void *c) {
  MemClient *m = as_client(c);
  m->grow_requests.push_back(*count);
  if (m->fail_grow)
    return -1;
  uint32_t unit = m->grow_unit ? m->grow_unit : 1;
  *count = (*count + unit - 1) / unit * unit;
  uint64_t bytes = static_cast<uint64_t>(*count) * node_size;
  if (m->max_size && bytes > m->max_size)
    return -1;
  if (bytes > m->file.size() && !m->grow_without_resize)
    m->file.resize(bytes);
  return 0;
}

void mem_lock(void *c) {
  if (as_client(c)->with_lock)
    as_client(c)->lock.lock();
}
int mem_trylock(void *c) { return as_client(c)->with_lock ? as_client(c)->lock.try_lock() : 1; }
void mem_unlock(void *c) {
  if (as_client(c)->with_lock)
    as_client(c)->lock.unlock();
}
int64_t mem_last_error() { return 5; }

void *mem_alloc_cb(size_t size) {
  if (MemClient *m = g_alloc_client) {
    if (m->allocs_left == 0)
      return nullptr;
    if (m->allocs_left > 0)
      m->allocs_left--;
  }
  return malloc(size);
}
void mem_free_cb(void *p, size_t) { free(p); }
int mem_close(void *c) {
  as_client(c)->closes++;
  return as_client(c)->close_result;
}
void mem_log(void *c, const char *format, const char *, int, const void *caller, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, caller);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  as_client(c)->log.emplace_back(buf);
}

const BTreeCallbacks kCallbacks = {mem_read,  mem_write,   mem_grow,     mem_lock,  mem_trylock, mem_unlock,
                                   mem_last_error, mem_alloc_cb, mem_free_cb, mem_close, mem_log};

} // namespace

const BTreeCallbacks *MemClient::callbacks() { return &kCallbacks; }

bool MemClient::logged(const std::string &text) const {
  for (const auto &line : log)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

void set_alloc_client(MemClient *client) { g_alloc_client = client; }

std::string make_key(const std::string &content) {
  std::string k(1, static_cast<char>(content.size()));
  return k + content;
}

int test_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  size_t lx = a_len ? std::min<size_t>(x[0], a_len - 1u) : 0;
  size_t ly = b_len ? std::min<size_t>(y[0], b_len - 1u) : 0;
  int c = memcmp(x + 1, y + 1, std::min(lx, ly));
  if (c)
    return c;
  return lx < ly ? -1 : lx > ly ? 1 : 0;
}

BTree *create_tree(MemClient &client, uint32_t node_size, uint32_t max_key_len, uint32_t attributes,
                   uint32_t node_count) {
  return bt_create(client.callbacks(), &client, test_key_compare, node_size, max_key_len, attributes, node_count);
}

namespace {

struct Verifier {
  BTree *tree;
  BTreeHeaderRecord h;
  std::string error;
  std::set<uint32_t> used;
  std::map<uint32_t, std::vector<uint32_t>> levels; // height -> nodes in key order
  std::vector<std::pair<std::string, std::string>> records;
  bool have_last_key = false;
  std::string last_key;

  bool fail(const std::string &why) {
    if (error.empty())
      error = why;
    return false;
  }

  int cmp(const std::string &a, const std::string &b) {
    return bt_compare_keys(tree, a.data(), static_cast<uint16_t>(a.size()), b.data(), static_cast<uint16_t>(b.size()));
  }

  // Visits a subtree; *first_key becomes its first key.
  bool visit(uint32_t node, uint32_t height, std::string *first_key) {
    if (node == 0 || node >= h.totalNodes)
      return fail("child " + std::to_string(node) + " out of range");
    if (!used.insert(node).second)
      return fail("node " + std::to_string(node) + " reached twice");
    BTreeStackIterator it(tree);
    if (bti_goto_record(it, node, 0) < 0)
      return fail("node " + std::to_string(node) + " unreadable");
    if (bt_check_node_internal(tree, bti_node_buffer(it), node) < 0)
      return fail("node " + std::to_string(node) + " fails the node checks");
    const uint8_t *n = bti_node_buffer(it);
    int kind = bti_node_type(it);
    if (bti_node_height(it) != height)
      return fail("node " + std::to_string(node) + " has height " + std::to_string(bti_node_height(it)));
    if ((height == 1) != (kind == BT_LEAF_NODE) || (height > 1 && kind != BT_INDEX_NODE))
      return fail("node " + std::to_string(node) + " has kind " + std::to_string(kind));
    uint32_t nrec = bti_num_records(it);
    if (nrec == 0)
      return fail("node " + std::to_string(node) + " is empty");
    levels[height].push_back(node);
    (void)n;
    std::string previous;
    for (uint32_t r = 0; r < nrec; r++) {
      bti_goto_record_in_node(it, r);
      uint16_t kl, dl;
      const uint8_t *k = bti_key(it, &kl);
      const uint8_t *d = bti_data(it, &dl);
      std::string key(reinterpret_cast<const char *>(k), kl);
      if (r > 0 && cmp(previous, key) >= 0)
        return fail("keys out of order in node " + std::to_string(node));
      previous = key;
      if (r == 0)
        *first_key = key;
      if (kind == BT_LEAF_NODE) {
        if (have_last_key && cmp(last_key, key) >= 0)
          return fail("keys out of order across leaves at node " + std::to_string(node));
        have_last_key = true;
        last_key = key;
        records.emplace_back(key, std::string(reinterpret_cast<const char *>(d), dl));
      } else {
        if (!(h.attributes & BT_VARIABLE_INDEX_KEYS) && !(h.attributes & BT_FIXED_KEYS) && kl != h.maxKeyLength)
          return fail("index key of node " + std::to_string(node) + " not stored at maxKeyLength");
        if (dl < 4)
          return fail("index record without child in node " + std::to_string(node));
        uint32_t child = get32(d);
        std::string child_first;
        if (!visit(child, height - 1, &child_first))
          return false;
        if (cmp(key, child_first) != 0)
          return fail("index key of record " + std::to_string(r) + " in node " + std::to_string(node) +
                      " differs from the first key of node " + std::to_string(child));
      }
    }
    return true;
  }

  bool check_chains() {
    for (auto &[height, nodes] : levels) {
      for (size_t i = 0; i < nodes.size(); i++) {
        uint8_t *b = bt_get_buffer(tree, nodes[i]);
        if (!b)
          return fail("node unreadable");
        uint32_t fl = get32(b), bl = get32(b + 4);
        bt_release_buffer(tree, b);
        uint32_t want_f = i + 1 < nodes.size() ? nodes[i + 1] : 0;
        uint32_t want_b = i > 0 ? nodes[i - 1] : 0;
        if (fl != want_f || bl != want_b)
          return fail("sibling links of node " + std::to_string(nodes[i]) + " at height " + std::to_string(height) +
                      ": fLink " + std::to_string(fl) + " (want " + std::to_string(want_f) + "), bLink " +
                      std::to_string(bl) + " (want " + std::to_string(want_b) + ")");
      }
    }
    return true;
  }

  bool check_map() {
    // Gather the map records along the chain.
    std::vector<uint8_t> map;
    std::set<uint32_t> map_nodes;
    uint32_t node = 0;
    for (uint32_t steps = 0; steps <= h.totalNodes; steps++) {
      uint8_t *b = bt_get_buffer(tree, node);
      if (!b)
        return fail("map node " + std::to_string(node) + " unreadable");
      uint32_t ns = h.nodeSize;
      uint32_t rec = node == 0 ? 2 : 0;
      uint32_t start = get16(b + ns - 2 * (rec + 1)), end = get16(b + ns - 2 * (rec + 2));
      map.insert(map.end(), b + start, b + end);
      uint32_t next = get32(b);
      if (node != 0 && static_cast<int8_t>(b[8]) != BT_MAP_NODE) {
        bt_release_buffer(tree, b);
        return fail("map chain reaches a non-map node");
      }
      bt_release_buffer(tree, b);
      map_nodes.insert(node);
      if (!next)
        break;
      node = next;
    }
    for (uint32_t m : map_nodes)
      if (m != 0 && !used.insert(m).second)
        return fail("map node " + std::to_string(m) + " is also a tree node");
    if (map.size() * 8 < h.totalNodes)
      return fail("node map too short");
    for (uint64_t n = 0; n < map.size() * 8; n++) {
      bool bit = map[n / 8] & (0x80 >> (n % 8));
      bool want = n < h.totalNodes && used.count(static_cast<uint32_t>(n));
      if (bit != want)
        return fail("map bit " + std::to_string(n) + " is " + std::to_string(bit));
    }
    if (h.freeNodes != h.totalNodes - used.size())
      return fail("freeNodes " + std::to_string(h.freeNodes) + ", want " +
                  std::to_string(h.totalNodes - used.size()));
    return true;
  }
};

} // namespace

std::string verify_tree(BTree *tree, const Model *model) {
  BTreeHeaderRecord *hp = bt_header(tree);
  if (!hp)
    return "no header";
  Verifier v{tree, *hp, {}, {0}, {}, {}, false, {}};
  if (v.h.rootNode == 0) {
    if (v.h.treeDepth || v.h.firstLeafNode || v.h.lastLeafNode || v.h.leafRecords)
      return "empty tree with non-zero header fields";
  } else {
    std::string first;
    if (!v.visit(v.h.rootNode, v.h.treeDepth, &first))
      return v.error;
    if (!v.check_chains())
      return v.error;
    if (v.levels[1].front() != v.h.firstLeafNode || v.levels[1].back() != v.h.lastLeafNode)
      return "firstLeafNode/lastLeafNode wrong";
    if (v.levels.rbegin()->second.size() != 1)
      return "more than one node at the root's height";
    if (v.records.size() != v.h.leafRecords)
      return "leafRecords " + std::to_string(v.h.leafRecords) + ", counted " + std::to_string(v.records.size());
  }
  if (!v.check_map())
    return v.error;
  if (model) {
    if (model->size() != v.records.size())
      return "tree holds " + std::to_string(v.records.size()) + " records, model " + std::to_string(model->size());
    size_t i = 0;
    for (const auto &[k, d] : *model) {
      if (v.records[i].first != k || v.records[i].second != d)
        return "record " + std::to_string(i) + " differs from the model: key " + std::to_string(v.records[i].first.size()) +
               "/" + std::to_string(k.size()) + " bytes, data " + std::to_string(v.records[i].second.size()) + "/" +
               std::to_string(d.size()) + " bytes";
      i++;
    }
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> iterate_records(BTree *tree) {
  std::vector<std::pair<std::string, std::string>> out;
  BTreeStackIterator it(tree);
  if (bti_goto_first_record_unsafe(it) < 0)
    return out;
  do {
    uint16_t kl, dl;
    const uint8_t *k = bti_key(it, &kl);
    const uint8_t *d = bti_data(it, &dl);
    if (!k)
      break;
    out.emplace_back(std::string(reinterpret_cast<const char *>(k), kl), std::string(reinterpret_cast<const char *>(d), dl));
  } while (bti_next_unsafe(it) == 0);
  return out;
}

} // namespace btreetest
