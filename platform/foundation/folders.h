// The standard folders of the four domains (user, local, network, system) on
// Linux: the Library folders' Logs, Application Support and Preferences
// mapped onto the XDG base directories and the FHS, the Applications and
// Downloads folders, and the process's private temporary folder.  The table
// is in platform/README.md.
//
//   Library folder + "Logs/..."                 user   ~/.local/state/osgrove/...
//                                               local  /var/log/osgrove/...
//   Library folder + "Application Support/..."  user   $XDG_DATA_HOME/... (~/.local/share)
//                                               local  /usr/local/share/...
//                                               system /usr/share/...
//   Library folder + "Preferences/..."          user   $XDG_CONFIG_HOME/... (~/.config)
//
// The user's Logs folder always lies in the home of the password database
// (never $HOME nor $XDG_STATE_HOME): the set-user-ID helper looks there for
// crash logs and must not let its caller's environment choose the place.
// Elsewhere the home is $HOME when it is absolute, else the password
// database's; an XDG variable counts only when it is absolute.  A process
// running set-user-ID reads none of these variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class FolderDomain { User, Local, Network, System };

// The domains in the order the platform lists them.
inline constexpr FolderDomain kAllFolderDomains[] = {FolderDomain::User, FolderDomain::Local, FolderDomain::Network,
                                                     FolderDomain::System};

// The Library folder of `domain` joined with `relative` ("Logs/Osgrove",
// "Application Support/Osgrove/KXMail Plugins"; leading, trailing and
// doubled slashes do not count).  None for a ".." component, a first
// component other than "Logs", "Application Support" and "Preferences",
// a domain without that folder, or the network domain.  With `create`, a
// missing folder of the user domain is made with its parents (mode 0700);
// none when that fails.  A set-user-ID process never creates folders.
std::optional<std::string> libraryPath(FolderDomain domain, std::string_view relative, bool create = false);

// The Applications folder of the domain: the user's ~/Applications; the
// local one is the main bundle's Info value "KXApplicationsFolder" when it
// is an absolute path, else "/opt/osgrove".  None for the other domains.
std::optional<std::string> applicationsFolder(FolderDomain domain);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs when it has the form "$HOME/..." or is
// absolute (quoted or not), else ~/Downloads.
std::string downloadsFolder();

// The home of the folders above (other than the Logs folder): $HOME when
// absolute, else the password database's, else "/".
std::string homeFolder();

// The process's private temporary folder: $TMPDIR when absolute (else /tmp)
// followed by "/osgrove-UID", made with mode 0700, and used only when it is
// a folder (not a link) owned by the process's user with mode 0700;
// otherwise a fresh folder "osgrove-UID-XXXXXX" beside it, made once for
// the process.  None when neither can be made.  Decided once per process.
std::optional<std::string> temporaryFolder();

// The decision of temporaryFolder() made afresh in `base` (tests).
std::optional<std::string> makePrivateTemporaryFolder(const std::string &base);
