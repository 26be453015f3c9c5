// The $LogFile check at open: the two restart pages, or a reset log of 0xFF.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
// Judges from the journal whether the volume was left clean, and can blank the journal by filling
// it with 0xFF. The check reads the first 512 bytes and then either samples an already blank log
// or compares the two restart pages in full. Both functions hold the volume lock and share
// vol->log_reset: it is set when the samples all look blank or after a complete fill, and while it
// is set a reset returns without writing.
const char kFile[] = "libntfs/logfile";
constexpr uint32_t kMaxPageSize = 131072;
} // namespace

// The result and *clean answer different questions: 0 with *clean false means that the log was
// readable but not clean, while -1 means that the check itself failed.
int ntfs_check_log_file(ntfs_volume *vol, bool *clean) {
  guard g(vol->lock);
  *clean = false;
  ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
  if (!log)
    return -1;
  // Closes the stream on each return below, early errors included.
  struct closer {
    ntfs_stream *s;
    ~closer() { ntfs_close_stream(s); }
  } close_log{log};

  std::vector<uint8_t> page(512);
  if (ntfs_read_stream(log, 0, page.data(), 512) != 512)
    return -1;

  const uint32_t magic = load_le32(page.data() + ntfs_restart_at::magic);
  if (magic == 0xFFFFFFFFu) {
    const uint64_t size = ntfs_stream_size(log);
    // Samples at doubling offsets instead of reading the whole log: a 4096-byte log is probed at
    // 512, 1024 and 2048. The condition also keeps each 512-byte read inside the stream.
    for (uint64_t off = 512; 2 * off <= size; off *= 2) {
      if (ntfs_read_stream(log, off, page.data(), 512) != 512)
        return -1;
      if (load_le32(page.data() + ntfs_restart_at::magic) != 0xFFFFFFFFu)
        return 0;
    }
    *clean = true;
    vol->log_reset = true;
    return 0;
  }
  if (std::memcmp(page.data(), "RSTR", 4) != 0 && std::memcmp(page.data(), "CHKD", 4) != 0)
    return NTFS_REPORT(vol, NTFS_EMAGIC, kFile);

  const uint16_t minor = load_le16(page.data() + ntfs_restart_at::minor_version),
                 major = load_le16(page.data() + ntfs_restart_at::major_version);
  if (!((major == 1 && minor == 1) || (major == 2 && minor == 0)))
    return NTFS_REPORT(vol, NTFS_ELOGVERSION, kFile);
  const uint32_t area = load_le16(page.data() + ntfs_restart_at::restart_area_offset);
  const uint32_t page_size = load_le32(page.data() + ntfs_restart_at::system_page_size);
  // The fields up to the flags must end before the sector's last two bytes, which fix-ups replace.
  // The page size limit bounds the allocation below to 256 KiB.
  if (area + ntfs_restart_at::kAreaThroughFlags >= 511 || page_size > kMaxPageSize)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  // The restart areas are compared below: both pages must hold them.
  if (page_size < 512 || area + ntfs_restart_at::kAreaLength > page_size)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);

  // Both pages must carry the magic seen first, so an RSTR page paired with a CHKD page fails in
  // the protected read.
  char first_magic[4];
  std::memcpy(first_magic, page.data() + ntfs_restart_at::magic, sizeof first_magic);
  std::vector<uint8_t> pages;
  try {
    pages.resize(2ull * page_size);
  } catch (const std::bad_alloc &) {
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  }
  uint8_t *p1 = pages.data(), *p2 = pages.data() + page_size;
  // Page one is read again because the first read was raw, with its fix-ups still in place.
  if (ntfs_read_protected(log, 0, p1, page_size, first_magic) != page_size)
    return -1;
  if (ntfs_read_protected(log, page_size, p2, page_size, first_magic) != page_size)
    return -1;

  auto differ16 = [&](size_t at) { return load_le16(p1 + at) != load_le16(p2 + at); };
  auto differ32 = [&](size_t at) { return load_le32(p1 + at) != load_le32(p2 + at); };
  if (load_le64(p1 + ntfs_restart_at::chkdsk_lsn) != load_le64(p2 + ntfs_restart_at::chkdsk_lsn) ||
      differ32(ntfs_restart_at::system_page_size) || differ32(ntfs_restart_at::log_page_size) ||
      differ16(ntfs_restart_at::minor_version) || differ16(ntfs_restart_at::major_version))
    return NTFS_REPORT(vol, NTFS_EDIRTY, kFile);
  const uint32_t area2 = load_le16(p2 + ntfs_restart_at::restart_area_offset);
  // The second page may put its area elsewhere, so its offset gets its own bound; the first page
  // must repeat the offset already checked.
  if (load_le16(p1 + ntfs_restart_at::restart_area_offset) != area || area2 + ntfs_restart_at::kAreaLength > page_size)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  if (std::memcmp(p1 + area, p2 + area2, ntfs_restart_at::kAreaLength) != 0)
    return 0;
  const uint8_t *ra = p1 + area;
  *clean = load_le16(ra + ntfs_restart_at::client_in_use_list) == NTFS_RESTART_NO_CLIENT ||
           (load_le16(ra + ntfs_restart_at::area_flags) & NTFS_RESTART_VOLUME_IS_CLEAN) != 0;
  return 0;
}

int ntfs_reset_log_file(ntfs_volume *vol) {
  guard g(vol->lock);
  if (vol->log_reset)
    return 0;
  log_printf("ntfs: resetting log file");
  ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
  if (!log)
    return -1;
  std::vector<uint8_t> ones(65536, 0xFF);
  const uint64_t size = ntfs_stream_size(log);
  int result = 0;
  for (uint64_t at = 0; at < size; at += ones.size()) {
    // The last block is cut to fit: 100000 bytes go out as 65536 and then 34464.
    uint64_t n = size - at < ones.size() ? size - at : ones.size();
    if (ntfs_write_stream(log, at, ones.data(), n) != static_cast<int64_t>(n)) {
      result = -1;
      break;
    }
  }
  ntfs_close_stream(log);
  // Set only after a full pass, so a failed fill is started again from offset 0 by the next call.
  if (result == 0)
    vol->log_reset = true;
  return result;
}
