// The partition type table: scheme-neutral type names, their display names
// and menu tags, their MBR codes, GPT type GUIDs and Apple type strings, the
// types each scheme accepts, and the support class registered for a type.
// Loaded once from the resource partitionTypeInfo.plist.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class PartitionSupportClass;

class PartitionTypeMap {
public:
  // The one table, loaded on first use from the bundle resource.
  static PartitionTypeMap &sharedPartitionTypeMap();
  // Where the shared table is loaded from: $TAMSEL_RESOURCES_DIR, else the
  // build tree's Resources folder.
  static std::string resourcePath();
  // The path of a bundle resource file of that name (same search order:
  // programResourceFile of platform/foundation/bundle.h).
  static std::string resourceFile(const std::string &name);

  // A table loaded from a property-list file (XML or binary).  A missing or
  // unreadable file leaves a table with only the 256 generic PC names.
  explicit PartitionTypeMap(const std::string &plistPath);
  // A table from parsed contents (tests).
  struct Contents {
    std::map<std::string, std::string> displayNames;
    std::map<std::string, std::string> pcTypes;   // hex code text -> type
    std::map<std::string, std::string> gptTypes;  // GUID text -> type
    std::set<std::string> appleTypes;
    std::set<std::string> pcCHSTypes;             // hex code text
  };
  explicit PartitionTypeMap(const Contents &contents);

  void registerPartitionType(const std::string &type, const std::string &displayName);
  void registerPartitionType(const std::string &type, const PartitionSupportClass *supportClass);

  std::optional<std::string> genericDisplayNameForPartitionType(const std::string &type) const;
  const PartitionSupportClass *supportClassForPartitionType(const std::string &type,
                                                            const std::string &schemeClass) const;
  std::vector<std::string> knownPartitionTypes() const;
  std::vector<std::string> knownDisplayTypes() const;
  struct DisplayTypeInfo {
    int64_t tag;
    std::string partType;
    std::string displayName;
  };
  std::vector<DisplayTypeInfo> knownDisplayTypesWithExtraInfo() const;
  int32_t tagForPartitionType(const std::string &type, const std::string &schemeClass) const;
  std::optional<std::string> partitionTypeForTag(int64_t tag) const;
  std::optional<std::string> partitionTypeFromPCTypeCode(uint32_t code) const;
  // GUIDs are canonical upper-case text ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").
  std::optional<std::string> partitionTypeFromGUID(const std::string &guid) const;
  std::optional<std::string> guidFromPartitionType(const std::string &type) const;
  uint32_t pcTypeCodeFromPartitionType(const std::string &type) const;
  bool pcTypeCodeIsCHS(uint32_t code) const { return pcCHSPartitionTypes_.count(code) != 0; }
  bool partitionTypeUsesCHS(const std::string &type) const { return pcTypeCodeIsCHS(pcTypeCodeFromPartitionType(type)); }
  bool isKnownType(const std::string &type, const std::string &schemeClass) const;
  // Scheme class name -> the type names it accepts.
  const std::map<std::string, std::set<std::string>> &schemeTypes() const { return schemeTypes_; }
  bool loaded() const { return loaded_; }

  // Canonical upper-case GUID text, or nullopt when `text` is not a GUID.
  static std::optional<std::string> canonicalGUID(const std::string &text);

private:
  void load(const Contents &contents);
  void assignTag(const std::string &type);

  bool loaded_ = false;
  std::map<std::string, std::variant<std::string, const PartitionSupportClass *>> partitionTypes_;
  std::map<std::string, std::string> displayNames_;
  std::array<std::string, 256> pcPartitionTypes_;
  std::map<std::string, uint32_t> inversePCPartitionTypeMap_;
  std::map<std::string, std::string> guidPartitionTypes_;
  std::map<std::string, std::string> inverseGUIDPartitionTypeMap_;
  std::set<std::string> applePartitionTypes_;
  std::set<uint32_t> pcCHSPartitionTypes_;
  std::map<int64_t, std::string> tagMap_;
  std::map<std::string, int64_t> inverseTagMap_;
  uint32_t nextTag_ = 1;
  std::map<std::string, std::set<std::string>> schemeTypes_;
};

// What runs once, right after the shared table has been made and stored:
// the map detector installs it so that the support classes, which it
// registers when it is made, are in the table whichever of the two is asked
// for first.  Null: nothing runs.
using PartitionTypeMapCreationHook = void (*)();
void setPartitionTypeMapCreationHook(PartitionTypeMapCreationHook hook);
// Whether the shared table has been made.
bool partitionTypeMapExists();
