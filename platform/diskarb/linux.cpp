#include "platform/diskarb/linux.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/device/device.h"
#include "platform/diskarb/mountinfo.h"
#include "platform/diskarb/uevent.h"
#include "platform/foundation/log.h"

namespace fs = std::filesystem;

namespace diskarb {

namespace {

// Room for a burst of events (a disk with many partitions appearing);
// beyond it the kernel drops messages and we enumerate again.
constexpr int kUeventBufferSize = 4 << 20;

std::string stripDev(std::string_view name) {
  if (name.substr(0, 5) == "/dev/")
    name.remove_prefix(5);
  return std::string(name);
}

bool sameUUIDText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool matches(const std::optional<plist::Dictionary> &match, const plist::Dictionary &description) {
  if (!match)
    return true;
  for (const auto &[key, value] : *match) {
    auto it = description.find(key);
    if (it == description.end() || !(it->second == value))
      return false;
  }
  return true;
}

std::vector<std::string> changedKeys(const plist::Dictionary &before, const plist::Dictionary &after) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || !(it->second == value))
      keys.push_back(key);
  }
  for (const auto &[key, value] : before)
    if (!after.count(key))
      keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<std::string> readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return out.str();
}

void drain(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

void wake(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is far from full; nothing else can go wrong here.
  }
}

// IDENTIFY DEVICE through the ATA driver, else as an ATA PASS-THROUGH (16)
// command through the SCSI layer.
std::optional<IdentifyData> identifyThrough(int fd) {
  // HDIO_GET_IDENTITY answers the kernel's copy of the 512 bytes.
  std::array<uint8_t, 512> data{};
  if (ioctl(fd, HDIO_GET_IDENTITY, data.data()) == 0)
    return data;
  data.fill(0);
  uint8_t cdb[16] = {};
  cdb[0] = 0x85;           // ATA PASS-THROUGH (16)
  cdb[1] = 4 << 1;         // PIO data-in
  cdb[2] = 0x0E;           // T_DIR in, BYT_BLOK, T_LENGTH in the sector count
  cdb[6] = 1;              // one sector
  cdb[14] = 0xEC;          // IDENTIFY DEVICE
  uint8_t sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.cmdp = cdb;
  io.dxferp = data.data();
  io.dxfer_len = static_cast<unsigned>(data.size());
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = 5000;
  if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK)
    return std::nullopt;
  if (io.resid == static_cast<int>(data.size()))
    return std::nullopt;
  return data;
}

// What udevd stored of a device, where it runs (it keeps /run/udev/control).
std::optional<ProbeValues> udevValues(const SysfsBlockDevice &device) {
  if (access("/run/udev/control", F_OK) != 0)
    return std::nullopt;
  udev *context = udev_new();
  if (!context)
    return std::nullopt;
  std::optional<ProbeValues> values;
  if (udev_device *d = udev_device_new_from_devnum(context, 'b', makedev(device.major, device.minor))) {
    std::map<std::string, std::string> properties;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(d)) {
      const char *name = udev_list_entry_get_name(entry), *value = udev_list_entry_get_value(entry);
      if (name && value)
        properties[name] = value;
    }
    values = probeValuesFromUdevProperties(properties);
    udev_device_unref(d);
  }
  udev_unref(context);
  return values;
}

} // namespace

LinuxBackend::LinuxBackend(Options options) : options_(std::move(options)) {
  ops_ = options_.deviceOps ? options_.deviceOps : std::make_shared<DirectDeviceOps>();
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  controlFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

LinuxBackend::~LinuxBackend() {
  if (partitionThread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopPartitions_ = true;
    }
    rereadsWaiting_.notify_all();
    progress_.notify_all();
    partitionThread_.join();
  }
  if (requestThread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopRequests_ = true;
    }
    requestsWaiting_.notify_all();
    requestThread_.join();
  }
  if (thread_.joinable()) {
    post(Command{Command::Kind::Stop, {}, 0});
    thread_.join();
  }
  for (const auto &[descriptor, uuid] : mediaWatches_)
    close(descriptor);
  for (const auto &[name, hold] : holds_)
    close(hold.fd);
  for (const auto &[name, hold] : pendingHolds_)
    close(hold.fd);
  for (dev_t device : marked_)
    device_set_claimed(device, false);
  for (int fd : {ueventSocket_, inotifyFd_, mountInfoFd_, controlFd_, eventFd_})
    if (fd >= 0)
      close(fd);
}

bool LinuxBackend::accepted(const std::string &name) const { return !options_.filter || options_.filter(name); }

// ---------------------------------------------------------------------------
// Starting and the thread

bool LinuxBackend::start(std::string *error) {
  if (started_) {
    if (error)
      *error = "the disk service was started already";
    return false;
  }
  if (eventFd_ < 0 || controlFd_ < 0) {
    if (error)
      *error = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  // Listen first and enumerate then, so that nothing falls between them.
  if (options_.listen) {
    ueventSocket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (ueventSocket_ < 0) {
      if (error)
        *error = std::string("uevent socket: ") + strerror(errno);
      return false;
    }
    // A larger buffer where we may (root), the ordinary maximum otherwise.
    if (setsockopt(ueventSocket_, SOL_SOCKET, SO_RCVBUFFORCE, &kUeventBufferSize, sizeof kUeventBufferSize) != 0)
      setsockopt(ueventSocket_, SOL_SOCKET, SO_RCVBUF, &kUeventBufferSize, sizeof kUeventBufferSize);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own messages
    if (bind(ueventSocket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      if (error)
        *error = std::string("uevent socket: ") + strerror(errno);
      close(ueventSocket_);
      ueventSocket_ = -1;
      return false;
    }
  }
  // Writes to device nodes raise no uevent; root watches the nodes.
  if (options_.probe && geteuid() == 0)
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (!options_.mountInfoPath.empty())
    mountInfoFd_ = open(options_.mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC);

  refresh({}, true);
  started_ = true;
  thread_ = std::thread([this] { threadBody(); });
  requestThread_ = std::thread([this] { requestBody(); });
  partitionThread_ = std::thread([this] { partitionsBody(); });
  return true;
}

void LinuxBackend::post(Command command) {
  {
    std::lock_guard<std::mutex> lock(m_);
    commands_.push_back(std::move(command));
  }
  wake(controlFd_);
}

void LinuxBackend::injectUevent(const std::string &message, uint32_t senderPort) {
  post(Command{Command::Kind::Uevent, message, senderPort});
}

void LinuxBackend::injectOverrun() { post(Command{Command::Kind::Overrun, {}, 0}); }

void LinuxBackend::sync() {
  std::unique_lock<std::mutex> lock(m_);
  if (!thread_.joinable())
    return;
  const uint64_t mine = ++syncsAsked_;
  commands_.push_back(Command{Command::Kind::Sync, {}, 0});
  lock.unlock();
  wake(controlFd_);
  lock.lock();
  synced_.wait(lock, [&] { return syncsDone_ >= mine; });
}

int LinuxBackend::enumerations() const {
  std::lock_guard<std::mutex> lock(m_);
  return enumerations_;
}

void LinuxBackend::threadBody() {
  pthread_setname_np(pthread_self(), "DA Backend");
  for (;;) {
    pollfd fds[4] = {};
    fds[0] = {controlFd_, POLLIN, 0};
    fds[1] = {ueventSocket_, POLLIN, 0};
    fds[2] = {inotifyFd_, POLLIN, 0};
    fds[3] = {mountInfoFd_, POLLPRI, 0}; // the table changed
    if (poll(fds, 4, -1) < 0) {
      if (errno == EINTR)
        continue;
      log_printf("DA Backend: poll failed: %s", strerror(errno));
      return;
    }
    std::set<std::string> reprobe;
    bool everything = false, mountsChanged = false;
    uint64_t syncs = 0;
    bool stop = false;
    if (fds[0].revents & POLLIN) {
      drain(controlFd_);
      std::vector<Command> commands;
      {
        std::lock_guard<std::mutex> lock(m_);
        commands.swap(commands_);
      }
      for (const Command &command : commands) {
        switch (command.kind) {
        case Command::Kind::Uevent:
          handleMessage(command.message.data(), command.message.size(), command.port, reprobe);
          break;
        case Command::Kind::Overrun:
          everything = true;
          break;
        case Command::Kind::Sync:
          ++syncs;
          break;
        case Command::Kind::Stop:
          stop = true;
          break;
        case Command::Kind::Reprobe:
          reprobe.insert(command.names.begin(), command.names.end());
          break;
        }
      }
    }
    if (stop)
      return;
    if (fds[1].revents & (POLLIN | POLLERR))
      readUevents(reprobe, everything);
    if (fds[2].revents & POLLIN)
      readNodeWrites(reprobe);
    if (fds[3].revents & (POLLPRI | POLLERR))
      mountsChanged = true;
    if (everything || !reprobe.empty() || mountsChanged)
      refresh(reprobe, everything);
    if (syncs) {
      std::lock_guard<std::mutex> lock(m_);
      syncsDone_ += syncs;
      synced_.notify_all();
    }
  }
}

void LinuxBackend::readUevents(std::set<std::string> &reprobe, bool &everything) {
  char buffer[8192];
  for (;;) {
    sockaddr_nl sender{};
    iovec iov{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    const ssize_t got = recvmsg(ueventSocket_, &message, 0);
    if (got < 0) {
      if (errno == ENOBUFS) {
        // Messages were dropped: only a new enumeration tells what changed.
        everything = true;
        continue;
      }
      if (errno == EINTR)
        continue;
      return; // EAGAIN: all read
    }
    if (message.msg_flags & MSG_TRUNC)
      continue;
    handleMessage(buffer, static_cast<size_t>(got), sender.nl_pid, reprobe);
  }
}

void LinuxBackend::handleMessage(const char *data, size_t length, uint32_t port, std::set<std::string> &reprobe) {
  if (port != 0)
    return; // not the kernel's
  std::optional<BlockUevent> event = parseBlockUevent(data, length);
  if (!event || event->devname.empty())
    return;
  // Not filtered here: a device the filter stops accepting (a detached
  // loop device has no backing file) must still leave the table.  The
  // enumeration applies the filter.
  log_debug_printf("DA Backend: uevent %s %s", event->action.c_str(), event->devname.c_str());
  reprobe.insert(event->devname);
}

void LinuxBackend::readNodeWrites(std::set<std::string> &reprobe) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
    if (got <= 0)
      return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      auto it = nodeWatches_.find(event->wd);
      if (it != nodeWatches_.end()) {
        if (event->mask & IN_CLOSE_WRITE)
          reprobe.insert(it->second);
        if (event->mask & IN_IGNORED)
          nodeWatches_.erase(it);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// ---------------------------------------------------------------------------
// Enumeration and descriptions

std::optional<ProbeValues> LinuxBackend::probeDevice(const std::string &name) {
  const std::string path = options_.devRoot + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if ((error == EPERM || error == EACCES) && probeFailuresLogged_.insert(name).second)
      log_printf("Disk service: %s cannot be opened (%s); its description has the kernel's facts only",
                 path.c_str(), strerror(error));
    return std::nullopt;
  }
  ProbeValues values;
  blkid_probe probe = blkid_new_probe();
  if (probe && blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                 BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    if (blkid_do_safeprobe(probe) >= 0) {
      const int count = blkid_probe_numof_values(probe);
      for (int i = 0; i < count; ++i) {
        const char *key = nullptr, *value = nullptr;
        size_t size = 0;
        if (blkid_probe_get_value(probe, i, &key, &value, &size) == 0 && key && value)
          values[key] = std::string(value, strnlen(value, size));
      }
    }
  }
  if (probe)
    blkid_free_probe(probe);
  close(fd);
  return values;
}

std::optional<std::pair<std::string, std::string>> LinuxBackend::namesOfDevice(uint32_t device) const {
  const std::string link = options_.sysRoot + "/dev/block/" + std::to_string(device >> 20) + ":" +
                           std::to_string(device & 0xFFFFF);
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec)
    return std::nullopt;
  const std::string name = target.filename().string();
  if (fs::exists(target / "partition", ec))
    return std::make_pair(name, target.parent_path().filename().string());
  return std::make_pair(name, name);
}

std::optional<std::vector<MountEntry>>
LinuxBackend::readMounts(const std::map<uint32_t, std::pair<std::string, std::string>> *known) const {
  std::optional<std::string> text = readWholeFile(options_.mountInfoPath);
  if (!text)
    return std::nullopt;
  auto names = [&](uint32_t device) -> std::optional<std::pair<std::string, std::string>> {
    if (known) {
      auto it = known->find(device);
      if (it != known->end())
        return it->second;
    }
    return namesOfDevice(device);
  };
  auto sourceDevice = [](const std::string &source) -> std::optional<uint32_t> {
    struct stat st;
    if (source.empty() || source[0] != '/' || stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
      return std::nullopt;
    return deviceNumber(major(st.st_rdev), minor(st.st_rdev));
  };
  return mountEntriesFrom(parseMountInfo(*text), names, sourceDevice);
}

void LinuxBackend::refresh(const std::set<std::string> &reprobe, bool reprobeAll) {
  std::vector<SysfsBlockDevice> scanned = scanSysfs(options_.sysRoot);
  // Read after the scan: a slice the worker adds is withheld before the
  // kernel has it, so a scan that saw it sees it withheld here.
  std::map<std::string, std::string> withheld;
  std::set<std::string> deleting;
  {
    std::lock_guard<std::mutex> lock(m_);
    withheld = withheld_;
    deleting = deleting_;
  }
  scanned.erase(std::remove_if(scanned.begin(), scanned.end(),
                               [&](const SysfsBlockDevice &d) { return withheld.count(d.name) || !accepted(d.name); }),
                scanned.end());
  // A filter looks at the device as it is now, which may be a newer medium
  // than the one scanned (a loop device detached and attached again in
  // between): facts of a medium that changed since the scan are not
  // published.  Its change sends a uevent, whose refresh takes the new one.
  if (options_.filter)
    scanned.erase(std::remove_if(scanned.begin(), scanned.end(),
                                 [&](const SysfsBlockDevice &d) {
                                   const bool changed = !sameMedium(options_.sysRoot, d);
                                   if (changed)
                                     log_debug_printf("DA Backend: %s changed during the scan", d.name.c_str());
                                   return changed;
                                 }),
                  scanned.end());
  std::map<std::string, const SysfsBlockDevice *> byName;
  for (const SysfsBlockDevice &d : scanned)
    byName[d.name] = &d;

  std::map<uint32_t, std::pair<std::string, std::string>> known;
  std::vector<const SysfsBlockDevice *> present;
  for (const SysfsBlockDevice &d : scanned) {
    auto whole = byName.find(d.wholeName);
    if (isPresent(d, whole == byName.end() ? nullptr : whole->second))
      present.push_back(&d);
    known[deviceNumber(d.major, d.minor)] = {d.name, d.wholeName};
  }
  std::set<std::string> wholesWithSlices;
  for (const SysfsBlockDevice *d : present)
    if (!d->whole)
      wholesWithSlices.insert(d->wholeName);

  // Where each device's own file system is mounted (the first entry).
  std::map<std::string, std::string> mountPoints;
  for (const MountEntry &entry : readMounts(&known).value_or(std::vector<MountEntry>{}))
    mountPoints.try_emplace(entry.deviceName, entry.mountPoint);

  // The old table is this thread's to change: reading it unlocked is safe.
  std::map<std::string, Device> table;
  for (const SysfsBlockDevice *d : present) {
    Device device;
    device.ref = DiskRef{d->name, d->wholeName, d->diskseq};
    device.facts = *d;
    auto old = table_.find(d->name);
    const bool same = old != table_.end() && old->second.ref == device.ref;
    // A slice being deleted is not opened: the kernel refuses to delete a
    // slice that is open.
    const bool asked = !same || reprobeAll || reprobe.count(d->name) || reprobe.count(d->wholeName);
    if (options_.probe && asked && !deleting.count(d->name)) {
      // The device itself, else what udevd read of it, else nothing.
      std::optional<ProbeValues> probed = probeDevice(d->name);
      if (!probed && options_.sysRoot == "/sys")
        probed = udevValues(*d);
      device.probe = probed.value_or(ProbeValues{});
    } else if (same) {
      device.probe = old->second.probe;
    }
    auto mounted = mountPoints.find(d->name);
    device.description =
        describeDevice(*d, device.probe, !d->whole || !wholesWithSlices.count(d->name),
                       mounted == mountPoints.end() ? std::nullopt : std::optional<std::string>(mounted->second));
    table.emplace(d->name, std::move(device));
  }

  std::lock_guard<std::mutex> lock(m_);
  ++enumerations_;
  // Gone first, slices before their disks; then the new, disks first; then
  // the changed.
  std::vector<const Device *> gone;
  for (const auto &[name, device] : table_) {
    auto now = table.find(name);
    if (now == table.end() || !(now->second.ref == device.ref))
      gone.push_back(&device);
  }
  std::stable_partition(gone.begin(), gone.end(), [](const Device *d) { return !d->facts.whole; });
  for (const Device *device : gone) {
    log_debug_printf("DA Backend: %s (%llu) gone", device->ref.name.c_str(),
                     static_cast<unsigned long long>(device->ref.sequence));
    Event event;
    event.kind = Event::Kind::Disappeared;
    event.disk = device->ref;
    queueLocked(std::move(event));
  }
  std::vector<const Device *> appeared;
  for (const SysfsBlockDevice *d : present) {
    const Device &device = table.at(d->name);
    auto old = table_.find(d->name);
    if (old == table_.end() || !(old->second.ref == device.ref)) {
      appeared.push_back(&device);
      continue;
    }
    std::vector<std::string> keys = changedKeys(old->second.description, device.description);
    if (!keys.empty()) {
      Event event;
      event.kind = Event::Kind::Changed;
      event.disk = device.ref;
      event.keys = std::move(keys);
      queueLocked(std::move(event));
    }
  }
  for (const Device *device : appeared) {
    std::vector<const Peek *> peeks;
    for (const Peek &peek : peeks_)
      if (matches(peek.match, device->description))
        peeks.push_back(&peek);
    std::stable_sort(peeks.begin(), peeks.end(), [](const Peek *a, const Peek *b) { return a->order < b->order; });
    for (const Peek *peek : peeks) {
      Event event;
      event.kind = Event::Kind::Peek;
      event.disk = device->ref;
      event.token = peek->context;
      queueLocked(std::move(event));
    }
    if (peeking_.count(device->ref.name)) {
      // The worker that added it reports it once the peeks ran.
      if (!peeks.empty())
        peekSerials_[device->ref.name] = eventsQueued_;
      continue;
    }
    log_debug_printf("DA Backend: %s (%llu) appeared", device->ref.name.c_str(),
                     static_cast<unsigned long long>(device->ref.sequence));
    Event event;
    event.kind = Event::Kind::Appeared;
    event.disk = device->ref;
    queueLocked(std::move(event));
  }
  table_.swap(table);
  std::set<std::string> mounted;
  for (const auto &[name, point] : mountPoints)
    mounted.insert(name);
  // Slices added to a claimed disk, devices now unmounted: held now; the
  // claims of disks gone are dropped.
  if (!claims_.empty() || !holds_.empty() || !marked_.empty())
    updateHoldsLocked(mounted);
  signalWatchesLocked();
  updateNodeWatches();
}

void LinuxBackend::updateNodeWatches() {
  if (inotifyFd_ < 0)
    return;
  std::set<std::string> watched;
  for (auto it = nodeWatches_.begin(); it != nodeWatches_.end();) {
    if (!table_.count(it->second)) {
      inotify_rm_watch(inotifyFd_, it->first);
      it = nodeWatches_.erase(it);
    } else {
      watched.insert(it->second);
      ++it;
    }
  }
  for (const auto &[name, device] : table_) {
    if (watched.count(name))
      continue;
    const std::string node = options_.devRoot + "/" + name;
    const int wd = inotify_add_watch(inotifyFd_, node.c_str(), IN_CLOSE_WRITE);
    if (wd >= 0)
      nodeWatches_[wd] = name;
  }
}

// ---------------------------------------------------------------------------
// Events

void LinuxBackend::queueLocked(Event event) {
  ++eventsQueued_;
  queue_.push_back(std::move(event));
  wake(eventFd_);
}

std::optional<Event> LinuxBackend::nextEvent() {
  std::lock_guard<std::mutex> lock(m_);
  // The reader asks again once it has handled what it took.
  if (eventsHandled_ != eventsTaken_) {
    eventsHandled_ = eventsTaken_;
    progress_.notify_all();
  }
  if (queue_.empty()) {
    drain(eventFd_);
    return std::nullopt;
  }
  Event event = std::move(queue_.front());
  queue_.erase(queue_.begin());
  ++eventsTaken_;
  return event;
}

// ---------------------------------------------------------------------------
// Look-ups

const LinuxBackend::Device *LinuxBackend::presentLocked(const DiskRef &ref) const {
  auto it = table_.find(ref.name);
  if (it == table_.end() || !(it->second.ref == ref))
    return nullptr;
  return &it->second;
}

std::optional<DiskRef> LinuxBackend::diskForName(std::string_view name) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = table_.find(stripDev(name));
  if (it == table_.end())
    return std::nullopt;
  return it->second.ref;
}

std::optional<DiskRef> LinuxBackend::diskForDevice(uint32_t device) {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[name, d] : table_)
    if (deviceNumber(d.facts.major, d.facts.minor) == device)
      return d.ref;
  return std::nullopt;
}

std::optional<plist::Dictionary> LinuxBackend::description(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d)
    return std::nullopt;
  return d->description;
}

std::optional<DiskRef> LinuxBackend::wholeDisk(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d)
    return std::nullopt;
  auto whole = table_.find(d->ref.wholeName);
  if (whole == table_.end())
    return std::nullopt;
  return whole->second.ref;
}

std::optional<uint32_t> LinuxBackend::deviceOf(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d)
    return std::nullopt;
  return deviceNumber(d->facts.major, d->facts.minor);
}

std::optional<std::vector<std::string>> LinuxBackend::productNames(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d)
    return std::nullopt;
  return d->facts.productNames;
}

std::optional<uint64_t> LinuxBackend::mediaBase(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d)
    return std::nullopt;
  return d->facts.whole ? 0 : d->facts.startSector * 512;
}

std::optional<uint32_t> LinuxBackend::partitionNumber(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const Device *d = presentLocked(disk);
  if (!d || d->facts.whole)
    return std::nullopt;
  return d->facts.partitionNumber;
}

std::optional<IdentifyData> LinuxBackend::identifyData(const DiskRef &disk) {
  std::string whole;
  {
    std::lock_guard<std::mutex> lock(m_);
    const Device *d = presentLocked(disk);
    if (!d || d->facts.loop)
      return std::nullopt;
    whole = d->ref.wholeName;
  }
  if (!accepted(whole))
    return std::nullopt;
  const std::string node = options_.devRoot + "/" + whole;
  const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::optional<IdentifyData> data = identifyThrough(fd);
  close(fd);
  return data;
}

bool LinuxBackend::dontBrowse(const DiskRef &) { return false; }

std::optional<std::vector<MountEntry>> LinuxBackend::mountTable() {
  std::map<uint32_t, std::pair<std::string, std::string>> known;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto &[name, d] : table_)
      known[deviceNumber(d.facts.major, d.facts.minor)] = {d.ref.name, d.ref.wholeName};
  }
  return readMounts(&known);
}

// ---------------------------------------------------------------------------
// Requests

uint64_t LinuxBackend::request(RequestKind kind, const DiskRef &disk, uint32_t options) {
  std::lock_guard<std::mutex> lock(m_);
  const uint64_t token = nextToken_++;
  Request request{kind, token, disk, options};
  std::optional<ApprovalKind> approval;
  if (kind == RequestKind::Mount)
    approval = ApprovalKind::Mount;
  else if (kind == RequestKind::Unmount)
    approval = ApprovalKind::Unmount;
  else if (kind == RequestKind::Eject)
    approval = ApprovalKind::Eject;
  if (approval && approvals_[static_cast<int>(*approval)] && presentLocked(disk)) {
    const uint64_t approvalToken = nextToken_++;
    pendingApprovals_[approvalToken] = request;
    Event event;
    event.kind = Event::Kind::Approval;
    event.approval = *approval;
    event.token = approvalToken;
    event.disk = disk;
    queueLocked(std::move(event));
    return token;
  }
  requests_.push_back(request);
  ++requestsQueued_;
  requestsWaiting_.notify_all();
  return token;
}

void LinuxBackend::requestBody() {
  pthread_setname_np(pthread_self(), "DA Requests");
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    requestsWaiting_.wait(lock, [&] { return stopRequests_ || !requests_.empty(); });
    if (stopRequests_)
      return;
    Request next = requests_.front();
    requests_.pop_front();
    lock.unlock();
    carryOut(next);
    lock.lock();
    ++requestsDone_;
    progress_.notify_all();
  }
}

void LinuxBackend::completeLocked(const Request &request, const std::optional<Dissenter> &dissenter) {
  Event event;
  event.kind = Event::Kind::Completion;
  event.request = request.kind;
  event.token = request.token;
  event.disk = request.disk;
  event.dissenter = dissenter;
  queueLocked(std::move(event));
}

std::set<std::string> LinuxBackend::mountedNames() const {
  std::set<std::string> names;
  for (const MountEntry &entry : readMounts(nullptr).value_or(std::vector<MountEntry>{}))
    names.insert(entry.deviceName);
  return names;
}

std::set<std::string> LinuxBackend::leavesLocked(const std::string &name) const {
  auto it = table_.find(name);
  if (it == table_.end())
    return {};
  std::set<std::string> leaves;
  if (it->second.facts.whole) {
    for (const auto &[other, device] : table_)
      if (!device.facts.whole && device.ref.wholeName == name)
        leaves.insert(other);
    // A slice being added is a leaf already: the whole disk's own hold
    // would keep the kernel from granting the slice's.
    for (const auto &[other, whole] : withheld_)
      if (whole == name)
        leaves.insert(other);
  }
  if (leaves.empty())
    leaves.insert(name);
  return leaves;
}

bool LinuxBackend::updateHoldsLocked(const std::set<std::string> &mounted, const std::set<std::string> *taking,
                                     int *refusal) {
  // A claim outlives no disk: another disk that comes under the same name
  // is not held for it.
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (presentLocked(it->second))
      ++it;
    else
      it = claims_.erase(it);
  }
  std::set<std::string> wanted;
  for (const auto &[name, ref] : claims_)
    for (const std::string &leaf : leavesLocked(name))
      wanted.insert(leaf);
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (!wanted.count(it->first) || busy_.count(it->first)) {
      log_debug_printf("DA Backend: hold on %s dropped", it->first.c_str());
      close(it->second.fd);
      it = holds_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pendingHolds_.begin(); it != pendingHolds_.end();) {
    if (busy_.count(it->first)) {
      close(it->second.fd);
      it = pendingHolds_.erase(it);
    } else {
      ++it;
    }
  }
  bool complete = true;
  for (const std::string &leaf : wanted) {
    if (holds_.count(leaf) || mounted.count(leaf) || busy_.count(leaf))
      continue;
    // A slice the partition worker holds: the claim adopts its hold.
    if (auto pending = pendingHolds_.find(leaf); pending != pendingHolds_.end()) {
      log_debug_printf("DA Backend: %s held (adopted)", leaf.c_str());
      holds_[leaf] = pending->second;
      pendingHolds_.erase(pending);
      continue;
    }
    auto device = table_.find(leaf);
    if (device == table_.end())
      continue;
    const int fd = ops_->holdDevice(leaf);
    if (fd < 0) {
      log_debug_printf("DA Backend: hold on %s refused: %s", leaf.c_str(), strerror(errno));
      if (taking && taking->count(leaf)) {
        if (complete && refusal)
          *refusal = errno;
        complete = false;
      }
      continue;
    }
    log_debug_printf("DA Backend: %s held", leaf.c_str());
    holds_[leaf] = Hold{fd, makedev(device->second.facts.major, device->second.facts.minor)};
  }

  // Marks: held devices, whole disks of held slices, claimed whole disks.
  std::set<dev_t> marks;
  auto markName = [&](const std::string &name) {
    auto it = table_.find(name);
    if (it != table_.end())
      marks.insert(makedev(it->second.facts.major, it->second.facts.minor));
  };
  for (const auto &[name, hold] : holds_) {
    marks.insert(hold.device);
    auto it = table_.find(name);
    if (it != table_.end() && !it->second.facts.whole)
      markName(it->second.ref.wholeName);
  }
  for (const auto &[name, ref] : claims_) {
    auto it = table_.find(name);
    if (it != table_.end() && it->second.facts.whole)
      markName(name);
  }
  for (dev_t device : marked_)
    if (!marks.count(device))
      device_set_claimed(device, false);
  for (dev_t device : marks)
    if (!marked_.count(device))
      device_set_claimed(device, true);
  marked_.swap(marks);
  return complete;
}

void LinuxBackend::carryOut(const Request &request) {
  const std::string &name = request.disk.name;
  if (!ops_->privileged()) {
    std::lock_guard<std::mutex> lock(m_);
    completeLocked(request, Dissenter{kMountStatusNotPrivileged, std::string("the request needs root")});
    return;
  }
  auto toDissenter = [](const DAResult &result) -> std::optional<Dissenter> {
    if (result.ok())
      return std::nullopt;
    return Dissenter{result.status, result.reason.empty() ? std::nullopt : std::optional<std::string>(result.reason)};
  };
  std::set<std::string> mounted = mountedNames();
  std::unique_lock<std::mutex> lock(m_);
  const Device *device = presentLocked(request.disk);
  if (!device) {
    completeLocked(request, Dissenter{kMountStatusNotFound, std::nullopt});
    return;
  }
  switch (request.kind) {
  case RequestKind::Claim: {
    if (claims_.count(name)) {
      completeLocked(request, std::nullopt);
      return;
    }
    claims_[name] = request.disk;
    const std::set<std::string> taking = leavesLocked(name);
    int refusal = EBUSY;
    if (!updateHoldsLocked(mounted, &taking, &refusal)) {
      claims_.erase(name);
      updateHoldsLocked(mounted);
      // In use: exclusive access; a hold the helper was not allowed to
      // make: not permitted.
      completeLocked(request, Dissenter{statusForErrno(refusal, true),
                                        refusal == EBUSY ? std::string("the device is in use")
                                                         : std::string(strerror(refusal))});
      return;
    }
    completeLocked(request, std::nullopt);
    return;
  }
  case RequestKind::Mount: {
    // Our own holds would make the kernel refuse the mount.
    std::set<std::string> names{name};
    if ((request.options & kMountOptionWhole) && device->facts.whole)
      for (const std::string &leaf : leavesLocked(name))
        names.insert(leaf);
    busy_.insert(names.begin(), names.end());
    updateHoldsLocked(mounted);
    lock.unlock();
    const DAResult result = ops_->mount(name, request.options);
    mounted = mountedNames();
    lock.lock();
    for (const std::string &n : names)
      busy_.erase(n);
    updateHoldsLocked(mounted);
    completeLocked(request, toDissenter(result));
    return;
  }
  case RequestKind::Unmount: {
    lock.unlock();
    const DAResult result = ops_->unmount(name, request.options);
    // A file system served from user space lets its device go a moment
    // after the unmount returns: the claim's holds wait for that (bounded).
    for (int attempt = 0;; ++attempt) {
      mounted = mountedNames();
      lock.lock();
      updateHoldsLocked(mounted);
      bool missing = false;
      for (const auto &[claimed, ref] : claims_)
        for (const std::string &leaf : leavesLocked(claimed))
          missing |= table_.count(leaf) && !holds_.count(leaf) && !mounted.count(leaf) && !busy_.count(leaf);
      if (!missing || !result.ok() || attempt >= 100)
        break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    completeLocked(request, toDissenter(result));
    return;
  }
  case RequestKind::Eject: {
    const std::string whole = device->ref.wholeName;
    auto wholeDevice = table_.find(whole);
    if (wholeDevice == table_.end()) {
      completeLocked(request, Dissenter{kMountStatusNotFound, std::nullopt});
      return;
    }
    std::set<std::string> names{whole};
    for (const auto &[other, d] : table_)
      if (d.ref.wholeName == whole)
        names.insert(other);
    for (const std::string &n : names)
      if (mounted.count(n)) {
        completeLocked(request, Dissenter{kMountStatusBusy, n + " is mounted"});
        return;
      }
    const bool loop = wholeDevice->second.facts.loop, removable = wholeDevice->second.facts.removable;
    if (!loop && !removable) {
      completeLocked(request, Dissenter{kMountStatusUnsupported, std::string("the medium cannot be ejected")});
      return;
    }
    busy_.insert(names.begin(), names.end());
    updateHoldsLocked(mounted);
    lock.unlock();
    const DAResult result = loop ? ops_->detachLoop(whole) : ops_->ejectMedia(whole);
    mounted = mountedNames();
    lock.lock();
    for (const std::string &n : names)
      busy_.erase(n);
    updateHoldsLocked(mounted);
    completeLocked(request, toDissenter(result));
    return;
  }
  case RequestKind::Rename:
    completeLocked(request, Dissenter{kMountStatusUnsupported, std::nullopt});
    return;
  case RequestKind::RereadPartitions: // the partition worker's
    return;
  }
}

// A mount point of the caller's choosing is not taken: the mounter makes
// its own below /media/USER.
uint64_t LinuxBackend::mount(const DiskRef &disk, const std::optional<std::string> &, uint32_t options) {
  return request(RequestKind::Mount, disk, options);
}
uint64_t LinuxBackend::unmount(const DiskRef &disk, uint32_t options) {
  return request(RequestKind::Unmount, disk, options);
}
uint64_t LinuxBackend::eject(const DiskRef &disk, uint32_t options) {
  return request(RequestKind::Eject, disk, options);
}
uint64_t LinuxBackend::rename(const DiskRef &disk, const std::string &, uint32_t options) {
  return request(RequestKind::Rename, disk, options);
}
// Release questions come only from the simulated service: another process
// cannot ask this one to let go here.
uint64_t LinuxBackend::claim(const DiskRef &disk, uint32_t options, bool) {
  return request(RequestKind::Claim, disk, options);
}

void LinuxBackend::unclaim(const DiskRef &disk) {
  const std::set<std::string> mounted = mountedNames();
  std::lock_guard<std::mutex> lock(m_);
  auto it = claims_.find(disk.name);
  if (it == claims_.end() || !(it->second == disk))
    return;
  claims_.erase(it);
  updateHoldsLocked(mounted);
}

void LinuxBackend::setApprovalRegistered(ApprovalKind kind, bool registered) {
  std::lock_guard<std::mutex> lock(m_);
  approvals_[static_cast<int>(kind)] = registered;
}

void LinuxBackend::answerApproval(uint64_t token, const std::optional<Dissenter> &dissenter) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = pendingApprovals_.find(token);
  if (it == pendingApprovals_.end())
    return;
  const Request request = it->second;
  pendingApprovals_.erase(it);
  if (dissenter) {
    completeLocked(request, Dissenter{dissenter->status ? dissenter->status : kMountStatusError, dissenter->text});
    return;
  }
  requests_.push_back(request);
  ++requestsQueued_;
  requestsWaiting_.notify_all();
}

void LinuxBackend::answerRelease(uint64_t, const std::optional<Dissenter> &) {}

// ---------------------------------------------------------------------------
// Partitions

namespace {

// A slice open elsewhere (mounted, or let go a moment ago) refuses its
// deletion: a bounded wait before busy is the answer.
constexpr int kBusyRetries = 200;
constexpr auto kBusyRetryPause = std::chrono::milliseconds(5);
// A slice just added may be opened for a moment by a listener (udev's probe
// or a mount of a device too small for any file system).
constexpr int kHoldRetries = 600;
// How long the worker waits for the layer to handle the peeks, and for the
// claims they made.
constexpr auto kPeekWait = std::chrono::seconds(60);

} // namespace

uint64_t LinuxBackend::rereadPartitions(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  const uint64_t token = nextToken_++;
  rereads_.push_back(Request{RequestKind::RereadPartitions, token, disk, 0});
  rereadsWaiting_.notify_all();
  return token;
}

void LinuxBackend::partitionsBody() {
  pthread_setname_np(pthread_self(), "DA Partitions");
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    rereadsWaiting_.wait(lock, [&] { return stopPartitions_ || !rereads_.empty(); });
    if (stopPartitions_)
      return;
    const Request next = rereads_.front();
    rereads_.pop_front();
    rereading_ = next.disk.wholeName;
    lock.unlock();
    const std::optional<Dissenter> failure = rereadPartitionsOf(next.disk);
    lock.lock();
    rereading_.reset();
    completeLocked(next, failure);
    rereadEvents_[next.disk.wholeName] = eventsQueued_;
    progress_.notify_all();
  }
}

bool LinuxBackend::waitForRereads(const DiskRef &disk, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_);
  // The slices' Appeared and Disappeared events come before the Completion.
  return progress_.wait_until(lock, deadline, [&] {
    if (stopPartitions_)
      return true;
    if (rereading_ == disk.wholeName ||
        std::any_of(rereads_.begin(), rereads_.end(),
                    [&](const Request &queued) { return queued.disk.wholeName == disk.wholeName; }))
      return false;
    auto last = rereadEvents_.find(disk.wholeName);
    return last == rereadEvents_.end() || eventsHandled_ >= last->second;
  });
}

void LinuxBackend::reprobeAndWait(const std::set<std::string> &names) {
  Command command{Command::Kind::Reprobe, {}, 0};
  command.names = names;
  post(std::move(command));
  sync();
}

std::optional<Dissenter> LinuxBackend::rereadPartitionsOf(const DiskRef &disk) {
  std::string whole;
  uint32_t blockSize = 512;
  {
    std::lock_guard<std::mutex> lock(m_);
    const Device *device = presentLocked(disk);
    if (!device)
      return Dissenter{kMountStatusNotFound, std::nullopt};
    whole = device->ref.wholeName;
    auto wholeDevice = table_.find(whole);
    if (wholeDevice == table_.end())
      return Dissenter{kMountStatusNotFound, std::nullopt};
    blockSize = std::max<uint32_t>(wholeDevice->second.facts.logicalBlockSize, 512);
  }
  if (!ops_->privileged()) {
    log_printf("Disk service: the kernel was not told of the partitions of %s (that needs root)", whole.c_str());
    return Dissenter{kMountStatusNotPrivileged, std::string("telling the kernel of partitions needs root")};
  }
  const std::string node = options_.devRoot + "/" + whole;
  const int fd = ops_->openForReading(node);
  if (fd < 0) {
    const int error = errno;
    log_printf("Disk service: the partitions of %s are left as they are: %s", whole.c_str(), strerror(error));
    return Dissenter{statusForErrno(error), node + ": " + strerror(error)};
  }
  const PartitionTable table = readPartitionTable(fd, blockSize);
  close(fd);
  if (table.failed) {
    log_printf("Disk service: the partitions of %s are left as they are: %s", whole.c_str(), table.why.c_str());
    return Dissenter{kMountStatusError, table.why};
  }
  const std::vector<PartitionSlot> kernel = kernelPartitions(options_.sysRoot, whole);
  PartitionPlan plan = planPartitions(kernel, table.slots);
  if (plan.empty())
    return std::nullopt;
  log_debug_printf("DA Partitions: %s (%s): %zu gone, %zu shrunk, %zu grown, %zu new", whole.c_str(),
                   table.type.empty() ? "no map" : table.type.c_str(), plan.deletions.size(), plan.shrinks.size(),
                   plan.grows.size(), plan.additions.size());

  std::optional<Dissenter> failure;
  auto failed = [&](const std::string &what, int error) {
    log_printf("Disk service: %s: %s", what.c_str(), strerror(error));
    if (!failure)
      failure = Dissenter{statusForErrno(error), what + ": " + strerror(error)};
  };
  std::set<std::string> touched{whole};

  // Gone or moved: this process's holds go first (claims stay logical; the
  // disk object goes with the slice).
  std::set<std::string> deleting;
  for (int number : plan.deletions)
    deleting.insert(partitionKernelName(whole, number));
  std::set<int> stayed;
  if (!deleting.empty()) {
    const std::set<std::string> mounted = mountedNames();
    {
      std::lock_guard<std::mutex> lock(m_);
      busy_.insert(deleting.begin(), deleting.end());
      deleting_.insert(deleting.begin(), deleting.end());
      updateHoldsLocked(mounted);
    }
    for (int number : plan.deletions) {
      int result = ops_->deletePartition(whole, number);
      for (int attempt = 0; result == EBUSY && attempt < kBusyRetries; ++attempt) {
        std::this_thread::sleep_for(kBusyRetryPause);
        result = ops_->deletePartition(whole, number);
      }
      if (result != 0) {
        failed(partitionKernelName(whole, number) + " stays", result);
        stayed.insert(number);
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    for (const std::string &name : deleting) {
      busy_.erase(name);
      deleting_.erase(name);
    }
    touched.insert(deleting.begin(), deleting.end());
  }
  // Shorter before longer, so that a slice grows into room already freed.
  for (const std::vector<PartitionSlot> *resizes : {&plan.shrinks, &plan.grows})
    for (const PartitionSlot &slot : *resizes) {
      const std::string name = partitionKernelName(whole, slot.number);
      touched.insert(name);
      if (const int result = ops_->resizePartition(whole, slot.number, slot.start * 512, slot.length * 512))
        failed(name + " keeps its size", result);
    }
  std::vector<PartitionSlot> additions;
  for (const PartitionSlot &slot : plan.additions)
    if (!stayed.count(slot.number))
      additions.push_back(slot);
  const std::vector<PartitionSlot> added = addHeldPartitions(whole, additions, blockSize, failure);

  // Deleted and resized slices are reported by the enumeration (a resize
  // raises no uevent); the new ones are still withheld, so a number deleted
  // and added again leaves as one disk and comes back as another.
  reprobeAndWait(touched);
  introducePartitions(whole, added);
  return failure;
}

std::vector<PartitionSlot> LinuxBackend::addHeldPartitions(const std::string &whole,
                                                           const std::vector<PartitionSlot> &slots,
                                                           uint64_t sectorBytes,
                                                           std::optional<Dissenter> &failure) {
  auto failed = [&](const std::string &what, int error) {
    log_printf("Disk service: %s: %s", what.c_str(), strerror(error));
    if (!failure)
      failure = Dissenter{statusForErrno(error), what + ": " + strerror(error)};
  };
  // One logical sector long: a listener that acts on the add event finds a
  // device too small for any file system.
  std::vector<PartitionSlot> added;
  for (const PartitionSlot &slot : slots) {
    const std::string name = partitionKernelName(whole, slot.number);
    {
      std::lock_guard<std::mutex> lock(m_);
      withheld_[name] = whole;
    }
    const uint64_t length = std::min<uint64_t>(sectorBytes, slot.length * 512);
    if (const int result = ops_->addPartition(whole, slot.number, slot.start * 512, length)) {
      failed(name + " was not added", result);
      std::lock_guard<std::mutex> lock(m_);
      withheld_.erase(name);
      continue;
    }
    added.push_back(slot);
  }
  if (added.empty())
    return added;
  // A whole disk held itself lets its hold go now: the kernel grants no
  // slice's exclusive open while it lasts (the claim is held through the
  // slices from here on).
  {
    const std::set<std::string> mounted = mountedNames();
    std::lock_guard<std::mutex> lock(m_);
    updateHoldsLocked(mounted);
  }
  for (const PartitionSlot &slot : added) {
    const std::string name = partitionKernelName(whole, slot.number);
    {
      // Held already, through the claim of its whole disk.
      std::lock_guard<std::mutex> lock(m_);
      if (holds_.count(name))
        continue;
    }
    int fd = ops_->holdDevice(name);
    for (int attempt = 0; fd < 0 && errno == EBUSY && attempt < kHoldRetries; ++attempt) {
      std::this_thread::sleep_for(kBusyRetryPause);
      fd = ops_->holdDevice(name);
    }
    if (fd < 0) {
      log_printf("Disk service: %s could not be kept from other programs: %s", name.c_str(), strerror(errno));
      continue;
    }
    struct stat st;
    const dev_t device = fstat(fd, &st) == 0 ? st.st_rdev : 0;
    std::lock_guard<std::mutex> lock(m_);
    pendingHolds_[name] = Hold{fd, device};
  }
  // A resize raises no uevent and works on a held slice.
  for (const PartitionSlot &slot : added)
    if (slot.length * 512 > sectorBytes)
      if (const int result = ops_->resizePartition(whole, slot.number, slot.start * 512, slot.length * 512))
        failed(partitionKernelName(whole, slot.number) + " was left one sector long", result);
  return added;
}

void LinuxBackend::introducePartitions(const std::string &whole, const std::vector<PartitionSlot> &added) {
  if (added.empty())
    return;
  std::vector<std::string> names;
  for (const PartitionSlot &slot : added)
    names.push_back(partitionKernelName(whole, slot.number));
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const std::string &name : names) {
      withheld_.erase(name);
      peeking_.insert(name);
    }
  }
  reprobeAndWait(std::set<std::string>(names.begin(), names.end()));
  {
    std::unique_lock<std::mutex> lock(m_);
    uint64_t serial = 0;
    for (const std::string &name : names)
      if (auto it = peekSerials_.find(name); it != peekSerials_.end())
        serial = std::max(serial, it->second);
    if (serial) {
      // The layer's peek targets run on its thread; the claims they make
      // are carried out on the request thread.
      if (!progress_.wait_for(lock, kPeekWait, [&] { return stopPartitions_ || eventsHandled_ >= serial; }))
        log_printf("Disk service: the peeks at the new partitions of %s did not run in time", whole.c_str());
      const uint64_t requests = requestsQueued_;
      if (!progress_.wait_for(lock, kPeekWait, [&] { return stopPartitions_ || requestsDone_ >= requests; }))
        log_printf("Disk service: the claims of the new partitions of %s were not made in time", whole.c_str());
    }
  }
  const std::set<std::string> mounted = mountedNames();
  std::lock_guard<std::mutex> lock(m_);
  // Claims made meanwhile, and a claimed whole disk, keep their holds.
  updateHoldsLocked(mounted);
  for (const std::string &name : names) {
    if (auto it = pendingHolds_.find(name); it != pendingHolds_.end()) {
      close(it->second.fd);
      pendingHolds_.erase(it);
    }
    peeking_.erase(name);
    peekSerials_.erase(name);
    auto device = table_.find(name);
    if (device == table_.end())
      continue;
    log_debug_printf("DA Backend: %s (%llu) appeared", name.c_str(),
                     static_cast<unsigned long long>(device->second.ref.sequence));
    Event event;
    event.kind = Event::Kind::Appeared;
    event.disk = device->second.ref;
    queueLocked(std::move(event));
  }
}

// ---------------------------------------------------------------------------
// Peeks and media watches

void LinuxBackend::registerPeek(const std::optional<plist::Dictionary> &match, int64_t order, uint64_t context) {
  std::lock_guard<std::mutex> lock(m_);
  peeks_.push_back(Peek{match, order, context});
}

void LinuxBackend::unregisterPeek(uint64_t context) {
  std::lock_guard<std::mutex> lock(m_);
  peeks_.erase(std::remove_if(peeks_.begin(), peeks_.end(), [&](const Peek &p) { return p.context == context; }),
               peeks_.end());
}

std::optional<DiskRef> LinuxBackend::diskForMediaUUID(std::string_view uuid) {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[name, d] : table_) {
    auto it = d.description.find(kDescriptionMediaUUIDKey);
    if (it != d.description.end() && it->second.string() && sameUUIDText(*it->second.string(), uuid))
      return d.ref;
  }
  return std::nullopt;
}

int LinuxBackend::watchMediaUUID(std::string_view uuid) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0)
    return -1;
  std::lock_guard<std::mutex> lock(m_);
  mediaWatches_[fd] = std::string(uuid);
  signalWatchesLocked();
  return fd;
}

void LinuxBackend::endMediaWatch(int descriptor) {
  std::lock_guard<std::mutex> lock(m_);
  if (mediaWatches_.erase(descriptor))
    close(descriptor);
}

void LinuxBackend::signalWatchesLocked() {
  for (const auto &[fd, uuid] : mediaWatches_) {
    for (const auto &[name, d] : table_) {
      auto it = d.description.find(kDescriptionMediaUUIDKey);
      if (it != d.description.end() && it->second.string() && sameUUIDText(*it->second.string(), uuid)) {
        wake(fd);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Paths, images, firmware

std::optional<std::string> LinuxBackend::blockDeviceOfPath(const std::string &path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return std::nullopt;
  uint32_t device = deviceNumber(major(st.st_dev), minor(st.st_dev));
  if (major(st.st_dev) == 0) {
    // An anonymous device: a file system on no block device, unless it is
    // served from user space over one (fuseblk), whose source names it.
    std::optional<std::string> text = readWholeFile(options_.mountInfoPath);
    if (!text)
      return std::string();
    std::optional<uint32_t> source;
    for (const MountInfoLine &line : parseMountInfo(*text)) {
      if (line.major != major(st.st_dev) || line.minor != minor(st.st_dev) || line.fsType != "fuseblk")
        continue;
      struct stat node;
      if (stat(line.source.c_str(), &node) == 0 && S_ISBLK(node.st_mode))
        source = deviceNumber(major(node.st_rdev), minor(node.st_rdev));
      break;
    }
    if (!source)
      return std::string();
    device = *source;
  }
  std::optional<std::pair<std::string, std::string>> names = namesOfDevice(device);
  return names ? names->first : std::string();
}

std::optional<std::string> LinuxBackend::imageBackingFile(const DiskRef &disk) {
  {
    std::lock_guard<std::mutex> lock(m_);
    const Device *d = presentLocked(disk);
    if (!d || !d->facts.loop)
      return std::nullopt;
  }
  // Read now: deleting the file raises no event.
  std::optional<SysfsBlockDevice> facts = readSysfsBlockDevice(options_.sysRoot, disk.wholeName);
  if (!facts || !facts->loopBackingFile || facts->loopBackingFile->empty())
    return std::nullopt;
  const std::string &file = *facts->loopBackingFile;
  constexpr std::string_view deleted = " (deleted)";
  std::error_code ec;
  if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      !fs::exists(file, ec))
    return std::nullopt;
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // The kernel writes the path as seen from the file's mount: a file on a
  // file system unmounted lazily shows a path of that file system alone,
  // which can name another file here.  Where the device opens, its own
  // record of the file decides.
  if (accepted(disk.wholeName)) {
    const std::string node = options_.devRoot + "/" + disk.wholeName;
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      loop_info64 info{};
      const bool known = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
      close(fd);
      if (known && (info.lo_inode != st.st_ino || major(info.lo_device) != major(st.st_dev) ||
                    minor(info.lo_device) != minor(st.st_dev)))
        return std::nullopt;
    }
  }
  return file;
}

std::optional<std::vector<uint8_t>> LinuxBackend::firmwareBootDevicePath() {
  return bootCurrentDevicePath(options_.efiVariablesFolder);
}

} // namespace diskarb
