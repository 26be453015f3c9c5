#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/helper_protocol.h"
#include "tests/app-common/KXApp/helper/tool/helper_peer_client.h"
#include "tests/support/fixtures.h"

using testsupport::TempDir;
using Tokens = std::vector<std::string>;

namespace {

class HelperProtocol : public ::testing::Test {
protected:
  void SetUp() override { peer = std::make_unique<HelperPeer>(log(), errors()); }

  std::string log() const { return dir.file("peer.log"); }
  std::string errors() const { return dir.file("peer.stderr"); }
  std::string read_text(const std::string &path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Ends the input and waits for the peer: its wait status.  Whatever it
  // still wrote is in `remaining`.
  int finish() {
    peer->shutdown_write();
    remaining = peer->rest();
    return peer->wait();
  }

  void expect_clean_exit(int status) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    std::string text = read_text(errors());
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
  }

  // Waits (bounded) until the log holds `line`.
  bool log_shows(const std::string &line) {
    for (int i = 0; i < 3000; ++i) {
      if (read_text(log()).find(line) != std::string::npos)
        return true;
      usleep(10 * 1000);
    }
    return false;
  }

  std::string scratch_file(const std::string &contents) {
    std::string path = dir.file("scratch");
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  TempDir dir;
  std::unique_ptr<HelperPeer> peer;
  std::string remaining;
};

// Each request is answered before the next is written, so ids and tokens
// are checked one by one.
TEST_F(HelperProtocol, IdsTokensAndPayloads) {
  struct Case {
    std::string request;
    std::string reply_id;
    std::string data;
  } cases[] = {
      // The payload's LF is not a line end; the byte after it starts the next request.
      {"7+5 payload\nab\ncd", "7", "ab\ncd"},
      {"41 echo a\n", "41", nul_joined({"a"})},
      {"echo b\n", "42", nul_joined({"b"})},
      {"\necho c\n", "44", nul_joined({"c"})}, // the empty line consumed 43
      {"4294967295 echo d\n", "4294967295", nul_joined({"d"})},
      {"echo e\n", "1", nul_joined({"e"})}, // 0 is skipped
      {"0 echo f\n", "2", nul_joined({"f"})},
      {"0 30 echo g\n", "30", nul_joined({"g"})}, // id 0 read: the next number is the id
      {"12abc echo h\n", "12", nul_joined({"h"})},
      {"12+abc echo i\n", "12", nul_joined({"i"})},
      {"27+0 echo j\n", "27", nul_joined({"j"})},
      {"\"32\" echo k\n", "32", nul_joined({"k"})},
      {"33 echo 5 6\n", "33", nul_joined({"5", "6"})}, // a number after the command is a token
      {"20 echo \"\" x\n", "20", nul_joined({"", "x"})},
      {"21 echo a\\ b\n", "21", nul_joined({"a b"})},
      {"22 echo x\\n\n", "22", nul_joined({"x\n"})},
      {"23 echo end\\\n", "23", nul_joined({"end\\"})},
      {"24 echo a\"b c\"d\n", "24", nul_joined({"a\"b c\"d"})},
      {"25 echo \x80\xff\xa0 \"a b\"\n", "25", nul_joined({"\x80\xff\xa0", "a b"})},
      {std::string("26 echo a\0b c\n", 14), "26", nul_joined({"a"})},
      {"28 echo \t\v\f\r tab\n", "28", nul_joined({"tab"})},
  };
  for (const Case &c : cases) {
    peer->send(c.request);
    EXPECT_EQ(peer->data(c.reply_id + " REPLY 0 "), c.data) << "request: " << c.request;
  }
  // The payload of the first case was followed directly by the next request.
  // (8 waits for the gate that 9 opens after its reply, so the order is known.)
  peer->send("8+3 wait g8\nx\ny9 open g8\n");
  EXPECT_EQ(peer->line(), "9 REPLY 0");
  EXPECT_EQ(peer->line(), "8 REPLY 0");
  // A payload longer than the read buffer, arriving in pieces.
  std::string big(100000, 'p');
  big[5000] = '\n';
  peer->send("10+100000 payload\n" + big.substr(0, 3000));
  peer->send(big.substr(3000));
  EXPECT_EQ(peer->data("10 REPLY 0 "), big);
  // One byte more than any command takes: refused before it is read, its
  // bytes skipped (an LF among them starts no request), the next request
  // served.
  std::string over(1 << 20 | 1, 'q');
  over[7] = '\n';
  peer->send("11+" + std::to_string(over.size()) + " payload\n" + over + "12 echo after\n");
  EXPECT_EQ(peer->line(), "11 REPLY 10004");
  EXPECT_EQ(peer->data("12 REPLY 0 "), nul_joined({"after"}));
  expect_clean_exit(finish());
  EXPECT_NE(read_text(errors())
                .find("error: a payload of 1048577 bytes is larger than any command takes (1048576 bytes)\n"),
            std::string::npos);
}

// Whatever an argument holds, the client's quoting brings it to the helper
// as one token unchanged.
TEST_F(HelperProtocol, ClientQuotingArrivesUnchanged) {
  Tokens arguments = {"a b", "", "tab\there", "quote\"s", "\"lead", "trail\"", "back\\slash", "\\", "\v\f", "nl\nx",
                      "cr\r", "$`*?;&|<>(){}[]'#~!", "\x7f\x80\xfe\xff", "12", "7+5"};
  std::vector<KXArgument> line = {"echo"};
  for (const std::string &a : arguments)
    line.emplace_back(a);
  std::string command = stringWithArgumentArray(line);
  char request[HELPER_LINE_MAX];
  snprintf(request, sizeof request, HELPER_REQUEST_FORMAT, 5u, command.c_str());
  peer->send(request);
  EXPECT_EQ(peer->data("5 REPLY 0 "), nul_joined(arguments));
  expect_clean_exit(finish());
}

// record logs the tokens it was given, in the order the requests came.
TEST_F(HelperProtocol, RecordLogsItsTokens) {
  peer->send("1 record a \"b c\" d\\ne\n2 record\n");
  std::set<std::string> replies = {peer->line(), peer->line()};
  EXPECT_EQ(replies, (std::set<std::string>{"1 REPLY 0", "2 REPLY 0"}));
  std::string text = read_text(log());
  EXPECT_NE(text.find("record 1 " + nul_joined({"a", "b c", "d\ne"}) + " 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("record 2  0\n"), std::string::npos) << text;
}

TEST_F(HelperProtocol, DispatchAndReplies) {
  // 256 tokens for a command allowing 256 are dispatched.
  std::string line = "1 echo";
  Tokens tokens;
  for (int i = 1; i < 256; ++i) {
    tokens.push_back(std::to_string(i % 10));
    line += " " + tokens.back();
  }
  peer->send(line + "\n");
  EXPECT_EQ(peer->data("1 REPLY 0 "), nul_joined(tokens));
  // 257 tokens: the wrong-count reply.
  std::string too_many = "2 echo";
  for (int i = 1; i < 257; ++i)
    too_many += " x";
  too_many += "\n";
  peer->send(too_many);
  EXPECT_EQ(peer->line(), "2 REPLY 10004");
  // A count below the minimum.
  peer->send("3 wait\n");
  EXPECT_EQ(peer->line(), "3 REPLY 10004");
  // Unknown commands, names compared byte for byte.
  peer->send("4 nosuch a b\n");
  EXPECT_EQ(peer->line(), "4 REPLY 10002");
  peer->send("5 ECHO\n");
  EXPECT_EQ(peer->line(), "5 REPLY 10002");
  // No reply from the handler.
  peer->send("6 noreply\n");
  EXPECT_EQ(peer->line(), "6 REPLY 10001");
  // Progress lines carry the id.
  peer->send("7 progress half\\ way\n");
  EXPECT_EQ(peer->line(), "7 PROGRESS half way");
  EXPECT_EQ(peer->line(), "7 REPLY 0");
  // Replies come in the order the commands finish.
  peer->send("8 wait g8\n9 echo x\n");
  EXPECT_EQ(peer->data("9 REPLY 0 "), nul_joined({"x"}));
  peer->send("10 open g8\n");
  EXPECT_EQ(peer->line(), "10 REPLY 0");
  EXPECT_EQ(peer->line(), "8 REPLY 0");
  // GET_FD and ABORT for ids without a kept descriptor or a running
  // command send nothing: the next message answers the next request.
  peer->send("9 GET_FD\n9 ABORT\n77 GET_FD\n77 ABORT\n11 echo y\n");
  EXPECT_EQ(peer->data("11 REPLY 0 "), nul_joined({"y"}));
  expect_clean_exit(finish());
  EXPECT_EQ(remaining, "");

  std::string text = read_text(errors());
  EXPECT_NE(text.find("error: invalid number of arguments for `echo' command (" + too_many + ")\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("error: invalid number of arguments for `wait' command (3 wait\n)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error: unknown command \"nosuch\".\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error: unknown command \"ECHO\".\n"), std::string::npos) << text;
}

// The descriptor message: one LF byte, one descriptor, the same open file
// the command opened; afterwards the helper no longer has it open.
TEST_F(HelperProtocol, DescriptorOfARunningCommand) {
  std::string path = scratch_file(std::string(4096, 's'));
  peer->send("5 keepfd " + path + " 1234 g5\n");
  EXPECT_EQ(peer->line(), "5 REPLY 0 -1");
  peer->send("5 GET_FD\n");
  int fd = peer->descriptor();
  ASSERT_GE(fd, 0);

  struct stat ours, theirs;
  ASSERT_EQ(stat(path.c_str(), &ours), 0);
  ASSERT_EQ(fstat(fd, &theirs), 0);
  EXPECT_EQ(ours.st_dev, theirs.st_dev);
  EXPECT_EQ(ours.st_ino, theirs.st_ino);
  std::string info = read_text("/proc/self/fdinfo/" + std::to_string(fd));
  EXPECT_NE(info.find("pos:\t1234\n"), std::string::npos) << info;
  unsigned flags = 0;
  size_t at = info.find("flags:\t");
  ASSERT_NE(at, std::string::npos);
  flags = static_cast<unsigned>(std::stoul(info.substr(at + 7), nullptr, 8));
  EXPECT_EQ(flags & O_ACCMODE, unsigned(O_RDWR));
  EXPECT_TRUE(flags & O_APPEND);
  close(fd);

  // Answered at once, while the command still runs; the helper closes its
  // copy right after sending it.
  auto held = [&] {
    for (const std::string &file : open_files(peer->pid()))
      if (file == path)
        return true;
    return false;
  };
  for (int i = 0; i < 3000 && held(); ++i)
    usleep(10 * 1000);
  EXPECT_FALSE(held());
  EXPECT_EQ(read_text(log()), "");
  // A second fetch finds nothing; the command frees itself when it returns.
  peer->send("5 GET_FD\n6 open g5\n");
  EXPECT_EQ(peer->line(), "6 REPLY 0");
  EXPECT_TRUE(log_shows("freed 5 0\n"));
  expect_clean_exit(finish());
  EXPECT_EQ(read_text(log()), "freed 5 0\n");
}

// A command whose handler has returned waits for its GET_FD, and is freed by it.
TEST_F(HelperProtocol, DescriptorOfAFinishedCommand) {
  std::string path = scratch_file("data");
  peer->send("3 keepfd " + path + " 2\n");
  EXPECT_EQ(peer->line(), "3 REPLY 0 -1");
  peer->send("3 ABORT\n"); // finished: no effect
  peer->send("4 echo sync\n");
  EXPECT_EQ(peer->data("4 REPLY 0 "), nul_joined({"sync"}));
  EXPECT_EQ(read_text(log()), "");
  peer->send("3 GET_FD\n");
  int fd = peer->descriptor();
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 't');
  close(fd);
  EXPECT_TRUE(log_shows("freed 3 0\n"));
  // An announced descriptor: fetched while the command goes on.
  peer->send("5 announce " + path + " g5\n");
  EXPECT_EQ(peer->line(), "5 FD");
  peer->send("5 GET_FD\n");
  fd = peer->descriptor();
  EXPECT_GE(fd, 0);
  close(fd);
  peer->send("6 open g5\n");
  EXPECT_EQ(peer->line(), "6 REPLY 0");
  EXPECT_EQ(peer->line(), "5 REPLY 0");
  expect_clean_exit(finish());
}

// python3's socket.recv_fds reads the descriptor message as well.
TEST_F(HelperProtocol, IndependentReaderReceivesTheDescriptor) {
  REQUIRE_TOOL("python3");
  std::string path = scratch_file("python");
  std::string script = dir.file("client.py");
  std::ofstream(script) << "import os, socket, sys\n"
                           "s = socket.socket(fileno=3)\n"
                           "s.sendall(b'1 keepfd ' + sys.argv[1].encode() + b' 0\\n')\n"
                           "line = b''\n"
                           "while not line.endswith(b'\\n'):\n"
                           "    line += s.recv(1)\n"
                           "assert line == b'1 REPLY 0 -1\\n', line\n"
                           "s.sendall(b'1 GET_FD\\n')\n"
                           "msg, fds, flags, addr = socket.recv_fds(s, 16, 4)\n"
                           "assert msg == b'\\n', msg\n"
                           "assert len(fds) == 1, fds\n"
                           "assert not flags & socket.MSG_CTRUNC\n"
                           "assert os.fstat(fds[0]).st_ino == int(sys.argv[2])\n"
                           "assert os.read(fds[0], 6) == b'python'\n";
  struct stat file;
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  pid_t child = fork();
  if (child == 0) {
    if (peer->socket() == 3)
      fcntl(3, F_SETFD, 0); // dup2 onto itself would keep close-on-exec
    else
      dup2(peer->socket(), 3);
    execlp("python3", "python3", script.c_str(), path.c_str(), std::to_string(file.st_ino).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_clean_exit(finish());
}

TEST_F(HelperProtocol, AbortAndAbortHandlers) {
  peer->send("1 sleep\n");
  peer->send("1 ABORT\n");
  EXPECT_EQ(peer->line(), "1 REPLY " + std::to_string(ECANCELED));
  // Runs when its invocation is freed ...
  peer->send("2 abortlog g2\n");
  EXPECT_EQ(peer->line(), "2 PROGRESS ready");
  peer->send("3 open g2\n");
  EXPECT_EQ(peer->line(), "3 REPLY 0");
  EXPECT_EQ(peer->line(), "2 REPLY 0");
  EXPECT_TRUE(log_shows("abort 2 0\n"));
  // ... after ABORT ...
  peer->send("4 abortlog\n");
  EXPECT_EQ(peer->line(), "4 PROGRESS ready");
  peer->send("4 ABORT\n");
  EXPECT_EQ(peer->line(), "4 REPLY 0");
  EXPECT_TRUE(log_shows("abort 4 0\n"));
  // ... or at exit, for a command still running.
  peer->send("5 abortlog\n");
  EXPECT_EQ(peer->line(), "5 PROGRESS ready");
  expect_clean_exit(finish());
  EXPECT_EQ(read_text(log()), "abort 2 0\nabort 4 0\nabort 5 1\n");
}

// At exit, an abort handler waits for its own command, which needs the
// helper lock meanwhile, while other commands end and free themselves.
TEST_F(HelperProtocol, AbortHandlerAtExitWhileCommandsEnd) {
  peer->send("1 relaunch\n");
  EXPECT_EQ(peer->line(), "1 PROGRESS ready");
  for (int id = 2; id < 10; ++id)
    peer->send(std::to_string(id) + " wait hstarted\n");
  peer->send("10 echo x\n");
  EXPECT_EQ(peer->data("10 REPLY 0 "), nul_joined({"x"}));
  int status = finish();
  expect_clean_exit(status);
  EXPECT_EQ(read_text(log()), "relaunch 1 1\n");
}

TEST_F(HelperProtocol, LongestLineIsRead) {
  std::string line = "echo ";
  line += std::string(HELPER_LINE_MAX - line.size() - 1, 'a') + "\n";
  ASSERT_EQ(line.size(), HELPER_LINE_MAX);
  peer->send(line);
  EXPECT_EQ(peer->data("1 REPLY 0 "), nul_joined({std::string(HELPER_LINE_MAX - 6, 'a')}));
  expect_clean_exit(finish());
}

// Ends of the loop: each ends the helper's work as the end of input does,
// with the input still open.
TEST(HelperProtocolEnds, MalformedInputEndsTheLoop) {
  struct Case {
    const char *name;
    std::string input;
    const char *error; // expected on standard error
  } cases[] = {
      {"line without LF", std::string(HELPER_LINE_MAX, 'x'), "error: request line longer than 4096 bytes\n"},
      {"id beyond 32 bits", "4294967296 echo a\n", "error: invalid request id \"4294967296\".\n"},
      {"length beyond 32 bits", "1+99999999999 payload\n", "error: invalid request id \"1+99999999999\".\n"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    HelperPeer peer(dir.file("log"), dir.file("stderr"));
    peer.send(c.input);
    EXPECT_EQ(peer.rest(), "") << c.name;
    int status = peer.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    std::string text = testsupport::read_file(dir.file("stderr"));
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(HelperProtocol, EndOfInputInsidePayload) {
  peer->send("1+10 payload\nabc");
  expect_clean_exit(finish());
  EXPECT_EQ(remaining, "");
}

// A descriptor never fetched is closed when input ends, and its invocation freed.
TEST_F(HelperProtocol, UnfetchedDescriptorAtEnd) {
  std::string path = scratch_file("x");
  peer->send("1 keepfd " + path + " 0\n");
  EXPECT_EQ(peer->line(), "1 REPLY 0 -1");
  bool held = false;
  for (const std::string &file : open_files(peer->pid()))
    held = held || file == path;
  EXPECT_TRUE(held);
  expect_clean_exit(finish());
  // Freed once: at the end of input, or at exit when its handler had not
  // yet returned then.
  std::string freed = read_text(log());
  EXPECT_TRUE(freed == "freed 1 0\n" || freed == "freed 1 1\n") << freed;
}

// SIGPIPE is ignored: a reply that cannot be written ends the helper with 2.
TEST_F(HelperProtocol, FailedReplyExitsWithTwo) {
  peer->send("1 wait g1\n");
  peer->send("2 echo sync\n");
  EXPECT_EQ(peer->data("2 REPLY 0 "), nul_joined({"sync"}));
  ASSERT_EQ(shutdown(peer->socket(), SHUT_RD), 0);
  peer->send("3 open g1\n");
  int status = peer->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
  std::string text = read_text(errors());
  EXPECT_NE(text.find("error: cannot write a reply: " + std::string(strerror(EPIPE))), std::string::npos) << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

// Once a privileged child is attached, requests go to it whole, a payload
// with its line, and are not served here; a GET_FD for a command still
// running here (the child's own descriptor, and keepfd's) stays here.
TEST_F(HelperProtocol, RequestsGoToAnAttachedChildWhole) {
  std::string path = scratch_file("kept");
  peer->send("1 keepfd " + path + " 0 g1\n");
  EXPECT_EQ(peer->line(), "1 REPLY 0 -1");
  peer->send("2 child\n");
  EXPECT_EQ(peer->line(), "2 REPLY 0 -1");
  peer->send("2 GET_FD\n");
  int child = peer->descriptor();
  ASSERT_GE(child, 0);

  const std::string forwarded = "3+5 record a\nxy\nzw" "4 GET_FD\n" "\n" "9 nothing\n" "5 open g1\n";
  peer->send(forwarded);
  peer->send("1 GET_FD\n");
  int kept = peer->descriptor();
  ASSERT_GE(kept, 0);
  struct stat ours {}, theirs {};
  ASSERT_EQ(stat(path.c_str(), &ours), 0);
  ASSERT_EQ(fstat(kept, &theirs), 0);
  EXPECT_EQ(ours.st_ino, theirs.st_ino);
  close(kept);

  std::string received;
  while (received.size() < forwarded.size()) {
    char buffer[256];
    ssize_t n = read(child, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << received;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, forwarded);
  // Nothing of it was served here: no reply, no record, the gate closed.
  EXPECT_EQ(read_text(log()), "");
  shutdown(peer->socket(), SHUT_WR);
  close(child);
  remaining = peer->rest();
  EXPECT_EQ(remaining, "");
  peer->wait();
  EXPECT_EQ(read_text(errors()).find("unknown command"), std::string::npos) << read_text(errors());
}

} // namespace
