// Raw-disk access through the root helper: descriptors of raw devices the
// user may not open alone, grants for reading and writing and their
// withdrawal, the global right, and the processes that hold a disk open.
// Every disk argument is a raw device path.  The controller holds no state:
// its calls may come from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXStringWithIcon.h"

struct KXDiskCacheOptions;

// Keys of the entries processesUsingDisk answers.
inline constexpr const char *kTMProcessIDKey = "processID";
inline constexpr const char *kTMProcessNameKey = "processName";
inline constexpr const char *kTMUserKey = "user";

// One process that holds a disk open.
struct TMDiskProcess {
  std::string processID;
  KXStringWithIcon processName;
  std::string user;
  bool operator==(const TMDiskProcess &) const = default;
};

class TMAuthorisationController {
public:
  virtual ~TMAuthorisationController() = default;

  // A descriptor of `path` opened by the helper with the options' open flags
  // (no options: read-only, no lock, no interaction), or -1 with the
  // helper's status in *error.
  virtual int fdForAccessToDisk(const std::string &path, const KXDiskCacheOptions *options, int32_t *error);
  int fdForReadAccessToDisk(const std::string &path, bool allowInteraction, int32_t *error);
  int fdForWriteAccessToDisk(const std::string &path, bool allowInteraction, int32_t *error);

  // Grants without opening; a failure is logged and answers false.
  virtual bool authoriseReadAccessForDisk(const std::string &path, bool allowInteraction);
  virtual bool authoriseWriteAccessForDisk(const std::string &path, bool allowInteraction);
  // Drops the path's grant (read), or lowers a write grant to a read grant.
  virtual void revokeReadAccessForDisk(const std::string &path);
  virtual void revokeWriteAccessForDisk(const std::string &path);
  // The right of unrestricted disk access.
  virtual bool authoriseAccessForEverythingAllowingInteraction(bool allowInteraction);

  // The processes holding `disk` open, in the helper's order, without the
  // desktop's own services; nil (nullopt) when the command fails.
  virtual std::optional<std::vector<TMDiskProcess>> processesUsingDisk(const std::string &disk);

  // The reply of processes_using_disk made into entries.  The status is
  // lsof's wait status: a normal exit 1 with no data means nothing uses the
  // disk (an empty array); any other non-zero status is a failure.
  static std::optional<std::vector<TMDiskProcess>> processesFromReply(int32_t status,
                                                                      const std::optional<std::string> &data);
  // The icon of the application named `name`: the Icon key of the desktop
  // entry "<name>.desktop" in the XDG application folders, or none.
  static std::optional<KXImage> iconForApplicationNamed(const std::string &name);
};
