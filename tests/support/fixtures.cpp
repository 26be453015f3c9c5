#include "tests/support/fixtures.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/blkpg.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tamsel-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

void make_sparse_image(const std::string &path, uint64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
  int rc = ftruncate(fd, static_cast<off_t>(size));
  int saved = errno;
  close(fd);
  if (rc != 0)
    throw std::runtime_error("cannot size " + path + ": " + strerror(saved));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_file_range(const std::string &path, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot open " + path);
  ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
  close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void write_file_range(const std::string &path, uint64_t offset, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot open " + path);
  ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write to " + path);
}

TaskResult run_tool(const std::vector<std::string> &argv, const std::string &input) {
  TaskOptions options;
  if (!input.empty())
    options.input = input;
  return run_task(argv, options);
}

std::string run_tool_ok(const std::vector<std::string> &argv, const std::string &input) {
  TaskResult r = run_tool(argv, input);
  std::string cmd;
  for (const auto &a : argv)
    cmd += (cmd.empty() ? "" : " ") + a;
  EXPECT_TRUE(r.succeeded()) << cmd << " failed (status " << r.exitStatus << ", signal "
                             << r.terminationSignal << ", spawn " << r.spawnError << ")\n"
                             << r.output << r.error;
  return r.output;
}

std::string why_no_root() {
  if (geteuid() != 0)
    return "needs root";
  return {};
}

std::string why_no_loop_devices() {
  std::string why = why_no_root();
  if (!why.empty())
    return why + " for loop devices";
  if (!tool_exists("losetup"))
    return "losetup is not installed";
  if (access("/dev/loop-control", R_OK | W_OK) != 0)
    return "no /dev/loop-control";
  return {};
}

bool running_in_ci() {
  const char *ci = getenv("CI");
  if (!ci)
    return false;
  std::string v = ci;
  for (char &c : v)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

namespace {

std::string trimmed(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

} // namespace

std::string refusal_under(const std::string &allowlist, const std::string &reason) {
  const std::string refused = "CI=true: skip not allowed: " + reason;
  std::istringstream in(allowlist);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string t = trimmed(line);
    if (t.empty() || t[0] == '#')
      continue;
    size_t bar = t.find(" | ");
    std::string start = bar == std::string::npos ? t : trimmed(t.substr(0, bar));
    std::string why = bar == std::string::npos ? "" : trimmed(t.substr(bar + 3));
    if (start.empty() || why.empty())
      return refused + " (skip allowlist line " + std::to_string(number) +
             " is not \"reason | why it is allowed\")";
    if (reason.compare(0, start.size(), start) == 0)
      return {};
  }
  return refused;
}

std::string why_skip_is_refused(const std::string &reason) {
  if (!running_in_ci())
    return {};
  const std::string path = TAMSEL_SKIP_ALLOWLIST;
  std::ifstream in(path);
  if (!in)
    return "CI=true: skip not allowed: " + reason + " (cannot read " + path + ")";
  std::ostringstream text;
  text << in.rdbuf();
  return refusal_under(text.str(), reason);
}

void note_left_out(const std::string &reason) {
  std::string refused = why_skip_is_refused(reason);
  if (!refused.empty())
    ADD_FAILURE() << refused << " (a part of the test is left out)";
}

bool judge_installed(const std::string &name) {
  if (tool_exists(name))
    return true;
  note_left_out(name + " is not installed");
  return false;
}

LoopDevice::LoopDevice(const std::string &image, unsigned sectorSize, bool partscan) {
  std::vector<std::string> argv = {"losetup", "--find", "--show"};
  if (sectorSize != 512) {
    argv.push_back("--sector-size");
    argv.push_back(std::to_string(sectorSize));
  }
  if (partscan)
    argv.push_back("--partscan");
  argv.push_back(image);
  TaskResult r = run_task(argv);
  if (!r.succeeded()) {
    error_ = "losetup failed: " + r.error;
    return;
  }
  path_ = r.output;
  while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' '))
    path_.pop_back();
  if (!partscan)
    drop_stale_partitions();
}

// The kernel keeps partitions told to it (BLKPG) on a loop device without
// partition scanning after that device is detached: the next image attached
// to it would show them.  None of them is this image's.
void LoopDevice::drop_stale_partitions() {
  const std::string name = path_.substr(path_.rfind('/') + 1);
  std::vector<int> numbers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/class/block/" + name, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "partition");
    int number = 0;
    if (in >> number && number > 0)
      numbers.push_back(number);
  }
  if (numbers.empty())
    return;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  for (int number : numbers) {
    blkpg_partition part = {};
    part.pno = number;
    blkpg_ioctl_arg arg = {};
    arg.op = BLKPG_DEL_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    ioctl(fd, BLKPG, &arg);
  }
  close(fd);
}

LoopDevice::~LoopDevice() {
  if (!path_.empty())
    run_task({"losetup", "--detach", path_});
}

} // namespace testsupport
