#include "platform/foundation/defaults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"

namespace {

std::mutex g_standardMutex;
std::string g_standardDomain = kTamselDefaultsDomain;
UserDefaults *g_standard = nullptr;

std::string homeFolder() {
  const char *home = getenv("HOME");
  if (home && *home == '/')
    return home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

// Creates `dir` and its missing parents (new folders private to the user).
bool makeFolders(const std::string &dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty())
      continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// A command-line value: a property list when it reads as one, else the text.
plist::Value argumentValue(const std::string &text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && text[start] == '<') {
    std::string doc = text;
    if (text.find("<plist") == std::string::npos)
      doc = "<plist version=\"1.0\">" + text + "</plist>";
    if (auto v = plist::Value::parse(doc))
      return *v;
  }
  return plist::Value(text);
}

const char *skipSpaceAndSign(const char *s, bool *negative = nullptr) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
    s++;
  if (negative)
    *negative = *s == '-';
  if (*s == '+' || *s == '-')
    s++;
  return s;
}

} // namespace

UserDefaults &UserDefaults::standard() {
  std::lock_guard<std::mutex> lock(g_standardMutex);
  if (!g_standard)
    g_standard = new UserDefaults(g_standardDomain); // lives as long as the process
  return *g_standard;
}

void UserDefaults::setStandardDomain(const std::string &domain) {
  std::lock_guard<std::mutex> lock(g_standardMutex);
  if (g_standard) {
    log_printf("UserDefaults: standard domain already in use; %s ignored", domain.c_str());
    return;
  }
  g_standardDomain = domain;
}

void UserDefaults::setArguments(int argc, const char *const *argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++)
    if (argv[i])
      args.emplace_back(argv[i]);
  standard().setArgumentList(args);
}

std::string UserDefaults::defaultPath(const std::string &domain) {
  std::string base;
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') // relative values are invalid and ignored
    base = xdg;
  else
    base = homeFolder() + "/.config";
  // A domain names a file in our folder, never another place.
  std::string file = domain;
  for (char &c : file)
    if (c == '/')
      c = '_';
  if (file.empty() || file == "." || file == "..")
    file = "_" + file;
  return base + "/Tamsel/" + file + ".plist";
}

UserDefaults::UserDefaults(const std::string &domain, const std::string &path)
    : domain_(domain), path_(path.empty() ? defaultPath(domain) : path) {}

void UserDefaults::setArgumentList(const std::vector<std::string> &args) {
  plist::Dictionary d;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    const std::string &a = args[i];
    if (a.size() < 2 || a[0] != '-')
      continue;
    d[a.substr(1)] = argumentValue(args[i + 1]);
    i++; // the value is consumed
  }
  std::lock_guard<std::mutex> lock(m_);
  arguments_ = std::move(d);
}

void UserDefaults::registerDefaults(const plist::Dictionary &defaults) {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto &[k, v] : defaults)
    registered_[k] = v;
}

void UserDefaults::ensureLoadedLocked() const {
  if (loaded_)
    return;
  Error e;
  if (!const_cast<UserDefaults *>(this)->loadLocked(&e))
    log_printf("UserDefaults: %s", e.localizedDescription().c_str());
}

bool UserDefaults::loadLocked(Error *error) {
  loaded_ = true;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      persistent_.clear();
      return true;
    }
    return setError(error, Error::posix(errno, path_ + ": " + strerror(errno)));
  }
  std::string why;
  auto v = plist::Value::readFile(path_, &why);
  if (!v)
    return setError(error, Error::posix(EINVAL, "could not read defaults " + why));
  if (!v->isDictionary())
    return setError(error, Error::posix(EINVAL, "could not read defaults " + path_ + ": not a dictionary"));
  persistent_ = *v->dictionary();
  return true;
}

bool UserDefaults::saveLocked(Error *error) {
  std::string dir = path_.substr(0, path_.rfind('/'));
  if (!dir.empty() && !makeFolders(dir))
    return setError(error, Error::posix(errno, dir + ": " + strerror(errno)));
  std::string why;
  if (!plist::Value(persistent_).writeFile(path_, plist::Format::XML, &why, 0600))
    return setError(error, Error::posix(EIO, "could not write defaults " + why));
  return true;
}

const plist::Value *UserDefaults::lookupLocked(const std::string &key) const {
  ensureLoadedLocked();
  for (const plist::Dictionary *d : {&arguments_, &persistent_, &registered_}) {
    auto it = d->find(key);
    if (it != d->end())
      return &it->second;
  }
  return nullptr;
}

std::optional<plist::Value> UserDefaults::objectForKey(const std::string &key) const {
  std::lock_guard<std::mutex> lock(m_);
  const plist::Value *v = lookupLocked(key);
  if (!v)
    return std::nullopt;
  return *v;
}

bool UserDefaults::boolForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (!v)
    return false;
  if (auto b = v->boolean())
    return *b;
  if (auto i = v->integer())
    return *i != 0;
  if (auto r = v->real())
    return *r != 0;
  if (auto s = v->string()) {
    const char *p = skipSpaceAndSign(s->c_str());
    while (*p == '0')
      p++;
    return *p && strchr("YyTt123456789", *p);
  }
  return false;
}

int64_t UserDefaults::integerForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (!v)
    return 0;
  if (auto i = v->integer())
    return *i;
  if (auto b = v->boolean())
    return *b ? 1 : 0;
  if (auto r = v->real()) {
    if (std::isnan(*r))
      return 0;
    if (*r >= 9.2233720368547758e18)
      return std::numeric_limits<int64_t>::max();
    if (*r <= -9.2233720368547758e18)
      return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*r);
  }
  if (auto s = v->string()) {
    bool negative = false;
    const char *p = skipSpaceAndSign(s->c_str(), &negative);
    uint64_t acc = 0;
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    for (; *p >= '0' && *p <= '9'; p++) {
      acc = acc * 10 + static_cast<uint64_t>(*p - '0');
      if (acc > limit) {
        acc = limit;
        while (p[1] >= '0' && p[1] <= '9')
          p++;
      }
    }
    return negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  }
  return 0;
}

double UserDefaults::doubleForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (!v)
    return 0;
  if (auto r = v->real())
    return *r;
  if (auto i = v->integer())
    return static_cast<double>(*i);
  if (auto b = v->boolean())
    return *b ? 1 : 0;
  if (auto s = v->string())
    return strtod(s->c_str(), nullptr);
  return 0;
}

std::string UserDefaults::stringForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (!v)
    return {};
  if (auto s = v->string())
    return *s;
  if (auto i = v->integer())
    return std::to_string(*i);
  if (auto b = v->boolean())
    return *b ? "1" : "0";
  if (auto r = v->real()) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", *r);
    return buf;
  }
  return {};
}

std::optional<plist::Array> UserDefaults::arrayForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (v && v->array())
    return *v->array();
  return std::nullopt;
}

std::optional<plist::Dictionary> UserDefaults::dictionaryForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (v && v->dictionary())
    return *v->dictionary();
  return std::nullopt;
}

std::optional<plist::Data> UserDefaults::dataForKey(const std::string &key) const {
  auto v = objectForKey(key);
  if (v && v->data())
    return *v->data();
  return std::nullopt;
}

bool UserDefaults::setObject(const std::string &key, const plist::Value &value, Error *error) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(m_);
    ensureLoadedLocked();
    persistent_[key] = value;
    ok = saveLocked(error);
  }
  NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification, this);
  return ok;
}

bool UserDefaults::removeObject(const std::string &key, Error *error) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(m_);
    ensureLoadedLocked();
    if (!persistent_.erase(key))
      return true;
    ok = saveLocked(error);
  }
  NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification, this);
  return ok;
}

bool UserDefaults::synchronize(Error *error) {
  std::lock_guard<std::mutex> lock(m_);
  return loadLocked(error);
}

plist::Dictionary UserDefaults::persistentDomain() const {
  std::lock_guard<std::mutex> lock(m_);
  ensureLoadedLocked();
  return persistent_;
}

plist::Dictionary UserDefaults::registrationDomain() const {
  std::lock_guard<std::mutex> lock(m_);
  return registered_;
}

plist::Dictionary UserDefaults::argumentDomain() const {
  std::lock_guard<std::mutex> lock(m_);
  return arguments_;
}

plist::Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard<std::mutex> lock(m_);
  ensureLoadedLocked();
  plist::Dictionary all = registered_;
  for (const auto &[k, v] : persistent_)
    all[k] = v;
  for (const auto &[k, v] : arguments_)
    all[k] = v;
  return all;
}
