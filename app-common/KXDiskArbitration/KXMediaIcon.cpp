#include "app-common/KXDiskArbitration/KXMediaIcon.h"

#include <unordered_map>

namespace {

struct InternEntry {
  const KXMediaIcon *raw = nullptr; // the entry's owner, for its destructor
  std::weak_ptr<KXMediaIcon> icon;
};

struct InternTable {
  std::mutex mutex;
  std::unordered_map<std::string, InternEntry> byURL;
};

InternTable &table() {
  static InternTable *t = new InternTable; // used until the process ends
  return *t;
}

} // namespace

std::shared_ptr<KXMediaIcon> KXMediaIcon::mediaIconWithURL(const std::string &url) {
  auto candidate = std::make_shared<KXMediaIcon>(url);
  std::shared_ptr<KXMediaIcon> found;
  {
    InternTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    InternEntry &entry = t.byURL[url];
    found = entry.icon.lock(); // null too for an icon being destroyed
    if (!found) {
      {
        std::lock_guard<std::mutex> own(candidate->m_);
        candidate->masterCopy_ = true;
        candidate->internedURL_ = url;
      }
      entry = InternEntry{candidate.get(), candidate};
      found = candidate;
    }
  }
  // An unused candidate goes here, outside the table's mutex.
  return found;
}

KXMediaIcon::~KXMediaIcon() {
  if (!masterCopy_)
    return;
  InternTable &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Only its own entry: a newer icon may have been interned for the URL
  // while this one was on its way out.
  auto it = t.byURL.find(internedURL_);
  if (it != t.byURL.end() && it->second.raw == this)
    t.byURL.erase(it);
}

std::string KXMediaIcon::url() const {
  std::lock_guard<std::mutex> own(m_);
  return url_;
}

void KXMediaIcon::setUrl(const std::string &url) {
  std::lock_guard<std::mutex> own(m_);
  url_ = url;
}

std::optional<KXImage> KXMediaIcon::icon() const {
  std::lock_guard<std::mutex> own(m_);
  return icon_;
}

void KXMediaIcon::setIcon(const std::optional<KXImage> &icon) {
  std::lock_guard<std::mutex> own(m_);
  icon_ = icon;
}

bool KXMediaIcon::masterCopy() const {
  std::lock_guard<std::mutex> own(m_);
  return masterCopy_;
}

size_t KXMediaIcon::hash() const { return std::hash<std::string>()(url()); }

std::shared_ptr<KXMediaIcon> KXMediaIcon::internedIconForURL(const std::string &url) {
  InternTable &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byURL.find(url);
  return it == t.byURL.end() ? nullptr : it->second.icon.lock();
}

size_t KXMediaIcon::internedCount() {
  InternTable &t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t count = 0;
  for (const auto &[url, entry] : t.byURL)
    count += !entry.icon.expired();
  return count;
}
