#include "platform/runtime/runtime.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/foundation/assertion.h"

namespace {

// The type table only grows; ids are indices + 1.  Lookups happen on every
// cache operation, so they read without a lock: an entry is published
// before the count that makes it visible.
constexpr size_t kMaxTypes = 1024;

std::mutex &table_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<const rt_class *> type_table[kMaxTypes];
std::atomic<uint64_t> type_count{0};

std::atomic_ref<uint64_t> retain_count_of(const void *object) {
  auto *header = static_cast<rt_object_header *>(const_cast<void *>(object));
  return std::atomic_ref<uint64_t>(header->retain_count);
}

} // namespace

rt_type_id rt_register_class(const rt_class *cls) {
  KX_ASSERT(cls != nullptr);
  std::lock_guard<std::mutex> lock(table_mutex());
  uint64_t count = type_count.load(std::memory_order_relaxed);
  KX_ASSERT(count < kMaxTypes);
  type_table[count].store(cls, std::memory_order_release);
  type_count.store(count + 1, std::memory_order_release);
  return count + 1;
}

const rt_class *rt_class_for_type(rt_type_id type) {
  if (type == kRTNotATypeID || type > type_count.load(std::memory_order_acquire))
    return nullptr;
  return type_table[type - 1].load(std::memory_order_acquire);
}

void *rt_create_instance(rt_type_id type, size_t body_size) {
  if (rt_class_for_type(type) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (body_size > SIZE_MAX - sizeof(rt_object_header)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *memory = std::calloc(1, sizeof(rt_object_header) + body_size);
  if (memory == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *header = static_cast<rt_object_header *>(memory);
  header->type_id = type;
  header->retain_count = 1;
  return memory;
}

rt_type_id rt_get_type_id(const void *object) {
  if (object == nullptr)
    return kRTNotATypeID;
  return static_cast<const rt_object_header *>(object)->type_id;
}

const rt_class *rt_class_of(const void *object) {
  return object ? rt_class_for_type(rt_get_type_id(object)) : nullptr;
}

void *rt_retain(const void *object) {
  KX_ASSERT(object != nullptr);
  uint64_t before = retain_count_of(object).fetch_add(1, std::memory_order_relaxed);
  KX_ASSERT(before > 0);
  return const_cast<void *>(object);
}

void rt_release(const void *object) {
  if (object == nullptr)
    return;
  int saved_errno = errno;
  auto count = retain_count_of(object);
  uint64_t current = count.load(std::memory_order_acquire);
  for (;;) {
    KX_ASSERT(current > 0);
    if (current > 1) {
      if (count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
        break;
      continue;
    }
    // The last reference: finalize while the count is still 1, so that a
    // finalizer (or a thread resolving a weak reference) may retain it again.
    const rt_class *cls = rt_class_of(object);
    if (cls && cls->finalize)
      cls->finalize(const_cast<void *>(object));
    uint64_t expected = 1;
    if (count.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      std::free(const_cast<void *>(object));
      break;
    }
    // Retained again during finalization: it survives with those references.
    count.fetch_sub(1, std::memory_order_acq_rel);
    break;
  }
  errno = saved_errno;
}

uint64_t rt_get_retain_count(const void *object) {
  return object ? retain_count_of(object).load(std::memory_order_acquire) : 0;
}
