#include "app-common/diskaccess/TMAuthorisationController.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"

namespace {

int interactionLevel(const KXDiskCacheOptions *options) { return options && options->allowInteraction() ? 1 : 0; }

// The desktop's own services, never listed as users of a disk.
bool isSystemProcess(const std::string &name) {
  static const char *const kSkipped[] = {"coreservicesd", "Finder", "mds", "fseventsd", "notifyd"};
  for (const char *skipped : kSkipped)
    if (name == skipped)
      return true;
  return false;
}

// The XDG application folders, most important first.
std::vector<std::string> applicationFolders() {
  std::vector<std::string> folders;
  const char *dataHome = getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/')
    folders.push_back(dataHome);
  else if (const char *home = getenv("HOME"); home && home[0] == '/')
    folders.push_back(std::string(home) + "/.local/share");
  const char *dataDirs = getenv("XDG_DATA_DIRS");
  std::string dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/')
      folders.push_back(dir);
    start = end + 1;
  }
  for (std::string &folder : folders)
    folder += "/applications";
  return folders;
}

// The Icon key of the [Desktop Entry] group of a desktop file.
std::optional<std::string> desktopEntryIcon(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.compare(0, 4, "Icon") != 0)
      continue;
    size_t at = 4;
    while (at < line.size() && line[at] == ' ')
      at++;
    if (at >= line.size() || line[at] != '=')
      continue;
    at++;
    while (at < line.size() && line[at] == ' ')
      at++;
    std::string value = line.substr(at);
    if (value.empty())
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

} // namespace

int TMAuthorisationController::fdForAccessToDisk(const std::string &path, const KXDiskCacheOptions *options,
                                                 int32_t *error) {
  int flags = options ? options->openFlags() : O_RDONLY;
  int fd = -1;
  int status = auth_openx(path.c_str(), flags, 0, interactionLevel(options), nullptr, &fd);
  if (status == 0)
    return fd;
  if (error)
    *error = status;
  return -1;
}

int TMAuthorisationController::fdForReadAccessToDisk(const std::string &path, bool allowInteraction,
                                                     int32_t *error) {
  KXDiskCacheOptions options;
  options.setAllowInteraction(allowInteraction);
  return fdForAccessToDisk(path, &options, error);
}

int TMAuthorisationController::fdForWriteAccessToDisk(const std::string &path, bool allowInteraction,
                                                      int32_t *error) {
  KXDiskCacheOptions options;
  options.setWritable(true);
  options.setAllowInteraction(allowInteraction);
  return fdForAccessToDisk(path, &options, error);
}

bool TMAuthorisationController::authoriseReadAccessForDisk(const std::string &path, bool allowInteraction) {
  int status = authorise_access(path.c_str(), O_RDONLY, allowInteraction ? 1 : 0);
  if (status == 0)
    return true;
  log_printf("Error %d trying to authorise read access for \"%s\".", status, path.c_str());
  return false;
}

bool TMAuthorisationController::authoriseWriteAccessForDisk(const std::string &path, bool allowInteraction) {
  int status = authorise_access(path.c_str(), O_RDWR, allowInteraction ? 1 : 0);
  if (status == 0)
    return true;
  log_printf("Error %d trying to authorise write access for \"%s\".", status, path.c_str());
  return false;
}

void TMAuthorisationController::revokeReadAccessForDisk(const std::string &path) {
  int status = revoke_access(path.c_str(), 0);
  if (status != 0)
    log_printf("Error %d trying to revoke read access for \"%s\".", status, path.c_str());
}

void TMAuthorisationController::revokeWriteAccessForDisk(const std::string &path) {
  int status = revoke_access(path.c_str(), 1);
  if (status != 0)
    log_printf("Error %d trying to revoke write access for \"%s\".", status, path.c_str());
}

bool TMAuthorisationController::authoriseAccessForEverythingAllowingInteraction(bool allowInteraction) {
  return authorise_global(kGlobalAccessRight, allowInteraction ? 1 : 0) == 0;
}

std::optional<std::vector<TMDiskProcess>> TMAuthorisationController::processesUsingDisk(const std::string &disk) {
  std::optional<std::string> data;
  int32_t status =
      KXHelperTool::sharedInstance().performCommand(stringWithArguments({"processes_using_disk", disk}), &data);
  return processesFromReply(status, data);
}

// The helper answers lsof's wait status, and lsof exits 1 when no process
// has the disk open: that exit with nothing listed is an idle disk, not a
// failure.  lsof's own failures (a complaint on its standard error, a
// program that cannot run) the helper answers with an errno, a failure.
std::optional<std::vector<TMDiskProcess>>
TMAuthorisationController::processesFromReply(int32_t status, const std::optional<std::string> &data) {
  bool idle = status != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1 && (!data || data->empty());
  if (status != 0 && !idle)
    return std::nullopt;
  std::vector<TMDiskProcess> processes;
  if (!data)
    return processes;
  const std::string &text = *data;
  size_t at = 0;
  for (;;) {
    std::string fields[3];
    size_t next = at;
    bool complete = true;
    for (std::string &field : fields) {
      size_t end = text.find('\n', next);
      if (end == std::string::npos) {
        complete = false;
        break;
      }
      field = end > next ? text.substr(next + 1, end - next - 1) : std::string();
      next = end + 1;
    }
    if (!complete)
      break;
    at = next;
    if (isSystemProcess(fields[1]))
      continue;
    processes.push_back({fields[0], KXStringWithIcon(fields[1], iconForApplicationNamed(fields[1])), fields[2]});
  }
  return processes;
}

std::optional<KXImage> TMAuthorisationController::iconForApplicationNamed(const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  for (const std::string &folder : applicationFolders()) {
    std::string path = folder + "/" + name + ".desktop";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    std::optional<std::string> icon = desktopEntryIcon(path);
    if (!icon)
      return std::nullopt;
    KXImage image;
    if ((*icon)[0] == '/')
      image.filePath = *icon;
    else
      image.iconNames = {*icon};
    return image;
  }
  return std::nullopt;
}
