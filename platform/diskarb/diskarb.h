// The disk service as the Disk Arbitration layer sees it: references to
// disks, their descriptions, look-ups, one queue of events and the requests
// whose answers come back through that queue.
//
// A backend stands for the system's service.  The layer reads its events on
// one thread (the queue's descriptor becomes readable while events wait),
// answers the questions some events ask (approvals, release questions)
// through the backend, and makes its look-ups and requests from any thread
// while it holds its own lock; a backend guards its own state.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/plist.h"

namespace diskarb {

// A disk as the kernel names it: its own name ("sdb1"), its whole disk's
// name ("sdb"; its own name for a whole disk) and the disk sequence number
// the kernel gave the medium.  Two references name the same disk when name
// and sequence agree; a name that comes back with another sequence is
// another disk.  The empty reference names nothing.
struct DiskRef {
  std::string name;
  std::string wholeName;
  uint64_t sequence = 0;

  bool isNull() const { return name.empty(); }
  bool operator==(const DiskRef &other) const { return name == other.name && sequence == other.sequence; }
  size_t hash() const { return std::hash<std::string>()(name) ^ (std::hash<uint64_t>()(sequence) * 31); }
};

struct DiskRefHash {
  size_t operator()(const DiskRef &ref) const { return ref.hash(); }
};

// Keys of a disk's description.  Values: strings, booleans, unsigned
// integers, data or dictionaries as each key says.
inline constexpr const char *kDescriptionVolumeKindKey = "VolumeKind";             // string
inline constexpr const char *kDescriptionVolumeMountableKey = "VolumeMountable";   // boolean
inline constexpr const char *kDescriptionVolumeNameKey = "VolumeName";             // string
inline constexpr const char *kDescriptionVolumeNetworkKey = "VolumeNetwork";       // boolean
inline constexpr const char *kDescriptionVolumePathKey = "VolumePath";             // string (mount point)
inline constexpr const char *kDescriptionVolumeUUIDKey = "VolumeUUID";             // string (UUID text)
inline constexpr const char *kDescriptionMediaUUIDKey = "MediaUUID";               // string (UUID text)
inline constexpr const char *kDescriptionMediaBSDNameKey = "MediaBSDName";         // string
inline constexpr const char *kDescriptionMediaBSDMajorKey = "MediaBSDMajor";       // integer
inline constexpr const char *kDescriptionMediaBSDMinorKey = "MediaBSDMinor";       // integer
inline constexpr const char *kDescriptionMediaBSDUnitKey = "MediaBSDUnit";         // integer
inline constexpr const char *kDescriptionMediaBlockSizeKey = "MediaBlockSize";     // integer (bytes)
inline constexpr const char *kDescriptionMediaSizeKey = "MediaSize";               // integer (bytes)
inline constexpr const char *kDescriptionMediaContentKey = "MediaContent";         // string (partition type)
inline constexpr const char *kDescriptionMediaEjectableKey = "MediaEjectable";     // boolean
inline constexpr const char *kDescriptionMediaIconKey = "MediaIcon";               // dictionary
inline constexpr const char *kDescriptionMediaKindKey = "MediaKind";               // string
inline constexpr const char *kDescriptionMediaLeafKey = "MediaLeaf";               // boolean
inline constexpr const char *kDescriptionMediaNameKey = "MediaName";               // string
inline constexpr const char *kDescriptionMediaPathKey = "MediaPath";               // string
inline constexpr const char *kDescriptionMediaRemovableKey = "MediaRemovable";     // boolean
inline constexpr const char *kDescriptionMediaTypeKey = "MediaType";               // string
inline constexpr const char *kDescriptionMediaWholeKey = "MediaWhole";             // boolean
inline constexpr const char *kDescriptionMediaWritableKey = "MediaWritable";       // boolean
inline constexpr const char *kDescriptionDeviceGUIDKey = "DeviceGUID";             // data
inline constexpr const char *kDescriptionDeviceInternalKey = "DeviceInternal";     // boolean
inline constexpr const char *kDescriptionDeviceModelKey = "DeviceModel";           // string
inline constexpr const char *kDescriptionDeviceProtocolKey = "DeviceProtocol";     // string
inline constexpr const char *kDescriptionDeviceRevisionKey = "DeviceRevision";     // string
inline constexpr const char *kDescriptionDeviceVendorKey = "DeviceVendor";         // string
inline constexpr const char *kDescriptionDevicePathKey = "DevicePath";             // string
inline constexpr const char *kDescriptionDeviceUnitKey = "DeviceUnit";             // integer
inline constexpr const char *kDescriptionBusNameKey = "BusName";                   // string
inline constexpr const char *kDescriptionBusPathKey = "BusPath";                   // string

// The kernel's device number of a block device as look-ups take it.
inline constexpr uint32_t deviceNumber(uint32_t major, uint32_t minor) { return major << 20 | (minor & 0xFFFFF); }

// A refusal or failure: a Disk Arbitration status (see
// shared/disk/KXDiskArbitrationErrors.h) and its text when there is one.
struct Dissenter {
  int32_t status = 0;
  std::optional<std::string> text;
  bool operator==(const Dissenter &) const = default;
};

enum class RequestKind { Mount, Unmount, Eject, Rename, Claim, RereadPartitions };
// The requests that ask the registered approvals first.
enum class ApprovalKind { Mount, Unmount, Eject };

// One mounted file system of a block device, as the mount table reports it.
// A file system served from user space over a block device (fuseblk) is
// listed under that block device.
struct MountEntry {
  uint32_t device = 0;     // the block device's number (deviceNumber())
  std::string deviceName;  // its kernel name ("sdb1")
  std::string wholeName;   // the kernel name of its whole disk ("sdb")
  std::string mountPoint;
  uint32_t flags = 0;      // MS_* bits of the per-mount options
};

// The 512 bytes of an ATA IDENTIFY DEVICE answer.
using IdentifyData = std::array<uint8_t, 512>;

struct Event {
  enum class Kind {
    Appeared,        // disk
    Disappeared,     // disk
    Changed,         // disk, keys
    Completion,      // request, token (the request's), disk, dissenter
    Approval,        // approval, token, disk: answer with answerApproval
    ReleaseQuestion, // token (the claim's), disk: answer with answerRelease
    Peek,            // disk, token (the peek's context): before the disk's Appeared
    Terminated,      // the service went away; nothing follows
  };
  Kind kind = Kind::Appeared;
  DiskRef disk;
  std::vector<std::string> keys;
  RequestKind request = RequestKind::Mount;
  ApprovalKind approval = ApprovalKind::Mount;
  uint64_t token = 0;
  std::optional<Dissenter> dissenter;
};

class Backend {
public:
  virtual ~Backend() = default;

  // Connects to the service; false (with a text) when it cannot be reached.
  // Called once, before anything else.
  virtual bool start(std::string *error) = 0;

  // Readable (POLLIN) while events wait; nextEvent() answers nothing and
  // clears it once the queue is empty.
  virtual int eventDescriptor() const = 0;
  virtual std::optional<Event> nextEvent() = 0;

  // Look-ups: by kernel name ("sdb1"; "/dev/sdb1" is accepted) and by
  // device number (deviceNumber()).  Nothing when no such disk is present.
  virtual std::optional<DiskRef> diskForName(std::string_view name) = 0;
  virtual std::optional<DiskRef> diskForDevice(uint32_t device) = 0;
  // The description of a present disk; nothing once it has gone.
  virtual std::optional<plist::Dictionary> description(const DiskRef &disk) = 0;
  // The whole disk of a present disk (the disk itself when it is whole).
  virtual std::optional<DiskRef> wholeDisk(const DiskRef &disk) = 0;
  // The device number of a present disk (what diskForDevice takes).
  virtual std::optional<uint32_t> deviceOf(const DiskRef &disk) = 0;

  // Facts of the device itself; none of them opens the device.
  // Product names of the device and its ancestors, from the device
  // upwards; an ancestor without one is left out, and so is a blank name.
  // Nothing when the disk has gone.
  virtual std::optional<std::vector<std::string>> productNames(const DiskRef &disk) = 0;
  // Byte offset of a slice on its whole disk (0 for a whole disk).
  virtual std::optional<uint64_t> mediaBase(const DiskRef &disk) = 0;
  // The slice's number on its whole disk; nothing for a whole disk.
  virtual std::optional<uint32_t> partitionNumber(const DiskRef &disk) = 0;
  // The device's IDENTIFY DEVICE data; nothing for devices that do not
  // answer it.
  virtual std::optional<IdentifyData> identifyData(const DiskRef &disk) = 0;
  // The system asks that the disk not be browsed (shown on the desktop).
  virtual bool dontBrowse(const DiskRef &disk) = 0;

  // The mounted file systems of block devices, read without waiting on the
  // file systems; nothing when the table cannot be read.
  virtual std::optional<std::vector<MountEntry>> mountTable() = 0;

  // Requests: each answers a token at once; the result comes later as a
  // Completion event carrying that token.  Mount, unmount and eject ask the
  // registered approvals first.  A claim with `askRelease` is asked before
  // another process's claim takes it away (ReleaseQuestion events carry the
  // claim's token); without it such a claim fails.
  virtual uint64_t mount(const DiskRef &disk, const std::optional<std::string> &path, uint32_t options) = 0;
  virtual uint64_t unmount(const DiskRef &disk, uint32_t options) = 0;
  virtual uint64_t eject(const DiskRef &disk, uint32_t options) = 0;
  virtual uint64_t rename(const DiskRef &disk, const std::string &name, uint32_t options) = 0;
  virtual uint64_t claim(const DiskRef &disk, uint32_t options, bool askRelease) = 0;
  virtual void unclaim(const DiskRef &disk) = 0;
  // Brings the kernel's slices of a disk's whole disk in line with the map
  // on it (after this process wrote one).  Slices that appear are peeked at
  // (and the Peek events handled) before anyone else can open them
  // exclusively or mount them.  The Completion answers the first failure.
  virtual uint64_t rereadPartitions(const DiskRef &disk) = 0;
  // Waits until the rereads of the whole disk of `disk` asked for so far
  // are done and their events handled (the slices deleted, added and
  // announced to the reader of events), at most until `deadline`: false
  // when it passed first.  Not to be called on the thread that reads the
  // events.  A backend whose rereads are
  // answered at once has nothing to wait for.
  virtual bool waitForRereads(const DiskRef &disk, std::chrono::steady_clock::time_point deadline) {
    (void)disk;
    (void)deadline;
    return true;
  }

  // Approvals: while a kind is registered, every mount, unmount or eject of
  // that kind (this process's and others') waits for the answer to an
  // Approval event; nothing approves, a dissenter refuses.
  virtual void setApprovalRegistered(ApprovalKind kind, bool registered) = 0;
  virtual void answerApproval(uint64_t token, const std::optional<Dissenter> &dissenter) = 0;
  // Release questions: nothing gives the claim up, a dissenter keeps it.
  virtual void answerRelease(uint64_t token, const std::optional<Dissenter> &dissenter) = 0;

  // Peeks: for every disk that appears after the registration, a Peek event
  // carrying `context` comes before the disk's Appeared event; the Peek
  // events of one disk come in ascending `order`, equal orders in the order
  // of registration.  Without a match dictionary every disk matches;
  // otherwise each of its keys must be in the disk's description with an
  // equal value.  Unregistering drops the registration with that context
  // (events already queued stay queued).
  virtual void registerPeek(const std::optional<plist::Dictionary> &match, int64_t order, uint64_t context) = 0;
  virtual void unregisterPeek(uint64_t context) = 0;

  // Media by UUID (the description's MediaUUID, compared without regard to
  // case): the present disk with that media UUID, and a watch, a
  // descriptor that turns readable (POLLIN) once such a disk is present
  // (at once when one already is).  The backend keeps its table of media
  // on its own, so a watch fires while the event queue is not being read.
  // Readers drain the descriptor (an eventfd) before looking again.
  virtual std::optional<DiskRef> diskForMediaUUID(std::string_view uuid) = 0;
  virtual int watchMediaUUID(std::string_view uuid) = 0;
  virtual void endMediaWatch(int descriptor) = 0;

  // Paths: the kernel name of the block device that holds the file at
  // `path` ("" when the file system is on no block device), nothing when
  // the path cannot be examined.
  virtual std::optional<std::string> blockDeviceOfPath(const std::string &path) = 0;
  // The file behind a disk image (a loop device's backing file); nothing
  // when the disk has none or the file was deleted.
  virtual std::optional<std::string> imageBackingFile(const DiskRef &disk) = 0;
  // The firmware's boot device: the device path (FilePathList) of the load
  // option the firmware booted from; nothing when the firmware's variables
  // are missing or malformed.
  virtual std::optional<std::vector<uint8_t>> firmwareBootDevicePath() = 0;
};

} // namespace diskarb
