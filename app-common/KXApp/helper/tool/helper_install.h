// The helper's commands for the software updater: install (a new copy of a
// bundle put in place of the installed one, as root, after the
// administrator right) and exec_on_term (the application started again,
// as the client, once the client's end of a pipe has closed).
#pragma once

#include <string>

// What a build of the helper may change: the test build can make the
// second rename of an install fail.
struct install_settings {
  bool fail_second_rename = false;
};

// Opens `path` as the system's open program would, for the helper's
// client (the subject), looking at it with the subject's file-system
// rights: an executable file is started; a folder starts
// the program "Contents/MacOS/NAME" inside it, NAME being the folder's name
// without a trailing ".app".  The program runs in a new session with the
// subject's ids and groups (checked), standard input and output on
// /dev/null, no other descriptor of the helper's and the session
// environment; the call does not wait for it.  0 once it is on its way, 1
// when the path holds nothing to start ("open: cannot open %s\n" on
// standard error, also for a path the subject may not see) or it could
// not be started as the subject.
int open_path(const std::string &path);

// Adds install and exec_on_term to the command table.
void add_install_commands(const install_settings &settings);
