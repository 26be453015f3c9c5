#include "app-common/KXApp/helper/tool/helper_auth.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_main.h"
#include "app-common/KXApp/helper/tool/helper_self_repair.h"
#include "platform/auth/authorization.h"

namespace {

std::unique_ptr<Authoriser> authoriser_value;

// Guarded by helper_lock.
bool cancelled = false;
bool busy = false;
bool global_granted = false;

struct locked {
  locked() { pthread_mutex_lock(&helper_lock); }
  ~locked() { pthread_mutex_unlock(&helper_lock); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// A decimal id as the client writes it (unsigned 32-bit); false for
// anything else.
bool parse_id(const std::string &token, uint32_t &out) {
  if (token.empty() || token.size() > 10)
    return false;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX)
    return false;
  out = static_cast<uint32_t>(value);
  return true;
}

} // namespace

int open_parent(const std::string &path, std::string &leaf) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  std::string parent;
  size_t slash = trimmed.rfind('/');
  if (trimmed == "/") {
    parent = "/";
    leaf.clear();
  } else if (slash == std::string::npos) {
    parent = ".";
    leaf = trimmed;
  } else {
    parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    leaf = trimmed.substr(slash + 1);
  }
  if (leaf == "." || leaf == "..") {
    errno = EINVAL;
    return -1;
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do
    fd = syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

namespace {

// Changes the owner and group of exactly `path` (a link there is changed
// itself, never its target): 0 or an errno value.
int change_owner(const std::string &path, uid_t uid, gid_t gid) {
  std::string leaf;
  int parent = open_parent(path, leaf);
  if (parent < 0)
    return errno;
  int result = leaf.empty() ? fchownat(parent, "", uid, gid, AT_EMPTY_PATH)
                            : fchownat(parent, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  int error = result == 0 ? 0 : errno;
  close(parent);
  return error;
}

// Removes exactly `path` (a link there is removed itself): 0 or an errno
// value.
int remove_path(const std::string &path) {
  std::string leaf;
  int parent = open_parent(path, leaf);
  if (parent < 0)
    return errno;
  int error = leaf.empty() ? EISDIR : (unlinkat(parent, leaf.c_str(), 0) == 0 ? 0 : errno);
  close(parent);
  return error;
}

// The reply of a command whose authorisation failed, unless it was
// forwarded (then the privileged child replies).
void reply_authorization_failure(invocation *inv, int32_t status) {
  if (status != HELPER_FORWARDED)
    send_reply(inv, authorization_errno(status));
}

void handle_chown(invocation *inv) {
  int32_t status = obtain_authorization(nullptr, AUTH_INTERACTION);
  if (status != 0) {
    reply_authorization_failure(inv, status);
    return;
  }
  uint32_t uid = 0, gid = 0;
  if (!parse_id(inv->argv[2], uid) || !parse_id(inv->argv[3], gid)) {
    send_reply(inv, EINVAL);
    return;
  }
  send_reply(inv, change_owner(inv->argv[1], uid, gid));
}

void handle_unlink(invocation *inv) {
  int32_t status = obtain_authorization(nullptr, AUTH_INTERACTION);
  if (status != 0) {
    reply_authorization_failure(inv, status);
    return;
  }
  send_reply(inv, remove_path(inv->argv[1]));
}

// The right is not defined at run time: rights are the actions of the
// shipped policy, and a client must not name the right the helper would
// define as root.  The step reports whether polkit has the right's action.
void handle_authorise_global(invocation *inv) {
  const std::string &right = inv->argv[1];
  int level = parse_interaction_level(inv->argv[2]);
  Authoriser *authoriser = helper_authoriser();
  // The administrator right; a helper that is not root forwards the
  // request at once, and its privileged child asks.
  int32_t status = obtain_authorization(nullptr, level);
  if (status != 0) {
    if (status != HELPER_FORWARDED)
      send_reply(inv, status);
    return;
  }
  int32_t defined = authoriser ? authoriser->defined(right) : kAuthorizationErrorInternal;
  if (defined == 0)
    fprintf(stderr, "Successfully installed authorization right.\n");
  else
    fprintf(stderr, "Authorization right installation failed (%d).\n", defined);
  status = obtain_authorization(right.c_str(), level);
  {
    locked hold;
    global_granted = status == 0;
  }
  if (status != HELPER_FORWARDED)
    send_reply(inv, status);
}

command_def chown_command = {nullptr, "chown", handle_chown, 4, 4};
command_def unlink_command = {nullptr, "unlink", handle_unlink, 2, 2};
command_def authorise_global_command = {nullptr, "authorise_global", handle_authorise_global, 3, 3};

} // namespace

int parse_interaction_level(const std::string &token) {
  errno = 0;
  long value = strtol(token.c_str(), nullptr, 10);
  if (errno == 0 && (value == AUTH_INTERACTION || value == AUTH_INTERACTION_UNLESS_CANCELLED))
    return static_cast<int>(value);
  return AUTH_NO_INTERACTION;
}

void set_helper_authoriser(std::unique_ptr<Authoriser> authoriser) { authoriser_value = std::move(authoriser); }

Authoriser *helper_authoriser() { return authoriser_value.get(); }

int32_t obtain_authorization(const char *right, int level) {
  // Running as root the helper acts itself.  Otherwise it asks nothing (the
  // authority takes details only from root): its privileged child asks
  // every right, with the same level, when it serves the request.
  if (geteuid() != 0)
    return forward_invocation(current_invocation());
  const Subject *subject = helper_subject();
  Authoriser *authoriser = helper_authoriser();
  if (!subject || !authoriser)
    return kAuthorizationErrorInternal;
  std::pair<std::string, std::optional<std::string>> name = split_right_name(right ? right : kRightAdmin);

  // One request at a time: a dialog never overlaps another.  Whether this
  // one may show a dialog is decided once it is its turn, so that a request
  // that waited behind a cancelled one sees the cancel.
  bool interaction;
  {
    locked hold;
    while (busy)
      pthread_cond_wait(&helper_condition, &helper_lock);
    busy = true;
    interaction = level == AUTH_INTERACTION || (level == AUTH_INTERACTION_UNLESS_CANCELLED && !cancelled);
  }
  int32_t status = authoriser->check(*subject, name.first, name.second, interaction);
  {
    locked hold;
    busy = false;
    if (status == kAuthorizationErrorCanceled)
      cancelled = true;
    pthread_cond_broadcast(&helper_condition);
  }
  return status;
}

int authorization_errno(int32_t status) { return status == kAuthorizationErrorCanceled ? ECANCELED : EACCES; }

bool global_grant() {
  locked hold;
  return global_granted;
}

void add_auth_commands() {
  add_command(&authorise_global_command);
  add_command(&chown_command);
  add_command(&unlink_command);
}
