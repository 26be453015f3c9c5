// A test client installed as "Tamsel" beside the helper in the privileged
// layout (tests/support/privileged_layout.h).  Never installed for real.
//
//   Tamsel perform [--wait] [--together] [--leave] COMMAND...
//       the helper client (KXHelperTool) performs each command line and
//       prints "status S", "data LENGTH HEX" for data and "fd DEV INO MODE"
//       for a received descriptor (asked for access only).  With --wait it first prints "waiting
//       PID" and waits for a line on standard input (so that the test can
//       register a polkit agent for it); with --together the commands are
//       performed at once, one thread each, and print "status S" in the
//       order they finish.  A COMMAND "auth_open PATH FLAGS" calls auth_open
//       instead (see auth_open_command).  The descriptor an exec_on_term
//       answers with is fetched ("fd ..." too) and kept open until the
//       client exits.  With --leave the client ends last of all without
//       ending the helper (as an application that quits to be relaunched)
//   Tamsel raw [--helper PATH] [--foreign | --gone] [--] LINE...
//       starts the helper itself over a socket pair, writes the 32-byte
//       external form and each LINE with an LF, ends its input, and prints
//       "closed", then "received HEX" (everything the helper wrote, once it
//       closed its end) and "exit N" or "signal N" (how it ended).  With
//       --foreign a child of ours makes the socket pair and stays until the
//       helper has ended; with --gone that child has ended (and is reaped)
//       before the helper starts.  With --orphan we first see the helper
//       answer "0 nothing" (so it has accepted us), then fork a writer that
//       keeps our end of the socket and exit; the writer waits until we are
//       gone, then writes the LINEs and prints what came back.  Each
//       --arg ARG is passed to the helper.  With --hold our input stays
//       open: every line received is printed at once ("got LINE"), and
//       "received HEX" and "exit N" follow when the helper closes its end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/auth/authorization.h"

namespace {

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "auth_open PATH FLAGS" (flags in hexadecimal): auth_open, then
// "auth_open -1 errno E" or "auth_open ok", the "fd" line, and with write
// access the text "written" written at offset 0 and read back
// ("read HEX").
void auth_open_command(const std::string &arguments) {
  size_t space = arguments.rfind(' ');
  std::string path = arguments.substr(0, space);
  int flags = static_cast<int>(strtoul(arguments.c_str() + space + 1, nullptr, 16));
  int fd = auth_open(path.c_str(), flags);
  if (fd < 0) {
    printf("auth_open -1 errno %d\n", errno);
    fflush(stdout);
    return;
  }
  struct stat st {};
  fstat(fd, &st);
  printf("auth_open ok\nfd %llu %llu %o\n", static_cast<unsigned long long>(st.st_rdev),
         static_cast<unsigned long long>(st.st_ino), static_cast<unsigned>(st.st_mode));
  if ((flags & O_ACCMODE) != O_RDONLY) {
    char back[8] = {};
    if (pwrite(fd, "written", 7, 0) == 7 && fsync(fd) == 0 && pread(fd, back, 7, 0) == 7)
      printf("read %s\n", hex(std::string(back, 7)).c_str());
  }
  close(fd);
  fflush(stdout);
}

int perform(int argc, char **argv) {
  KXHelperTool &tool = KXHelperTool::sharedInstance();
  int i = 2;
  bool together = false;
  bool leave = false;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--wait") == 0) {
      printf("waiting %d\n", static_cast<int>(getpid()));
      fflush(stdout);
      char line[16];
      if (!fgets(line, sizeof line, stdin))
        return 65;
    } else if (strcmp(argv[i], "--together") == 0) {
      together = true;
    } else if (strcmp(argv[i], "--leave") == 0) {
      leave = true;
    } else {
      break;
    }
  }
  if (together) {
    std::vector<std::thread> threads;
    for (; i < argc; ++i) {
      threads.emplace_back([&tool, command = std::string(argv[i])] {
        int32_t status = tool.performCommand(command);
        printf("status %d\n", status);
        fflush(stdout);
      });
    }
    for (std::thread &thread : threads)
      thread.join();
    tool.terminateHelper();
    return 0;
  }
  for (; i < argc; ++i) {
    if (strncmp(argv[i], "auth_open ", 10) == 0) {
      auth_open_command(argv[i] + 10);
      continue;
    }
    int fd = -1;
    std::optional<std::string> data;
    // Only access and exec_on_term answer with a descriptor.
    bool keeps_fd = strncmp(argv[i], "exec_on_term ", 13) == 0;
    bool wants_fd = strncmp(argv[i], "access ", 7) == 0 || keeps_fd;
    int32_t status = tool.performCommand(argv[i], nullptr, wants_fd ? &fd : nullptr, &data);
    printf("status %d\n", status);
    if (data)
      printf("data %zu %s\n", data->size(), hex(*data).c_str());
    if (fd >= 0) {
      struct stat st {};
      fstat(fd, &st);
      printf("fd %llu %llu %o\n", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino), static_cast<unsigned>(st.st_mode));
      if (!keeps_fd)
        close(fd);
    }
    fflush(stdout);
  }
  if (leave)
    _exit(0);
  tool.terminateHelper();
  return 0;
}

// One descriptor message (two descriptors) over `channel`.
bool send_pair(int channel, const int fds[2]) {
  char byte = 'p';
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(2 * sizeof(int));
  memcpy(CMSG_DATA(cmsg), fds, 2 * sizeof(int));
  return sendmsg(channel, &msg, 0) == 1;
}

bool receive_pair(int channel, int fds[2]) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1)
    return false;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len != CMSG_LEN(2 * sizeof(int)))
    return false;
  memcpy(fds, CMSG_DATA(cmsg), 2 * sizeof(int));
  return true;
}

int raw(int argc, char **argv) {
  std::string helper = std::string(argv[0]) + " Helper";
  bool foreign = false, gone = false, orphan = false, hold = false;
  std::vector<std::string> helper_args;
  int i = 2;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--helper" && i + 1 < argc)
      helper = argv[++i];
    else if (arg == "--foreign")
      foreign = true;
    else if (arg == "--gone")
      gone = true;
    else if (arg == "--orphan")
      orphan = true;
    else if (arg == "--hold")
      hold = true;
    else if (arg == "--arg" && i + 1 < argc)
      helper_args.push_back(argv[++i]);
    else if (arg == "--") {
      ++i;
      break;
    } else
      break;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0 && helper == std::string(argv[0]) + " Helper") {
    self[n] = 0;
    helper = std::string(self) + " Helper";
  }

  int sockets[2] = {-1, -1};
  pid_t maker = -1;
  int channel[2] = {-1, -1};
  if (foreign || gone) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
      return 90;
    maker = fork();
    if (maker == 0) {
      close(channel[0]);
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || !send_pair(channel[1], pair))
        _exit(1);
      close(pair[0]);
      close(pair[1]);
      if (!gone) {
        char byte;
        (void)!read(channel[1], &byte, 1); // until our parent is done
      }
      _exit(0);
    }
    close(channel[1]);
    if (maker < 0 || !receive_pair(channel[0], sockets))
      return 91;
    if (gone) {
      int status;
      waitpid(maker, &status, 0);
    }
  } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return 92;
  }

  pid_t child = fork();
  if (child == 0) {
    dup2(sockets[1], 0);
    dup2(sockets[1], 1);
    std::vector<char *> args = {helper.data()};
    for (std::string &arg : helper_args)
      args.push_back(arg.data());
    args.push_back(nullptr);
    execv(helper.c_str(), args.data());
    _exit(127);
  }
  close(sockets[1]);
  AuthorizationExternalForm form;
  std::shared_ptr<Authorization> authorization = Authorization::create();
  if (authorization)
    authorization->makeExternalForm(form);
  std::string out(reinterpret_cast<const char *>(form.bytes.data()), form.bytes.size());
  signal(SIGPIPE, SIG_IGN);
  if (orphan) {
    // The helper serves us (its first reply), then our writer outlives us.
    out += "1000 nothing\n";
    if (!write_all(sockets[0], out))
      return 93;
    out.clear();
    std::string first;
    char c;
    while (read(sockets[0], &c, 1) == 1 && c != '\n')
      first += c;
    if (first != "1000 REPLY 10002")
      return 94;
    int me = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    pid_t writer = fork();
    if (writer != 0)
      _exit(writer > 0 ? 0 : 95);
    struct pollfd gone_poll = {me, POLLIN, 0};
    while (poll(&gone_poll, 1, -1) < 0 && errno == EINTR) {
    }
  }
  for (; i < argc; ++i)
    out += std::string(argv[i]) + "\n";
  (void)write_all(sockets[0], out);
  if (!hold) {
    shutdown(sockets[0], SHUT_WR);
    printf("closed\n");
    fflush(stdout);
  }
  std::string received;
  size_t printed = 0;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(sockets[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    received.append(buffer, static_cast<size_t>(got));
    for (size_t lf; hold && (lf = received.find('\n', printed)) != std::string::npos; printed = lf + 1) {
      printf("got %s\n", received.substr(printed, lf - printed).c_str());
      fflush(stdout);
    }
  }
  printf("received %s\n", hex(received).c_str());
  if (orphan)
    return 0; // the helper is not our child
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    printf("exit %d\n", WEXITSTATUS(status));
  else
    printf("signal %d\n", WTERMSIG(status));
  if (maker > 0 && !gone) {
    close(channel[0]);
    waitpid(maker, nullptr, 0);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "perform") == 0)
    return perform(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "raw") == 0)
    return raw(argc, argv);
  fprintf(stderr, "usage: Tamsel perform COMMAND... | raw [--helper PATH] [--foreign|--gone] [--] LINE...\n");
  return 64;
}
