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

namespace {

// The retain count's two top bits: set while the last release runs finalize,
// and set when someone retains the object meanwhile (found it in a table of
// its class, say).  A finalize that saw such a reference and left the
// object alone must run again if that reference is dropped before it
// returns; otherwise the object would be freed unfinalized.
constexpr uint64_t kFinalizing = uint64_t{1} << 63;
constexpr uint64_t kRetainedWhileFinalizing = uint64_t{1} << 62;
constexpr uint64_t kCountMask = kRetainedWhileFinalizing - 1;

} // namespace

void *rt_retain(const void *object) {
  KX_ASSERT(object != nullptr);
  auto count = retain_count_of(object);
  uint64_t current = count.load(std::memory_order_relaxed);
  for (;;) {
    KX_ASSERT((current & kCountMask) > 0);
    uint64_t next = current + 1;
    if (current & kFinalizing)
      next |= kRetainedWhileFinalizing;
    if (count.compare_exchange_weak(current, next, std::memory_order_acq_rel))
      break;
  }
  return const_cast<void *>(object);
}

void rt_release(const void *object) {
  if (object == nullptr)
    return;
  int saved_errno = errno;
  auto count = retain_count_of(object);
  uint64_t current = count.load(std::memory_order_acquire);
  for (;;) {
    uint64_t held = current & kCountMask;
    KX_ASSERT(held > 0);
    if (held > 1) {
      // Flags stay: a finalize in progress learns that the count dropped.
      if (count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel))
        break;
      continue;
    }
    // The last reference.  Nobody else holds it, so no finalize is running.
    KX_ASSERT(current == 1);
    if (!count.compare_exchange_weak(current, kFinalizing | 1, std::memory_order_acq_rel))
      continue;
    // Finalize while the count is still 1, so that a finalizer (or a thread
    // resolving a weak reference) may retain it again.
    const rt_class *cls = rt_class_of(object);
    bool freed = false;
    for (;;) {
      if (cls && cls->finalize)
        cls->finalize(const_cast<void *>(object));
      current = count.load(std::memory_order_acquire);
      bool again = false;
      for (;;) {
        held = current & kCountMask;
        if (held > 1) {
          // Retained again: it survives with those references.
          if (count.compare_exchange_weak(current, held - 1, std::memory_order_acq_rel))
            break;
        } else if (current & kRetainedWhileFinalizing) {
          // Retained and released again while finalize ran: run it again.
          if (count.compare_exchange_weak(current, kFinalizing | 1, std::memory_order_acq_rel)) {
            again = true;
            break;
          }
        } else if (count.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) {
          freed = true;
          break;
        }
      }
      if (!again)
        break;
    }
    if (freed)
      std::free(const_cast<void *>(object));
    break;
  }
  errno = saved_errno;
}

uint64_t rt_get_retain_count(const void *object) {
  return object ? retain_count_of(object).load(std::memory_order_acquire) & kCountMask : 0;
}
