#include "tests/libfat/fat_test_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>

#include "libfsutils/kxreadwrite.h"

namespace fattest {

namespace {
struct MtoolsEnvironment {
  MtoolsEnvironment() { setenv("MTOOLS_SKIP_CHECK", "1", 1); }
} g_mtools_environment;
} // namespace

void make_fat_image(const std::string &path, uint64_t size, const std::vector<std::string> &args) {
  testsupport::make_sparse_image(path, size);
  std::vector<std::string> argv{"mkfs.fat", "--invariant"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  testsupport::run_tool_ok(argv);
}

cache *open_image_cache(const std::string &path, bool writable) {
  int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
  if (fd < 0)
    return nullptr;
  cache *c = kx_fd_create(fd);
  if (!c)
    ::close(fd);
  return c;
}

fat_volume *open_image(const std::string &path, fat_open_mode mode, uint64_t base) {
  cache *c = open_image_cache(path, true);
  if (!c)
    return nullptr;
  uint64_t size = cache_size(c);
  fat_volume *v = fat_fs_open(c, base, size > base ? size - base : 0, mode);
  cache_release(c);
  return v;
}

TaskResult mtool(const std::vector<std::string> &argv) { return testsupport::run_tool(argv); }
std::string mtool_ok(const std::vector<std::string> &argv) { return testsupport::run_tool_ok(argv); }

TaskResult fsck_n(const std::string &path, bool verbose) {
  std::vector<std::string> argv{"fsck.fat", "-n"};
  if (verbose)
    argv.push_back("-V");
  argv.push_back(path);
  return testsupport::run_tool(argv);
}

std::map<std::string, std::string> fsstat_fields(const std::string &path) {
  std::map<std::string, std::string> out;
  std::istringstream in(testsupport::run_tool_ok({"fsstat", path}));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos)
      continue;
    std::string key = line.substr(0, colon);
    if (!out.count(key))
      out[key] = line.substr(colon + 2);
  }
  return out;
}

std::map<std::string, std::string> fls_files(const std::string &path) {
  std::map<std::string, std::string> out;
  std::istringstream in(testsupport::run_tool_ok({"fls", "-r", "-p", "-u", path}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("r/r ", 0) != 0)
      continue;
    size_t colon = line.find(":\t");
    if (colon == std::string::npos)
      continue;
    std::string inode = line.substr(4, colon - 4);
    std::string name = line.substr(colon + 2);
    if (!name.empty() && name[0] == '$')
      continue;
    out[name] = inode;
  }
  return out;
}

std::vector<uint64_t> istat_sectors(const std::string &path, const std::string &inode) {
  std::vector<uint64_t> out;
  std::string text = testsupport::run_tool_ok({"istat", path, inode});
  size_t at = text.find("Sectors:\n");
  if (at == std::string::npos)
    return out;
  std::istringstream in(text.substr(at + 9));
  uint64_t s;
  while (in >> s)
    if (s)
      out.push_back(s);
  return out;
}

std::string sha256_hex(const std::string &bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

std::string sha256_file(const std::string &path, uint64_t *size) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return "";
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t total = 0;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
    EVP_DigestUpdate(ctx, buffer.data(), n);
    total += n;
  }
  fclose(f);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; i++)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  if (size)
    *size = total;
  return hex;
}

std::string pattern_bytes(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  uint64_t x = seed * 2654435761ull + 1;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(out.data() + i, &x, 8);
  }
  for (; i < length; i++)
    out[i] = static_cast<char>(x >> (8 * (i % 8)));
  return out;
}

void mcopy_bytes(const std::string &image, const std::string &bytes, const std::string &dest) {
  char name[] = "/tmp/fatsrcXXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
  mtool_ok({"mcopy", "-o", "-i", image, name, "::" + dest});
  unlink(name);
}

std::vector<uint32_t> chain_clusters(fat_volume *v, uint32_t first) {
  std::vector<uint32_t> out;
  uint32_t c = first;
  while (c >= 2 && c < FAT_ENTRY_BAD && out.size() <= fat_fs_cluster_count(v) + 1) {
    uint32_t next = 0;
    fat_run run = fat_chain_run(fat_fs_table(v), c, &next);
    if (run.length == 0)
      break;
    for (uint32_t i = 0; i < run.length; i++)
      out.push_back(run.cluster + i);
    c = next;
  }
  return out;
}

} // namespace fattest
