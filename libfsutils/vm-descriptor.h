// VMDK descriptors: the text that describes a VMDK virtual disk (key = value
// lines and extent lines), embedded in a hosted sparse extent or kept in a
// file of its own.
//
// vm_parse_descriptor reads such a text into a vm_props_t; values can be
// asked for and changed, and vm_props_get_data writes the text back so that
// every line that was not changed comes out exactly as it was read (comments,
// blank lines and trailing text included).
//
// Values are runtime objects (platform/runtime): a string (vm_string_*) for a
// key line, a vmdk_extent_t for an extent line.  Strings hold UTF-8; the text
// itself is in the descriptor's encoding (its "encoding" line, else UTF-8).
// Functions named *_create or vm_copy_props answer a new reference, which the
// caller releases with vm_release; everything else answers borrowed values.
//
// Parse failures write "vm_parse_descriptor failed (N)\n" to the log and
// answer null; N says what was wrong (see vm-descriptor.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"

// ---------------------------------------------------------------------------
// Values

// Access words and extent types, in the order of their indexes.
enum : uint32_t { VMDK_ACCESS_NOACCESS = 0, VMDK_ACCESS_RW = 1, VMDK_ACCESS_RDONLY = 2 };
enum : uint32_t {
  VMDK_EXTENT_FLAT = 0,
  VMDK_EXTENT_SPARSE = 1,
  VMDK_EXTENT_ZERO = 2,
  VMDK_EXTENT_VMFS = 3,
  VMDK_EXTENT_VMFSSPARSE = 4,
  VMDK_EXTENT_VMFSRDM = 5,
  VMDK_EXTENT_VMFSRAW = 6,
};
// "NOACCESS", "RW", "RDONLY" (null past the end).
const char *vmdk_access_name(uint32_t access);
// "FLAT", "SPARSE", "ZERO", "VMFS", "VMFSSPARSE", "VMFSRDM", "VMFSRAW".
const char *vmdk_extent_type_name(uint32_t type);

// One extent line.  Immutable once made: a change makes a new extent.
struct vmdk_extent_t {
  rt_object_header header;
  uint32_t access;         // VMDK_ACCESS_*
  uint64_t start_sector;   // sum of the sector counts of the extents before it
  uint64_t sector_count;   // 512-byte sectors
  uint32_t type;           // VMDK_EXTENT_*
  uint64_t offset;         // in 512-byte sectors, FLAT extents only, else 0
  char *partition_uuid;    // owned, or null
  char *file_name;         // owned UTF-8, or null
};

// A new extent (strings copied; either may be null).
vmdk_extent_t *vmdk_extent_create(uint32_t access, uint64_t start_sector, uint64_t sector_count, uint32_t type,
                                  uint64_t offset, const char *partition_uuid, const char *file_name);
// "<vmdk_extent_t: RW 8388608 SPARSE 0 disk-s001.vmdk>" (the partition UUID
// in place of the file name when there is one).
std::string vmdk_extent_description(const vmdk_extent_t *extent);

// A new string value holding `utf8`.
const void *vm_string_create(std::string_view utf8);
bool vm_is_string(const void *value);
bool vm_is_extent(const void *value);
// The bytes of a string value (empty for anything else); always NUL-terminated.
std::string_view vm_string_view(const void *value);
const char *vm_string_cstr(const void *value);
// Equality of values: same kind and same contents.
bool vm_value_equal(const void *a, const void *b);

// References (null is ignored).
const void *vm_retain(const void *value);
void vm_release(const void *value);

// ---------------------------------------------------------------------------
// Descriptors

struct vm_props_t;
struct vm_entry;

// The extents of a descriptor in descriptor order: pointers to their entries.
struct vm_extent_array {
  uint32_t count;
  vm_entry **entries;
};

// Parses `length` bytes.  With `extents`, lines that start with an access
// word are extent lines (every caller sets it).  Bytes with a NUL among their
// first 16 are no descriptor: null without a message.  The text kept is the
// bytes up to the first NUL.
vm_props_t *vm_parse_descriptor(const void *bytes, size_t length, bool extents);

// The value of a key (case-insensitive, whole key), or null.
const void *vm_props_value_for_key(vm_props_t *props, const char *key);
vm_entry *vm_props_find(vm_props_t *props, const char *key, size_t key_length);
const void *vm_entry_value(const vm_entry *entry);

// Replaces an entry's value (retained) unless it equals the old one; marks
// the entry and the descriptor modified and the descriptor as needing a write.
void vm_props_set_entry_value(vm_props_t *props, vm_entry *entry, const void *value);
// The same for the entry of a key, which must exist (assertion "prop").
void vm_props_set_value_for_key(vm_props_t *props, const char *key, const void *value);
// Replaces the extent of an extent entry by a copy with another file name.
void vm_props_set_extent_file_name(vm_props_t *props, vm_entry *entry, const char *name);

// The extents, or null for a null descriptor.
const vm_extent_array *vm_props_extents(const vm_props_t *props);
// The extent at `index`, null past the end.
vmdk_extent_t *vm_props_extent_at(const vm_extent_array *extents, uint32_t index);

bool vm_props_needs_write(const vm_props_t *props);
void vm_props_set_needs_write(vm_props_t *props, bool needs_write);

// The text (owned by the descriptor, NUL-terminated), rebuilt first when a
// value changed.  `length` may be null.
const char *vm_props_get_data(vm_props_t *props, size_t *length);

// An independent copy (same text, encoding, flags and entries; values
// shared), or null for null.
vm_props_t *vm_copy_props(vm_props_t *props);
// Appends every key line of `other` whose key `props` lacks at the end of
// the text.
void vm_props_merge(vm_props_t *props, vm_props_t *other);

// Key entries in text order.
vm_entry *vm_props_first_key(vm_props_t *props);
vm_entry *vm_props_next_key(vm_entry *entry);
const char *vm_props_key_text(vm_props_t *props, vm_entry *entry, size_t *length);

// The ICU name of the descriptor's encoding ("" while unknown).
const char *vm_props_encoding(const vm_props_t *props);

// "%.*s = %s\n" for every key entry and extent entry.
std::string vm_props_description(vm_props_t *props);
