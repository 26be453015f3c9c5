#include "app-common/KXApp/helper/client/KXAuthAccess.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/device/device.h"

namespace {

std::string hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string decimal(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  return text;
}

int perform(std::initializer_list<std::string> tokens, int *fd = nullptr) {
  std::vector<const char *> argv;
  for (const std::string &token : tokens)
    argv.push_back(token.c_str());
  helper_command command = {};
  command.argc = static_cast<int>(argv.size());
  command.argv = argv.data();
  command.fd_out = fd;
  return perform_helper_command(&command);
}

int system_call_result(int status) {
  if (status == 0)
    return 0;
  errno = status;
  return -1;
}

} // namespace

// A device this process holds by a claim cannot be opened with O_EXCL again,
// not even by the helper: its exclusive lock is then flock alone, taken
// here on the received descriptor (the lock belongs to the open file).
int auth_openx(const char *path, int flags, mode_t mode, int level, const char *right, int *fd) {
  if (fd)
    *fd = -1;
  bool claimed_lock = false;
  if (flags & O_EXLOCK) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode) && device_is_claimed(st.st_rdev)) {
      flags &= ~O_EXLOCK;
      claimed_lock = true;
    }
  }
  int received = -1;
  int status;
  std::string p = path, f = hex(static_cast<unsigned>(flags)), m = hex(mode), l = decimal(static_cast<unsigned>(level));
  if (right)
    status = perform({"access", p, f, m, l, right}, &received);
  else
    status = perform({"access", p, f, m, l}, &received);
  if (status != 0)
    return status;
  if (claimed_lock) {
    if (flock(received, LOCK_EX | LOCK_NB) != 0) {
      close(received);
      return EBUSY;
    }
    device_remember_lock(received, O_EXLOCK);
  } else if (flags & DEVICE_LOCK_FLAGS) {
    device_remember_lock(received, flags & DEVICE_LOCK_FLAGS);
  }
  if (fd)
    *fd = received;
  else
    close(received);
  return 0;
}

// Bit 31 chooses the level of the helper's request: 1 (it may ask again
// after a cancel) when set, else 2.  A plain open that is refused for
// permission goes to the helper with an empty right name, which the helper
// answers by asking the administrator right.
int auth_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int level = (flags & AUTH_OPEN_INTERACTIVE) ? 1 : 2;
  flags &= ~AUTH_OPEN_INTERACTIVE;
  int fd = device_open(path, flags, mode);
  if (fd >= 0 || errno != EACCES)
    return fd;
  int status = auth_openx(path, flags, mode, level, "", &fd);
  if (status == 0)
    return fd;
  errno = status;
  return -1;
}

int authorise_access(const char *path, int flags, int level) {
  return perform({"authorise", path, hex(static_cast<unsigned>(flags)), decimal(static_cast<unsigned>(level))});
}

int auth_chown(const char *path, uid_t user, gid_t group) {
  return system_call_result(perform({"chown", path, decimal(user), decimal(group)}));
}

int revoke_access(const char *path, int level) {
  return perform({"revoke", decimal(static_cast<unsigned>(level)), path});
}

int authorise_global(const char *right, int level) {
  return perform({"authorise_global", right, decimal(static_cast<unsigned>(level))});
}

int auth_unlink(const char *path) { return system_call_result(perform({"unlink", path})); }
