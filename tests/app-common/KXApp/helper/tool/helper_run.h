// Running a helper program (or a client of one) as a child of the test:
// over a socket pair as its standard input and output, or with a pipe as
// its standard output; standard error goes to a file.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct HelperChild {
  pid_t pid = -1;
  int fd = -1; // our end: the socket, or the read end of the output pipe
};

// Starts `argv` with a socket pair as standard input and output.
HelperChild start_over_socket(const std::vector<std::string> &argv, const std::string &stderr_path);
// Starts `argv` with standard input /dev/null and a pipe as standard output.
HelperChild start_with_pipe(const std::vector<std::string> &argv, const std::string &stderr_path);

// A child with a pipe as its standard input (our end `in`, the write end)
// and one as its standard output (our end `out`, the read end); its
// standard error appended to a file.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
PipedChild start_with_pipes(const std::vector<std::string> &argv, const std::string &stderr_path);

bool send_all(int fd, const std::string &bytes);
// The next line (without LF) read byte by byte; "" at the end of input.
// Fails the test when nothing comes for a minute (a hang, not a timing).
std::string read_line(int fd);
// Everything up to the end of input.
std::string read_rest(int fd);
// Waits for the child: its exit status, or -signal.
int wait_child(pid_t pid);

// "exit N" of a client's output as N; -1000 when missing.
int client_exit(const std::string &output);
// The bytes of the client's "received HEX" line.
std::string client_received(const std::string &output);
