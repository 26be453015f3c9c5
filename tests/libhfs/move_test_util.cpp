#include "tests/libhfs/move_test_util.h"

#include <cstdio>
#include <sstream>

#include "tests/support/fixtures.h"

namespace hfstest {

void RunSet::add(uint64_t start, uint64_t count) {
  if (!count)
    return;
  uint64_t end = start + count;
  auto it = runs_.upper_bound(start);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = runs_.erase(prev);
    }
  }
  while (it != runs_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = runs_.erase(it);
  }
  runs_[start] = end;
}

void RunSet::add(const RunSet &other, int64_t shift) {
  for (const auto &[s, e] : other.runs_)
    add(uint64_t(int64_t(s) + shift), e - s);
}

RunSet RunSet::clip(uint64_t start, uint64_t end) const {
  RunSet out;
  for (const auto &[s, e] : runs_) {
    uint64_t a = std::max(s, start), b = std::min(e, end);
    if (a < b)
      out.add(a, b - a);
  }
  return out;
}

uint64_t RunSet::total() const {
  uint64_t n = 0;
  for (const auto &[s, e] : runs_)
    n += e - s;
  return n;
}

std::string RunSet::difference(const RunSet &other) const {
  std::ostringstream out;
  auto describe = [&](const RunSet &a, const RunSet &b, const char *label) {
    int shown = 0;
    for (const auto &[s, e] : a.runs_) {
      for (uint64_t x = s; x < e; x++) {
        bool in = false;
        auto it = b.runs_.upper_bound(x);
        if (it != b.runs_.begin() && std::prev(it)->second > x)
          in = true;
        if (!in) {
          uint64_t y = x;
          while (y < e) {
            auto jt = b.runs_.upper_bound(y);
            if (jt != b.runs_.begin() && std::prev(jt)->second > y)
              break;
            y++;
          }
          out << label << " [" << x << ", " << y << ") ";
          x = y;
          if (++shown > 8)
            return;
        }
      }
    }
  };
  describe(*this, other, "only-left");
  describe(other, *this, "only-right");
  return out.str();
}

namespace {

struct RecordingState {
  cache *provider;
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

struct recording_object {
  cache header;
  RecordingState *state;
};

RecordingState &state_of(cache *c) { return *reinterpret_cast<recording_object *>(c)->state; }

int rc_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  return cache_read(state_of(c).provider, offset, buffer, length);
}

int rc_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  RecordingState &s = state_of(c);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.writes.emplace_back(offset, length);
  }
  return cache_write(s.provider, offset, buffer, length);
}

int rc_flush(cache *c) { return cache_flush(state_of(c).provider); }
int rc_sync(cache *c) { return cache_sync(state_of(c).provider); }
int rc_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  return cache_get_size(state_of(c).provider, size, sector_length);
}
void rc_finalize(cache *c) {
  RecordingState *s = reinterpret_cast<recording_object *>(c)->state;
  cache_release(s->provider);
  delete s;
}

cache_fns recording_cache_fns = {
    .runtime_class = {.version = 0, .class_name = "recording_cache"},
    .flush = rc_flush,
    .read = rc_read,
    .write = rc_write,
    .sync = rc_sync,
    .get_size = rc_get_size,
    .finalize = rc_finalize,
};

} // namespace

cache *recording_cache_create(cache *provider) {
  cache *c = cache_create_instance(&recording_cache_fns, sizeof(recording_object));
  if (!c)
    return nullptr;
  auto *o = reinterpret_cast<recording_object *>(c);
  o->state = new RecordingState;
  o->state->provider = cache_retain(provider);
  return c;
}

RunSet recording_cache_writes(cache *c, uint64_t origin, uint32_t sector) {
  RecordingState &s = state_of(c);
  std::lock_guard<std::mutex> lock(s.mutex);
  RunSet out;
  for (const auto &[offset, length] : s.writes) {
    if (offset < origin)
      continue;
    uint64_t first = (offset - origin) / sector;
    uint64_t last = (offset - origin + length + sector - 1) / sector;
    out.add(first, last - first);
  }
  return out;
}

void recording_cache_clear(cache *c) {
  RecordingState &s = state_of(c);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.writes.clear();
}

std::vector<bool> blkls_allocation(const std::string &image, uint64_t offset) {
  std::string out = testsupport::run_tool_ok({"blkls", "-e", "-l", "-o", std::to_string(offset / 512), image});
  std::istringstream in(out);
  std::string line;
  std::vector<bool> bits;
  while (std::getline(in, line)) {
    unsigned long block;
    char state;
    if (sscanf(line.c_str(), "%lu|%c", &block, &state) == 2 && (state == 'a' || state == 'f')) {
      if (bits.size() <= block)
        bits.resize(block + 1, false);
      bits[block] = state == 'a';
    }
  }
  return bits;
}

RunSet blkls_used_sectors(const std::string &image, uint64_t offset, uint32_t block_size, uint64_t *blocks) {
  std::vector<bool> bits = blkls_allocation(image, offset);
  RunSet out;
  uint64_t spb = block_size / 512;
  for (uint64_t b = 0; b < bits.size(); b++)
    if (bits[b])
      out.add(b * spb, spb);
  if (blocks)
    *blocks = bits.size();
  return out;
}

RunSet hfs_script_used_sectors(const std::string &image, uint64_t offset, uint64_t length, std::vector<bool> *bits) {
  // The master directory block's fields and the bitmap, read by Python from
  // the bytes (big-endian): drVBMSt at 14, drNmAlBlks at 18, drAlBlkSiz at
  // 20, drAlBlSt at 28.
  static const char kScript[] = R"(
import struct, sys
path, off, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
f = open(path, 'rb')
f.seek(off + 1024); m = f.read(162)
vbm, = struct.unpack('>H', m[14:16]); n, = struct.unpack('>H', m[18:20])
bs, = struct.unpack('>I', m[20:24]); s0, = struct.unpack('>H', m[28:30])
f.seek(off + vbm * 512); bm = f.read((n + 7) // 8)
spb = bs // 512
bitstr = ''.join('1' if bm[i // 8] & (0x80 >> (i % 8)) else '0' for i in range(n))
print('B', bitstr)
print('R', 0, s0)
for i in range(n):
    if bitstr[i] == '1':
        print('R', s0 + i * spb, spb)
end = s0 + n * spb
print('R', end, length // 512 - end)
)";
  std::string out = testsupport::run_tool_ok(
      {"python3", "-c", kScript, image, std::to_string(offset), std::to_string(length)});
  std::istringstream in(out);
  std::string tag;
  RunSet set;
  while (in >> tag) {
    if (tag == "B") {
      std::string b;
      in >> b;
      if (bits) {
        bits->clear();
        for (char ch : b)
          bits->push_back(ch == '1');
      }
    } else if (tag == "R") {
      uint64_t s, n;
      in >> s >> n;
      set.add(s, n);
    }
  }
  return set;
}

} // namespace hfstest
