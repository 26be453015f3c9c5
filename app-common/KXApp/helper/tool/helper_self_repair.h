// A helper that has lost its root ownership or its set-user-ID bit goes on
// working: it restarts itself with privileges (pkexec runs its own file
// with "--self-repair") and becomes a relay, forwarding every request to
// that privileged child and the child's replies and descriptors back to the
// client.  The child first puts the helper file right (self_repair).
#pragma once

#include <cstdint>

struct invocation;

// Step 5 of obtain_authorization for a helper that is not root: starts the
// forwarding thread unless it runs, waits until the child is attached,
// hands it the request of `inv` (line and payload) and marks `inv` as
// replied (the child answers with the same id).  HELPER_FORWARDED.
int32_t forward_invocation(invocation *inv);

// "--self-repair": ends the process (exit status 3) unless it runs as root;
// where the privileged start is proven and no user but root can change its
// place, replaces the running helper file by a repaired copy (root's,
// set-user-ID, no group or other write) put in place by a rename, after the
// old file lost its set-user-ID bit (so that no hard link to it stays
// privileged; when that fails nothing is replaced).  A file already right,
// with one link, is left as it is.  A failing step is reported and start-up
// goes on.
void self_repair();

// The proof of a privileged start through pkexec: real and effective user
// root, and PKEXEC_UID set.  (An installed set-user-ID helper run by a user
// keeps the user as its real id.)
bool privileged_start_proven();

// Whether no user but root can rename or replace the file open as `fd`:
// found at the name the kernel gives it, every folder above it owned by
// root and writable by root alone, or sticky with the entry in it owned by
// root.
bool place_only_root_can_change(int fd);
