#include "shared/model/MapDevice.h"

#include <cerrno>
#include <cstdio>

std::string MapDevice::description() const {
  std::string name = mediaBSDName();
  char buf[96];
  std::snprintf(buf, sizeof buf, "disk %s (%llu bytes, %u-byte blocks)", name.empty() ? "?" : name.c_str(),
                (unsigned long long)mediaSize(), mediaBlockSize());
  return buf;
}

bool MapDiskCache::synchronize() {
  errno = ENOTSUP;
  return false;
}

bool MapDiskCache::writeDirect(uint64_t, const void *, uint64_t) {
  errno = ENOTSUP;
  return false;
}

namespace {

class WindowDiskCache : public MapDiskCache {
public:
  WindowDiskCache(MapDiskCache &parent, uint64_t offset, uint64_t length)
      : parent_(parent), offset_(offset), length_(length) {}
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    if (offset > length_ || length > length_ - offset)
      return false;
    return parent_.readFrom(offset_ + offset, buffer, length);
  }
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    if (offset > length_ || length > length_ - offset)
      return false;
    return parent_.writeTo(offset_ + offset, buffer, length);
  }
  uint64_t maxOffset() const override { return length_; }
  uint32_t sectorSize() const override { return parent_.sectorSize(); }
  bool flush() override { return parent_.flush(); }

private:
  MapDiskCache &parent_;
  uint64_t offset_;
  uint64_t length_;
};

} // namespace

std::shared_ptr<MapDiskCache> MapDiskCache::diskCacheForRange(uint64_t offset, uint64_t length) {
  if (offset > maxOffset() || length > maxOffset() - offset)
    return nullptr;
  return std::make_shared<WindowDiskCache>(*this, offset, length);
}
