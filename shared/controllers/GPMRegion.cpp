#include "shared/controllers/GPMRegion.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/foundation/assertion.h"

namespace {

size_t pageBytes() {
  static const size_t page = [] {
    const long answer = sysconf(_SC_PAGESIZE);
    return answer > 0 ? size_t(answer) : size_t(4096);
  }();
  return page;
}

} // namespace

GPMData::GPMData(size_t bytes) : size_(bytes) {
  if (bytes == 0)
    return;
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    throw std::bad_alloc();
  // Large pages where the system offers them: far fewer faults while the
  // disk's data is read in.
  madvise(mapped, bytes, MADV_HUGEPAGE);
  bytes_ = static_cast<uint8_t *>(mapped);
}

GPMData::~GPMData() {
  if (bytes_)
    munmap(bytes_, size_);
}

void GPMData::release(size_t offset, size_t length) {
  if (!bytes_ || offset >= size_)
    return;
  const size_t page = pageBytes();
  const size_t end = std::min(size_, offset + length);
  const size_t first = (offset + page - 1) / page * page;
  const size_t last = end / page * page;
  if (first < last)
    madvise(bytes_ + first, last - first, MADV_DONTNEED);
}

GPMRegion::GPMRegion(const DiskRegion &source) : DiskRegion(source) {
  if (auto *other = dynamic_cast<const GPMRegion *>(&source)) {
    storedLocationDelta_ = other->storedLocationDelta_;
    hasData_ = other->hasData_;
  }
}

std::shared_ptr<DiskRegion> GPMRegion::copyRegion() const {
  return std::make_shared<GPMRegion>(static_cast<const DiskRegion &>(*this));
}

namespace {

// A copy of r covering [from, to).
std::shared_ptr<DiskRegion> piece(const DiskRegion &r, int64_t from, int64_t to) {
  auto copy = r.copyRegion();
  copy->setBase(from);
  copy->setSize(uint64_t(to - from));
  return copy;
}

// Whether a comes before b in a size-sorted list.
bool sizeOrderedBefore(const DiskRegion &a, const DiskRegion &b) {
  return a.size() > b.size() || (a.size() == b.size() && a.base() < b.base());
}

} // namespace

bool trim(DiskRegion &r, const DiskRegion &p, std::shared_ptr<DiskRegion> *remainder) {
  if (remainder)
    *remainder = nullptr;
  const int64_t a = r.base(), b = r.end();
  if (a >= p.end() || p.base() >= b)
    return false;
  if (a < p.base()) {
    if (remainder)
      *remainder = piece(r, p.base(), b);
    r.setEnd(p.base());
    return false;
  }
  if (b <= p.end())
    return true;
  if (remainder)
    *remainder = piece(r, p.end(), b);
  r.setEnd(p.end());
  return true;
}

void insertAndMerge(SizeSortedRegionList &list, std::shared_ptr<DiskRegion> p) {
  if (p->size() == 0)
    assertion_failed("Zero length extent!");
  const size_t none = list.size();
  size_t before = none, after = none;
  for (size_t i = 0; i < list.size(); i++) {
    const DiskRegion &m = *list[i];
    if (m.base() < p->end() && p->base() < m.end())
      assertion_failed("Overlapping extents");
    if (m.end() == p->base())
      before = i;
    else if (m.base() == p->end())
      after = i;
  }
  if (before != none) {
    if (after != none) {
      list[before]->setEnd(list[after]->end());
      list.erase(list.begin() + std::ptrdiff_t(after));
      if (after < before)
        before--;
    } else {
      list[before]->setEnd(p->end());
    }
    fixOrderingFor(list, before);
    return;
  }
  if (after != none) {
    list[after]->setBaseFixingEnd(p->base());
    fixOrderingFor(list, after);
    return;
  }
  auto place = list.begin();
  while (place != list.end() && !sizeOrderedBefore(*p, **place))
    ++place;
  list.insert(place, std::move(p));
}

void fixOrderingFor(SizeSortedRegionList &list, size_t i) {
  KX_ASSERT(i < list.size());
  size_t j = 0;
  while (j < list.size() && (j == i || !sizeOrderedBefore(*list[i], *list[j])))
    j++;
  if (j == i + 1 || (j == list.size() && i + 1 == list.size()))
    return; // already in its place
  auto member = std::move(list[i]);
  list.erase(list.begin() + std::ptrdiff_t(i));
  if (j > i)
    j--;
  list.insert(list.begin() + std::ptrdiff_t(j), std::move(member));
}
