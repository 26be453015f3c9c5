// Guarded, growable character buffers.  The header lies right before the
// characters: a 64-bit capacity and the leading guard "sTRB"; the trailing
// guard "Strb" follows the terminator slot.

#include "app-common/KXApp/utils.h"

#include <cstdlib>
#include <cstring>

#include "platform/foundation/log.h"

namespace {

struct stringbuf_header {
  uint64_t capacity;
  char guard[4];
};

// The characters start right after the header, at this fixed distance.
constexpr size_t kHeaderSize = sizeof(uint64_t) + 4;
constexpr size_t kTrailerSize = 4;

// Everything sits in one allocation: header, capacity + 1 characters, guard.
char *header_of(char *characters) { return characters - kHeaderSize; }
const char *header_of(const char *characters) { return characters - kHeaderSize; }

uint64_t stored_capacity(const char *characters) {
  uint64_t capacity;
  memcpy(&capacity, header_of(characters), sizeof capacity);
  return capacity;
}

void set_guards(char *characters, uint64_t capacity) {
  char *header = header_of(characters);
  memcpy(header, &capacity, sizeof capacity);
  memcpy(header + sizeof capacity, "sTRB", 4);
  characters[capacity] = '\0';
  memcpy(characters + capacity + 1, "Strb", 4);
}

void check_guards(const char *characters) {
  const char *guard = header_of(characters) + sizeof(uint64_t);
  uint64_t capacity = stored_capacity(characters);
  if (guard[0] == 's' && guard[1] == 'T' && guard[2] == 'R' && guard[3] == 'B' &&
      characters[capacity + 1] == 'S' && characters[capacity + 2] == 't' && characters[capacity + 3] == 'r' &&
      characters[capacity + 4] == 'b')
    return;
  log_printf("Assertion %s failed in %s (%s:%u)",
             "buf->guard[0] == 's' && buf->guard[1] == 'T' && buf->guard[2] == 'R' && buf->guard[3] == 'B' && "
             "buf->characters[buf->capacity + 1] == 'S' && buf->characters[buf->capacity + 2] == 't' && "
             "buf->characters[buf->capacity + 3] == 'r' && buf->characters[buf->capacity + 4] == 'b'",
             "check_guards", "app-common/KXApp/utils", __LINE__);
  abort();
}

size_t allocation_size(uint64_t capacity, bool &overflow) {
  overflow = capacity > SIZE_MAX - kHeaderSize - 1 - kTrailerSize;
  return overflow ? 0 : static_cast<size_t>(kHeaderSize + capacity + 1 + kTrailerSize);
}

} // namespace

static_assert(sizeof(stringbuf_header) >= kHeaderSize, "header layout");

char *stringbuf_alloc(uint64_t capacity) {
  bool overflow;
  size_t size = allocation_size(capacity, overflow);
  if (overflow)
    return nullptr;
  char *block = static_cast<char *>(calloc(1, size));
  if (!block)
    return nullptr;
  char *characters = block + kHeaderSize;
  set_guards(characters, capacity);
  return characters;
}

void stringbuf_free(char *buffer) {
  if (!buffer)
    return;
  check_guards(buffer);
  free(header_of(buffer));
}

char *stringbuf_dup(const char *text) {
  size_t length = strlen(text);
  char *buffer = stringbuf_alloc(length);
  if (buffer)
    memcpy(buffer, text, length + 1);
  return buffer;
}

uint64_t stringbuf_capacity(const char *buffer) {
  check_guards(buffer);
  return stored_capacity(buffer);
}

char *stringbuf_expand(char *buffer, uint64_t capacity) {
  check_guards(buffer);
  bool overflow;
  size_t size = allocation_size(capacity, overflow);
  if (overflow)
    return nullptr;
  uint64_t old = stored_capacity(buffer);
  char *block = static_cast<char *>(realloc(header_of(buffer), size));
  if (!block)
    return nullptr;
  char *characters = block + kHeaderSize;
  if (capacity > old)
    memset(characters + old + 1, 0, static_cast<size_t>(capacity - old));
  set_guards(characters, capacity);
  return characters;
}

char *stringbuf_append(char *buffer, const char *text) {
  check_guards(buffer);
  size_t length = strlen(buffer);
  size_t extra = strlen(text);
  if (stored_capacity(buffer) < length + extra) {
    char *grown = stringbuf_expand(buffer, length + extra);
    if (!grown)
      return nullptr;
    buffer = grown;
  }
  memcpy(buffer + length, text, extra + 1);
  return buffer;
}

char *stringbuf_append_path_component(char *buffer, const char *component) {
  check_guards(buffer);
  size_t length = strlen(buffer);
  bool slash = length == 0 || buffer[length - 1] != '/';
  if (component[0] == '/')
    ++component;
  // Grow once, so that a failure leaves the caller's buffer as it was.
  size_t needed = length + (slash ? 1 : 0) + strlen(component);
  if (stored_capacity(buffer) < needed) {
    char *grown = stringbuf_expand(buffer, needed);
    if (!grown)
      return nullptr;
    buffer = grown;
  }
  if (slash)
    buffer = stringbuf_append(buffer, "/");
  return stringbuf_append(buffer, component);
}
