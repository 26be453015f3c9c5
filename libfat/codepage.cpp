// Code page files: loading (plain or gzip, either byte order) and the
// process-wide registry.
#include "libfat/codepage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "libfat/codepage_internal.h"
#include "platform/foundation/log.h"

namespace fatcp {

// Copied with memcpy because offsets in a file need not be aligned. The value is read in host byte
// order, so any swapping is up to the caller.
uint16_t load16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void store16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }
void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

// Gives the operands that follow an instruction word, which must already be in host order. The
// machine and swap_program both step by this; if they disagreed on a length, a converted program
// would be read out of step.
Operands operands_of(uint16_t w) {
  switch (w >> 12) {
  case 0x1:
  case 0x4:
  case 0x8:
  case 0x9:
    return (w & 0x0FFF) ? Operands::none : Operands::one16;
  case 0x2:
    return (w & 0x0FFF) ? Operands::none : Operands::one32;
  case 0x3:
    return (w & 0x00FF) ? Operands::none : Operands::one16;
  case 0x5:
    return Operands::one32;
  case 0x6:
    // Only the three valid widths take a following word, and only when the low byte is zero.
    return ((w >> 8 & 0xF) <= 2 && !(w & 0x00FF)) ? Operands::one16 : Operands::none;
  case 0xA:
    return w == 0xA100 ? Operands::two32 : Operands::two16;
  default:
    return Operands::none;
  }
}

// Counted in 16-bit words, the unit of pc, so a 32-bit operand counts as two.
unsigned operand_words(Operands operands) {
  switch (operands) {
  case Operands::none:
    return 0;
  case Operands::one16:
    return 1;
  case Operands::one32:
  case Operands::two16:
    return 2;
  case Operands::two32:
    return 4;
  }
  return 0;
}

} // namespace fatcp

using namespace fatcp;

namespace {

// A list linked through each page's next, newest first. It owns its pages. There is no lock here,
// so callers must not load or reset while another thread uses it.
fat_codepage *g_registry = nullptr;

void swap16_at(uint8_t *p) { store16(p, __builtin_bswap16(load16(p))); }
void swap32_at(uint8_t *p) { store32(p, __builtin_bswap32(load32(p))); }

// Converts a program's words to host order, following the instruction
// lengths so that a 32-bit operand turns as one value.  The caller checked
// that the program lies inside `data`.
void swap_program(uint8_t *program) {
  swap32_at(program);
  // The count has to be turned before it is read on the next line.
  swap16_at(program + 4);
  unsigned count = load16(program + 4);
  uint8_t *words = program + 6;
  unsigned pc = 0;
  while (pc < count) {
    // The instruction word is turned first, because operands_of can only judge it in host order.
    swap16_at(words + 2 * pc);
    Operands ops = operands_of(load16(words + 2 * pc));
    pc++;
    unsigned n = operand_words(ops);
    bool wide = ops == Operands::one32 || ops == Operands::two32;
    for (unsigned i = 0; i < n && pc < count; i += wide ? 2 : 1) {
      // Turning the halves of a 32-bit operand separately would leave them exchanged: the bytes 00
      // 01 F6 00 must become 0x0001F600. An operand cut off by the end of the program is turned as
      // a single word, so nothing beyond count is touched.
      if (wide && pc + 1 < count) {
        swap32_at(words + 2 * pc);
        pc += 2;
      } else {
        swap16_at(words + 2 * pc);
        pc++;
      }
    }
  }
}

bool read_plain(int fd, size_t size, std::vector<uint8_t> &out) {
  out.resize(size);
  ssize_t got = pread(fd, out.data(), size, 0);
  if (got < 0)
    return false;
  // Fewer bytes than fstat reported, for example because the file shrank in between, counts as an
  // error.
  if (static_cast<size_t>(got) != size) {
    errno = EIO;
    return false;
  }
  return true;
}

// The decompressed contents, at most FAT_CODEPAGE_MAX_SIZE bytes.
bool read_gzip(int fd, std::vector<uint8_t> &out) {
  // gzclose_r closes the descriptor it was given, so zlib gets a duplicate and the caller still
  // closes fd.
  int copy = dup(fd);
  if (copy < 0)
    return false;
  gzFile gz = gzdopen(copy, "rb");
  if (!gz) {
    close(copy);
    errno = ENOMEM;
    return false;
  }
  out.assign(64 * 1024, 0);
  size_t used = 0;
  bool ok = true;
  for (;;) {
    // The buffer doubles up to one byte above the limit. That extra byte tells contents of exactly
    // the maximum size from longer ones.
    if (out.size() - used < 512 && out.size() < FAT_CODEPAGE_MAX_SIZE + 1)
      out.resize(std::min(out.size() * 2, FAT_CODEPAGE_MAX_SIZE + 1));
    if (used == out.size())
      break; // more than a code page can hold: refused below
    // A file that is not gzip comes through gzread unchanged; prepare then refuses it for its
    // magic number.
    int got = gzread(gz, out.data() + used, static_cast<unsigned>(out.size() - used));
    if (got < 0) {
      ok = false;
      errno = EINVAL;
      break;
    }
    if (got == 0)
      break;
    used += static_cast<size_t>(got);
  }
  int errnum = Z_OK;
  // Asked before closing, since closing frees the state that holds the error. The result of
  // gzclose_r matters as well: it reports a stream that ends too early.
  gzerror(gz, &errnum);
  if (gzclose_r(gz) != Z_OK || errnum != Z_OK) {
    if (ok)
      errno = EINVAL;
    ok = false;
  }
  if (ok && (used == 0 || used > FAT_CODEPAGE_MAX_SIZE)) {
    errno = used ? EFBIG : EINVAL;
    ok = false;
  }
  out.resize(ok ? used : 0);
  return ok;
}

// Checks and converts a loaded file in place; false leaves it unusable.
bool prepare(fat_codepage &page) {
  std::vector<uint8_t> &d = page.data;
  size_t size = d.size();
  if (size < FAT_CODEPAGE_HEADER_SIZE)
    return false;
  // The magic number read in host order also tells the byte order: a reversed one means that the
  // file was written for the other.
  uint32_t magic = load32(d.data());
  if (magic == FAT_CODEPAGE_MAGIC)
    page.swapped = false;
  else if (magic == __builtin_bswap32(FAT_CODEPAGE_MAGIC))
    page.swapped = true;
  else
    return false;
  // page.swapped stays set after this conversion, because lookup still needs it for the table
  // elements.
  if (page.swapped) {
    swap32_at(&d[4]);
    swap32_at(&d[kNumberOffset]);
    swap16_at(&d[kBiasOffset]);
    swap16_at(&d[kCountOffset]);
  }
  size_t n = load16(&d[kCountOffset]);
  if (n == 0 || size < FAT_CODEPAGE_HEADER_SIZE + 4 * n)
    return false;
  for (size_t i = 0; i < n; i++) {
    uint8_t *entry = &d[FAT_CODEPAGE_HEADER_SIZE + 4 * i];
    if (page.swapped)
      swap32_at(entry);
    // Only the start of an entry is checked here. How far a table reaches is not known at this
    // point, so each lookup checks its own position.
    if (load32(entry) >= size)
      return false;
  }
  uint32_t swapped_at[2] = {0, 0};
  // Entries 0 and 1 hold the programs, which need room for their 6-byte head and all their words.
  // A page with one entry can decode but not encode.
  for (size_t i = 0; i < std::min<size_t>(n, 2); i++) {
    size_t offset = load32(&d[FAT_CODEPAGE_HEADER_SIZE + 4 * i]);
    if (offset + 6 > size)
      return false;
    uint16_t count = load16(&d[offset + 4]);
    if (page.swapped)
      count = __builtin_bswap16(count);
    if (offset + 6 + 2 * size_t{count} > size)
      return false;
    // Both entries may name one program: it is converted once.
    if (page.swapped && !(i == 1 && swapped_at[0] == offset)) {
      swap_program(&d[offset]);
      swapped_at[i] = static_cast<uint32_t>(offset);
    }
  }
  const char *name = reinterpret_cast<const char *>(&d[kNameOffset]);
  // The name may fill its field with no terminator, hence the bounded length.
  page.name.assign(name, strnlen(name, kNameSize));
  return true;
}

bool has_suffix(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// Reads, checks and registers one page. The registry owns the result, so the caller must not
// delete it. On failure the answer is null with errno set, and the registry is unchanged.
fat_codepage *fat_codepage_load(const char *path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  auto page = new (std::nothrow) fat_codepage;
  bool ok = page != nullptr;
  if (!ok)
    errno = ENOMEM;
  struct stat st;
  if (ok && fstat(fd, &st) != 0)
    ok = false;
  // Limits the file as it is on disk; read_gzip applies the same limit to the decompressed
  // contents.
  if (ok && (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > FAT_CODEPAGE_MAX_SIZE)) {
    errno = EFBIG;
    ok = false;
  }
  if (ok) {
    uint8_t head[4];
    // pread leaves the file position at the start, where read_gzip has to begin. A file shorter
    // than four bytes keeps magic 0 and takes the gzip path.
    ssize_t got = pread(fd, head, sizeof head, 0);
    uint32_t magic = 0;
    if (got == static_cast<ssize_t>(sizeof head))
      magic = load32(head);
    if (magic == FAT_CODEPAGE_MAGIC || magic == __builtin_bswap32(FAT_CODEPAGE_MAGIC))
      ok = read_plain(fd, static_cast<size_t>(st.st_size), page->data);
    else
      ok = read_gzip(fd, page->data);
  }
  // close may overwrite errno, and the caller should see the error of the read.
  int saved = errno;
  close(fd);
  errno = saved;
  if (ok && !prepare(*page)) {
    errno = EINVAL;
    ok = false;
  }
  if (!ok) {
    saved = errno;
    delete page;
    errno = saved;
    return nullptr;
  }
  // Added at the front, so a page loaded later hides an earlier one with the same number or name.
  page->next = g_registry;
  g_registry = page;
  return page;
}

// Answers how many pages were loaded, possibly 0; -1 is only for a null or unopenable folder. A
// file that fails is logged and skipped.
int fat_codepage_load_directory(const char *folder) {
  if (!folder) {
    errno = EINVAL;
    return -1;
  }
  DIR *dir = opendir(folder);
  if (!dir)
    return -1;
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!has_suffix(name, ".codepage") && !has_suffix(name, ".codepage.gz"))
      continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not report the type, so it is looked up. Symbolic links are not
    // followed, which leaves them out just as the DT_REG test does.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular)
      names.push_back(std::move(name));
  }
  closedir(dir);
  // readdir has no fixed order. Sorting makes it repeatable which of two pages with the same
  // number is found: the one whose file name sorts last.
  std::sort(names.begin(), names.end());
  int loaded = 0;
  for (const std::string &name : names) {
    std::string path = std::string(folder) + "/" + name;
    if (fat_codepage_load(path.c_str()))
      loaded++;
    else
      log_printf("unable to load codepage '%s'\n", path.c_str());
  }
  return loaded;
}

fat_codepage *fat_codepage_find(uint32_t number) {
  for (fat_codepage *p = g_registry; p; p = p->next)
    if (fat_codepage_number(p) == number)
      return p;
  return nullptr;
}

fat_codepage *fat_codepage_find_name(const char *name) {
  if (!name)
    return nullptr;
  // Ignores case and compares at most 32 characters, so longer names that agree that far count as
  // equal.
  for (fat_codepage *p = g_registry; p; p = p->next)
    if (strncasecmp(p->name.c_str(), name, 32) == 0)
      return p;
  return nullptr;
}

fat_codepage *fat_codepage_first() { return g_registry; }
fat_codepage *fat_codepage_next(const fat_codepage *page) { return page ? page->next : nullptr; }

// The entry is the plain index, without the bias that the machine adds. The pointer leads into the
// page's data and lasts only as long as the page.
const void *fat_codepage_table(const fat_codepage *page, unsigned entry) {
  if (!page || entry >= load16(&page->data[kCountOffset]))
    return nullptr;
  return &page->data[load32(&page->data[FAT_CODEPAGE_HEADER_SIZE + 4 * size_t{entry}])];
}

uint32_t fat_codepage_number(const fat_codepage *page) {
  // 0 for a null page cannot be told from a page whose number is 0.
  return page ? load32(&page->data[kNumberOffset]) : 0;
}

const char *fat_codepage_name(const fat_codepage *page) { return page ? page->name.c_str() : nullptr; }

// Deletes each page, which ends the life of every page, table and name pointer handed out before.
// next is read first because it lies in the page being deleted.
void fat_codepage_registry_reset() {
  while (g_registry) {
    fat_codepage *next = g_registry->next;
    delete g_registry;
    g_registry = next;
  }
}
