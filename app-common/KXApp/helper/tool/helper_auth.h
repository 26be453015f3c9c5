// Authorisation in the helper: every command that acts for the client first
// obtains a right for its subject (the process at the other end of the
// socket) through the helper's authoriser, one request at a time; and the
// commands chown, unlink and authorise_global.
//
// State (guarded by the helper lock of helper.h): the cancelled flag (a
// request ended with kAuthorizationErrorCanceled; never cleared), the busy
// flag (a request is in progress) and the global grant flag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/auth/authoriser.h"

// Interaction levels (a decimal argument of most commands).
enum : int {
  AUTH_NO_INTERACTION = 0,
  AUTH_INTERACTION = 1,
  AUTH_INTERACTION_UNLESS_CANCELLED = 2, // as 0 once the user has cancelled a dialog in this process
};

// The level a command's argument names: a decimal number; other values,
// and text that is no number, behave as AUTH_NO_INTERACTION.
int parse_interaction_level(const std::string &token);

// The authoriser of every request (set once at start-up, before the first
// request is read).
void set_helper_authoriser(std::unique_ptr<Authoriser> authoriser);
Authoriser *helper_authoriser();

// Obtains `right` (a whole right name; null or none asks for
// "system.privilege.admin") for the subject: 0 when granted, else the
// status (kAuthorizationErrorCanceled when the user cancelled).  A helper
// that is not root hands the calling thread's request to its privileged
// child (started at the first such request) and answers HELPER_FORWARDED.
int32_t obtain_authorization(const char *right, int level);

// The errno value of a failed authorisation: ECANCELED when the user
// cancelled, else EACCES.
int authorization_errno(int32_t status);

// Whether authorise_global has succeeded (and not failed since).
bool global_grant();

// The folder holding the last component of `path`, opened (O_PATH) without
// following any symbolic link (nor the kernel's magic links) on the way:
// no link a client could plant decides which file a command touches.  The
// last component goes to `leaf` ("" for the root itself).  -1 with errno on
// failure (ELOOP for a path through a link).
int open_parent(const std::string &path, std::string &leaf);

// Adds authorise_global, chown and unlink to the command table.
void add_auth_commands();
