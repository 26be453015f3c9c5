#include "tests/app-common/KXApp/helper/tool/helper_peer_client.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
// Fails a test that would otherwise wait forever for a missing message.
constexpr int kHangGuardMs = 30000;
}

HelperPeer::HelperPeer(const std::string &log, const std::string &stderr_path) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << strerror(errno);
    return;
  }
  int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pair[1], 0);
    dup2(pair[1], 1);
    dup2(err, 2);
    setenv("HELPER_PEER_LOG", log.c_str(), 1);
    execl(HELPER_PEER, HELPER_PEER, "--test-mode", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(err);
  close(pair[1]);
  socket_ = pair[0];
}

HelperPeer::~HelperPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (socket_ >= 0)
    close(socket_);
  for (auto &entry : fds_)
    for (int fd : entry.second)
      close(fd);
}

void HelperPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ADD_FAILURE() << "send: " << strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool HelperPeer::fill() {
  pollfd p = {socket_, POLLIN, 0};
  int ready = poll(&p, 1, kHangGuardMs);
  if (ready <= 0) {
    ADD_FAILURE() << "no message from the helper";
    return false;
  }
  char data[4096];
  union {
    cmsghdr header;
    char space[CMSG_SPACE(8 * sizeof(int))];
  } control;
  iovec iov = {data, sizeof data};
  msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = sizeof control.space;
  ssize_t n;
  do
    n = recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    ADD_FAILURE() << "recvmsg: " << strerror(errno);
  if (n <= 0)
    return false;
  // A read ends with the segment that carried descriptors, and the
  // descriptor message is one byte: its descriptors belong to the last byte.
  size_t at = offset_ + buffer_.size() + static_cast<size_t>(n) - 1;
  for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
    EXPECT_EQ(h->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(h->cmsg_type, SCM_RIGHTS);
    EXPECT_EQ(h->cmsg_len, CMSG_LEN(sizeof(int))) << "one descriptor per message";
    size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      fds_[at].push_back(fd);
    }
  }
  EXPECT_FALSE(message.msg_flags & MSG_CTRUNC);
  buffer_.append(data, static_cast<size_t>(n));
  return true;
}

std::string HelperPeer::line() {
  while (true) {
    size_t lf = buffer_.find('\n', consumed_);
    if (lf != std::string::npos) {
      EXPECT_FALSE(descriptor_next()) << "a descriptor message where a line was expected";
      std::string text = buffer_.substr(consumed_, lf - consumed_);
      consumed_ = lf + 1;
      return text;
    }
    if (!fill()) {
      ADD_FAILURE() << "input ended before a line";
      return "";
    }
  }
}

std::string HelperPeer::bytes(size_t n) {
  while (buffer_.size() - consumed_ < n)
    if (!fill()) {
      ADD_FAILURE() << "input ended inside data";
      return "";
    }
  std::string text = buffer_.substr(consumed_, n);
  consumed_ += n;
  return text;
}

std::string HelperPeer::data(const std::string &expected_line_prefix) {
  std::string header = line();
  if (header.rfind(expected_line_prefix, 0) != 0) {
    ADD_FAILURE() << "line \"" << header << "\" does not start with \"" << expected_line_prefix << "\"";
    return "";
  }
  size_t length = std::stoul(header.substr(expected_line_prefix.size()));
  std::string text = bytes(length);
  EXPECT_EQ(bytes(1), "\n") << "closing LF of the data reply";
  return text;
}

bool HelperPeer::descriptor_next() {
  if (consumed_ == buffer_.size() && !fill())
    return false;
  return fds_.count(offset_ + consumed_) != 0;
}

int HelperPeer::descriptor() {
  if (!descriptor_next()) {
    ADD_FAILURE() << "no descriptor message";
    return -1;
  }
  auto it = fds_.find(offset_ + consumed_);
  std::vector<int> fds = std::move(it->second);
  fds_.erase(it);
  EXPECT_EQ(buffer_[consumed_], '\n') << "the descriptor message's byte";
  ++consumed_;
  EXPECT_EQ(fds.size(), 1u);
  for (size_t i = 1; i < fds.size(); ++i)
    close(fds[i]);
  return fds.empty() ? -1 : fds[0];
}

std::string HelperPeer::rest() {
  while (fill()) {
  }
  std::string text = buffer_.substr(consumed_);
  consumed_ = buffer_.size();
  return text;
}

void HelperPeer::shutdown_write() { ::shutdown(socket_, SHUT_WR); }

int HelperPeer::wait() {
  int status = -1;
  for (int i = 0; pid_ > 0 && i < kHangGuardMs / 10; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    usleep(10 * 1000);
  }
  if (pid_ > 0) {
    ADD_FAILURE() << "the helper did not exit";
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return status;
}

std::string nul_joined(const std::vector<std::string> &tokens) {
  std::string data;
  for (const std::string &token : tokens) {
    data += token;
    data += '\0';
  }
  return data;
}

std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return files;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    char target[PATH_MAX];
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n > 0)
      files.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return files;
}
