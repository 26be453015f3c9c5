// The framework's procedural utilities: copying and deleting file-system
// objects with their metadata, volume capabilities, running tools, guarded
// string buffers and reading property-list files.
//
// Failing steps print one line to the log, "%s: %s (at utils:%u)" (path,
// error text, source line) or "utils:%u: error (%d)" (source line, errno),
// and leave errno as the step set it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/plist.h"

// ----------------------------------------------------------------- copying

// copy_options.flags
enum : uint64_t {
  COPY_FOLDER_CONTENTS = 1u << 0, // fill copied folders (else they stay empty)
  COPY_SET_OWNER = 1u << 1,       // as root: the copy's user is flags >> 32
  COPY_SET_GROUP = 1u << 2,       // as root: the copy's group is `gid`
  COPY_KEEP_GOING = 1u << 3,      // a failed item inside a folder is passed over
};

struct copy_options;

// Asked before each item is copied; false skips the item (it counts as copied).
typedef bool (*copy_callback)(void *user_data, const char *source, const copy_options *options,
                              int64_t destination_device);

struct copy_options {
  uint64_t flags = 0;
  uint32_t gid = 0;
  void *user_data = nullptr;
  copy_callback callback = nullptr;
};

// Deletes a file, link or whole folder tree, never following links; -1 with
// errno on failure (ENOENT quietly).
int delete_file_object(const char *path);

// Copies one item (folders recursively when asked) with its metadata.
// `options` may be null.  `destination_device` is the device of the volume
// that will hold the copy, or -1 to look it up from the destination path.
bool copy_file(const char *source, const char *destination, const copy_options *options);
bool copy_filex(const char *source, const char *destination, const copy_options *options,
                int64_t destination_device);
// Copies the data of one regular file; `fd` is an open descriptor of the
// source, or negative to open `source`.
bool copy_regular_file(int fd, const char *source, const char *destination);

// ---------------------------------------------------- volume capabilities

struct attribute_set {
  uint32_t commonattr;
  uint32_t volattr;
  uint32_t dirattr;
  uint32_t fileattr;
  uint32_t forkattr;
};

// Common attributes a volume can keep (attribute_set.commonattr).
enum : uint32_t {
  KX_ATTR_CMN_CRTIME = 0x00000200,
  KX_ATTR_CMN_MODTIME = 0x00000400,
  KX_ATTR_CMN_CHGTIME = 0x00000800,
  KX_ATTR_CMN_ACCTIME = 0x00001000,
  KX_ATTR_CMN_BKUPTIME = 0x00002000,
  KX_ATTR_CMN_FNDRINFO = 0x00004000,
  KX_ATTR_CMN_OWNERID = 0x00008000,
  KX_ATTR_CMN_GRPID = 0x00010000,
  KX_ATTR_CMN_ACCESSMASK = 0x00020000,
  KX_ATTR_CMN_FLAGS = 0x00040000,
  // The attributes a copy carries over when both volumes keep them.
  KX_COPIED_COMMON_ATTRIBUTES = 0x00066E00,
};

// Volume capabilities (attribute_set.volattr).
enum : uint32_t {
  KX_VOL_CAP_XATTRS = 0x1,         // keeps user extended attributes
  KX_VOL_CAP_ACLS = 0x2,           // keeps POSIX access control lists
  KX_VOL_CAP_CASE_SENSITIVE = 0x4, // names differing in case are different
};

struct vol_attrs {
  attribute_set valid;
  attribute_set native;
  uint64_t device;
};

// The capabilities of the volume holding `path` (`device` is its device
// number, or negative to take it from the path).  The record comes from a
// process-wide cache of two and stays valid until two more misses.
const vol_attrs *get_vol_attrs(const char *path, int64_t device);

// ------------------------------------------------------------ running tools

// Runs argv[0] (a full path, no search) with `argv` (null-terminated) and an
// empty environment; only standard input, output and error pass to it.
// Answers the exit status (0-255), or -1 when it could not be started or did
// not exit normally.
int run_toolx(char *const argv[]);
// Builds the argument vector from formats: each format is followed by the
// values its conversions consume, and the list ends with a null format; each
// expanded format is exactly one argument.  Conversions: d i o u x X (with
// h hh l ll j t z), a A e E f F g G (with l, L), s.  Anything else makes the
// call fail with -1 before anything runs.  Text from outside must only be
// the value of a "%s".
int run_tool(const char *format, ...);

// ---------------------------------------------------------- string buffers

// A growable, zero-terminated character buffer with guards on both sides;
// callers hold the characters pointer.  Null results mean memory ran out
// (a buffer passed in is then unchanged).  A damaged guard ends the process.
char *stringbuf_alloc(uint64_t capacity);
void stringbuf_free(char *buffer);
char *stringbuf_dup(const char *text);
uint64_t stringbuf_capacity(const char *buffer);
char *stringbuf_expand(char *buffer, uint64_t capacity);
char *stringbuf_append(char *buffer, const char *text);
char *stringbuf_append_path_component(char *buffer, const char *component);

// ---------------------------------------------------------- property lists

// The property list in the file at `path` (any format), or null.
std::optional<plist::Value> plist_from_file(const char *path);
