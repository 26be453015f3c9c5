// How the helper looks at the paths its client sends: with the client's own
// file-system rights (so that no answer tells of a file the client could not
// see itself), and only under their canonical names (so that the name a
// right is judged for is the object opened).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Subject;

// While it lives, the calling thread's file-system user, group and
// supplementary groups are the subject's (the thread's own, not the
// process's: the helper's other threads keep theirs).  Nothing changes in a
// helper that is not root, which runs as its client already.  `ok()` is
// false when the ids could not be taken (nothing must then be looked at).
class subject_file_rights {
public:
  explicit subject_file_rights(const Subject *subject);
  ~subject_file_rights();
  subject_file_rights(const subject_file_rights &) = delete;
  subject_file_rights &operator=(const subject_file_rights &) = delete;
  bool ok() const { return ok_; }

private:
  bool changed_ = false;
  bool ok_ = true;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  std::vector<gid_t> groups_;
};

// Whether `path` is written as a canonical absolute name: it starts with
// "/", has no empty component ("//"), no "." or ".." component and no
// trailing "/" ("/" itself is canonical).  Whether a link lies on the way
// only the file system can tell.
bool is_canonical_path(const std::string &path);

// The kernel's absolute name of the object open as `fd` (its entry in
// /proc/self/fd), or "" when it has none (a removed file, another root).
std::string kernel_name(int fd);
