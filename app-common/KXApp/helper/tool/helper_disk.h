// The helper's disk commands: mount and unmount (through the disk service's
// mounter or the system's mount program), the processes using a disk
// (lsof), bless, the start-up disk and live resize (none of which this
// system has), and blkpg, which tells the kernel of a partition after a map
// write.
//
// Every command first obtains its right at interaction level 1 and replies
// the authorisation's status when that fails.  Programs run in a child
// whose ids are all root, with an empty environment, standard input
// /dev/null and no descriptor of the helper's but standard error: a tool's
// output never reaches the reply channel.
#pragma once

#include <string>

// What a build of the helper may change: the test build runs a stub lsof
// and waits for it less long.
struct disk_command_settings {
  std::string lsof_path = "/usr/bin/lsof";
  int lsof_deadline_seconds = 20;
};

// Adds bless, startup_disk, mount, unmount, live_resize,
// processes_using_disk and blkpg to the command table.
void add_disk_commands(const disk_command_settings &settings);
