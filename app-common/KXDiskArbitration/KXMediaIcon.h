// Media icons interned by the URL of their icon file, so that every disk
// with the same icon shares one 32-by-32 image.
//
// The intern table holds weak references and has a mutex of its own, taken
// for every look-up, insertion and removal: an interned icon leaves the
// table when it is destroyed, and its last reference can go from a disk's
// flushCachedInformation on any thread, without the global lock.  The
// table's mutex is taken last (after the global lock and a disk's lock) and
// no icon is destroyed while it is held.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/disk/KXDisk.h"

class KXMediaIcon {
public:
  // The interned icon for the URL: the one in the table when there is one,
  // else a new one, entered in the table.  Its image is not made here.
  static std::shared_ptr<KXMediaIcon> mediaIconWithURL(const std::string &url);

  explicit KXMediaIcon(std::string url) : url_(std::move(url)) {}
  ~KXMediaIcon();
  KXMediaIcon(const KXMediaIcon &) = delete;
  KXMediaIcon &operator=(const KXMediaIcon &) = delete;

  std::string url() const;
  void setUrl(const std::string &url);
  std::optional<KXImage> icon() const;
  void setIcon(const std::optional<KXImage> &icon);
  // This object is the one in the table.
  bool masterCopy() const;

  // Equal: the same URL.
  bool isEqual(const KXMediaIcon &other) const { return url() == other.url(); }
  size_t hash() const;

  // Tests: the icon the table holds for a URL (null when none), and how many
  // live icons it holds, read under the table's mutex.
  static std::shared_ptr<KXMediaIcon> internedIconForURL(const std::string &url);
  static size_t internedCount();

private:
  mutable std::mutex m_; // the properties
  std::string url_;
  std::optional<KXImage> icon_;
  bool masterCopy_ = false;
  std::string internedURL_; // its key in the table (the URL when interned)
};
