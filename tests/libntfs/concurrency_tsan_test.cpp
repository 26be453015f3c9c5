// One open volume shared by several threads: record references, stream
// reads and directory look-ups all go through the volume's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libntfs/ntfs.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"

using namespace ntfstest;
using namespace ntfsfixtures;

TEST(NtfsConcurrency, ThreadsShareOneVolume) {
  USE_FIXTURE(f, "c512");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t k = 0; k < f.files.size(); ++k) {
          const FileSpec &fs = f.files[(k + t * 7) % f.files.size()];
          uint64_t ref = ntfs_lookup_name(vol, NTFS_FILE_ROOT, fs.path.c_str() + 1);
          if (ref == NTFS_NO_REFERENCE) {
            failures++;
            continue;
          }
          // Records taken and released by every thread exercise the cache.
          uint8_t *rec = ntfs_get_file(vol, ref);
          ntfs_stream *s = ntfs_open_stream(vol, ref, NTFS_AT_DATA, nullptr);
          if (!rec || !s) {
            failures++;
          } else {
            bool ok;
            if (read_all(s, &ok) != fs.bytes || !ok)
              failures++;
          }
          ntfs_close_stream(s);
          ntfs_release_file(rec);
        }
      }
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  ntfs_close_volume(vol);
  cache_release(c);
}

// Writers on one volume: each thread writes its own file, and a mark/free
// pair of $Bitmap runs between the writes; every write and every bitmap
// change is serialised by the volume's lock.
TEST(NtfsConcurrency, WritersShareOneVolume) {
  USE_FIXTURE(f, "c512");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  std::vector<FileSpec> files;
  for (const FileSpec &fs : f.files)
    if (!fs.bytes.empty() && files.size() < 4)
      files.push_back(fs);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); ++t) {
    threads.emplace_back([&, t] {
      FileSpec &fs = files[t];
      uint64_t ref = ntfs_lookup_name(vol, NTFS_FILE_ROOT, fs.path.c_str() + 1);
      ntfs_stream *s = ref == NTFS_NO_REFERENCE ? nullptr : ntfs_open_stream(vol, ref, NTFS_AT_DATA, nullptr);
      if (!s) {
        failures++;
        return;
      }
      for (int round = 0; round < 20; ++round) {
        uint64_t off = (round * 7919u + t * 131u) % fs.bytes.size();
        std::string patch = pseudo_random(fs.bytes.size() - off < 300 ? fs.bytes.size() - off : 300,
                                          static_cast<uint32_t>(round + 100 * t));
        if (ntfs_write_stream(s, off, patch.data(), patch.size()) != static_cast<int64_t>(patch.size()))
          failures++;
        fs.bytes.replace(off, patch.size(), patch);
        ntfs_run run{0, 3};
        if (ntfs_allocate_and_mark(vol, &run) != 0 || ntfs_free_run(vol, &run) != 0)
          failures++;
      }
      bool ok = false;
      if (read_all(s, &ok) != fs.bytes || !ok)
        failures++;
      ntfs_close_stream(s);
    });
  }
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  ntfs_free_volume(vol);
  cache_release(c);
}
