// The client end of a socket pair whose other end is the standard input and
// output of the test peer (helper_peer.cpp): writes requests, reads replies
// byte for byte, and receives descriptor messages.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class HelperPeer {
public:
  // Starts the peer; `log` is its $HELPER_PEER_LOG, `stderr_path` receives
  // its standard error.
  HelperPeer(const std::string &log, const std::string &stderr_path);
  ~HelperPeer();
  HelperPeer(const HelperPeer &) = delete;
  HelperPeer &operator=(const HelperPeer &) = delete;

  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }

  void send(std::string_view bytes);
  // The next line, without its LF; "" and a failure when input ends first.
  std::string line();
  // The next `n` bytes.
  std::string bytes(size_t n);
  // A data reply's bytes after its line "ID REPLY STATUS LENGTH"; checks
  // the closing LF.
  std::string data(const std::string &expected_line_prefix);
  // The next message is a descriptor message: one LF with one descriptor.
  // The received descriptor (owned by the caller), or -1 with a failure.
  int descriptor();
  // Whether the next message is a descriptor message (reads nothing).
  bool descriptor_next();
  // Everything up to the end of input.
  std::string rest();
  void shutdown_write();
  // Waits (bounded) for the peer; its wait status.
  int wait();

private:
  bool fill();

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string buffer_;
  size_t consumed_ = 0;  // bytes of buffer_ already read
  size_t offset_ = 0;    // stream offset of buffer_[0]
  std::map<size_t, std::vector<int>> fds_; // stream offset -> descriptors arriving there
};

// Each token followed by a NUL byte, as the peer's echo replies.
std::string nul_joined(const std::vector<std::string> &tokens);
// The bytes of the files a process has open: link targets of /proc/PID/fd.
std::vector<std::string> open_files(pid_t pid);
