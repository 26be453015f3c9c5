#include "shared/model/PartitionSupportCapabilities.h"

#include <cctype>
#include <type_traits>

const char *const kFormatVolumeName = "kFormatVolumeName";
const char *const kFormatFilesystemSupportClass = "kFormatFilesystemSupportClass";
const char *const kFormatClusterSize = "kFormatClusterSize";
const char *const kFormatOperationController = "kFormatOperationController";

const char *const kPropVolumeName = "kPropVolumeName";
const char *const kPropFSType = "kPropFSType";
const char *const kPropFreeCount = "kPropFreeCount";
const char *const kPropClusterSize = "kPropClusterSize";
const char *const kPropNumClusters = "kPropNumClusters";
const char *const kPropSectorSize = "kPropSectorSize";
const char *const kPropHiddenSectors = "kPropHiddenSectors";

const char *const kSupportClass = "kSupportClass";

const char *const PartitionSupportErrorDomain = "PartitionSupportErrorDomain";

// ---------------------------------------------------------------- FormatValue

uint64_t FormatValue::uint64Value() const {
  if (auto u = std::get_if<uint64_t>(&v_))
    return *u;
  if (auto i = std::get_if<int64_t>(&v_))
    return uint64_t(*i);
  if (auto b = std::get_if<bool>(&v_))
    return *b ? 1 : 0;
  return 0;
}

int64_t FormatValue::int64Value() const { return int64_t(uint64Value()); }

bool FormatValue::boolValue() const {
  if (auto b = std::get_if<bool>(&v_))
    return *b;
  if (isNumber())
    return uint64Value() != 0;
  if (auto s = std::get_if<std::string>(&v_)) {
    for (char c : *s) {
      if (std::isspace(static_cast<unsigned char>(c)))
        continue;
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
  }
  return false;
}

std::string FormatValue::stringValue() const {
  if (auto s = std::get_if<std::string>(&v_))
    return *s;
  return {};
}

const PartitionSupportClass *FormatValue::supportClass() const {
  if (auto c = std::get_if<const PartitionSupportClass *>(&v_))
    return *c;
  return nullptr;
}

std::shared_ptr<PartitionRef> FormatValue::partitionRef() const {
  if (auto r = std::get_if<std::shared_ptr<PartitionRef>>(&v_))
    return *r;
  return nullptr;
}

std::shared_ptr<KXOperationControllerServices> FormatValue::operationController() const {
  if (auto c = std::get_if<std::weak_ptr<KXOperationControllerServices>>(&v_))
    return c->lock();
  return nullptr;
}

std::string FormatValue::description() const {
  struct Describe {
    std::string operator()(FormatNull) const { return "<null>"; }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(const std::string &s) const { return s; }
    std::string operator()(const PartitionSupportClass *c) const { return c ? c->className() : "(null)"; }
    std::string operator()(const std::shared_ptr<PartitionRef> &r) const { return r ? r->description() : "(null)"; }
    std::string operator()(const std::weak_ptr<KXOperationControllerServices> &c) const {
      return c.expired() ? "(null)" : "<KXOperationController>";
    }
  };
  return std::visit(Describe{}, v_);
}

bool FormatValue::operator==(const FormatValue &other) const {
  if (v_.index() != other.v_.index())
    return false;
  return std::visit(
      [&](const auto &mine) {
        using T = std::decay_t<decltype(mine)>;
        const T &theirs = std::get<T>(other.v_);
        if constexpr (std::is_same_v<T, std::weak_ptr<KXOperationControllerServices>>)
          return !mine.owner_before(theirs) && !theirs.owner_before(mine);
        else
          return mine == theirs;
      },
      v_);
}

// ---------------------------------------------------------------- FormatParameters

FormatParameters::FormatParameters(std::initializer_list<Entry> entries) {
  for (const Entry &e : entries)
    set(e.first, e.second);
}

void FormatParameters::set(const std::string &key, FormatValue value) {
  for (Entry &e : entries_)
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  entries_.emplace_back(key, std::move(value));
}

void FormatParameters::remove(const std::string &key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) {
      entries_.erase(it);
      return;
    }
}

const FormatValue *FormatParameters::find(const std::string &key) const {
  for (const Entry &e : entries_)
    if (e.first == key)
      return &e.second;
  return nullptr;
}

bool FormatValue::isSetFlag() const {
  return isNull() || ((isNumber() || std::holds_alternative<bool>(v_)) && boolValue());
}

bool FormatParameters::isFlagSet(const std::string &key) const {
  const FormatValue *v = find(key);
  return v && v->isSetFlag();
}

const PartitionSupportClass *FormatParameters::supportClass() const {
  const FormatValue *v = find(kFormatFilesystemSupportClass);
  return v ? v->supportClass() : nullptr;
}

std::vector<std::string> FormatParameters::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry &e : entries_)
    out.push_back(e.first);
  return out;
}

std::string FormatParameters::description() const {
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); i++)
    out += (i ? "; " : "") + entries_[i].first + " = " + entries_[i].second.description();
  return out + "}";
}
