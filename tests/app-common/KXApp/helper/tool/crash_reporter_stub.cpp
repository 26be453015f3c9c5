// Stands in for Osgrove Crash Reporter (and for an application the helper
// relaunches) in the privileged layout: writes what it was started with to
// standard error, one line each, and exits 0.
//
//   reporter ids R E S R E S     getresuid, then getresgid
//   reporter groups G...         getgroups
//   reporter session leader|member  whether it leads its own session
//   reporter argv A...           its arguments
//   reporter env NAME=VALUE      once per variable
//   reporter fds N...            its open descriptors
#include <csignal>
#include <cstdio>
#include <climits>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  std::string out = "reporter ids " + std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su) + " " +
                    std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg) + "\n";
  gid_t groups[NGROUPS_MAX];
  int count = getgroups(NGROUPS_MAX, groups);
  out += "reporter groups";
  for (int i = 0; i < count; ++i)
    out += " " + std::to_string(groups[i]);
  out += "\n";
  out += std::string("reporter session ") + (getsid(0) == getpid() ? "leader" : "member") + "\n";
  out += "reporter argv";
  for (int i = 0; i < argc; ++i)
    out += std::string(" ") + argv[i];
  out += "\n";
  for (char **e = environ; *e; ++e)
    out += std::string("reporter env ") + *e + "\n";
  // Listed before anything of ours is opened, but for the listing itself.
  std::string fds;
  if (DIR *dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::to_string(own) == entry->d_name)
        continue;
      fds += std::string(" ") + entry->d_name;
    }
    closedir(dir);
  }
  out += "reporter fds" + fds + "\n";
  (void)!write(2, out.data(), out.size());
  return 0;
}
