// Opens of a device through the helper with its grant cached: 1,000 access
// requests (each answered with a descriptor fetched by GET_FD) to the
// helper's test build over a socket pair, beside 1,000 plain open() calls of
// the same path by this process (root).  Prints min/median/max, the ratio
// and, once, the cost of the first, uncached request (one request to the
// test build's scripted authoriser, which grants everything).
//
//   bench_helper_access DEVICE [opens]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/common/bench_compare.h"

namespace {

[[noreturn]] void die(const char *what) {
  std::perror(what);
  std::exit(1);
}

int helper_socket = -1;
unsigned next_id = 1;

std::string read_line() {
  std::string line;
  char c;
  while (read(helper_socket, &c, 1) == 1) {
    if (c == '\n')
      return line;
    line += c;
  }
  die("helper ended");
}

int receive_descriptor() {
  char byte;
  iovec iov = {&byte, 1};
  union {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = sizeof control.space;
  if (recvmsg(helper_socket, &message, MSG_CMSG_CLOEXEC) != 1)
    die("recvmsg");
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS)
    die("no descriptor");
  int fd;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// One access request for reading and writing, and the descriptor's fetch.
void open_through_helper(const std::string &path) {
  std::string id = std::to_string(next_id++);
  std::string request = id + " access " + path + " 2 0 0\n";
  if (write(helper_socket, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    die("write");
  if (read_line() != id + " REPLY 0 -1") {
    fprintf(stderr, "access refused\n");
    std::exit(1);
  }
  std::string fetch = id + " GET_FD\n";
  if (write(helper_socket, fetch.data(), fetch.size()) != static_cast<ssize_t>(fetch.size()))
    die("write");
  close(receive_descriptor());
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DEVICE [opens]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  long opens = argc > 2 ? std::atol(argv[2]) : 1000;
  char rules[] = "/tmp/bench-helper-access-XXXXXX";
  int rules_fd = mkstemp(rules);
  if (rules_fd < 0 || write(rules_fd, "* grant\n", 8) != 8)
    die("rules");
  close(rules_fd);

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    die("socketpair");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(sockets[1], 0);
    dup2(sockets[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("TAMSEL_TEST_AUTH_RULES", rules, 1);
    execl(TEST_HELPER, TEST_HELPER, "--test-mode", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(sockets[1]);
  helper_socket = sockets[0];

  auto start = std::chrono::steady_clock::now();
  open_through_helper(path);
  double uncached = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("uncached grant (one authoriser request): %.6f s\n", uncached);

  bench::Side helper{"helper", [&] {
                       for (long i = 0; i < opens; ++i)
                         open_through_helper(path);
                       return true;
                     }};
  bench::Side plain{"open", [&] {
                      for (long i = 0; i < opens; ++i) {
                        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                        if (fd < 0)
                          die("open");
                        close(fd);
                      }
                      return true;
                    }};
  bench::CompareOptions options;
  options.drop_cache = false;
  options.units_per_run = double(opens);
  options.unit = "open";
  bench::compare(std::to_string(opens) + " opens of " + path, {helper, plain}, options);

  shutdown(helper_socket, SHUT_WR);
  close(helper_socket);
  waitpid(pid, nullptr, 0);
  unlink(rules);
  return 0;
}
