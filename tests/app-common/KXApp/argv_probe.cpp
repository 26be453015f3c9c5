// A tool for the tests of run_tool: writes its arguments (hex, one a line),
// its open descriptors and the size of its environment to the file named by
// its first argument, then exits with the status named by its second (when
// it is a number) or kills itself when that is "signal".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2)
    return 100;
  FILE *out = fopen(argv[1], "we");
  if (!out)
    return 101;
  fprintf(out, "argc %d\n", argc);
  for (int i = 0; i < argc; ++i) {
    fputs("arg ", out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(argv[i]); *p; ++p)
      fprintf(out, "%02x", *p);
    fputc('\n', out);
  }
  int outFd = fileno(out);
  if (DIR *dir = opendir("/proc/self/fd")) {
    int listing = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      int fd = atoi(entry->d_name);
      if (fd != listing && fd != outFd)
        fprintf(out, "fd %d\n", fd);
    }
    closedir(dir);
  }
  int count = 0;
  for (char **e = environ; e && *e; ++e)
    ++count;
  fprintf(out, "env %d\n", count);
  fclose(out);
  if (argc > 2 && strcmp(argv[2], "signal") == 0)
    kill(getpid(), SIGKILL);
  return argc > 2 ? atoi(argv[2]) : 0;
}
