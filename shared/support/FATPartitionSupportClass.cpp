/*
 * Connects the partition model to the FAT engine: it reads a volume's facts into the partition,
 * resizes, names and formats the volume, and collects its used blocks. The methods that reach the
 * disk through a DiskCache open a fat_volume on it and close the volume before the cache.
 * updateFileSystemData() stores the engine's parameter record as a partition attribute, and an
 * uncommitted resize later computes from that record instead of the disk. Resizing and formatting
 * both ask the context whether to commit; without a commit only the model changes. Labels pass
 * through one process-wide code page chosen from the locale, and resizes share one progress phase.
 */
#include "shared/support/FATPartitionSupportClass.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/KXResourceHolder.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/maps/pc/chs.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/WholeDiskVolumeProbe.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

// The attribute holds the raw bytes of a fat_format_parameters record. Reading a volume and a
// committed resize write it; a resize that does not commit depends on it.
const char *const kFATFormatParametersAttribute = "fatFormatParameters";
// The background job is scheduled under this key and updateFileSystemData() looks its result up
// under the same one, so both uses must stay equal.
const char *const kFATMinimumSizeDetail = "minimumSize";
const char *const FATErrorDomain = "FATErrorDomain";

namespace {

const char *const kOEMNameKey = "OEM Name";
const char *const kNumFATsKey = "Num FATs";
// Besides naming a property for display, this key is how roundSizeInBytes() finds the start of the
// data area again.
const char *const kDataOffsetKey = "Data Offset";

// ---------------------------------------------------------------- code page

struct CodepageState {
  // Guards both fields below; codepage() keeps it locked through the folder load and the lookup,
  // so two threads cannot load at once.
  std::mutex lock;
  // Stays true when the page is forgotten, so the folder is loaded at most once in a process.
  bool folderLoaded = false;
  const fat_codepage *page = nullptr;
  static CodepageState &shared() {
    // Allocated once and never deleted, so code that runs during static destruction can still use
    // it.
    static CodepageState *state = new CodepageState;
    return *state;
  }
};

// The language and territory of the locale ("ja_JP.UTF-8" -> "ja_JP").
std::string localeName() {
  // LC_ALL overrides LC_CTYPE, which overrides LANG, as POSIX orders them; a variable set to an
  // empty string counts as unset. The value is returned whole, and systemEncoding() cuts it into
  // its parts.
  for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && *value)
      return value;
  }
  return {};
}

// ---------------------------------------------------------------- helpers

// `text` in upper case, character by character (Unicode rules, whatever the
// process locale); bytes that are not UTF-8 stay as they are.
std::string upperCase(const std::string &text) {
  // Created on the first call and kept. If the system lacks this locale the handle is null and the
  // characters pass through unchanged.
  static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte. For "é" (C3 A9), 0xC3 >> 5 is 6, so n is 2. The payload is
    // then 0x03 << 6 | 0x29 = 0xE9, which becomes 0xC9 in upper case and is written as C3 89.
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    bool valid = n != 0 && i + n <= text.size();
    uint32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; valid && k < n; k++) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Only one byte is copied before decoding starts again, so a valid character right after a
    // broken sequence is still recognised.
    if (!valid) {
      out.push_back(text[i++]);
      continue;
    }
    if (unicode)
      c = uint32_t(towupper_l(wint_t(c), unicode));
    // The output length follows the converted character, not n, because an upper-case form may
    // need a different number of bytes. The input still advances by n.
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
    i += n;
  }
  return out;
}

// Rounds up, so a partly used block counts as a whole one: 1000001 bytes in blocks of 512 give
// 1954. A zero divisor gives 0, and a + b - 1 must fit in 64 bits.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// `format` with its first "%@" replaced by `value`.
std::string fillIn(const std::string &format, const std::string &value) {
  std::string text = format;
  size_t at = text.find("%@");
  if (at != std::string::npos)
    text.replace(at, 2, value);
  return text;
}

// A plain memory image of the struct, so it can be read back only by code with the same layout;
// recordFromValue() checks the size and nothing else.
TMValue recordValue(const fat_format_parameters &record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return TMValue(std::move(bytes));
}

// The record an attribute holds; false when it holds none.
bool recordFromValue(const TMValue &value, fat_format_parameters &record) {
  const std::vector<uint8_t> *bytes = value.bytesValue();
  if (!bytes || bytes->size() != sizeof record)
    return false;
  std::memcpy(&record, bytes->data(), sizeof record);
  return true;
}

const char *typeName(int type) {
  switch (type) {
  case FAT12:
    return "FAT12";
  case FAT16:
    return "FAT16";
  case FAT32:
    return "FAT32";
  }
  return nullptr;
}

// The engine's error, in the resize's domains.
Error resizeError(int engineError) {
  // An engine error without a case of its own falls to the default, which keeps its number under
  // "FATError". The FAT12 refusals in resizeVolumeToSize() take that way with FAT_ERR_INVALID.
  switch (engineError) {
  case FAT_ERR_TOO_SMALL:
    return Error(FATErrorDomain, kFATErrorNotEnoughFreeSpace,
                 {{kErrorLocalizedDescriptionKey,
                   KXLocalizedString("FAT filesystem resize failed because there is not enough free space to shrink "
                                     "the filesystem to the requested size. Try again after increasing the size of "
                                     "the partition.")}});
  case FAT_ERR_IO:
    // 5 is EIO in the POSIX domain.
    return Error(kPOSIXErrorDomain, 5,
                 {{kErrorLocalizedDescriptionKey,
                   KXLocalizedString(
                       "FAT filesystem resize failed because there was a problem reading or writing to the disk.")}});
  case FAT_ERR_INCONSISTENT:
    return Error(PartitionSupportErrorDomain, kPartitionSupportErrorInconsistent,
                 {{kErrorLocalizedDescriptionKey,
                   KXLocalizedString("FAT filesystem resize failed because the volume is inconsistent. Check your "
                                     "filesystem for errors (using Disk Utility or Windows, for example).")}});
  default:
    return Error(PartitionSupportErrorDomain, kPartitionSupportErrorOther, {{"FATError", std::to_string(engineError)}});
  }
}

// Gives fat_fs_close() the void pointer signature a KXResourceHolder needs, so that the holder can
// own an open volume.
void releaseVolume(void *volume) { fat_fs_close(static_cast<fat_volume *>(volume)); }

// The cluster size a request asks for, when it asks.
std::optional<uint32_t> clusterSizeOf(const FormatParameters *parameters) {
  // The result is in bytes; callers divide it by the sector size. Null parameters, a missing entry
  // and a value that is not a number all count as no request.
  if (!parameters)
    return std::nullopt;
  const FormatValue *value = parameters->find(kFormatClusterSize);
  if (!value || !value->isNumber())
    return std::nullopt;
  return uint32_t(value->uint64Value());
}


// Where the volume sits on its disk, in the boot sector: the hidden sectors
// count the volume's own sectors before it, and the geometry is the one the
// disk's MBR addresses use (PC and GUID maps), else the 255 heads and 63
// sectors per track other formatters write.  Tools on other systems refuse
// a volume whose geometry is zero.
void setPlacementOnDisk(fat_volume *volume, const PartitionObj &partition) {
  const uint32_t bytesPerSector = fat_fs_get_bpb(volume)->bytes_per_sector;
  // A partition that starts at 1048576 bytes has 2048 hidden sectors of 512 bytes. A zero sector
  // size is turned into a value beyond 32 bits, so it takes the warning path below and the field
  // keeps its old value.
  const uint64_t hidden = bytesPerSector ? uint64_t(partition.baseInBytes()) / bytesPerSector : ~0ull;
  if (hidden > 0xFFFFFFFFull)
    log_printf("warning: couldn't update hidden sectors for FAT volume");
  else
    fat_fs_set_hidden_sectors(volume, uint32_t(hidden));
  chs geometry{0, 255, 63};
  const PartitionMap *map = partition.partitionMap();
  // The cast picks the maps that carry MBR boot code. With another kind of map, no map or no
  // device, the 255 and 63 set above remain.
  if (map && map->device() && dynamic_cast<const PartitionMapHasMBRBootCode *>(map))
    geometry = chs_geometry_for_disk(*map->device());
  // A computed geometry with a zero in either field is replaced as a whole, never half kept.
  if (geometry.head == 0 || geometry.sector == 0)
    geometry = chs{0, 255, 63};
  fat_fs_set_geometry(volume, geometry.head, geometry.sector);
}

} // namespace

// ---------------------------------------------------------------- the class

const FATPartitionSupportClass &FATPartitionSupportClass::shared() {
  static const FATPartitionSupportClass cls;
  return cls;
}

std::unique_ptr<PartitionSupportObject> FATPartitionSupportClass::makeSupportObject(PartitionObj &partition) const {
  return std::make_unique<FATPartitionSupportObject>(partition);
}

// The list is built on the first call and lives as long as the program, so callers may keep the
// reference.
const std::vector<std::string> &FATPartitionSupportClass::partitionTypes() {
  static const std::vector<std::string> types{
      "DOS_FAT_12",         "DOS_FAT_12_Hidden",      "DOS_FAT_16",
      "DOS_FAT_16_Hidden",  "DOS_FAT_16_S",           "DOS_FAT_16_S_FreeDOS",
      "DOS_FAT_16_S_Hidden", "DOS_FAT_32",            "DOS_FAT_32_FreeDOS",
      "DOS_FAT_32_Hidden",  "NEC_FAT_16_Big_Sectors", "Olivetti_Service_Partition",
      "Windows_FAT_16",     "Windows_FAT_16_Hidden",  "Windows_FAT_32",
      "Windows_FAT_32_FreeDOS", "Windows_FAT_32_Hidden", "ATT_FAT_16_Big_Sectors",
      "EFI_System_Partition"};
  return types;
}

uint64_t FATPartitionSupportClass::roundSizeInBytes(uint64_t bytes, const PartitionObj *partition) const {
  if (!partition)
    return bytes;
  // Cluster boundaries are counted from the data offset, not from the start of the volume. With an
  // offset of 10240 and clusters of 4096, 1000000 bytes leave (1000000 - 10240) % 4096 = 2624 over
  // and become 997376. Without both properties, or with a zero cluster size, the size is returned
  // unrounded.
  const TMValue offset = partition->getFilesystemProperty(kDataOffsetKey);
  const TMValue cluster = partition->getFilesystemProperty(kPropClusterSize);
  if (!offset.isNumber() || !cluster.isNumber() || cluster.uint64Value() == 0)
    return bytes;
  return bytes - (bytes - offset.uint64Value()) % cluster.uint64Value();
}

std::string FATPartitionSupportClass::formattedParametersFromFormatParameters(const FormatParameters &parameters) const {
  std::vector<std::string> items;
  for (const auto &[key, value] : parameters) {
    // Parameters appear in the order the container yields them. The support class entry is skipped
    // because it selects the formatter and is no setting of the volume; an unknown key is still
    // shown, so that it does not go unnoticed.
    if (key == kFormatVolumeName)
      items.push_back(fillIn(KXLocalizedString("Volume Name: “%@”"), value.stringValue()));
    else if (key == kFormatClusterSize)
      items.push_back(fillIn(KXLocalizedString("Cluster Size: %@"), sizeStringFromUnsignedLongLong(value.uint64Value(), 2)));
    else if (key == kFormatFilesystemSupportClass)
      continue;
    else
      items.push_back(fillIn(fillIn(KXLocalizedString("<Unknown Parameter: %@ = %@>"), key), value.description()));
  }
  std::string text;
  for (size_t i = 0; i < items.size(); i++)
    text += (i ? ", " : "") + items[i];
  return text;
}

uint32_t FATPartitionSupportClass::systemEncoding() {
  // "ja_JP.UTF-8" splits into language "ja" and territory "JP". The territory matters for "zh"
  // alone, where TW and HK choose another encoding than the rest. A language outside the table,
  // such as that of the "C" locale, gives 0, which codepageNumberForEncoding() turns into 850.
  const std::string locale = localeName();
  const std::string language = locale.substr(0, locale.find_first_of("_.@"));
  const std::string territory =
      locale.size() > language.size() && locale[language.size()] == '_' ? locale.substr(language.size() + 1, 2) : "";
  struct Row {
    const char *language;
    uint32_t encoding;
  };
  static const Row rows[] = {{"ja", 1},  {"ko", 3},  {"ar", 4},  {"he", 5},  {"el", 6},  {"ru", 7},
                             {"uk", 7},  {"be", 7},  {"bg", 7},  {"mk", 7},  {"sr", 7},  {"th", 21},
                             {"cs", 29}, {"pl", 29}, {"hu", 29}, {"sk", 29}, {"sl", 29}, {"hr", 36},
                             {"ro", 38}, {"tr", 35}, {"is", 37}, {"fa", 140}};
  if (language == "zh")
    return territory == "TW" || territory == "HK" ? 2 : 25;
  for (const Row &row : rows)
    if (language == row.language)
      return row.encoding;
  return 0;
}

uint32_t FATPartitionSupportClass::codepageNumberForEncoding(uint32_t encoding) {
  // Several encodings share a page: "hr" gives 36 and "ro" gives 38, and both end at 852 like 29.
  // A value without a case falls back to 850, so there is always a number to look up.
  switch (encoding) {
  case 1:
    return 932;
  case 2:
    return 950;
  case 3:
    return 949;
  case 4:
    return 864;
  case 5:
    return 862;
  case 6:
    return 737;
  case 7:
  case 152:
    return 855;
  case 21:
    return 874;
  case 25:
    return 936;
  case 29:
  case 36:
  case 38:
    return 852;
  case 35:
    return 857;
  case 37:
    return 861;
  case 140:
    return 720;
  default:
    return 850;
  }
}

const fat_codepage *FATPartitionSupportClass::codepage() {
  // The page is found once and then served from the shared state. After forgetCodepage() the next
  // call reads the locale again but does not reload the folder. A page that cannot be found is a
  // failed assertion, not an error for the caller to handle.
  CodepageState &state = CodepageState::shared();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.page)
    return state.page;
  if (!state.folderLoaded) {
    state.folderLoaded = true;
    fat_codepage_load_directory(programResourceFile("codepages").c_str());
  }
  state.page = fat_codepage_find(codepageNumberForEncoding(systemEncoding()));
  if (!state.page)
    assertion_failed("Failed to load code page");
  return state.page;
}

void FATPartitionSupportClass::forgetCodepage() {
  CodepageState &state = CodepageState::shared();
  std::lock_guard<std::mutex> guard(state.lock);
  // Drops the cached choice only; the loaded folder stays, so the next codepage() call costs a
  // lookup.
  state.page = nullptr;
}

uint64_t FATPartitionSupportClass::minimumSizeAfterFormat(uint32_t S, uint32_t B, std::optional<uint32_t> C) {
  if (S == 0 || B == 0)
    return 0;
  // The result is in map blocks of B bytes, computed from sectors of S bytes. With S = B = 512 the
  // floor is 8401 blocks, and without a requested cluster size that is the answer.
  const uint32_t base = S * 8401u / B;
  if (!C)
    return base;
  // For S = B = 512 and C = 4096 the terms are 32 + 2 * 17 + 8 * 4101 + 1 = 32875, which exceeds
  // the floor of 8401 and is returned. With C = 512 they add up to 4168, so the floor wins.
  const uint32_t sectors = 16384u / S + 2u * ((8206u + S - 1) / S) + (*C / S) * 4101u + 1u;
  return std::max(base, sectors * S / B);
}

uint64_t FATPartitionSupportClass::maximumSizeAfterFormat(uint32_t R, uint32_t B, std::optional<uint32_t> C) {
  if (R == 0 || B == 0)
    return 0;
  // Each of the two tables is rounded up to whole sectors: with R = 512 that makes 2097152 sectors
  // per table, or 2147483648 bytes for both. The fixed data size used when no cluster size is
  // given equals what C = 32768 would produce. The sum is then divided by B, rounding down.
  const uint64_t fatSectors = ceilDiv(0x3FFFFFC8ull, R);
  const uint64_t data = C ? uint64_t(*C) * 0x0FFFFFF0ull : 0x7FFFFF80000ull;
  return (2 * fatSectors * R + data + 32) / B;
}

// Handed to PartitionSupportProgress as the function that names the engine's phases. A phase
// number it does not know gives an empty string.
std::string FATPartitionSupportClass::resizePhaseName(uint32_t phase) {
  switch (phase) {
  case 0:
    return KXLocalizedString("Compacting data");
  case 1:
    return KXLocalizedString("Moving data");
  case 2:
    return KXLocalizedString("Moving FAT");
  case 3:
    return KXLocalizedString("Initializing new FAT entries");
  }
  return {};
}

PartitionSupportPhase &FATPartitionSupportClass::resizePhase() {
  // One object for the whole process, so it still holds the previous resize's state until
  // resizeVolumeToSize() resets it.
  static PartitionSupportPhase phase;
  return phase;
}

// ---------------------------------------------------------------- objects

std::optional<std::string> FATPartitionSupportObject::decode(const char *bytes, size_t length) const {
  char utf8[33];
  size_t needed = 0;
  // Boot sector fields are fixed in width and need not end in a zero byte, so the length is
  // bounded before decoding. An empty or blank field gives an empty string; nullopt is kept for
  // bytes the code page cannot decode, and the callers give up on it.
  const size_t n = strnlen(bytes, length);
  if (n == 0)
    return std::string();
  if (fat_codepage_decode(codepage(), bytes, n, utf8, sizeof utf8, &needed, FAT_CODEPAGE_FAIL) != 0)
    return std::nullopt;
  std::string text(utf8);
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

std::shared_ptr<const TMPropertyList> FATPartitionSupportObject::propertiesFor(const std::optional<std::string> &name,
                                                                               const std::string &oemName,
                                                                               const fat_format_parameters &record,
                                                                               bool freeKnown,
                                                                               bool afterFormat) const {
  // Widened before multiplying so that the products here are 64-bit: 512 * 8 gives 4096 bytes per
  // cluster, and 100 free clusters then make 409600 bytes.
  const uint64_t clusterBytes = uint64_t(record.bytes_per_sector) * record.sectors_per_cluster;
  auto list = std::make_shared<TMPropertyList>();
  list->push_back(TMProperty::propertyWithKey(kPropVolumeName, KXLocalizedString("Volume name"), kTMPropertyTypeString,
                                              name ? TMValue(*name) : TMValue()));
  list->push_back(TMProperty::propertyWithKey(kPropFSType, KXLocalizedString("Type"), kTMPropertyTypeString,
                                              TMValue(typeName(record.type))));
  list->push_back(TMProperty::sizePropertyWithKey(kPropClusterSize, KXLocalizedString("Cluster size"), clusterBytes));
  list->push_back(TMProperty::propertyWithKey(kPropNumClusters, KXLocalizedString("Number of clusters"),
                                              kTMPropertyTypeNumber, TMValue(uint64_t(record.cluster_count))));
  list->push_back(TMProperty::propertyWithKey(kNumFATsKey, KXLocalizedString("Number of FATs"), kTMPropertyTypeNumber,
                                              TMValue(uint64_t(record.fat_count))));
  list->push_back(TMProperty::propertyWithKey(kOEMNameKey, KXLocalizedString("OEM Name"), kTMPropertyTypeString,
                                              TMValue(oemName)));
  auto dataOffset = TMProperty::sizePropertyWithKey(kDataOffsetKey, KXLocalizedString("Data offset"), record.data_offset);
  auto freeSpace = freeKnown ? TMProperty::sizePropertyWithKey(kPropFreeCount, KXLocalizedString("Free space"),
                                                               uint64_t(record.free_clusters) * clusterBytes)
                             : nullptr;
  // The two callers show the last rows in different order: free space comes before the data offset
  // for a planned format and after it for a volume that was read. Without a known free count the
  // row is left out rather than shown as zero.
  if (afterFormat) {
    if (freeSpace)
      list->push_back(freeSpace);
    list->push_back(dataOffset);
  } else {
    list->push_back(dataOffset);
    if (freeSpace)
      list->push_back(freeSpace);
  }
  return list;
}

// ---- reading

void FATPartitionSupportObject::updateFileSystemData() {
  PartitionObj &p = partition();
  std::shared_ptr<PartMapController> controller = PartMapController::sharedController();
  PartitionMap *map = p.partitionMap();
  if (!controller || !map)
    return;
  // The code page first: a missing one fails before anything is open.
  codepage();
  const uint32_t B = map->blockSize();
  const KXDiskRef device = kxDiskFromMapDevice(map->device());
  std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
  if (!cache)
    return;
  fat_volume *volume = cache->cache() ? fat_fs_open(cache->cache(), 0, p.sizeInBytes(), "r") : nullptr;
  if (!volume) {
    cache->close();
    return;
  }
  // The volume reads through the cache, so it must be closed first. The exits from here on call
  // this, except when the background job takes the volume over.
  auto stop = [&] {
    fat_fs_close(volume);
    cache->close();
  };

  const fat_bpb *bpb = fat_fs_get_bpb(volume);
  std::optional<std::string> label = decode(bpb->label, 11);
  std::optional<std::string> oemName = label ? decode(bpb->oem_name, 8) : std::nullopt;
  if (!label || !oemName) {
    stop();
    return;
  }
  p.setFilesystemName(*label);

  const int type = fat_fs_type(volume);
  uint32_t mbr;
  switch (type) {
  case FAT12:
    mbr = 0x01;
    break;
  case FAT16:
    mbr = 0x0E;
    break;
  case FAT32:
    mbr = 0x0C;
    break;
  default:
    stop();
    assertion_failed("Unknown FAT type!", __func__, "shared/FATPartitionSupportClass", __LINE__);
  }
  // Only a partition without an MBR type gets the default one; an existing type is kept even if it
  // does not match the FAT type. Formatting is stricter, see fixPartitionTypeForFATType().
  if (p.mbrType() == kPartitionNoMBRType)
    p.setMBRType(mbr);

  bool needsJob = false;
  uint64_t minimum, maximum;
  // Equal limits leave no room to resize a FAT12 volume, in step with resizeVolumeToSize(), which
  // refuses that type.
  if (type == FAT12) {
    minimum = maximum = p.size();
  } else {
    // Asks the engine for the minimum it can tell quickly. If the flag comes back zero the number
    // is not used; the result of an earlier job is taken instead, or a new job is requested.
    uint8_t quick = 1;
    const uint64_t bytes = fat_fs_compute_minimum_size(volume, &quick, nullptr, nullptr);
    if (quick) {
      minimum = ceilDiv(bytes, B);
    } else {
      const std::any stored = controller->valueForKey(kFATMinimumSizeDetail, p, device);
      // The pointer form of any_cast gives null for an empty value or another type, so a job that
      // produced nothing looks the same as one that never ran.
      if (const uint64_t *blocks = std::any_cast<uint64_t>(&stored)) {
        minimum = *blocks;
      } else {
        // Until the job has an answer the current size stands as the minimum, so no shrink is
        // offered that the data might not allow.
        minimum = p.size();
        needsJob = true;
      }
    }
    maximum = ceilDiv(fat_fs_compute_maximum_size(volume), B);
  }
  p.setMinimumSize(minimum);
  p.setMaximumSize(maximum);

  fat_format_parameters record{};
  fat_fs_get_parameters(volume, &record);
  p.setFilesystemProperties(propertiesFor(*label, *oemName, record, bpb->free_count != FAT_NOT_COUNTED, false));
  p.setFilesystemValidity(kFilesystemValidityValid);
  p.setAttributeValue(recordValue(record), kFATFormatParametersAttribute);

  if (!needsJob) {
    stop();
    return;
  }
  // The holder takes ownership of the open volume and closes it through releaseVolume(), while the
  // argument shares the cache. That is why stop() must not run on this path: the job still reads
  // through both.
  PartitionSupportJobArgument argument{KXResourceHolder::holderWithResource(volume, releaseVolume), cache, device};
  // The block size is captured by value, so the job needs neither the map nor this object to
  // convert its result.
  schedulePartitionSupportJob(controller, std::move(argument), p.partitionID(), kFATMinimumSizeDetail,
                              [B](const PartitionSupportJobArgument &job, PartMapController &jobs) {
                                return computeMinimumInBackground(job, jobs, B);
                              });
}

std::any FATPartitionSupportObject::computeMinimumInBackground(const PartitionSupportJobArgument &argument,
                                                               PartMapController &controller, uint32_t blockSize) {
  // An empty result means there is no answer: the job was cancelled, the volume is missing, or the
  // engine returned 0 bytes. It is never turned into a minimum of 0 blocks.
  if (controller.currentJobCanceled() || !argument.volume || blockSize == 0)
    return {};
  auto *volume = static_cast<fat_volume *>(argument.volume->resource());
  if (!volume)
    return {};
  const uint64_t bytes = fat_fs_compute_minimum_size(volume, nullptr, partitionSupportJobContinue, &controller);
  if (bytes == 0)
    return {};
  // The stored type must be exactly uint64_t, because updateFileSystemData() reads it back with
  // any_cast<uint64_t>, which accepts no other integer type.
  return uint64_t(ceilDiv(bytes, blockSize));
}

// ---- resizing

bool FATPartitionSupportObject::resizeVolumeToSize(uint64_t size, KXOperationContext &context,
                                                   PartOperationDelegate *delegate, uint32_t options, Error *error) {
  if (error)
    *error = Error();
  // The size is in map blocks. With a commit the engine resizes the volume on disk and reports the
  // new parameters; without one the parameters come from the stored attribute. Both ways then
  // update the shown properties and finally the map entry.
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  std::shared_ptr<PartitionObj> me = partitionInMap();
  if (!map || !me)
    return setError(error, Error(PartitionSupportErrorDomain, kPartitionSupportErrorOther));
  const uint32_t B = map->blockSize();

  uint64_t offset = 0;
  // The cache may cover more than the volume: resizeCache() also sets the offset at which the
  // volume is opened in it.
  std::shared_ptr<DiskCache> cache = resizeCache(context, me, options, offset);

  fat_format_parameters record{};
  if (context.shouldCommit()) {
    fat_volume *volume = cache && cache->cache() ? fat_fs_open(cache->cache(), offset, p.sizeInBytes(), "w") : nullptr;
    if (!volume) {
      if (cache)
        cache->close();
      return setError(error, Error(PartitionSupportErrorDomain, kPartitionSupportErrorCannotOpen,
                                   {{kErrorLocalizedDescriptionKey, KXLocalizedString("Unable to open filesystem")}}));
    }
    // The engine does not resize FAT12 (it would end the process): the
    // refusal it stands for.
    if (fat_fs_type(volume) == FAT12) {
      fat_fs_close(volume);
      cache->close();
      return setError(error, resizeError(FAT_ERR_INVALID));
    }
    // The phase object is shared and must be reset before the progress object starts using it.
    FATPartitionSupportClass::resizePhase().reset();
    PartitionSupportProgress progress(FATPartitionSupportClass::resizePhase(), FATPartitionSupportClass::resizePhaseName,
                                      delegate);
    // The old handle is not used again after this call. On success only the returned volume is
    // closed; on failure only the cache is, and the engine's error is fetched before that so that
    // closing cannot disturb it.
    fat_volume *resized = fat_fs_resize(volume, size * B, PartitionSupportProgress::engineProgress, &progress);
    if (!resized) {
      const int engineError = fat_last_error();
      cache->close();
      return setError(error, resizeError(engineError));
    }
    fat_fs_get_parameters(resized, &record);
    p.setAttributeValue(recordValue(record), kFATFormatParametersAttribute);
    fat_fs_close(resized);
    cache->close();
  } else if (!(options & kPartitionSupportResizeForce) && p.filesystemValidity() != kFilesystemValidityValid) {
    return setError(error, resizeError(FAT_ERR_INCONSISTENT));
  }

  // A zero sector size shows that no volume was opened, as happens without a commit. The attribute
  // from the last read or committed resize then takes its place, and a missing or empty one ends
  // the resize with its own error.
  if (record.bytes_per_sector == 0) {
    if (!recordFromValue(p.attributeValueForKey(kFATFormatParametersAttribute), record))
      return setError(error, Error(FATErrorDomain, kFATErrorNoGeometry));
    if (record.bytes_per_sector == 0)
      return setError(error, Error(FATErrorDomain, kFATErrorNoBytesPerSector));
  }

  // Repeats the FAT12 refusal for the uncommitted path, where the type is known only from the
  // stored record.
  if (record.type == FAT12)
    return setError(error, resizeError(FAT_ERR_INVALID));

  const uint32_t oldCount = record.cluster_count;
  // 204800 blocks of 512 bytes are 25600 sectors of 4096. The count is capped at 32 bits, the
  // width of the field. If the clusters cannot be computed from it, the properties stay as they
  // are and the map entry is still resized.
  record.total_sectors = uint32_t(std::min<uint64_t>(size * B / record.bytes_per_sector, 0xFFFFFFFFu));
  if (fat_fs_compute_clusters(&record) == 0) {
    // The free clusters follow the cluster count: a grown volume gains the
    // new clusters, a shrunk one loses them.
    uint64_t freeClusters = record.free_clusters;
    if (record.free_clusters != FAT_NOT_COUNTED) {
      // With 100 free clusters, losing 40 leaves 60 and losing 150 leaves 0, never a negative
      // count. After a commit the record already describes the resized volume, so oldCount is the
      // new count there.
      const int64_t changed = int64_t(record.cluster_count) - int64_t(oldCount);
      freeClusters = uint64_t(std::max<int64_t>(0, int64_t(record.free_clusters) + changed));
    }
    if (const auto &properties = p.filesystemProperties()) {
      // The published list is constant and may be held elsewhere, so a new list of copies replaces
      // it; the other rows are carried over unchanged.
      auto updated = std::make_shared<TMPropertyList>();
      for (const TMPropertyRef &property : *properties) {
        TMPropertyRef copy = property->copy();
        if (copy->key() == kPropNumClusters)
          copy->setValue(TMValue(uint64_t(record.cluster_count)));
        else if (copy->key() == kPropFreeCount)
          copy->setValue(TMValue(uint64_t(record.sectors_per_cluster) * freeClusters * record.bytes_per_sector));
        updated->push_back(copy);
      }
      p.setFilesystemProperties(updated);
    }
  }

  // The map entry changes last, after the steps that can still refuse, because the volume is
  // opened above with the partition's old size.
  if (!map->resizePartitionWithID(p.partitionID(), size))
    return setError(error, Error(PartitionSupportErrorDomain, kPartitionSupportErrorOther,
                                 {{kErrorLocalizedDescriptionKey,
                                   KXLocalizedString("Unable to resize partition after resizing file system")}}));
  return true;
}

// ---- names

void FATPartitionSupportObject::convertVolumeName(const std::string &name, char output[12]) const {
  // Builds the 11-byte, space-padded label plus a zero byte: " my.disk " becomes "MY_DISK    ". A
  // name of blanks gives 11 spaces, which formatVolumeWithParameters() replaces. If the code page
  // fails to encode something, the whole label becomes "UNKNOWN".
  static const char *const kSpace = " \t\n\r\f\v";
  const size_t first = name.find_first_not_of(kSpace);
  std::string trimmed = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(kSpace) - first + 1);
  const std::string upper = upperCase(trimmed);

  const fat_codepage *page = codepage();
  auto unknown = [&] {
    std::memcpy(output, "UNKNOWN    ", 11);
    output[11] = 0;
  };
  // The substitute is encoded once in the volume's code page, because it is written straight into
  // the encoded bytes below.
  char underscore[12] = {};
  size_t underscoreLength = 0;
  if (fat_codepage_encode(page, "_", 1, underscore, sizeof underscore, &underscoreLength, FAT_CODEPAGE_UNDERSCORE) !=
          0 ||
      underscoreLength == 0)
    return unknown();

  // Character by character, so that a character that does not fit is left
  // out whole and the forbidden bytes are looked for in single-byte
  // characters only (the second byte of a double-byte character may be any
  // value from 0x40 on, backslash and '|' among them).
  static const char kForbidden[] = "\"*+,./:;<=>?[\\]|";
  std::string label;
  for (size_t i = 0; i < upper.size();) {
    const unsigned char lead = static_cast<unsigned char>(upper[i]);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the name must not be read past it. Unlike in upperCase(), a
    // bad lead byte counts as one character here and is left to the encoder.
    n = std::min(n, upper.size() - i);
    char bytes[12] = {};
    size_t length = 0;
    if (fat_codepage_encode(page, upper.data() + i, n, bytes, sizeof bytes, &length, FAT_CODEPAGE_UNDERSCORE) != 0 ||
        length >= sizeof bytes)
      return unknown();
    i += n;
    // With 10 bytes used, a double-byte character would need 12, so the label ends at 10 and is
    // padded. Nothing after it is tried, even if a shorter character would fit.
    if (label.size() + length > 11)
      break;
    if (length == 1) {
      const unsigned char c = static_cast<unsigned char>(bytes[0]);
      // Control bytes are tested first, which also keeps a zero byte from reaching strchr(), where
      // it would match the string's terminator. Bytes from 0x80 on are never in the forbidden set.
      if (c < 0x20 || (c < 0x80 && std::strchr(kForbidden, c)))
        bytes[0] = underscore[0];
    }
    label.append(bytes, length);
  }
  // A first byte 0xE5 would mark the entry deleted: 0x05 stands for it.
  if (!label.empty() && static_cast<unsigned char>(label[0]) == 0xE5)
    label[0] = 0x05;
  std::memset(output, ' ', 11);
  std::memcpy(output, label.data(), label.size());
  output[11] = 0;
}

void FATPartitionSupportObject::fixPartitionTypeForFATType(int fatType) {
  // Each list holds the MBR types that may stay with that FAT type, so a variant survives a
  // format: a FAT32 volume keeps 0x1C, while 0x07 is replaced by 0x0C. An unknown FAT type changes
  // nothing.
  static const uint32_t kFAT32[] = {0x0B, 0x0C, 0x1B, 0x1C, 0x97, 0x98};
  static const uint32_t kFAT16[] = {0x04, 0x06, 0x0E, 0x14, 0x16, 0x1E, 0x24, 0x56, 0x90, 0x92, 0x9A};
  static const uint32_t kFAT12[] = {0x01, 0x11, 0x8D, 0xAA};
  const uint32_t *kept = nullptr;
  size_t count = 0;
  uint32_t standard = 0;
  switch (fatType) {
  case FAT32:
    kept = kFAT32, count = std::size(kFAT32), standard = 0x0C;
    break;
  case FAT16:
    kept = kFAT16, count = std::size(kFAT16), standard = 0x0E;
    break;
  case FAT12:
    kept = kFAT12, count = std::size(kFAT12), standard = 0x01;
    break;
  default:
    return;
  }
  const uint32_t current = partition().mbrType();
  if (std::find(kept, kept + count, current) == kept + count)
    partition().setMBRType(standard);
}

bool FATPartitionSupportObject::setVolumeName(const std::string &name, KXOperationContext &context) {
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  if (!cache)
    return false;
  fat_volume *volume = cache->cache() ? fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "w") : nullptr;
  if (!volume) {
    cache->close();
    return false;
  }
  // Eleven label bytes and the terminating zero, as convertVolumeName() fills them.
  char label[12];
  convertVolumeName(name, label);
  const bool named = fat_fs_set_volume_name(volume, label) == 0;
  fat_fs_close(volume);
  cache->close();
  return named;
}

// ---- formatting

bool FATPartitionSupportObject::formatVolumeWithParameters(const FormatParameters &parameters,
                                                           KXOperationContext &context,
                                                           PartOperationDelegate *delegate) {
  if (!parameters.isForSupportClass(FATPartitionSupportClass::shared()))
    return false;
  PartitionObj &p = partition();
  fat_format_parameters record{};
  // The record starts zeroed, so sectors_per_cluster stays 0 unless a size was requested; 4096
  // bytes on 512-byte sectors set it to 8.
  record.bytes_per_sector = p.realBlockSize();
  if (std::optional<uint32_t> cluster = clusterSizeOf(&parameters); cluster && record.bytes_per_sector)
    record.sectors_per_cluster = *cluster / record.bytes_per_sector;
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  // Without a commit the engine only computes the parameters, which tells whether the format is
  // possible and which MBR type the model gets. A missing cache matters only after this point.
  if (!context.shouldCommit()) {
    if (fat_fs_compute_format_parameters(p.sizeInBytes(), &record) != 0)
      return false;
    fixPartitionTypeForFATType(record.type);
    return true;
  }
  if (!cache)
    return false;
  PartitionSupportProgress::formatWillStart(delegate);
  // No name, or one of nothing but blanks: the label that stands for none
  // (a label of spaces is taken for a damaged one).
  char label[12];
  if (const FormatValue *name = parameters.find(kFormatVolumeName))
    convertVolumeName(name->stringValue(), label);
  else
    std::memcpy(label, "NO NAME    ", 12);
  if (std::memcmp(label, "           ", 11) == 0)
    std::memcpy(label, "NO NAME    ", 12);
  std::memcpy(record.label, label, sizeof record.label);
  fat_volume *volume = cache->cache() ? fat_fs_create(cache->cache(), 0, p.sizeInBytes(), &record) : nullptr;
  if (!volume) {
    cache->close();
    if (std::shared_ptr<PartMapController> controller = context.mapController())
      controller->setFailureReason(KXLocalizedString("FAT filesystem format failed"));
    return false;
  }
  PartitionSupportProgress::formatDidFinish(delegate);
  // The type is taken from the volume just created, since the size decides between FAT12, FAT16
  // and FAT32. The placement is set while that volume is still open.
  fixPartitionTypeForFATType(fat_fs_type(volume));
  setPlacementOnDisk(volume, p);
  fat_fs_close(volume);
  cache->close();
  return true;
}

uint64_t FATPartitionSupportObject::minimumSizeAfterFormatWithParameters(const FormatParameters *parameters) {
  PartitionMap *map = partition().partitionMap();
  if (!map)
    return 0;
  return FATPartitionSupportClass::minimumSizeAfterFormat(map->device()->mediaBlockSize(), map->blockSize(),
                                                          clusterSizeOf(parameters));
}

uint64_t FATPartitionSupportObject::maximumSizeAfterFormatWithParameters(const FormatParameters *parameters) {
  PartitionMap *map = partition().partitionMap();
  if (!map)
    return 0;
  return FATPartitionSupportClass::maximumSizeAfterFormat(partition().realBlockSize(), map->blockSize(),
                                                          clusterSizeOf(parameters));
}

std::shared_ptr<const TMPropertyList>
FATPartitionSupportObject::filesystemPropertiesAfterFormatWithParameters(const FormatParameters *parameters) {
  PartitionObj &p = partition();
  PartitionMap *map = p.partitionMap();
  if (!map)
    return nullptr;
  // Runs the same parameter computation as a format but writes nothing, so the properties can be
  // shown before the user commits.
  fat_format_parameters record{};
  record.bytes_per_sector = map->realBlockSize();
  if (std::optional<uint32_t> cluster = clusterSizeOf(parameters); cluster && record.bytes_per_sector)
    record.sectors_per_cluster = *cluster / record.bytes_per_sector;
  if (fat_fs_compute_format_parameters(p.sizeInBytes(), &record) != 0)
    return nullptr;
  // Checked before propertiesFor(), which turns the type's name into a value and expects one to
  // exist.
  if (!typeName(record.type))
    assertion_failed("Unknown FAT filesystem type", __func__, __FILE__, __LINE__);
  // The engine's OEM name, as the new boot sector will carry it.
  std::optional<std::string> oemName = decode(record.oem_name, 8);
  if (!oemName)
    return nullptr;
  // Without a requested name the property is kept with an empty value. The free count is passed as
  // known because the record was computed for a fresh volume.
  const FormatValue *name = parameters ? parameters->find(kFormatVolumeName) : nullptr;
  return propertiesFor(name ? std::optional<std::string>(name->stringValue()) : std::nullopt, *oemName, record, true,
                       true);
}

void FATPartitionSupportObject::getAllowedClusterSizes(uint32_t *sizes, uint32_t *count) {
  fat_fs_allowed_cluster_sizes(partition().sizeInBytes(), partition().realBlockSize(), sizes, count);
}

// ---- used blocks

std::shared_ptr<KXUsedBitmap> FATPartitionSupportObject::usedBitmapWithContext(KXOperationContext *context,
                                                                               uint32_t) {
  if (!context)
    return nullptr;
  std::shared_ptr<DiskCache> cache = context->cacheForPartition(partitionInMap(), nullptr);
  if (!cache)
    return nullptr;
  fat_volume *volume = cache->cache() ? fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "r") : nullptr;
  if (!volume) {
    cache->close();
    return nullptr;
  }
  std::shared_ptr<KXUsedBitmap> bitmap = KXUsedBitmap::create();
  // A bitmap the engine could not fill completely is dropped, since a partial one would present
  // used blocks as free.
  const bool filled = fat_fs_get_used_bitmap(volume, bitmap->usedBitmap(), nullptr) == 0;
  fat_fs_close(volume);
  cache->close();
  return filled ? bitmap : nullptr;
}

// ---- map writes, clones and the rest

void FATPartitionSupportObject::willWritePartitionTableWithDiskCache(MapDiskCache &disk) {
  // The object is released on each path that obtained one, after the volume on it is closed. A
  // volume that cannot be opened gives a warning only; the method has no way to stop the table
  // from being written.
  cache *c = map_disk_cache_object(disk);
  fat_volume *volume = c ? fat_fs_open(c, 0, partition().sizeInBytes(), "r") : nullptr;
  if (!volume) {
    if (c)
      cache_release(c);
    log_printf("warning: couldn't update hidden sectors for FAT volume");
    return;
  }
  setPlacementOnDisk(volume, partition());
  fat_fs_close(volume);
  cache_release(c);
}

bool FATPartitionSupportObject::finishCloningPartitionWithContext(KXOperationContext &context) {
  // The clone takes the partition's name first. setVolumeName() opens and closes its own cache, so
  // it must be finished before the one below is opened.
  if (!setVolumeName(partition().name(), context))
    return false;
  std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionInMap(), &kPartitionSupportWindowWriteOptions);
  if (!cache)
    return false;
  fat_volume *volume = cache->cache() ? fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "w") : nullptr;
  if (!volume) {
    cache->close();
    return false;
  }
  // A copy starts with the serial number of its source; a new one lets systems tell the two
  // volumes apart.
  const bool renewed = fat_fs_new_serial_number(volume) == 0;
  fat_fs_close(volume);
  cache->close();
  return renewed;
}

// The EFI system partition is among the types bound to this class, but it holds boot loaders and
// not a Windows installation.
bool FATPartitionSupportObject::mightHaveWindows() { return partition().type() != "EFI_System_Partition"; }

void FATPartitionSupportObject::runFormatUIForController(TMDiskAccessController *controller) {
  // Without a provider of format sheets nothing is shown and the call has no effect.
  if (auto sheets = partitionSupportFormatSheets())
    sheets->runGenericFormatSheet(controller, partition(), &FATPartitionSupportClass::shared());
}
