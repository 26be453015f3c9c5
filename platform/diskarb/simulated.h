// A scripted disk service for tests: disks and slices that appear,
// disappear and change when the test says so, requests whose outcomes the
// test scripts, requests "from another process" that run the approval path
// and claim release questions, raw events (duplicates, strays), and
// waitIdle() to wait until the layer has handled everything queued.
//
// Never part of the application: only test programs link it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/diskarb/diskarb.h"

namespace diskarb {

class SimulatedBackend : public Backend {
public:
  // What a request answers: a status (0 succeeds), its text, and how long
  // (seconds) the answer takes.
  struct Outcome {
    int32_t status = 0;
    std::optional<std::string> text;
    double delay = 0;
  };

  SimulatedBackend();
  ~SimulatedBackend() override;

  // ---- scripting
  void setStartFails(bool fails);
  // Makes a disk present and queues its Appeared event.  `whole` is the
  // whole disk's name for a slice, empty for a whole disk.  The description
  // gets the BSD name, whole, device number and size keys filled in unless
  // it has them.  Answers the disk's new reference (a new sequence number
  // each time a name appears).
  DiskRef appear(const std::string &name, const std::string &whole = {}, plist::Dictionary description = {},
                 uint32_t major = 8, uint32_t minor = 0);
  // Makes the disk absent and queues its Disappeared event.
  void disappear(const std::string &name);
  // Merges `changes` into the description and queues Changed with their keys.
  void change(const std::string &name, const plist::Dictionary &changes);
  // Changes the description without an event (nothing drops it).
  void setDescription(const std::string &name, const std::optional<plist::Dictionary> &description);
  // The present disk's reference.
  std::optional<DiskRef> refForName(const std::string &name) const;
  // Queues any event as it is (duplicates, strays).
  void postEvent(const Event &event);
  // Ends the service: queues Terminated.
  void terminate();

  // The outcome of the next requests of `kind` on the disk (until changed).
  void setOutcome(RequestKind kind, const std::string &name, const Outcome &outcome);
  // Changes the description just before the outcome is delivered.
  void setDescriptionChangeOnCompletion(RequestKind kind, const std::string &name, const plist::Dictionary &changes);

  // Facts of the device (none by default; a whole disk's base is 0).
  void setProductNames(const std::string &name, const std::optional<std::vector<std::string>> &names);
  void setPlacement(const std::string &name, std::optional<uint64_t> base, std::optional<uint32_t> number);
  void setIdentifyData(const std::string &name, const std::optional<IdentifyData> &data);
  void setDontBrowse(const std::string &name, bool dontBrowse);
  // The mount table as /proc/self/mountinfo text; nothing makes the read
  // fail.  Sources resolve to present disks by "/dev/<name>" and by
  // "/dev/disk/by-uuid/<volume UUID>".
  void setMountInfo(const std::optional<std::string> &text);

  // Paths: the block device that holds a path ("" for a file system on no
  // block device; nothing makes the path fail to be examined, as every
  // path not set does).
  void setPathDevice(const std::string &path, const std::optional<std::string> &device);
  // The backing file of a disk image (none by default).
  void setImageBackingFile(const std::string &name, const std::optional<std::string> &file);
  // The folder of the firmware's variables (efivarfs layout); none by
  // default, which reads as missing variables.
  void setEfiVariablesFolder(const std::optional<std::string> &folder);

  // What the last request of a kind carried.
  struct RequestRecord {
    std::string disk;
    uint32_t options = 0;
    std::optional<std::string> path; // mount
    std::string newName;             // rename
  };
  std::optional<RequestRecord> lastRequest(RequestKind kind) const;

  // Requests of another process: mount, unmount and eject ask the
  // approvals; a claim asks a release question when this process holds a
  // claim that accepts them.  Answers a token for otherResult().
  uint64_t requestFromOtherProcess(RequestKind kind, const std::string &name);
  // Waits for that request's result: nothing succeeded, else the dissenter.
  std::optional<Dissenter> otherResult(uint64_t token);

  // ---- observing
  bool approvalRegistered(ApprovalKind kind) const;
  int nameLookups() const;
  int requests(RequestKind kind) const;
  // The disk is claimed by this process (the layer's side of the service).
  bool claimedHere(const std::string &name) const;
  int pathLookups() const;
  int bootDeviceReads() const;
  // The peeks registered (their contexts, in registration order).
  std::vector<uint64_t> peekContexts() const;
  // Waits until `count` media watches are open.
  void waitForMediaWatches(int count);

  // Waits until every queued and delayed event has been taken and handled
  // (the reader came back for more) and no question is unanswered.
  void waitIdle();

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
  // Answers as scripted (success by default); changes nothing.
  uint64_t rereadPartitions(const DiskRef &disk) override;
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
  struct SimDisk {
    DiskRef ref;
    std::optional<plist::Dictionary> description;
    uint32_t device = 0;
    bool present = false;
    std::optional<std::vector<std::string>> productNames{std::vector<std::string>{}};
    std::optional<uint64_t> base;
    std::optional<uint32_t> number;
    std::optional<IdentifyData> identify;
    bool dontBrowse = false;
    std::optional<std::string> backingFile;
  };
  struct Peek {
    std::optional<plist::Dictionary> match;
    int64_t order;
    uint64_t context;
  };
  struct PendingRequest {
    RequestKind kind;
    DiskRef disk;
    bool fromOther = false;
    bool askRelease = false;
  };
  struct Claim {
    uint64_t token;
    bool askRelease;
  };
  struct Delayed {
    double due;
    Event event;
  };

  void queueLocked(const Event &event);
  void queueAfterLocked(const Event &event, double delay);
  uint64_t requestLocked(RequestKind kind, const DiskRef &disk, bool fromOther, bool askRelease);
  void proceedLocked(uint64_t token, const PendingRequest &request, const std::optional<Dissenter> &refusal);
  void finishOtherLocked(uint64_t token, const std::optional<Dissenter> &result);
  static std::string stripDev(std::string_view name);
  const SimDisk *presentLocked(const DiskRef &ref) const;
  void recordLocked(RequestKind kind, const DiskRef &disk, uint32_t options, std::optional<std::string> path,
                    std::string newName);
  void schedulerBody();
  const SimDisk *withMediaUUIDLocked(std::string_view uuid) const;
  void signalWatchesLocked();

  mutable std::mutex m_;
  std::condition_variable cv_;
  int eventFd_ = -1;
  bool startFails_ = false;
  bool terminated_ = false;
  std::vector<Event> queue_;
  bool inFlight_ = false;
  bool terminatedTaken_ = false;
  std::vector<Delayed> delayed_;
  std::map<std::string, SimDisk> disks_;
  uint64_t nextSequence_ = 1;
  uint64_t nextToken_ = 1;
  std::map<std::pair<int, std::string>, Outcome> outcomes_;
  std::map<std::pair<int, std::string>, plist::Dictionary> completionChanges_;
  std::map<uint64_t, std::pair<uint64_t, PendingRequest>> pendingApprovals_; // approval token -> request
  std::map<uint64_t, std::pair<uint64_t, DiskRef>> pendingQuestions_; // claim token -> other token, disk
  std::map<std::string, Claim> claims_;                 // this process's claims
  std::map<std::string, uint64_t> otherClaims_;         // claims of another process
  std::map<uint64_t, std::optional<std::optional<Dissenter>>> otherResults_;
  bool approvals_[3] = {false, false, false};
  int nameLookups_ = 0;
  int requests_[6] = {0, 0, 0, 0, 0, 0};
  std::optional<std::string> mountInfo_{std::string()};
  std::map<int, RequestRecord> lastRequests_;
  std::vector<Peek> peeks_;                      // in registration order
  std::map<int, std::string> mediaWatches_;       // descriptor -> UUID
  std::map<std::string, std::optional<std::string>> pathDevices_;
  std::optional<std::string> efiFolder_;
  int pathLookups_ = 0;
  int bootDeviceReads_ = 0;
  bool stopScheduler_ = false;
  std::thread scheduler_;
};

} // namespace diskarb
