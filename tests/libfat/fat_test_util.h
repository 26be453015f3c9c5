// Shared helpers of the FAT engine tests: images made by mkfs.fat and
// mtools at test time, caches over them, and the independent tools'
// answers in a form the tests compare with.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libfat/fat.h"
#include "tests/support/fixtures.h"

namespace fattest {

// A sparse file of `size` bytes formatted with
// mkfs.fat --invariant <args> (the test fails when mkfs.fat does).
void make_fat_image(const std::string &path, uint64_t size, const std::vector<std::string> &args);

// A kx_fd cache over the file (the caller releases it).
cache *open_image_cache(const std::string &path, bool writable = true);

// Opens the volume of a whole image file; the volume holds the cache.
fat_volume *open_image(const std::string &path, fat_open_mode mode = "w", uint64_t base = 0);

// mtools with MTOOLS_SKIP_CHECK set (the image spec may carry @@offset).
TaskResult mtool(const std::vector<std::string> &argv);
std::string mtool_ok(const std::vector<std::string> &argv);

// fsck.fat -n: exit status and output.
TaskResult fsck_n(const std::string &path, bool verbose = false);

// "Key: value" lines of fsstat.
std::map<std::string, std::string> fsstat_fields(const std::string &path);

// Every allocated file of the image (fls -r -p -u), path -> inode.
std::map<std::string, std::string> fls_files(const std::string &path);
// The sectors istat lists for an inode (zeros dropped).
std::vector<uint64_t> istat_sectors(const std::string &path, const std::string &inode);

// SHA-256 of a file's bytes, hex, and its size ("" when unreadable).
std::string sha256_file(const std::string &path, uint64_t *size);

// SHA-256 of bytes, hex.
std::string sha256_hex(const std::string &bytes);

// Deterministic content of a test file.
std::string pattern_bytes(size_t length, uint32_t seed);

// Writes `bytes` into a host file and copies it into the image at ::/dest.
void mcopy_bytes(const std::string &image, const std::string &bytes, const std::string &dest);

// The clusters of a chain by fat_chain_run (empty for first cluster 0).
std::vector<uint32_t> chain_clusters(fat_volume *volume, uint32_t first);

} // namespace fattest
