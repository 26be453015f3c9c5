// The helper's authoriser: whether the subject (the client process) holds a
// right, asking the user when interaction is allowed.
//
// Rights are the names the helper's commands use; each maps to one action
// of the shipped polkit policy (resources/com.osgrove-systems.tamsel.policy).
// The per-path rights carry their path as a detail, which the dialog shows.
// A right outside that table is refused without asking anyone.  The subject
// is always the process at the other end of the helper's socket: no uid,
// pid or action named by the client reaches polkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/auth/subject.h"

// Statuses of an authorisation request (0 is granted).
enum : int32_t {
  kAuthorizationErrorDenied = -60005,
  kAuthorizationErrorCanceled = -60006,
  kAuthorizationErrorInteractionNotAllowed = -60007,
};

// The right names.
constexpr const char *kRightAdmin = "system.privilege.admin";
constexpr const char *kRightStartupDisk = "system.preferences.startupdisk";
constexpr const char *kRightRepartition = "com.osgrove-systems.repartition";
// Per-path rights: the prefix followed directly by the path.
constexpr const char *kRightOpenRead = "sys.openfile.read.";
constexpr const char *kRightOpenWrite = "sys.openfile.write.";
constexpr const char *kRightOpenCreate = "sys.openfile.readwritecreate";

// The polkit action of a right and, for a per-path right, its path.
struct PolkitRequest {
  std::string action;
  std::optional<std::string> path;
};

// The action a right maps to: `right` is a whole right name, or the prefix
// of a per-path right with `path` given.  None for a right outside the
// table, a per-path prefix without a path (or with an empty one), and a
// path given with a right that takes none.
std::optional<PolkitRequest> polkit_request_for(std::string_view right, const std::optional<std::string> &path);

// Splits a whole right name into its right and path: "sys.openfile.write./x"
// is ("sys.openfile.write.", "/x"); other names come back whole.
std::pair<std::string, std::optional<std::string>> split_right_name(std::string_view name);

class Authoriser {
public:
  virtual ~Authoriser() = default;

  // 0 when `subject` holds `right` (for `path`, a per-path right), else a
  // negative status: kAuthorizationErrorDenied, kAuthorizationErrorCanceled
  // (the user dismissed the dialog), kAuthorizationErrorInteractionNotAllowed
  // (a dialog would be needed but is not allowed, or no agent can show one),
  // kAuthorizationErrorInternal (anything else, a subject that has ended
  // included).
  virtual int32_t check(const Subject &subject, const std::string &right, const std::optional<std::string> &path,
                        bool interaction) = 0;

  // 0 when `right` is defined in the authorisation database (its action is
  // installed), else a non-zero status (kAuthorizationErrorDenied for a
  // right outside the table).
  virtual int32_t defined(const std::string &right) = 0;
};

// polkit through its command-line checkers, run as root with an empty
// environment and argument vectors: pkcheck --action-id A --process
// "pid,start,uid" [--allow-user-interaction] [--detail path P], and
// pkaction --action-id A.  Exit statuses of pkcheck: 0 granted, 1 denied,
// 2 interaction needed (or no agent), 3 dismissed, else internal.
class PolkitAuthoriser : public Authoriser {
public:
  static constexpr const char *kPkcheck = "/usr/bin/pkcheck";
  static constexpr const char *kPkaction = "/usr/bin/pkaction";

  PolkitAuthoriser() : PolkitAuthoriser(kPkcheck, kPkaction) {}
  // Other programs in place of the system's (tests only).
  PolkitAuthoriser(std::string pkcheck, std::string pkaction)
      : pkcheck_(std::move(pkcheck)), pkaction_(std::move(pkaction)) {}

  int32_t check(const Subject &subject, const std::string &right, const std::optional<std::string> &path,
                bool interaction) override;
  int32_t defined(const std::string &right) override;

private:
  std::string pkcheck_;
  std::string pkaction_;
};

// The status of a pkcheck exit status.
int32_t pkcheck_status(int exit_status);
