// A small object runtime for the storage library: class registration, a
// 16-byte object header, atomic retain and release, and finalize on the last
// release.
//
// Objects are standard-layout structs whose first member is an
// `rt_object_header`.  A class is described by an `rt_class` record that the
// caller owns for the life of the process; registering it hands out a type id
// (from 1; the table only grows).  Members with constructors are
// placement-constructed by the class's creator and destroyed in its finalize
// callback.
//
// Release: when the last reference is released, the class's finalize callback
// runs while the object still has a retain count of 1.  If the callback (or
// another thread) retained the object again meanwhile, the object survives
// with the extra references; if such a reference was dropped again before
// the callback returned, the callback runs once more (it may have left the
// object alone on seeing it); otherwise its memory is freed.  errno is kept
// across rt_release.
#pragma once

#include <cstddef>
#include <cstdint>

using rt_type_id = uint64_t;

inline constexpr rt_type_id kRTNotATypeID = 0;

// The object header: type id and retain count (accessed atomically).
struct rt_object_header {
  uint64_t type_id;
  uint64_t retain_count;
};
static_assert(sizeof(rt_object_header) == 16, "the object header is two 64-bit words");

// A class description.  Only class_name and finalize are used by the runtime;
// the other entries keep the record's shape and must be null (every entry
// defaults to 0 / null, so records may name only what they set).
struct rt_class {
  uint64_t version = 0;                 // 0
  const char *class_name = nullptr;
  void (*init)(void *object) = nullptr;
  void *(*copy)(const void *object) = nullptr;
  void (*finalize)(void *object) = nullptr;   // run on the last release, may be null
  bool (*equal)(const void *a, const void *b) = nullptr;
  uint64_t (*hash)(const void *object) = nullptr;
  const char *(*copy_formatting_desc)(const void *object) = nullptr;
  const char *(*copy_debug_desc)(const void *object) = nullptr;
  void (*reclaim)(void *object) = nullptr;
};

// Registers a class and answers its new type id (never 0).  Thread-safe.
// The record must outlive the process's use of the class.
rt_type_id rt_register_class(const rt_class *cls);

// The class record registered for a type id, or null.
const rt_class *rt_class_for_type(rt_type_id type);

// Creates an instance of a registered type whose body (what follows the
// header) is `body_size` bytes, filled with zeros, with a retain count of 1.
// Null with errno ENOMEM when memory runs out, EINVAL for an unknown type.
void *rt_create_instance(rt_type_id type, size_t body_size);

// The type id of an object (0 for null).
rt_type_id rt_get_type_id(const void *object);

// The class record of an object (null for null).
const rt_class *rt_class_of(const void *object);

// Adds a reference; answers the object.
void *rt_retain(const void *object);

// Drops a reference; the last one runs finalize and frees the object (see
// above).  Null is ignored.  errno is unchanged.
void rt_release(const void *object);

// The current retain count (a snapshot).
uint64_t rt_get_retain_count(const void *object);
