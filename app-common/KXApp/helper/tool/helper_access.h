// Path grants: which paths the helper may open for its client and how far,
// remembered for the helper's life, and the commands access, authorise and
// revoke built on them.
//
// The cache (guarded by the helper lock of helper.h) has 1024 buckets of
// singly linked entries, new entries at the front of their bucket.  A grant
// on a whole disk covers its partitions.  Entries are freed only by revoke.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Grant levels, by the open flags of a request.
enum : int32_t {
  ACCESS_READ = 1,
  ACCESS_WRITE = 2,
  ACCESS_CREATE = 3,
};

// One entry of the grant cache; its path is stored in the same allocation,
// right after the entry.
// The object it was judged for is kept with it.
struct path_grant {
  path_grant *next;
  path_grant **previous_link; // the link that points to this entry
  const char *path;
  int32_t level;
  bool object_known = false;  // false: judged for a file yet to be created
  dev_t device = 0;           // the object's device and inode
  ino_t inode = 0;
  bool block = false;         // a block device, whose number is rdev
  dev_t rdev = 0;
};

inline constexpr unsigned kGrantBuckets = 1024;

// The bucket of a path.
unsigned grant_bucket(const std::string &path);

// The level a request with `flags` needs: ACCESS_CREATE with O_CREAT (or
// O_TMPFILE), ACCESS_READ for a read-only open that truncates nothing, else
// ACCESS_WRITE (access mode 3, the open for device controls, included).
int32_t grant_level(int flags);

// The entry for exactly `path`, or null; `bucket` is always set.  Under the
// helper lock.
path_grant *find_grant(const std::string &path, unsigned *bucket);

// Obtains the access `flags` need to `path` (see helper_access.cpp) and,
// with `out`, opens it: 0, or -1 with errno.  `path` must be the canonical
// name of the object (EACCES otherwise, and for a link on the way); it is
// looked at with the client's file-system rights.  `right` (the optional sixth
// token of access, empty or not; null without one) makes the request ask
// for the administrator right instead of a per-path one.
int get_access(const std::string &path, int flags, mode_t mode, int level, const char *right, int *out);

// The object `path` names, opened O_PATH (close-on-exec) without following
// any symbolic link or magic link on the way: -1 with errno (ELOOP for a
// path through a link) on failure.
int open_no_links(const std::string &path);

// Adds access, authorise and revoke to the command table.
void add_access_commands();
