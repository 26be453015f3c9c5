#include "tests/shared/support/hive_writer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace hivetest {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kBinHeader = 32;

void set16(std::string &b, uint64_t pos, uint16_t v) {
  b[pos] = static_cast<char>(v & 0xFF);
  b[pos + 1] = static_cast<char>(v >> 8);
}

void set32(std::string &b, uint64_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string upper(const std::string &s) {
  std::string u = s;
  for (char &c : u)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Cells are appended to one hive bin; offsets are relative to the bin.
class Layout {
public:
  explicit Layout(ListKind kind) : kind_(kind) {}

  // Reserves a cell for `size` bytes of data and answers its offset.
  uint32_t cell(size_t size) {
    size_t total = (size + 4 + 7) & ~size_t{7};
    uint32_t offset = static_cast<uint32_t>(kBinHeader + bin_.size());
    bin_.append(total, '\0');
    set32(bin_, offset - kBinHeader, static_cast<uint32_t>(-static_cast<int32_t>(total)));
    return offset;
  }
  char *data(uint32_t offset) { return &bin_[offset - kBinHeader + 4]; }
  void put32(uint32_t offset, size_t field, uint32_t v) { set32(bin_, offset - kBinHeader + 4 + field, v); }
  void put16(uint32_t offset, size_t field, uint16_t v) { set16(bin_, offset - kBinHeader + 4 + field, v); }

  uint32_t security() {
    // A self-relative descriptor with owner and group BUILTIN\Administrators.
    static const unsigned char sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    std::string sd(20, '\0');
    sd[0] = 1;
    set16(sd, 2, 0x8000);
    set32(sd, 4, 20);
    set32(sd, 8, 36);
    sd.append(reinterpret_cast<const char *>(sid), sizeof sid);
    sd.append(reinterpret_cast<const char *>(sid), sizeof sid);
    uint32_t sk = cell(20 + sd.size());
    std::memcpy(data(sk), "sk", 2);
    put32(sk, 4, sk);
    put32(sk, 8, sk);
    put32(sk, 16, static_cast<uint32_t>(sd.size()));
    std::memcpy(data(sk) + 20, sd.data(), sd.size());
    return sk;
  }

  uint32_t key(const Key &k, const std::string &path, uint32_t parent, uint32_t sk, Hive &hive) {
    uint32_t nk = cell(76 + k.name.size());
    hive.keys[path] = nk;
    std::memcpy(data(nk), "nk", 2);
    put16(nk, 2, path.empty() ? 0x2C : 0x20);
    put32(nk, 16, parent);
    put32(nk, 20, static_cast<uint32_t>(k.subkeys.size()));
    put32(nk, 28, kNone);
    put32(nk, 32, kNone);
    put32(nk, 36, static_cast<uint32_t>(k.values.size()));
    put32(nk, 40, kNone);
    put32(nk, 44, sk);
    put32(nk, 48, kNone);
    put16(nk, 72, static_cast<uint16_t>(k.name.size()));
    std::memcpy(data(nk) + 76, k.name.data(), k.name.size());
    ++references_;

    uint32_t maxName = 0, maxValueName = 0, maxData = 0;
    if (!k.values.empty()) {
      uint32_t list = cell(4 * k.values.size());
      hive.valueLists[path] = list;
      put32(nk, 40, list);
      for (size_t i = 0; i < k.values.size(); ++i) {
        const Value &v = k.values[i];
        uint32_t vk = cell(20 + v.name.size());
        hive.values[path + ":" + v.name] = vk;
        put32(list, 4 * i, vk);
        std::memcpy(data(vk), "vk", 2);
        put16(vk, 2, static_cast<uint16_t>(v.name.size()));
        put32(vk, 12, v.type);
        put16(vk, 16, v.singleByteName ? 1 : 0);
        std::memcpy(data(vk) + 20, v.name.data(), v.name.size());
        if (v.data.size() <= 4) {
          put32(vk, 4, 0x80000000u | static_cast<uint32_t>(v.data.size()));
          std::memcpy(data(vk) + 8, v.data.data(), v.data.size());
        } else {
          uint32_t d = cell(v.data.size());
          hive.data[path + ":" + v.name] = d;
          put32(vk, 4, static_cast<uint32_t>(v.data.size()));
          put32(vk, 8, d);
          std::memcpy(data(d), v.data.data(), v.data.size());
        }
        maxValueName = std::max<uint32_t>(maxValueName, static_cast<uint32_t>(v.name.size() * 2));
        maxData = std::max<uint32_t>(maxData, static_cast<uint32_t>(v.data.size()));
      }
    }

    if (!k.subkeys.empty()) {
      std::vector<const Key *> sorted;
      for (const Key &s : k.subkeys)
        sorted.push_back(&s);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Key *a, const Key *b) { return upper(a->name) < upper(b->name); });
      // The list goes before the subkeys, so that the last cell of a hive
      // is a key or its data.
      uint32_t list = cell(4 + 8 * sorted.size());
      hive.subkeyLists[path] = list;
      std::vector<uint32_t> children;
      for (const Key *s : sorted) {
        children.push_back(key(*s, path.empty() ? s->name : path + "/" + s->name, nk, sk, hive));
        maxName = std::max<uint32_t>(maxName, static_cast<uint32_t>(s->name.size() * 2));
      }
      put32(nk, 28, list);
      std::memcpy(data(list), kind_ == ListKind::lf ? "lf" : "lh", 2);
      put16(list, 2, static_cast<uint16_t>(children.size()));
      for (size_t i = 0; i < children.size(); ++i) {
        put32(list, 4 + 8 * i, children[i]);
        put32(list, 8 + 8 * i, list_hash(kind_, sorted[i]->name));
      }
    }
    put32(nk, 52, maxName);
    put32(nk, 60, maxValueName);
    put32(nk, 64, maxData);
    return nk;
  }

  std::string finish(uint32_t sk) {
    set32(bin_, sk - kBinHeader + 4 + 12, references_);
    size_t used = kBinHeader + bin_.size();
    size_t size = (used + 4095) & ~size_t{4095};
    if (size - used >= 8) {
      size_t gap = size - used;
      bin_.append(gap, '\0');
      set32(bin_, used - kBinHeader, static_cast<uint32_t>(gap));
    }
    std::string hbin(kBinHeader, '\0');
    std::memcpy(&hbin[0], "hbin", 4);
    set32(hbin, 8, static_cast<uint32_t>(size));
    return hbin + bin_;
  }

private:
  ListKind kind_;
  std::string bin_;
  uint32_t references_ = 0;
};

} // namespace

void Hive::put16(uint64_t pos, uint16_t v) { set16(bytes, pos, v); }
void Hive::put32(uint64_t pos, uint32_t v) { set32(bytes, pos, v); }
uint32_t Hive::get32(uint64_t pos) const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
  return v;
}

uint32_t list_hash(ListKind kind, const std::string &name) {
  if (kind == ListKind::lf) {
    uint32_t h = 0;
    for (size_t i = 0; i < 4 && i < name.size(); ++i)
      h |= static_cast<uint32_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    return h;
  }
  uint32_t h = 0;
  for (unsigned char c : name)
    h = h * 37 + static_cast<uint32_t>(std::toupper(c));
  return h;
}

void fix_checksum(std::string &bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) {
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + j])) << (8 * j);
    sum ^= v;
  }
  if (sum == 0)
    sum = 1;
  else if (sum == 0xFFFFFFFFu)
    sum = 0xFFFFFFFEu;
  set32(bytes, 508, sum);
}

Hive build_hive(const Key &root, ListKind kind) {
  Hive hive;
  Layout layout(kind);
  uint32_t sk = layout.security();
  uint32_t rootCell = layout.key(root, "", kNone, sk, hive);
  std::string bins = layout.finish(sk);

  std::string base(4096, '\0');
  std::memcpy(&base[0], "regf", 4);
  set32(base, 4, 1);       // primary sequence number
  set32(base, 8, 1);       // secondary sequence number
  set32(base, 20, 1);      // major version
  set32(base, 24, 5);      // minor version
  set32(base, 28, 0);      // primary file
  set32(base, 32, 1);      // direct memory load
  set32(base, 36, rootCell);
  set32(base, 40, static_cast<uint32_t>(bins.size()));
  set32(base, 44, 1);      // clustering factor
  fix_checksum(base);
  hive.bytes = base + bins;
  return hive;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  set32(s, 0, v);
  return s;
}

std::string utf16(const std::string &ascii, bool terminate) {
  std::string s;
  for (char c : ascii) {
    s.push_back(c);
    s.push_back('\0');
  }
  if (terminate)
    s.append(2, '\0');
  return s;
}

} // namespace hivetest
