#include "platform/foundation/bundle.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/log.h"

namespace {

std::string parentFolder(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name that stays inside the folder it is joined to.
bool plainName(const std::string &name) {
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// The running program's path, or "".
std::string runningProgram() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
    return "";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

plist::Dictionary readInfo(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      log_printf("Unable to read bundle information %s: %s", path.c_str(), strerror(errno));
    return {};
  }
  struct stat st {};
  bool tooLarge = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > KXBundle::kMaximumInfoSize;
  close(fd);
  if (tooLarge) {
    log_printf("Bundle information %s is larger than %zu bytes; ignored", path.c_str(), KXBundle::kMaximumInfoSize);
    return {};
  }
  std::string error;
  std::optional<plist::Value> value = plist::Value::readFile(path, &error);
  if (!value) {
    log_printf("Unable to read bundle information %s: %s", path.c_str(), error.c_str());
    return {};
  }
  if (!value->dictionary()) {
    log_printf("Bundle information %s is not a dictionary; ignored", path.c_str());
    return {};
  }
  return *value->dictionary();
}

} // namespace

KXBundle::KXBundle(std::string path, std::string executable) : path_(std::move(path)), executable_(std::move(executable)) {
  while (path_.size() > 1 && path_.back() == '/')
    path_.pop_back();
}

std::shared_ptr<const KXBundle> KXBundle::mainBundle() {
  static std::shared_ptr<const KXBundle> bundle = bundleForExecutable(runningProgram());
  return bundle;
}

std::shared_ptr<const KXBundle> KXBundle::bundleForExecutable(const std::string &executable) {
  if (executable.empty() || executable[0] != '/')
    return nullptr;
  std::string programs = parentFolder(executable);
  std::string contents = parentFolder(programs);
  if (lastComponent(programs) != "MacOS" || lastComponent(contents) != "Contents")
    return nullptr;
  std::string path = parentFolder(contents);
  if (path.empty() || !isFolder(contents))
    return nullptr;
  return std::make_shared<const KXBundle>(path, executable);
}

std::shared_ptr<const KXBundle> KXBundle::bundleWithPath(const std::string &path) {
  if (path.empty() || !isFolder(path))
    return nullptr;
  return std::make_shared<const KXBundle>(path, "");
}

std::string KXBundle::executablePath() const {
  if (!executable_.empty())
    return executable_;
  const plist::Value *name = objectForInfoDictionaryKey("CFBundleExecutable");
  if (!name || !name->string() || name->string()->empty() || !plainName(*name->string()))
    return "";
  return path_ + "/Contents/MacOS/" + *name->string();
}

std::string KXBundle::resourcePath() const { return path_ + "/Contents/Resources"; }

const plist::Dictionary &KXBundle::infoDictionary() const {
  std::call_once(infoOnce_, [this] { info_ = readInfo(path_ + "/Contents/Info.plist"); });
  return info_;
}

const plist::Value *KXBundle::objectForInfoDictionaryKey(const std::string &key) const {
  const plist::Dictionary &info = infoDictionary();
  auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

std::optional<std::string> KXBundle::pathForResource(const std::string &name, const std::string &type) const {
  if (name.empty() || !plainName(name) || !plainName(type))
    return std::nullopt;
  std::string path = resourcePath() + "/" + name;
  if (!type.empty())
    path += "." + type;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return path;
}

std::string programResourceFile(const std::string &name) {
  const char *env = std::getenv("TAMSEL_RESOURCES_DIR");
  if (env && *env)
    return std::string(env) + "/" + name;
  return std::string(TAMSEL_BUILD_RESOURCES_DIR) + "/" + name;
}
