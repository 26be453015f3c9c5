// 10,000 synchronous round trips of a no-op command ("echo", a data reply
// of no bytes) through KXHelperTool::performCommand against the test peer of
// the helper's line protocol, beside a bare socket-pair ping-pong of the
// same request and reply lines between two threads (a floor: the bare
// transport, not the same work).  Each side runs several times, in turns;
// prints min/median/max and bare/client.
//
//   bench_helper_client [round trips]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/common/bench_compare.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"

namespace {

void die(const char *what) {
  std::perror(what);
  std::exit(1);
}

// Reads one line (up to its LF) byte by byte.
bool readLine(int fd) {
  char c;
  do {
    if (read(fd, &c, 1) != 1)
      return false;
  } while (c != '\n');
  return true;
}

bool writeAll(int fd, const std::string &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

} // namespace

int main(int argc, char **argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 10000;
  setenv("HELPER_PEER_HANDSHAKE", "1", 1);
  KXHelperTool &tool = KXHelperTool::sharedInstance();
  tool.setHelperPath(std::string(HELPER_PEER));
  if (tool.performCommand("echo") != 0)
    die("helper peer");

  bench::Side client{"client", [&] {
                       for (long i = 0; i < rounds; ++i)
                         if (tool.performCommand("echo") != 0)
                           die("performCommand");
                       return true;
                     }};
  // The same lines: "ID echo\n" out, "ID REPLY 0 0\n" and the data's LF back.
  bench::Side bare{"bare", [&] {
                     int sockets[2];
                     if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
                       die("socketpair");
                     std::thread peer([&] {
                       for (long i = 0; i < rounds; ++i) {
                         if (!readLine(sockets[1]) || !writeAll(sockets[1], std::to_string(i + 2) + " REPLY 0 0\n\n"))
                           die("peer");
                       }
                     });
                     char reply[64];
                     for (long i = 0; i < rounds; ++i) {
                       std::string expected = std::to_string(i + 2) + " REPLY 0 0\n\n";
                       if (!writeAll(sockets[0], std::to_string(i + 2) + " echo\n"))
                         die("write");
                       size_t have = 0;
                       while (have < expected.size()) {
                         ssize_t n = read(sockets[0], reply + have, expected.size() - have);
                         if (n <= 0)
                           die("read");
                         have += static_cast<size_t>(n);
                       }
                     }
                     peer.join();
                     close(sockets[0]);
                     close(sockets[1]);
                     return true;
                   }};
  bench::CompareOptions options;
  options.drop_cache = false;
  options.units_per_run = double(rounds);
  options.unit = "round trip";
  bench::compare(std::to_string(rounds) + " helper round trips", {client, bare}, options);
  tool.terminateHelper();
  return 0;
}
