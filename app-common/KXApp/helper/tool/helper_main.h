// Start-up of Tamsel Helper: its own path and name, the authorisation
// handshake, the client as the subject of every request, the check that the
// client is its parent, the request loop, and the crash-log watch that starts
// Osgrove Crash Reporter after the application went away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app-common/KXApp/helper/tool/helper_disk.h"
#include "app-common/KXApp/helper/tool/helper_install.h"
#include "platform/auth/authoriser.h"
#include "platform/auth/authorization.h"
#include "platform/auth/subject.h"

// The password database's entry for `uid`: its user name ("" when it has
// none) and home folder; none when the database has no entry.
struct password_entry {
  std::string name;
  std::optional<std::string> home;
};
std::optional<password_entry> find_password_entry(uid_t uid);

// How a build of the helper differs: the installed program checks its
// parent; the test build (never installed) lets any parent talk to it and
// logs the subject it recorded; it may bring its own authoriser and its own
// lsof with a shorter deadline, and make an install's second rename fail.
// Its authoriser is polkit unless the build makes another.
struct helper_build {
  bool any_parent = false;
  bool log_subject = false;
  std::unique_ptr<Authoriser> (*make_authoriser)() = nullptr;
  disk_command_settings disk_commands;
  install_settings install;
};

// Exit statuses of the helper process.
enum : int {
  HELPER_EXIT_OK = 0,
  HELPER_EXIT_STARTUP_FAILED = 1, // no executable path, authorisation data unreadable or invalid; a relay whose child ended
  HELPER_EXIT_REPLY_FAILED = 2,   // a reply could not be written
  HELPER_EXIT_REFUSED = 3,        // the client could not be identified or is not the parent; self-repair or the privileged restart impossible
};

// Statuses of check_parent_signature.
enum : int32_t {
  HELPER_PARENT_CHECK_FAILED = -67061,      // the parent is not the application
  HELPER_PARENT_CHECK_UNAVAILABLE = -67671, // the parent could not be examined
};

// The whole program: returns the exit status, or does not return when the
// crash reporter replaced the process.
int helper_main(int argc, char **argv, const helper_build &build);

// The helper's own path (from the system, once; kept), or null when the
// system does not say.  Also sets the program name.
const char *executable_path();
// The last component of the executable path; "?" until it is known.
const char *program_name();

// 0 when process `pid` may talk to the helper, else a status above: it must
// be the recorded subject, the helper's parent, and running the file
// "Tamsel" beside the helper or the helper's own file.  When "/" is mounted
// read-only (a bootable disc) the program is not checked; the rest is.
int32_t check_parent_signature(pid_t pid);

// The environment of a program the helper starts for the user `uid` (the
// crash reporter, a relaunched application): the display and session
// variables of the helper's own environment, and HOME from the password
// database.
std::vector<std::string> session_environment(uid_t uid);

// The path of the newest crash log of the application in the real user's
// log folders, or none.
std::optional<std::string> find_newest_crash_log();

// Where the helper looks for crash logs and starts the reporter from; for
// the watch and its tests.
std::string crash_reporter_path();

// What start-up recorded: the client (null before it is read), the
// authorisation made from the client's external form and the 32 bytes as
// received (in test mode, made and written out by the helper itself).
const Subject *helper_subject();
std::shared_ptr<Authorization> helper_authorization();
const AuthorizationExternalForm &helper_authorization_blob();
