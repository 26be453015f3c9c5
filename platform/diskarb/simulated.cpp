#include "platform/diskarb/simulated.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/diskarb/efivars.h"
#include "platform/diskarb/mountinfo.h"

namespace diskarb {

namespace {

constexpr int32_t kStatusError = static_cast<int32_t>(0xF8DA0001);
constexpr int32_t kStatusExclusiveAccess = static_cast<int32_t>(0xF8DA0004);
constexpr int32_t kStatusNotFound = static_cast<int32_t>(0xF8DA0006);

double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool sameUUIDText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool matches(const std::optional<plist::Dictionary> &match, const std::optional<plist::Dictionary> &description) {
  if (!match)
    return true;
  for (const auto &[key, value] : *match) {
    if (!description)
      return false;
    auto it = description->find(key);
    if (it == description->end() || !(it->second == value))
      return false;
  }
  return true;
}

int kindIndex(RequestKind kind) { return static_cast<int>(kind); }

std::optional<ApprovalKind> approvalFor(RequestKind kind) {
  switch (kind) {
  case RequestKind::Mount:
    return ApprovalKind::Mount;
  case RequestKind::Unmount:
    return ApprovalKind::Unmount;
  case RequestKind::Eject:
    return ApprovalKind::Eject;
  default:
    return std::nullopt;
  }
}

} // namespace

SimulatedBackend::SimulatedBackend() {
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0)
    throw std::runtime_error("eventfd failed");
}

SimulatedBackend::~SimulatedBackend() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopScheduler_ = true;
  }
  cv_.notify_all();
  if (scheduler_.joinable())
    scheduler_.join();
  for (const auto &[descriptor, uuid] : mediaWatches_)
    close(descriptor);
  close(eventFd_);
}

std::string SimulatedBackend::stripDev(std::string_view name) {
  if (name.substr(0, 5) == "/dev/")
    name.remove_prefix(5);
  return std::string(name);
}

// ---------------------------------------------------------------------------
// Scripting

void SimulatedBackend::setStartFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_);
  startFails_ = fails;
}

DiskRef SimulatedBackend::appear(const std::string &name, const std::string &whole, plist::Dictionary description,
                                 uint32_t major, uint32_t minor) {
  std::lock_guard<std::mutex> lock(m_);
  SimDisk &disk = disks_[name];
  disk.ref = DiskRef{name, whole.empty() ? name : whole, nextSequence_++};
  description.try_emplace(kDescriptionMediaBSDNameKey, name);
  description.try_emplace(kDescriptionMediaWholeKey, whole.empty());
  description.try_emplace(kDescriptionMediaBSDMajorKey, major);
  description.try_emplace(kDescriptionMediaBSDMinorKey, minor);
  description.try_emplace(kDescriptionMediaBlockSizeKey, 512);
  description.try_emplace(kDescriptionMediaSizeKey, uint64_t(1) << 30);
  disk.description = std::move(description);
  disk.device = deviceNumber(major, minor);
  disk.present = true;
  if (!disk.base && whole.empty())
    disk.base = 0;
  std::vector<const Peek *> peeks;
  for (const Peek &peek : peeks_)
    if (matches(peek.match, disk.description))
      peeks.push_back(&peek);
  std::stable_sort(peeks.begin(), peeks.end(), [](const Peek *a, const Peek *b) { return a->order < b->order; });
  for (const Peek *peek : peeks) {
    Event event;
    event.kind = Event::Kind::Peek;
    event.disk = disk.ref;
    event.token = peek->context;
    queueLocked(event);
  }
  signalWatchesLocked();
  Event event;
  event.kind = Event::Kind::Appeared;
  event.disk = disk.ref;
  queueLocked(event);
  return disk.ref;
}

void SimulatedBackend::disappear(const std::string &name) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(name);
  if (it == disks_.end() || !it->second.present)
    return;
  it->second.present = false;
  claims_.erase(name);
  otherClaims_.erase(name);
  Event event;
  event.kind = Event::Kind::Disappeared;
  event.disk = it->second.ref;
  queueLocked(event);
}

void SimulatedBackend::change(const std::string &name, const plist::Dictionary &changes) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(name);
  if (it == disks_.end())
    return;
  Event event;
  event.kind = Event::Kind::Changed;
  event.disk = it->second.ref;
  if (!it->second.description)
    it->second.description.emplace();
  for (const auto &[key, value] : changes) {
    (*it->second.description)[key] = value;
    event.keys.push_back(key);
  }
  signalWatchesLocked();
  queueLocked(event);
}

void SimulatedBackend::setDescription(const std::string &name, const std::optional<plist::Dictionary> &description) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(name);
  if (it != disks_.end())
    it->second.description = description;
  signalWatchesLocked();
}

std::optional<DiskRef> SimulatedBackend::refForName(const std::string &name) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(name);
  if (it == disks_.end() || !it->second.present)
    return std::nullopt;
  return it->second.ref;
}

void SimulatedBackend::postEvent(const Event &event) {
  std::lock_guard<std::mutex> lock(m_);
  queueLocked(event);
}

void SimulatedBackend::terminate() {
  std::lock_guard<std::mutex> lock(m_);
  Event event;
  event.kind = Event::Kind::Terminated;
  queueLocked(event);
}

void SimulatedBackend::setOutcome(RequestKind kind, const std::string &name, const Outcome &outcome) {
  std::lock_guard<std::mutex> lock(m_);
  outcomes_[{kindIndex(kind), name}] = outcome;
}

void SimulatedBackend::setDescriptionChangeOnCompletion(RequestKind kind, const std::string &name,
                                                        const plist::Dictionary &changes) {
  std::lock_guard<std::mutex> lock(m_);
  completionChanges_[{kindIndex(kind), name}] = changes;
}

void SimulatedBackend::setProductNames(const std::string &name, const std::optional<std::vector<std::string>> &names) {
  std::lock_guard<std::mutex> lock(m_);
  disks_[name].productNames = names;
}

void SimulatedBackend::setPlacement(const std::string &name, std::optional<uint64_t> base,
                                    std::optional<uint32_t> number) {
  std::lock_guard<std::mutex> lock(m_);
  disks_[name].base = base;
  disks_[name].number = number;
}

void SimulatedBackend::setIdentifyData(const std::string &name, const std::optional<IdentifyData> &data) {
  std::lock_guard<std::mutex> lock(m_);
  disks_[name].identify = data;
}

void SimulatedBackend::setDontBrowse(const std::string &name, bool dontBrowse) {
  std::lock_guard<std::mutex> lock(m_);
  disks_[name].dontBrowse = dontBrowse;
}

void SimulatedBackend::setPathDevice(const std::string &path, const std::optional<std::string> &device) {
  std::lock_guard<std::mutex> lock(m_);
  pathDevices_[path] = device;
}

void SimulatedBackend::setImageBackingFile(const std::string &name, const std::optional<std::string> &file) {
  std::lock_guard<std::mutex> lock(m_);
  disks_[name].backingFile = file;
}

void SimulatedBackend::setEfiVariablesFolder(const std::optional<std::string> &folder) {
  std::lock_guard<std::mutex> lock(m_);
  efiFolder_ = folder;
}

int SimulatedBackend::pathLookups() const {
  std::lock_guard<std::mutex> lock(m_);
  return pathLookups_;
}

int SimulatedBackend::bootDeviceReads() const {
  std::lock_guard<std::mutex> lock(m_);
  return bootDeviceReads_;
}

std::vector<uint64_t> SimulatedBackend::peekContexts() const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<uint64_t> contexts;
  for (const Peek &peek : peeks_)
    contexts.push_back(peek.context);
  return contexts;
}

void SimulatedBackend::waitForMediaWatches(int count) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return static_cast<int>(mediaWatches_.size()) >= count; });
}

void SimulatedBackend::setMountInfo(const std::optional<std::string> &text) {
  std::lock_guard<std::mutex> lock(m_);
  mountInfo_ = text;
}

std::optional<SimulatedBackend::RequestRecord> SimulatedBackend::lastRequest(RequestKind kind) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = lastRequests_.find(kindIndex(kind));
  if (it == lastRequests_.end())
    return std::nullopt;
  return it->second;
}

void SimulatedBackend::recordLocked(RequestKind kind, const DiskRef &disk, uint32_t options,
                                    std::optional<std::string> path, std::string newName) {
  lastRequests_[kindIndex(kind)] = RequestRecord{disk.name, options, std::move(path), std::move(newName)};
}

uint64_t SimulatedBackend::requestFromOtherProcess(RequestKind kind, const std::string &name) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(name);
  DiskRef ref = it == disks_.end() ? DiskRef{name, name, 0} : it->second.ref;
  return requestLocked(kind, ref, true, false);
}

std::optional<Dissenter> SimulatedBackend::otherResult(uint64_t token) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] {
    auto it = otherResults_.find(token);
    return it != otherResults_.end() && it->second.has_value();
  });
  return *otherResults_[token];
}

bool SimulatedBackend::approvalRegistered(ApprovalKind kind) const {
  std::lock_guard<std::mutex> lock(m_);
  return approvals_[static_cast<int>(kind)];
}

int SimulatedBackend::nameLookups() const {
  std::lock_guard<std::mutex> lock(m_);
  return nameLookups_;
}

int SimulatedBackend::requests(RequestKind kind) const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_[kindIndex(kind)];
}

bool SimulatedBackend::claimedHere(const std::string &name) const {
  std::lock_guard<std::mutex> lock(m_);
  return claims_.count(name) != 0;
}

void SimulatedBackend::waitIdle() {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] {
    return queue_.empty() && delayed_.empty() && (!inFlight_ || terminatedTaken_) && pendingApprovals_.empty() &&
           pendingQuestions_.empty();
  });
}

// ---------------------------------------------------------------------------
// The queue

void SimulatedBackend::queueLocked(const Event &event) {
  queue_.push_back(event);
  const uint64_t one = 1;
  ssize_t n = write(eventFd_, &one, sizeof one);
  (void)n; // the counter cannot overflow in a test
  cv_.notify_all();
}

void SimulatedBackend::queueAfterLocked(const Event &event, double delay) {
  if (delay <= 0) {
    queueLocked(event);
    return;
  }
  delayed_.push_back(Delayed{nowSeconds() + delay, event});
  if (!scheduler_.joinable())
    scheduler_ = std::thread([this] { schedulerBody(); });
  cv_.notify_all();
}

void SimulatedBackend::schedulerBody() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stopScheduler_) {
    if (delayed_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto earliest = std::min_element(delayed_.begin(), delayed_.end(),
                                     [](const Delayed &a, const Delayed &b) { return a.due < b.due; });
    double wait = earliest->due - nowSeconds();
    if (wait > 0) {
      cv_.wait_for(lock, std::chrono::duration<double>(wait));
      continue;
    }
    Event event = earliest->event;
    delayed_.erase(earliest);
    queueLocked(event);
  }
}

bool SimulatedBackend::start(std::string *error) {
  std::lock_guard<std::mutex> lock(m_);
  if (startFails_) {
    if (error)
      *error = "the simulated service refuses connections";
    return false;
  }
  return true;
}

std::optional<Event> SimulatedBackend::nextEvent() {
  std::lock_guard<std::mutex> lock(m_);
  inFlight_ = false;
  if (queue_.empty()) {
    uint64_t count;
    while (read(eventFd_, &count, sizeof count) > 0) {
    }
    cv_.notify_all();
    return std::nullopt;
  }
  Event event = queue_.front();
  queue_.erase(queue_.begin());
  inFlight_ = true;
  if (event.kind == Event::Kind::Terminated)
    terminatedTaken_ = true;
  cv_.notify_all();
  return event;
}

// ---------------------------------------------------------------------------
// Look-ups

std::optional<DiskRef> SimulatedBackend::diskForName(std::string_view name) {
  std::lock_guard<std::mutex> lock(m_);
  ++nameLookups_;
  auto it = disks_.find(stripDev(name));
  if (it == disks_.end() || !it->second.present)
    return std::nullopt;
  return it->second.ref;
}

std::optional<DiskRef> SimulatedBackend::diskForDevice(uint32_t device) {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[name, disk] : disks_)
    if (disk.present && disk.device == device)
      return disk.ref;
  return std::nullopt;
}

std::optional<plist::Dictionary> SimulatedBackend::description(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(ref.name);
  if (it == disks_.end() || !it->second.present || !(it->second.ref == ref))
    return std::nullopt;
  return it->second.description;
}

const SimulatedBackend::SimDisk *SimulatedBackend::presentLocked(const DiskRef &ref) const {
  auto it = disks_.find(ref.name);
  if (it == disks_.end() || !it->second.present || !(it->second.ref == ref))
    return nullptr;
  return &it->second;
}

std::optional<uint32_t> SimulatedBackend::deviceOf(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? std::optional<uint32_t>(disk->device) : std::nullopt;
}

std::optional<std::vector<std::string>> SimulatedBackend::productNames(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? disk->productNames : std::nullopt;
}

std::optional<uint64_t> SimulatedBackend::mediaBase(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? disk->base : std::nullopt;
}

std::optional<uint32_t> SimulatedBackend::partitionNumber(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? disk->number : std::nullopt;
}

std::optional<IdentifyData> SimulatedBackend::identifyData(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? disk->identify : std::nullopt;
}

bool SimulatedBackend::dontBrowse(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk && disk->dontBrowse;
}

std::optional<std::vector<MountEntry>> SimulatedBackend::mountTable() {
  std::lock_guard<std::mutex> lock(m_);
  if (!mountInfo_)
    return std::nullopt;
  auto names = [&](uint32_t device) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto &[name, disk] : disks_)
      if (disk.present && disk.device == device)
        return std::pair(disk.ref.name, disk.ref.wholeName);
    return std::nullopt;
  };
  auto sourceDevice = [&](const std::string &source) -> std::optional<uint32_t> {
    constexpr std::string_view kByUUID = "/dev/disk/by-uuid/";
    for (const auto &[name, disk] : disks_) {
      if (!disk.present)
        continue;
      if (source == "/dev/" + name)
        return disk.device;
      if (source.rfind(kByUUID, 0) == 0 && disk.description) {
        auto uuid = disk.description->find(kDescriptionVolumeUUIDKey);
        if (uuid != disk.description->end() && uuid->second.string() &&
            *uuid->second.string() == source.substr(kByUUID.size()))
          return disk.device;
      }
    }
    return std::nullopt;
  };
  return mountEntriesFrom(parseMountInfo(*mountInfo_), names, sourceDevice);
}

std::optional<DiskRef> SimulatedBackend::wholeDisk(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = disks_.find(ref.name);
  if (it == disks_.end() || !it->second.present || !(it->second.ref == ref))
    return std::nullopt;
  auto whole = disks_.find(ref.wholeName);
  if (whole == disks_.end() || !whole->second.present)
    return std::nullopt;
  return whole->second.ref;
}

// ---------------------------------------------------------------------------
// Requests

uint64_t SimulatedBackend::mount(const DiskRef &disk, const std::optional<std::string> &path, uint32_t options) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::Mount, disk, options, path, {});
  return requestLocked(RequestKind::Mount, disk, false, false);
}

uint64_t SimulatedBackend::unmount(const DiskRef &disk, uint32_t options) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::Unmount, disk, options, std::nullopt, {});
  return requestLocked(RequestKind::Unmount, disk, false, false);
}

uint64_t SimulatedBackend::eject(const DiskRef &disk, uint32_t options) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::Eject, disk, options, std::nullopt, {});
  return requestLocked(RequestKind::Eject, disk, false, false);
}

uint64_t SimulatedBackend::rename(const DiskRef &disk, const std::string &name, uint32_t options) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::Rename, disk, options, std::nullopt, name);
  return requestLocked(RequestKind::Rename, disk, false, false);
}

uint64_t SimulatedBackend::claim(const DiskRef &disk, uint32_t options, bool askRelease) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::Claim, disk, options, std::nullopt, {});
  return requestLocked(RequestKind::Claim, disk, false, askRelease);
}

uint64_t SimulatedBackend::rereadPartitions(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  recordLocked(RequestKind::RereadPartitions, disk, 0, std::nullopt, {});
  return requestLocked(RequestKind::RereadPartitions, disk, false, false);
}

void SimulatedBackend::unclaim(const DiskRef &disk) {
  std::lock_guard<std::mutex> lock(m_);
  claims_.erase(disk.name);
}

uint64_t SimulatedBackend::requestLocked(RequestKind kind, const DiskRef &disk, bool fromOther, bool askRelease) {
  const uint64_t token = nextToken_++;
  if (fromOther)
    otherResults_[token] = std::nullopt;
  else
    ++requests_[kindIndex(kind)];
  PendingRequest request{kind, disk, fromOther, askRelease};

  auto it = disks_.find(disk.name);
  if (it == disks_.end() || !it->second.present || !(it->second.ref == disk)) {
    proceedLocked(token, request, Dissenter{kStatusNotFound, std::nullopt});
    return token;
  }
  if (auto approval = approvalFor(kind); approval && approvals_[static_cast<int>(*approval)]) {
    const uint64_t approvalToken = nextToken_++;
    pendingApprovals_[approvalToken] = {token, request};
    Event event;
    event.kind = Event::Kind::Approval;
    event.approval = *approval;
    event.token = approvalToken;
    event.disk = disk;
    queueLocked(event);
    return token;
  }
  proceedLocked(token, request, std::nullopt);
  return token;
}

void SimulatedBackend::proceedLocked(uint64_t token, const PendingRequest &request,
                                     const std::optional<Dissenter> &refusal) {
  const std::string &name = request.disk.name;
  std::optional<Dissenter> result = refusal;
  double delay = 0;
  if (!result) {
    auto scripted = outcomes_.find({kindIndex(request.kind), name});
    if (scripted != outcomes_.end()) {
      delay = scripted->second.delay;
      if (scripted->second.status != 0)
        result = Dissenter{scripted->second.status, scripted->second.text};
    }
  }

  if (request.kind == RequestKind::Claim && !result) {
    auto held = claims_.find(name);
    if (request.fromOther) {
      if (held != claims_.end()) {
        if (held->second.askRelease) {
          pendingQuestions_[held->second.token] = {token, request.disk};
          Event event;
          event.kind = Event::Kind::ReleaseQuestion;
          event.token = held->second.token;
          event.disk = request.disk;
          queueLocked(event);
          return;
        }
        result = Dissenter{kStatusExclusiveAccess, std::nullopt};
      } else {
        otherClaims_[name] = token;
      }
    } else if (otherClaims_.count(name)) {
      result = Dissenter{kStatusExclusiveAccess, std::nullopt};
    } else {
      claims_[name] = Claim{token, request.askRelease};
    }
  }

  if (!result) {
    auto changes = completionChanges_.find({kindIndex(request.kind), name});
    auto disk = disks_.find(name);
    if (changes != completionChanges_.end() && disk != disks_.end() && disk->second.description)
      for (const auto &[key, value] : changes->second)
        (*disk->second.description)[key] = value;
  }

  if (request.fromOther) {
    finishOtherLocked(token, result);
    return;
  }
  Event event;
  event.kind = Event::Kind::Completion;
  event.request = request.kind;
  event.token = token;
  event.disk = request.disk;
  event.dissenter = result;
  queueAfterLocked(event, delay);
}

void SimulatedBackend::finishOtherLocked(uint64_t token, const std::optional<Dissenter> &result) {
  otherResults_[token] = std::optional<std::optional<Dissenter>>(result);
  cv_.notify_all();
}

void SimulatedBackend::setApprovalRegistered(ApprovalKind kind, bool registered) {
  std::lock_guard<std::mutex> lock(m_);
  approvals_[static_cast<int>(kind)] = registered;
}

void SimulatedBackend::answerApproval(uint64_t approvalToken, const std::optional<Dissenter> &dissenter) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = pendingApprovals_.find(approvalToken);
  if (it == pendingApprovals_.end())
    return;
  auto [token, request] = it->second;
  pendingApprovals_.erase(it);
  proceedLocked(token, request, dissenter);
  cv_.notify_all();
}

void SimulatedBackend::answerRelease(uint64_t claimToken, const std::optional<Dissenter> &dissenter) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = pendingQuestions_.find(claimToken);
  if (it == pendingQuestions_.end())
    return;
  auto [otherToken, disk] = it->second;
  pendingQuestions_.erase(it);
  if (dissenter) {
    finishOtherLocked(otherToken, dissenter->status ? dissenter : Dissenter{kStatusError, dissenter->text});
  } else {
    auto held = claims_.find(disk.name);
    if (held != claims_.end() && held->second.token == claimToken)
      claims_.erase(held);
    otherClaims_[disk.name] = otherToken;
    finishOtherLocked(otherToken, std::nullopt);
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Peeks, media watches, paths and the firmware

void SimulatedBackend::registerPeek(const std::optional<plist::Dictionary> &match, int64_t order, uint64_t context) {
  std::lock_guard<std::mutex> lock(m_);
  peeks_.push_back(Peek{match, order, context});
}

void SimulatedBackend::unregisterPeek(uint64_t context) {
  std::lock_guard<std::mutex> lock(m_);
  std::erase_if(peeks_, [context](const Peek &peek) { return peek.context == context; });
}

const SimulatedBackend::SimDisk *SimulatedBackend::withMediaUUIDLocked(std::string_view uuid) const {
  for (const auto &[name, disk] : disks_) {
    if (!disk.present || !disk.description)
      continue;
    auto it = disk.description->find(kDescriptionMediaUUIDKey);
    if (it != disk.description->end() && it->second.string() && sameUUIDText(*it->second.string(), uuid))
      return &disk;
  }
  return nullptr;
}

void SimulatedBackend::signalWatchesLocked() {
  for (const auto &[descriptor, uuid] : mediaWatches_)
    if (withMediaUUIDLocked(uuid)) {
      const uint64_t one = 1;
      ssize_t n = write(descriptor, &one, sizeof one);
      (void)n;
    }
}

std::optional<DiskRef> SimulatedBackend::diskForMediaUUID(std::string_view uuid) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = withMediaUUIDLocked(uuid);
  return disk ? std::optional<DiskRef>(disk->ref) : std::nullopt;
}

int SimulatedBackend::watchMediaUUID(std::string_view uuid) {
  std::lock_guard<std::mutex> lock(m_);
  const int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (descriptor < 0)
    return -1;
  mediaWatches_[descriptor] = std::string(uuid);
  signalWatchesLocked();
  cv_.notify_all();
  return descriptor;
}

void SimulatedBackend::endMediaWatch(int descriptor) {
  std::lock_guard<std::mutex> lock(m_);
  if (mediaWatches_.erase(descriptor))
    close(descriptor);
}

std::optional<std::string> SimulatedBackend::blockDeviceOfPath(const std::string &path) {
  std::lock_guard<std::mutex> lock(m_);
  ++pathLookups_;
  auto it = pathDevices_.find(path);
  if (it == pathDevices_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> SimulatedBackend::imageBackingFile(const DiskRef &ref) {
  std::lock_guard<std::mutex> lock(m_);
  const SimDisk *disk = presentLocked(ref);
  return disk ? disk->backingFile : std::nullopt;
}

std::optional<std::vector<uint8_t>> SimulatedBackend::firmwareBootDevicePath() {
  std::optional<std::string> folder;
  {
    std::lock_guard<std::mutex> lock(m_);
    ++bootDeviceReads_;
    folder = efiFolder_;
  }
  if (!folder)
    return std::nullopt;
  return bootCurrentDevicePath(*folder);
}

} // namespace diskarb
