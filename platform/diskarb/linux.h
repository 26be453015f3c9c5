// The disk service on Linux: block devices from sysfs, told apart by their
// whole disk's sequence number; the kernel's uevents (netlink, kernel
// messages only) for appearances, disappearances and changes; descriptions
// from sysfs and a libblkid probe of the device (udev's database where the
// device does not open and udevd runs); writes to device nodes
// seen through inotify; mounts from /proc/self/mountinfo.
//
// One thread, "DA Backend", does all the watching and probing; it never
// runs code of the layer, which reads the events this backend queues.
//
// Requests run in order on a second thread, "DA Requests", through the
// privileged steps of a DeviceOps (the direct form unless the options name
// another): mount, unmount and eject ask the registered approvals first;
// rename is unsupported.
//
// A claim is a hold: an O_EXCL descriptor on the device, so the kernel
// refuses mounts and exclusive opens by anyone else.  The claim succeeds
// at once; its holds are taken as soon as the devices are free (unmounted):
// at the claim, after this backend's own successful unmount (before its
// completion is queued), or when the mount table shows them unmounted.
// Holds sit on leaves: a claimed whole disk is held through each of its
// slices (or itself when it has none), one hold per device, counted by the
// claims covering it.  Held devices, whole disks with a held slice and
// claimed whole disks are marked with device_set_claimed while that lasts.
// Mounting a held device drops the hold first (the claim stays).
//
// Partitions: after a map write the kernel is told of the slices on a
// third thread, "DA Partitions" (rereadPartitions), as partx would, with
// BLKPG through the DeviceOps.  A slice it adds is kept from other programs
// until this process's peeks ran: it is added one logical sector long (too
// small for any file system a listener could mount), held O_EXCL, and only
// then given its length (a resize raises no uevent); the enumeration leaves
// it to the worker, which has it probed at full size, queues its Peek
// events, waits until the layer handled them and carried out the claims
// they made, keeps the hold for such a claim (or a claimed whole disk),
// closes it otherwise, and only then queues the Appeared event.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/diskarb/deviceops.h"
#include "platform/diskarb/diskarb.h"
#include "platform/diskarb/efivars.h"
#include "platform/diskarb/partitions.h"
#include "platform/diskarb/sysfs.h"

namespace diskarb {

class LinuxBackend : public Backend {
public:
  struct Options {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfoPath = "/proc/self/mountinfo";
    std::string efiVariablesFolder = kEfiVariablesFolder;
    // Only the devices it accepts (by kernel name) are reported, probed and
    // watched; every device without one.
    std::function<bool(const std::string &name)> filter;
    // Listen to the kernel's uevents.
    bool listen = true;
    // Probe the contents of devices whose nodes open (libblkid).
    bool probe = true;
    // The privileged steps of requests; DirectDeviceOps when empty.
    std::shared_ptr<DeviceOps> deviceOps;
  };

  explicit LinuxBackend(Options options);
  LinuxBackend() : LinuxBackend(Options{}) {}
  ~LinuxBackend() override;
  LinuxBackend(const LinuxBackend &) = delete;
  LinuxBackend &operator=(const LinuxBackend &) = delete;

  // Tests: hands the backend thread one message as if the uevent socket
  // had received it from `senderPort` (0 is the kernel).
  void injectUevent(const std::string &message, uint32_t senderPort = 0);
  // Tests: as if the socket had dropped messages (ENOBUFS).
  void injectOverrun();
  // Waits until the backend thread has handled everything that reached it
  // before the call.
  void sync();
  // How many times every device was enumerated (start counts once).
  int enumerations() const;

  // ---- Backend
  bool start(std::string *error) override;
  int eventDescriptor() const override { return eventFd_; }
  std::optional<Event> nextEvent() override;
  std::optional<DiskRef> diskForName(std::string_view name) override;
  std::optional<DiskRef> diskForDevice(uint32_t device) override;
  std::optional<plist::Dictionary> description(const DiskRef &disk) override;
  std::optional<DiskRef> wholeDisk(const DiskRef &disk) override;
  std::optional<uint32_t> deviceOf(const DiskRef &disk) override;
  std::optional<std::vector<std::string>> productNames(const DiskRef &disk) override;
  std::optional<uint64_t> mediaBase(const DiskRef &disk) override;
  std::optional<uint32_t> partitionNumber(const DiskRef &disk) override;
  std::optional<IdentifyData> identifyData(const DiskRef &disk) override;
  bool dontBrowse(const DiskRef &disk) override;
  std::optional<std::vector<MountEntry>> mountTable() override;
  uint64_t mount(const DiskRef &disk, const std::optional<std::string> &path, uint32_t options) override;
  uint64_t unmount(const DiskRef &disk, uint32_t options) override;
  uint64_t eject(const DiskRef &disk, uint32_t options) override;
  uint64_t rename(const DiskRef &disk, const std::string &name, uint32_t options) override;
  uint64_t claim(const DiskRef &disk, uint32_t options, bool askRelease) override;
  void unclaim(const DiskRef &disk) override;
  uint64_t rereadPartitions(const DiskRef &disk) override;
  bool waitForRereads(const DiskRef &disk, std::chrono::steady_clock::time_point deadline) override;
  void setApprovalRegistered(ApprovalKind kind, bool registered) override;
  void answerApproval(uint64_t token, const std::optional<Dissenter> &dissenter) override;
  void answerRelease(uint64_t token, const std::optional<Dissenter> &dissenter) override;
  void registerPeek(const std::optional<plist::Dictionary> &match, int64_t order, uint64_t context) override;
  void unregisterPeek(uint64_t context) override;
  std::optional<DiskRef> diskForMediaUUID(std::string_view uuid) override;
  int watchMediaUUID(std::string_view uuid) override;
  void endMediaWatch(int descriptor) override;
  std::optional<std::string> blockDeviceOfPath(const std::string &path) override;
  std::optional<std::string> imageBackingFile(const DiskRef &disk) override;
  std::optional<std::vector<uint8_t>> firmwareBootDevicePath() override;

private:
  struct Device {
    DiskRef ref;
    SysfsBlockDevice facts;
    ProbeValues probe;
    plist::Dictionary description;
  };
  struct Peek {
    std::optional<plist::Dictionary> match;
    int64_t order;
    uint64_t context;
  };
  struct Request {
    RequestKind kind;
    uint64_t token;
    DiskRef disk;
    uint32_t options;
  };
  struct Hold {
    int fd = -1;
    dev_t device = 0;
  };
  struct Command {
    enum class Kind { Uevent, Overrun, Sync, Stop, Reprobe } kind;
    std::string message;
    uint32_t port = 0;
    std::set<std::string> names = {}; // Reprobe
  };

  bool accepted(const std::string &name) const;
  void post(Command command);
  void threadBody();
  void readUevents(std::set<std::string> &reprobe, bool &everything);
  void readNodeWrites(std::set<std::string> &reprobe);
  void handleMessage(const char *data, size_t length, uint32_t port, std::set<std::string> &reprobe);
  // Enumerates sysfs and reports the differences to the table; probes the
  // new devices, those named, or all.
  void refresh(const std::set<std::string> &reprobe, bool reprobeAll);
  std::optional<ProbeValues> probeDevice(const std::string &name);
  void updateNodeWatches();
  std::optional<std::pair<std::string, std::string>> namesOfDevice(uint32_t device) const;
  // Nothing when the table cannot be read.
  std::optional<std::vector<MountEntry>>
  readMounts(const std::map<uint32_t, std::pair<std::string, std::string>> *known) const;
  uint64_t request(RequestKind kind, const DiskRef &disk, uint32_t options);
  void requestBody();
  void carryOut(const Request &request);
  void completeLocked(const Request &request, const std::optional<Dissenter> &dissenter);
  // Names of the devices with a mounted file system (by sysfs, unlocked).
  std::set<std::string> mountedNames() const;
  // Brings the holds and marks in step with the claims.  `taking` names the
  // devices a claim being made needs now: a refused hold on one of them
  // fails (false, with the hold's errno value through `refusal`) and
  // nothing of it stays held.
  bool updateHoldsLocked(const std::set<std::string> &mounted, const std::set<std::string> *taking = nullptr,
                         int *refusal = nullptr);
  // The leaves that a claim on `name` holds.
  std::set<std::string> leavesLocked(const std::string &name) const;
  const Device *presentLocked(const DiskRef &ref) const;
  void queueLocked(Event event);
  void signalWatchesLocked();
  // The worker of rereadPartitions.
  void partitionsBody();
  std::optional<Dissenter> rereadPartitionsOf(const DiskRef &disk);
  // Adds new slices one logical sector long, holds them, gives them their
  // lengths; answers the numbers added.
  std::vector<PartitionSlot> addHeldPartitions(const std::string &whole, const std::vector<PartitionSlot> &slots,
                                               uint64_t sectorBytes, std::optional<Dissenter> &failure);
  // Hands the slices added to the enumeration and the peeks, then reports
  // them.
  void introducePartitions(const std::string &whole, const std::vector<PartitionSlot> &added);
  // Has the thread enumerate again, probing these devices, and waits.
  void reprobeAndWait(const std::set<std::string> &names);

  Options options_;
  int eventFd_ = -1;   // the layer's: events wait
  int controlFd_ = -1; // the thread's: commands wait
  int ueventSocket_ = -1;
  int inotifyFd_ = -1;
  int mountInfoFd_ = -1;
  bool started_ = false;
  std::thread thread_;

  mutable std::mutex m_;
  std::condition_variable synced_;
  std::vector<Command> commands_;
  uint64_t syncsAsked_ = 0;
  uint64_t syncsDone_ = 0;
  std::vector<Event> queue_;
  std::map<std::string, Device> table_; // present devices, by kernel name
  std::vector<Peek> peeks_;
  std::map<int, std::string> mediaWatches_; // descriptor -> UUID
  uint64_t nextToken_ = 1;
  bool approvals_[3] = {false, false, false};
  int enumerations_ = 0;
  std::shared_ptr<DeviceOps> ops_;
  std::thread requestThread_;
  std::condition_variable requestsWaiting_;
  std::deque<Request> requests_;
  bool stopRequests_ = false;
  std::map<uint64_t, Request> pendingApprovals_;    // approval token -> request
  std::map<std::string, DiskRef> claims_;           // this process's claims, by kernel name
  std::map<std::string, Hold> holds_;               // by kernel name
  std::set<std::string> busy_;                      // being mounted or ejected: not to be held
  std::set<dev_t> marked_;                          // device_set_claimed
  uint64_t requestsQueued_ = 0, requestsDone_ = 0;
  // Events: queued, taken by nextEvent, handled (the reader came back).
  uint64_t eventsQueued_ = 0, eventsTaken_ = 0, eventsHandled_ = 0;
  std::condition_variable progress_; // requests done, events handled

  // Rereads of partitions.
  std::thread partitionThread_;
  std::condition_variable rereadsWaiting_;
  std::deque<Request> rereads_;
  std::optional<std::string> rereading_;        // the whole disk the worker is at
  std::map<std::string, uint64_t> rereadEvents_; // whole disk -> its last reread's Completion event
  bool stopPartitions_ = false;
  std::map<std::string, std::string> withheld_; // slices being added (name -> whole): not enumerated
  std::set<std::string> peeking_;               // enumerated, their Appeared left to the worker
  std::set<std::string> deleting_;              // being deleted: not probed (an open slice stays)
  std::map<std::string, uint64_t> peekSerials_; // the last Peek event queued for a peeking slice
  std::map<std::string, Hold> pendingHolds_;    // the worker's holds on the slices it added

  // The thread's own.
  std::map<int, std::string> nodeWatches_; // inotify watch -> kernel name
  std::set<std::string> probeFailuresLogged_;
};

} // namespace diskarb
