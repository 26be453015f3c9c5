// Authorised access through the root helper: opening, authorising, changing
// the owner of and removing paths the user may not reach alone, in the
// manner of the system calls they stand for.  Each sends one helper command
// (perform_helper_command) and answers the helper's status, or where noted
// the system-call convention (0, or -1 with errno = the status).
#pragma once

#include <sys/types.h>

// Bit 31 of auth_open's flags: the helper may ask the user again even after
// an earlier cancel (interaction level 1 instead of 2).  Linux's open flags
// leave the bit unused; it never reaches open(2).
inline constexpr int AUTH_OPEN_INTERACTIVE = static_cast<int>(0x80000000u);

// The right the application asks for unrestricted disk access.
inline constexpr const char *kGlobalAccessRight = "com.osgrove-systems.repartition";

// "access": opens `path` in the helper with `flags` (lock bits included)
// and `mode`, asking `right` when one is given; the descriptor goes to *fd.
int auth_openx(const char *path, int flags, mode_t mode, int level, const char *right, int *fd);
// open(2) first; on EACCES through the helper (see KXAuthAccess.cpp).  The
// mode is read only with O_CREAT.  A descriptor, or -1 with errno.
int auth_open(const char *path, int flags, ...);
// "authorise": obtains the grant `flags` need, opening nothing.
int authorise_access(const char *path, int flags, int level);
// "chown": 0, or -1 with errno.
int auth_chown(const char *path, uid_t user, gid_t group);
// "revoke": lowers the grant of `path` to `level` (0 drops it).
int revoke_access(const char *path, int level);
// "authorise_global".
int authorise_global(const char *right, int level);
// "unlink": 0, or -1 with errno.
int auth_unlink(const char *path);
