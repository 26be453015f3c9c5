#include "libfsutils/kxreadwrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "libfsutils/block_move.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

namespace {

std::mutex g_observer_mutex;
std::atomic<kx_io_observer_fn> g_observer{nullptr};
void *g_observer_context = nullptr;

// Before a call: 0, or the errno the observer fails it with.
int observe(kx_io_event &event, bool after, long result) {
  kx_io_observer_fn fn = g_observer.load();
  if (fn == nullptr)
    return 0;
  void *context;
  {
    std::lock_guard<std::mutex> guard(g_observer_mutex);
    context = g_observer_context;
  }
  int saved = errno;
  int answer = fn(&event, after, result, context);
  errno = saved;
  return after ? 0 : answer;
}

} // namespace

// kx_pwrite without the observer.
static ssize_t kx_pwrite_unobserved(cache *kxfd, const void *buffer, size_t size, uint64_t offset);

namespace {

struct kx_fd {
  cache header;
  kx_fd *next;        // idle list
  kx_fd *previous;
  int descriptor;
  kx_open_fn open_function;
  uint32_t flags;     // accessed atomically
  int use_count;
  int device_move_mode;
  uint32_t sector_length;   // accessed atomically
  int open_flags;
  uint16_t mode;
  char *path;         // accessed atomically (set once by compare-and-swap)
};

// All descriptor state of all kx_fd objects: one mutex, one condition.
struct DescriptorState {
  std::mutex mutex;
  std::condition_variable condition;
  kx_fd *idle_head = nullptr;   // least recently idle first
  kx_fd *idle_tail = nullptr;
  int open_reopenable = 0;
  kx_new_descriptor_hook_fn new_descriptor_hook = nullptr;
  kx_new_descriptor_hook_fn hook_before_ahci_check = nullptr;
  bool ahci_check_installed = false;
  char *ahci_versions = nullptr;
};

DescriptorState &state() {
  static DescriptorState s;
  return s;
}

// The path buffer that the system's path question fills.
constexpr size_t kPathBufferSize = 1024;
// Largest single pread or pwrite; Linux transfers at most about 2 GiB a call.
constexpr uint64_t kLargestTransfer = 1u << 30;
// Bounce buffer of the middle part of a sector-aligned transfer whose buffer
// is not aligned.
constexpr uint64_t kBounceBytes = 1u << 20;

kx_fd *as_kx_fd(cache *c) {
  return reinterpret_cast<kx_fd *>(c);
}

kx_fd *checked_kx_fd(cache *c) {
  KX_ASSERT(is_kx_fd(c));
  return as_kx_fd(c);
}

uint32_t load_flags(const kx_fd *k) {
  return std::atomic_ref<uint32_t>(const_cast<kx_fd *>(k)->flags).load(std::memory_order_acquire);
}

void set_flag(kx_fd *k, uint32_t bit, bool on) {
  std::atomic_ref<uint32_t> flags(k->flags);
  if (on)
    flags.fetch_or(bit, std::memory_order_acq_rel);
  else
    flags.fetch_and(~bit, std::memory_order_acq_rel);
}

uint32_t load_sector_length(const kx_fd *k) {
  return std::atomic_ref<uint32_t>(const_cast<kx_fd *>(k)->sector_length).load(std::memory_order_acquire);
}

std::atomic_ref<char *> path_of(kx_fd *k) {
  return std::atomic_ref<char *>(k->path);
}

void idle_append_locked(kx_fd *k) {
  DescriptorState &s = state();
  KX_ASSERT(!(load_flags(k) & KX_FD_IN_LRU_LIST));
  k->next = nullptr;
  k->previous = s.idle_tail;
  if (s.idle_tail)
    s.idle_tail->next = k;
  else
    s.idle_head = k;
  s.idle_tail = k;
  set_flag(k, KX_FD_IN_LRU_LIST, true);
}

void idle_unlink_locked(kx_fd *k) {
  DescriptorState &s = state();
  KX_ASSERT(load_flags(k) & KX_FD_IN_LRU_LIST);
  if (k->previous)
    k->previous->next = k->next;
  else
    s.idle_head = k->next;
  if (k->next)
    k->next->previous = k->previous;
  else
    s.idle_tail = k->previous;
  k->next = k->previous = nullptr;
  set_flag(k, KX_FD_IN_LRU_LIST, false);
}

void close_descriptor(int fd) {
  if (fd >= 0)
    device_close(fd);
}

size_t alignment_for(uint32_t sector_length) {
  long page = sysconf(_SC_PAGESIZE);
  size_t alignment = page > 0 ? static_cast<size_t>(page) : 4096;
  return sector_length > alignment ? sector_length : alignment;
}

// An aligned buffer freed with errno kept.
struct Bounce {
  void *memory = nullptr;
  Bounce() = default;
  Bounce(const Bounce &) = delete;
  Bounce &operator=(const Bounce &) = delete;
  bool allocate(size_t size, size_t alignment) {
    if (posix_memalign(&memory, alignment, size) != 0) {
      memory = nullptr;
      errno = ENOMEM;
      return false;
    }
    return true;
  }
  ~Bounce() {
    int saved = errno;
    std::free(memory);
    errno = saved;
  }
  unsigned char *bytes() const { return static_cast<unsigned char *>(memory); }
};

ssize_t pread_retrying(int fd, void *buffer, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

ssize_t pwrite_retrying(int fd, const void *buffer, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = pwrite(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

// Reads the middle part: pieces of at most `piece_cap` bytes, through an
// aligned bounce buffer when one is given; stops at an error or a short
// piece.  Answers the bytes read; *failed tells whether the last read failed.
uint64_t read_middle(int fd, unsigned char *out, uint64_t size, uint64_t offset, uint64_t piece_cap,
                     unsigned char *bounce, bool *failed) {
  uint64_t done = 0;
  *failed = false;
  while (done < size) {
    uint64_t piece = size - done < piece_cap ? size - done : piece_cap;
    void *target = bounce ? static_cast<void *>(bounce) : static_cast<void *>(out + done);
    ssize_t n = pread_retrying(fd, target, piece, offset + done);
    if (n < 0) {
      *failed = true;
      break;
    }
    if (bounce)
      std::memcpy(out + done, bounce, static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) < piece)
      break;
  }
  return done;
}

uint64_t write_middle(int fd, const unsigned char *in, uint64_t size, uint64_t offset, uint64_t piece_cap,
                      unsigned char *bounce, bool pieced, bool *failed) {
  uint64_t done = 0;
  *failed = false;
  while (done < size) {
    uint64_t piece = size - done < piece_cap ? size - done : piece_cap;
    const void *source = in + done;
    if (bounce) {
      std::memcpy(bounce, in + done, piece);
      source = bounce;
    }
    ssize_t n = pwrite_retrying(fd, source, piece, offset + done);
    if (n < 0) {
      *failed = true;
      if (!pieced) {
        int saved = errno;
        log_printf("pwrite failed: %s\n", strerror(saved));
        errno = saved;
      }
      break;
    }
    done += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) < piece)
      break;
  }
  return done;
}

// One transfer's sector-aligned state: on a descriptor that needs aligned
// transfers, the sector length and a sector buffer (for the partial sectors
// at either end) aligned for it; elsewhere a "sector" of one byte and no
// buffer.  `middle_bounce` gives the middle part's bounce buffer.
struct AlignedTransfer {
  bool aligned;
  uint64_t sector;
  size_t alignment;
  Bounce sector_buffer;
  Bounce middle_buffer;

  explicit AlignedTransfer(const kx_fd *k, uint32_t flags)
      : aligned(flags & KX_FD_SECTOR_ALIGNED), sector(aligned ? load_sector_length(k) : 1),
        alignment(alignment_for(static_cast<uint32_t>(sector))) {}

  // Allocates the sector buffer where one is needed; false (errno ENOMEM)
  // when it cannot be.
  bool allocate_sector() { return !aligned || sector_buffer.allocate(sector, alignment); }

  // The middle part of a transfer through `buffer` goes straight through
  // when the buffer is aligned (or no alignment is needed): *bounce is left
  // null.  Otherwise through a bounce buffer of at most kBounceBytes (whole
  // sectors), which also caps the pieces in *cap.  False (errno ENOMEM)
  // when the bounce buffer cannot be allocated.
  bool middle_bounce(const void *buffer, uint64_t *cap, unsigned char **bounce) {
    *bounce = nullptr;
    if (!aligned || reinterpret_cast<uintptr_t>(buffer) % alignment == 0)
      return true;
    *cap = std::min<uint64_t>(*cap, std::max<uint64_t>(kBounceBytes / sector, 1) * sector);
    if (!middle_buffer.allocate(*cap, alignment))
      return false;
    *bounce = middle_buffer.bytes();
    return true;
  }

  // Writes `length` bytes of `in` at `within` of the sector that starts at
  // `sector_offset`: the sector is read, patched and written whole.  Answers
  // -1 on an error, 0 when a short read or write stopped it, 1 when the
  // sector was written.
  int patch_sector(int fd, uint64_t sector_offset, uint64_t within, const unsigned char *in, uint64_t length) {
    ssize_t n = pread_retrying(fd, sector_buffer.bytes(), sector, sector_offset);
    if (n < 0)
      return -1;
    if (static_cast<uint64_t>(n) < sector)
      return 0;
    std::memcpy(sector_buffer.bytes() + within, in, length);
    ssize_t w = pwrite_retrying(fd, sector_buffer.bytes(), sector, sector_offset);
    if (w < 0)
      return -1;
    return static_cast<uint64_t>(w) < sector ? 0 : 1;
  }
};

// ---- class operations

// A length no single call can move: -1 with errno EINVAL.
static int refused_length() {
  errno = EINVAL;
  return -1;
}

// 0 when a call moved all `length` bytes; -1 otherwise (errno EIO for a
// short transfer).
static int whole_transfer(ssize_t n, uint64_t length) {
  if (n < 0)
    return -1;
  if (static_cast<uint64_t>(n) != length) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int kx_fd_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  return length > SSIZE_MAX ? refused_length() : whole_transfer(kx_pread(c, buffer, length, offset), length);
}

int kx_fd_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  return length > SSIZE_MAX ? refused_length() : whole_transfer(kx_pwrite(c, buffer, length, offset), length);
}

int kx_fd_move(cache *c, uint64_t from, uint64_t to, uint64_t length, const block_move_options *options) {
  kx_fd *k = as_kx_fd(c);
  uint32_t block_size = (options && options->block_size) ? options->block_size : CACHE_DEFAULT_BLOCK_SIZE;
  uint64_t blocks = length / block_size;
  if (k->device_move_mode == KX_DEVICE_MOVE_DRIVER) {
    if (lock_fd(c) != 0)
      return -1;
    uint32_t request_flags = 0;
    if (options && (options->flags & BM_NO_COPY))
      request_flags |= 0x1;
    if (options && (options->flags & BM_VERIFY_WRITES))
      request_flags |= 0x2;
    int result = device_move_request(k->descriptor, from, to, blocks * block_size, request_flags);
    unlock_fd(c);
    return result;
  }
  if (options && (options->flags & BM_NO_COPY)) {
    if (options->progress_fn)
      options->progress_fn(blocks, blocks, options->progress_fn_user_data);
    return 0;
  }
  // One use for the whole move, so that a re-openable descriptor stays open.
  if (lock_fd(c) != 0)
    return -1;
  int result = cache_default_move(c, from, to, length, options);
  unlock_fd(c);
  return result;
}

int kx_fd_sync(cache *c) {
  if (lock_fd(c) != 0)
    return -1;
  int fd = as_kx_fd(c)->descriptor;
  kx_io_event event{KX_IO_SYNC, kx_fd_path(c), fd, 0, 0, nullptr};
  if (int error = observe(event, false, 0)) {
    unlock_fd(c);
    errno = error;
    return -1;
  }
  int result;
  do
    result = fsync(fd);
  while (result != 0 && errno == EINTR);
  observe(event, true, result);
  unlock_fd(c);
  return result == 0 ? 0 : -1;
}

int kx_fd_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  kx_fd *k = as_kx_fd(c);
  if (lock_fd(c) != 0)
    return -1;
  int fd = k->descriptor;
  int result = -1;
  struct stat st;
  uint64_t bytes = 0;
  uint32_t sector = 0;
  if (fstat(fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      set_flag(k, KX_FD_SECTOR_ALIGNED, device_needs_aligned_transfers(fd));
      if (device_block_size(fd, &sector) == 0) {
        if (st.st_size > 0) {
          bytes = static_cast<uint64_t>(st.st_size);
          result = 0;
        } else if (device_byte_size(fd, &bytes) == 0) {
          result = 0;
        }
      }
    } else {
      set_flag(k, KX_FD_SECTOR_ALIGNED, false);
      sector = static_cast<uint32_t>(st.st_blksize);
      bytes = static_cast<uint64_t>(st.st_size);
      result = 0;
    }
  }
  if (result == 0) {
    if (sector == 0) {
      log_printf("sector length is zero! forcing to 512.\n");
      sector = CACHE_DEFAULT_SECTOR_LENGTH;
    }
    std::atomic_ref<uint32_t>(k->sector_length).store(sector, std::memory_order_release);
    if (size)
      *size = bytes;
    if (sector_length)
      *sector_length = sector;
  }
  unlock_fd(c);
  return result;
}

int kx_fd_set_size(cache *c, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (lock_fd(c) != 0)
    return -1;
  int result;
  do
    result = ftruncate(as_kx_fd(c)->descriptor, static_cast<off_t>(size));
  while (result != 0 && errno == EINTR);
  unlock_fd(c);
  return result == 0 ? 0 : -1;
}

cache *kx_fd_open_related(cache *c, const char *name, uint32_t flags) {
  kx_fd *k = checked_kx_fd(c);
  const char *base = kx_fd_path(c);
  char resolved[kPathBufferSize];
  if (base == nullptr || name == nullptr || resolve_related_path(base, name, resolved, sizeof resolved) == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int open_flags = kx_fd_open_flags(c);
  if (flags & 0x1)
    open_flags = (open_flags & ~O_ACCMODE) | O_RDONLY;
  return kx_open(k->open_function, resolved, open_flags);
}

void kx_fd_finalize(cache *c) {
  kx_fd *k = as_kx_fd(c);
  int saved = errno;
  kx_close(c);
  std::free(path_of(k).load());
  errno = saved;
}

// ---- construction

cache *construct(int descriptor, kx_open_fn open_function, const char *path, int open_flags, uint16_t mode) {
  cache *c = cache_create_instance(&kx_fd_fns, sizeof(kx_fd));
  if (c == nullptr)
    return nullptr;
  kx_fd *k = as_kx_fd(c);
  k->descriptor = descriptor;
  k->open_function = open_function ? open_function : device_open;
  k->device_move_mode = KX_DEVICE_MOVE_LIBRARY;
  k->open_flags = open_flags;
  k->mode = mode;
  if (path) {
    k->path = strdup(path);
    if (k->path == nullptr) {
      k->descriptor = KX_FD_CLOSED;
      cache_release(c);
      errno = ENOMEM;
      return nullptr;
    }
    k->flags |= KX_FD_REOPENABLE;
  }
  if (lock_fd(c) != 0) {
    if (!path)
      k->descriptor = KX_FD_CLOSED;   // the caller keeps a descriptor we could not use
    cache_release(c);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    k->open_flags &= ~(O_CREAT | O_TRUNC);
  }
  if (kx_fd_get_size(c, nullptr, nullptr) != 0) {
    int saved = errno;
    unlock_fd(c);
    if (!path) {
      std::lock_guard<std::mutex> lock(state().mutex);
      k->descriptor = KX_FD_CLOSED;   // left to the caller, who still owns it
    }
    cache_release(c);
    errno = saved;
    return nullptr;
  }
  kx_new_descriptor_hook_fn hook;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    hook = state().new_descriptor_hook;
  }
  if (hook)
    hook(c);
  unlock_fd(c);
  return c;
}

// ---- driver workaround

bool parse_version(const char *&p, unsigned version[3]) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != '.')
        return false;
      ++p;
    }
    if (*p < '0' || *p > '9')
      return false;
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      if (value > UINT_MAX)
        return false;
      ++p;
    }
    version[i] = static_cast<unsigned>(value);
  }
  return true;
}

int compare_versions(const unsigned a[3], const unsigned b[3]) {
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return 0;
}

void skip_blanks(const char *&p) {
  while (*p == ' ' || *p == '\t')
    ++p;
}

void kx_ahci_check_descriptor(cache *c) {
  kx_fd *k = as_kx_fd(c);
  char *list = nullptr;
  kx_new_descriptor_hook_fn before;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().ahci_versions)
      list = strdup(state().ahci_versions);
    before = state().hook_before_ahci_check;
  }
  bool enable = false;
  unsigned version[3];
  if (list && device_driver_version(k->descriptor, version) == 0)
    enable = kx_ahci_version_matches(list, version[0], version[1], version[2]);
  std::free(list);
  set_flag(k, KX_FD_SMALL_TRANSFERS, enable);
  if (enable)
    log_printf("workaround for bug in AHCI driver enabled for fd %d", k->descriptor);
  if (before)
    before(c);
}

} // namespace

cache_fns kx_fd_fns = {
    .runtime_class = {.version = 0, .class_name = "kx_fd"},
    .read = kx_fd_read,
    .write = kx_fd_write,
    .move = kx_fd_move,
    .sync = kx_fd_sync,
    .get_size = kx_fd_get_size,
    .set_size = kx_fd_set_size,
    .open_related = kx_fd_open_related,
    .finalize = kx_fd_finalize,
};

cache *kx_fd_create(int descriptor) {
  if (descriptor < 0) {
    errno = EBADF;
    return nullptr;
  }
  int flags = device_status_flags(descriptor);
  if (flags < 0)
    return nullptr;
  return construct(descriptor, nullptr, nullptr, flags, 0);
}

cache *kx_open(kx_open_fn open_function, const char *path, int open_flags, ...) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  uint16_t mode = 0;
  if (open_flags & O_CREAT) {
    va_list ap;
    va_start(ap, open_flags);
    mode = static_cast<uint16_t>(va_arg(ap, int));
    va_end(ap);
  }
  return construct(KX_FD_REOPENABLE_CLOSED, open_function, path, open_flags, mode);
}

bool is_kx_fd(const cache *object) {
  return cache_is_of_class(object, &kx_fd_fns);
}

bool kx_fd_is_reopenable(const cache *object) {
  return is_kx_fd(object) && (load_flags(reinterpret_cast<const kx_fd *>(object)) & KX_FD_REOPENABLE);
}

int kx_fd_open_flags(const cache *object) {
  if (!is_kx_fd(object))
    return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  return reinterpret_cast<const kx_fd *>(object)->open_flags;
}

bool kx_fd_is_writable(cache *kxfd) {
  checked_kx_fd(kxfd);
  return (kx_fd_open_flags(kxfd) & O_ACCMODE) == O_RDWR;
}

uint32_t kx_fd_flags(const cache *kxfd) {
  return is_kx_fd(kxfd) ? load_flags(reinterpret_cast<const kx_fd *>(kxfd)) : 0;
}

const char *kx_fd_path(cache *kxfd) {
  if (!is_kx_fd(kxfd))
    return nullptr;
  kx_fd *k = as_kx_fd(kxfd);
  char *stored = path_of(k).load(std::memory_order_acquire);
  if (stored)
    return stored;
  if (lock_fd(kxfd) != 0)
    return nullptr;
  char buffer[kPathBufferSize];
  int result = device_descriptor_path(k->descriptor, buffer, sizeof buffer);
  unlock_fd(kxfd);
  if (result != 0)
    return nullptr;
  char *copy = strdup(buffer);
  if (copy == nullptr)
    return nullptr;
  char *expected = nullptr;
  if (!path_of(k).compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
    std::free(copy);
    return expected;
  }
  return copy;
}

int kx_file_descriptor(cache *kxfd) {
  kx_fd *k = checked_kx_fd(kxfd);
  if (load_flags(k) & KX_FD_REOPENABLE) {
    log_printf("warning: unsafe attempt to use kx_file_descriptor!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  return k->descriptor;
}

void kx_close(cache *kxfd) {
  kx_set_file_descriptor(kxfd, KX_FD_CLOSED);
}

void kx_set_file_descriptor(cache *kxfd, int descriptor) {
  kx_fd *k = checked_kx_fd(kxfd);
  DescriptorState &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.condition.wait(lock, [k] { return k->use_count == 0; });
  const int current = k->descriptor;
  if (load_flags(k) & KX_FD_REOPENABLE) {
    if (descriptor >= 0) {
      if (current >= 0) {
        close_descriptor(current);
        k->descriptor = descriptor;
      } else {
        close_descriptor(descriptor);
      }
    } else if (current >= 0) {
      idle_unlink_locked(k);
      close_descriptor(current);
      --s.open_reopenable;
      k->descriptor = descriptor;
    }
  } else {
    if (current == KX_FD_OPENING || current == KX_FD_CLOSED) {
      k->descriptor = descriptor;
    } else if (descriptor < 0) {
      close_descriptor(current);
      k->descriptor = descriptor;
    } else if (descriptor != current) {
      int result;
      do
        result = dup2(descriptor, current);
      while (result < 0 && errno == EINTR);
      if (result >= 0) {
        device_transfer_lock(descriptor, current);
        close_descriptor(descriptor);
      } else {
        close_descriptor(current);
        k->descriptor = descriptor;
      }
    }
  }
  // The stored flags describe the descriptor the object holds now (the
  // engine judges access and lock by them after a reopen).
  if (k->descriptor >= 0) {
    int status = device_status_flags(k->descriptor);
    if (status >= 0)
      k->open_flags = status & ~(O_CREAT | O_TRUNC);
  }
  lock.unlock();
  // Threads waiting for the end of a reopen (or for a free slot) look again.
  s.condition.notify_all();
}

void kx_close_idle_descriptors() {
  DescriptorState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  while (kx_fd *k = s.idle_head) {
    idle_unlink_locked(k);
    close_descriptor(k->descriptor);
    k->descriptor = KX_FD_REOPENABLE_CLOSED;
    --s.open_reopenable;
  }
}

void kx_fd_enable_device_move(cache *kxfd) {
  checked_kx_fd(kxfd)->device_move_mode = KX_DEVICE_MOVE_DRIVER;
}

kx_new_descriptor_hook_fn kx_set_new_descriptor_hook(kx_new_descriptor_hook_fn hook) {
  std::lock_guard<std::mutex> lock(state().mutex);
  kx_new_descriptor_hook_fn old = state().new_descriptor_hook;
  state().new_descriptor_hook = hook;
  return old;
}

void kx_set_ahci_workaround_versions(const char *list) {
  DescriptorState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::free(s.ahci_versions);
  s.ahci_versions = list ? strdup(list) : nullptr;
  if (list && !s.ahci_check_installed) {
    s.ahci_check_installed = true;
    s.hook_before_ahci_check = s.new_descriptor_hook;
    s.new_descriptor_hook = kx_ahci_check_descriptor;
  }
}

bool kx_ahci_version_matches(const char *list, unsigned major, unsigned minor, unsigned patch) {
  if (list == nullptr)
    return false;
  const unsigned version[3] = {major, minor, patch};
  const char *p = list;
  for (;;) {
    skip_blanks(p);
    if (*p == '\0')
      return false;
    unsigned low[3];
    if (!parse_version(p, low))
      return false;
    skip_blanks(p);
    bool matches;
    if (*p == '-') {
      ++p;
      skip_blanks(p);
      if (*p == ',' || *p == '\0') {
        matches = compare_versions(version, low) >= 0;
      } else {
        unsigned high[3];
        if (!parse_version(p, high))
          return false;
        skip_blanks(p);
        matches = compare_versions(version, low) >= 0 && compare_versions(version, high) <= 0;
      }
    } else {
      matches = compare_versions(version, low) == 0;
    }
    if (*p != ',' && *p != '\0')
      return false;
    if (matches)
      return true;
    if (*p == '\0')
      return false;
    ++p;
  }
}

int lock_fd(cache *kxfd) {
  kx_fd *k = checked_kx_fd(kxfd);
  DescriptorState &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    int d = k->descriptor;
    if (d == KX_FD_OPENING) {
      s.condition.wait(lock);
      continue;
    }
    if (d == KX_FD_REOPENABLE_CLOSED) {
      if (s.open_reopenable < KX_MAX_OPEN_REOPENABLE) {
        ++s.open_reopenable;
        break;
      }
      kx_fd *victim = s.idle_head;
      if (victim == nullptr) {
        s.condition.wait(lock);
        continue;
      }
      idle_unlink_locked(victim);
      close_descriptor(victim->descriptor);
      victim->descriptor = KX_FD_REOPENABLE_CLOSED;
      break;
    }
    if (d < 0) {
      errno = EBADF;
      return -1;
    }
    if (k->use_count == 0 && (load_flags(k) & KX_FD_REOPENABLE))
      idle_unlink_locked(k);
    ++k->use_count;
    return 0;
  }
  // Reopen without holding the mutex.
  k->descriptor = KX_FD_OPENING;
  const char *path = path_of(k).load();
  int flags = k->open_flags;
  uint16_t mode = k->mode;
  lock.unlock();
  int fd = k->open_function(path, flags, static_cast<int>(mode));
  int open_errno = errno;
  lock.lock();
  if (fd < 0) {
    k->descriptor = KX_FD_CLOSED;
    --s.open_reopenable;
    lock.unlock();
    s.condition.notify_all();
    log_printf("Failed to (re)open file descriptor (%s): %s\n", path, strerror(open_errno));
    errno = open_errno;
    return -1;
  }
  k->descriptor = fd;
  ++k->use_count;
  lock.unlock();
  s.condition.notify_all();
  return 0;
}

void unlock_fd(cache *kxfd) {
  kx_fd *k = checked_kx_fd(kxfd);
  int saved = errno;
  DescriptorState &s = state();
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    KX_ASSERT(k->use_count > 0);
    if (--k->use_count == 0) {
      idle = true;
      if ((load_flags(k) & KX_FD_REOPENABLE) && k->descriptor >= 0)
        idle_append_locked(k);
    }
  }
  if (idle)
    s.condition.notify_all();
  errno = saved;
}

int kx_open_reopenable_count() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().open_reopenable;
}

char *resolve_related_path(const char *base, const char *name, char *buffer, size_t size) {
  if (base == nullptr || name == nullptr || buffer == nullptr || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const char *slash = strrchr(base, '/');
  if (name[0] == '/' || slash == nullptr) {
    size_t length = strlen(name);
    if (length >= size) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(buffer, name, length + 1);
    return buffer;
  }
  // A run of "/" counts as one: keep the first of the run.
  while (slash > base && slash[-1] == '/')
    --slash;
  size_t directory = static_cast<size_t>(slash - base) + 1;
  size_t length = strlen(name);
  if (directory > size - 2 || directory + length >= size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buffer, base, directory);
  std::memcpy(buffer + directory, name, length + 1);
  return buffer;
}

// What every transfer starts with: 0 when there is nothing to move, -1
// (errno set) when the size is refused or the descriptor cannot be locked,
// 1 with the descriptor locked.
static int begin_transfer(cache *kxfd, size_t size) {
  if (size == 0)
    return 0;
  if (size > SSIZE_MAX) {
    errno = EINVAL;
    return -1;
  }
  return lock_fd(kxfd) != 0 ? -1 : 1;
}

ssize_t kx_pread(cache *kxfd, void *buffer, size_t size, uint64_t offset) {
  kx_fd *k = checked_kx_fd(kxfd);
  if (int begun = begin_transfer(kxfd, size); begun <= 0)
    return begun;
  const int fd = k->descriptor;
  const uint32_t flags = load_flags(k);
  AlignedTransfer transfer(k, flags);
  const uint64_t sector = transfer.sector;
  Bounce &sector_buffer = transfer.sector_buffer;
  const uint64_t piece_cap = (flags & KX_FD_SMALL_TRANSFERS) ? KX_FD_SMALL_TRANSFER_SIZE : kLargestTransfer;
  auto *out = static_cast<unsigned char *>(buffer);
  uint64_t remaining = size;
  uint64_t delivered = 0;
  bool failed = false;

  do {
    uint64_t head = offset % sector;
    if (!transfer.allocate_sector()) {
      failed = true;
      break;
    }
    if (head != 0) {
      ssize_t n = pread_retrying(fd, sector_buffer.bytes(), sector, offset - head);
      if (n < 0) {
        failed = true;
        break;
      }
      if (static_cast<uint64_t>(n) < head)
        break;
      uint64_t part = std::min<uint64_t>(static_cast<uint64_t>(n) - head, remaining);
      std::memcpy(out, sector_buffer.bytes() + head, part);
      delivered += part;
      out += part;
      offset += part;
      remaining -= part;
      if (remaining == 0 || static_cast<uint64_t>(n) < sector)
        break;
    }
    uint64_t tail = remaining % sector;
    uint64_t middle = remaining - tail;
    if (middle > 0) {
      unsigned char *bounce;
      uint64_t cap = piece_cap;
      if (!transfer.middle_bounce(out, &cap, &bounce)) {
        failed = true;
        break;
      }
      uint64_t got = read_middle(fd, out, middle, offset, cap, bounce, &failed);
      delivered += got;
      out += got;
      offset += got;
      remaining -= got;
      if (failed || got < middle)
        break;
    }
    if (tail != 0) {
      ssize_t n = pread_retrying(fd, sector_buffer.bytes(), sector, offset);
      if (n < 0) {
        failed = true;
        break;
      }
      uint64_t part = std::min<uint64_t>(static_cast<uint64_t>(n), tail);
      std::memcpy(out, sector_buffer.bytes(), part);
      delivered += part;
    }
  } while (false);

  unlock_fd(kxfd);
  return failed ? -1 : static_cast<ssize_t>(delivered);
}


kx_io_observer_fn kx_set_io_observer(kx_io_observer_fn observer, void *context) {
  std::lock_guard<std::mutex> guard(g_observer_mutex);
  g_observer_context = context;
  return g_observer.exchange(observer);
}

ssize_t kx_pwrite(cache *kxfd, const void *buffer, size_t size, uint64_t offset) {
  if (g_observer.load() == nullptr || size == 0)
    return kx_pwrite_unobserved(kxfd, buffer, size, offset);
  if (lock_fd(kxfd) != 0)
    return -1;
  kx_io_event event{KX_IO_WRITE, kx_fd_path(kxfd), as_kx_fd(kxfd)->descriptor, offset, size, buffer};
  if (int error = observe(event, false, 0)) {
    unlock_fd(kxfd);
    errno = error;
    return -1;
  }
  ssize_t result = kx_pwrite_unobserved(kxfd, buffer, size, offset);
  observe(event, true, long(result));
  unlock_fd(kxfd);
  return result;
}

static ssize_t kx_pwrite_unobserved(cache *kxfd, const void *buffer, size_t size, uint64_t offset) {
  kx_fd *k = checked_kx_fd(kxfd);
  if (int begun = begin_transfer(kxfd, size); begun <= 0)
    return begun;
  const int fd = k->descriptor;
  const uint32_t flags = load_flags(k);
  AlignedTransfer transfer(k, flags);
  const uint64_t sector = transfer.sector;
  const bool pieced = flags & KX_FD_SMALL_TRANSFERS;
  const uint64_t piece_cap = pieced ? KX_FD_SMALL_TRANSFER_SIZE : kLargestTransfer;
  const auto *in = static_cast<const unsigned char *>(buffer);
  uint64_t remaining = size;
  uint64_t written = 0;
  bool failed = false;

  do {
    uint64_t head = offset % sector;
    if (!transfer.allocate_sector()) {
      failed = true;
      break;
    }
    if (head != 0) {
      uint64_t part = std::min<uint64_t>(sector - head, remaining);
      int patched = transfer.patch_sector(fd, offset - head, head, in, part);
      if (patched < 0) {
        failed = true;
        break;
      }
      if (patched == 0)
        break;
      written += part;
      in += part;
      offset += part;
      remaining -= part;
      if (remaining == 0)
        break;
    }
    uint64_t tail = remaining % sector;
    uint64_t middle = remaining - tail;
    if (middle > 0) {
      unsigned char *bounce;
      uint64_t cap = piece_cap;
      if (!transfer.middle_bounce(in, &cap, &bounce)) {
        failed = true;
        break;
      }
      uint64_t put = write_middle(fd, in, middle, offset, cap, bounce, pieced, &failed);
      written += put;
      in += put;
      offset += put;
      remaining -= put;
      if (failed || put < middle)
        break;
    }
    if (tail != 0) {
      int patched = transfer.patch_sector(fd, offset, 0, in, tail);
      if (patched < 0) {
        failed = true;
        break;
      }
      if (patched > 0)
        written += tail;
    }
  } while (false);

  unlock_fd(kxfd);
  return failed ? -1 : static_cast<ssize_t>(written);
}
