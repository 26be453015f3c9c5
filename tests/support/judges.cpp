#include "tests/support/judges.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"

namespace testsupport {

namespace {

TaskResult runJudge(const std::vector<std::string> &argv) { return run_task(argv); }

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

JudgeResult failed(JudgeResult r, const std::string &why) {
  r.passed = false;
  r.why = why;
  return r;
}

std::string both(const TaskResult &t) { return t.output + (t.error.empty() ? "" : "\n[stderr]\n" + t.error); }

std::string exitText(const TaskResult &t) {
  if (t.spawnError)
    return std::string("could not start: ") + std::strerror(t.spawnError);
  if (t.terminationSignal)
    return "killed by signal " + std::to_string(t.terminationSignal);
  return "exit status " + std::to_string(t.exitStatus);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

} // namespace

std::string layoutText(const std::vector<JudgedPartition> &layout) {
  std::string text;
  for (const auto &p : layout)
    text += (text.empty() ? "" : " ") + std::to_string(p.start) + "+" + std::to_string(p.size);
  return text.empty() ? "(none)" : text;
}

JudgeResult sgdiskJudge(const std::string &image) {
  JudgeResult r;
  TaskResult t = runJudge({"sgdisk", "-v", image});
  r.output = both(t);
  if (!t.succeeded())
    return failed(r, "sgdisk -v: " + exitText(t));
  if (!contains(t.output, "No problems found"))
    return failed(r, "sgdisk -v found problems");
  // The alignment advice of valid disks, with its second line.
  static const std::regex advice("Caution: Partition [0-9]+ doesn't end on a [0-9]+-sector boundary\\. This may\\n"
                                 "result in problems with some disk encryption tools\\.\\n?");
  const std::string rest = std::regex_replace(t.output, advice, "") + "\n" + t.error;
  for (const char *word : {"Warning", "Caution", "Problem", "ERROR"})
    if (contains(rest, word))
      return failed(r, std::string("sgdisk -v says \"") + word + "\"");
  TaskResult p = runJudge({"sgdisk", "-p", image});
  if (!p.succeeded())
    return failed(r, "sgdisk -p: " + exitText(p));
  static const std::regex row("^\\s*[0-9]+\\s+([0-9]+)\\s+([0-9]+)\\s");
  for (const std::string &line : lines(p.output)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      uint64_t start = std::stoull(m[1]), end = std::stoull(m[2]);
      r.layout.push_back({start, end - start + 1});
    }
  }
  r.passed = true;
  return r;
}

JudgeResult sfdiskJudge(const std::string &image) {
  JudgeResult r;
  TaskResult t = runJudge({"sfdisk", "--verify", image});
  r.output = both(t);
  if (!t.succeeded())
    return failed(r, "sfdisk --verify: " + exitText(t));
  if (!contains(t.output, "No errors detected."))
    return failed(r, "sfdisk --verify found errors");
  if (!t.error.empty())
    return failed(r, "sfdisk --verify wrote to its error stream");
  TaskResult d = runJudge({"sfdisk", "-d", image});
  if (!d.succeeded() || !d.error.empty())
    return failed(r, "sfdisk -d: " + exitText(d) + " " + d.error);
  static const std::regex row("start=\\s*([0-9]+),\\s*size=\\s*([0-9]+)");
  for (const std::string &line : lines(d.output)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      r.layout.push_back({std::stoull(m[1]), std::stoull(m[2])});
  }
  r.passed = true;
  return r;
}

JudgeResult partedJudge(const std::string &image) {
  JudgeResult r;
  TaskResult t = runJudge({"parted", "-s", "-m", image, "unit", "s", "print"});
  r.output = both(t);
  if (!t.succeeded())
    return failed(r, "parted: " + exitText(t));
  if (!t.error.empty())
    return failed(r, "parted wrote to its error stream");
  static const std::regex row("^[0-9]+:([0-9]+)s:([0-9]+)s:([0-9]+)s:");
  for (const std::string &line : lines(t.output)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      r.layout.push_back({std::stoull(m[1]), std::stoull(m[3])});
  }
  r.passed = true;
  return r;
}

JudgeResult mmlsJudge(const std::string &image, const std::string &type) {
  JudgeResult r;
  TaskResult t = runJudge({"mmls", "-t", type, image});
  r.output = both(t);
  if (!t.succeeded())
    return failed(r, "mmls: " + exitText(t));
  if (!t.error.empty())
    return failed(r, "mmls wrote to its error stream");
  // "004:  000       0000002048   0000012047   0000010000   Linux filesystem"
  static const std::regex row("^[0-9]+:\\s+[0-9]+(:[0-9]+)?\\s+([0-9]+)\\s+([0-9]+)\\s+([0-9]+)");
  for (const std::string &line : lines(t.output)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      r.layout.push_back({std::stoull(m[2]), std::stoull(m[4])});
  }
  r.passed = true;
  return r;
}

// ---------------------------------------------------------------- patterns

namespace {

uint64_t splitmix(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void patternBlock(uint32_t seed, uint64_t offset, uint8_t *block) {
  uint64_t state = (uint64_t(seed) << 32) ^ (offset * 0xD6E8FEB86659FD93ull) ^ 0x5851F42D4C957F2Dull;
  for (int i = 0; i < 512; i += 8) {
    uint64_t word = splitmix(state);
    std::memcpy(block + i, &word, 8);
  }
  // The offset itself, so that blocks differ even if the mix collided.
  std::memcpy(block, &offset, 8);
}

} // namespace

void fillPattern(const std::string &path, uint64_t offset, uint64_t length, uint32_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), length - done);
    for (uint64_t b = 0; b < n; b += 512)
      patternBlock(seed, offset + done + b, buffer.data() + b);
    ASSERT_EQ(::pwrite(fd, buffer.data(), n, off_t(offset + done)), ssize_t(n)) << std::strerror(errno);
    done += n;
  }
  ::close(fd);
}

bool holdsPattern(const std::string &path, uint64_t offset, uint64_t length, uint32_t seed, uint64_t patternOffset,
                  std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why)
      *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buffer(1 << 20);
  uint8_t expected[512];
  bool same = true;
  for (uint64_t done = 0; done < length && same;) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), length - done);
    if (::pread(fd, buffer.data(), n, off_t(offset + done)) != ssize_t(n)) {
      if (why)
        *why = "short read at byte " + std::to_string(offset + done);
      same = false;
      break;
    }
    for (uint64_t b = 0; b < n; b += 512) {
      patternBlock(seed, patternOffset + done + b, expected);
      if (std::memcmp(buffer.data() + b, expected, 512) != 0) {
        if (why)
          *why = "block at byte " + std::to_string(offset + done + b) + " does not hold the pattern of byte " +
                 std::to_string(patternOffset + done + b);
        same = false;
        break;
      }
    }
    done += n;
  }
  ::close(fd);
  return same;
}

std::string sha256OfRange(const std::string &path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), length - done);
    if (::pread(fd, buffer.data(), n, off_t(offset + done)) != ssize_t(n)) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buffer.data(), n);
    done += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_DigestFinal_ex(ctx, digest, &digestLength);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok)
    return {};
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < digestLength; i++) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

} // namespace testsupport
