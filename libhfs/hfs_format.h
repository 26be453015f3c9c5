// The on-disk layouts of HFS and HFS Plus that the engine reads and writes
// by hand: where the volume header lies, the master directory block, the
// HFS Plus volume header and fork data, the catalog records whose sizes the
// engine checks, and the B-tree key-compare types.
//
// All fields are big-endian on disk.  The structs declare the byte layout
// only: the engine never reads through them but takes each field's offset
// (offsetof) and reads or writes it with the loads of libfsutils/endian.h,
// so that a structure may lie at any byte address of a sector or node.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Positions ------------------------------------------------------------------

// The volume header (HFS Plus) or master directory block (HFS) is at byte
// 1024 of the volume; its copy, the alternate, 1024 bytes before the end.
inline constexpr uint64_t kHFSVolumeHeaderOffset = 1024;
inline constexpr uint64_t kHFSAlternateHeaderFromEnd = 1024;
// The bytes read and written for either header: one 512-byte sector.
inline constexpr uint32_t kHFSVolumeHeaderSize = 512;
// The sectors HFS counts its allocation start in.
inline constexpr uint32_t kHFSSectorSize = 512;

// ---- B-tree key-compare types (header record's keyCompareType) ---------------

inline constexpr uint8_t kHFSCaseFolding = 0xCF;   // case-insensitive names (HFS Plus)
inline constexpr uint8_t kHFSBinaryCompare = 0xBC; // case-sensitive names (HFSX)

// The node size of classic HFS B-trees.
inline constexpr uint32_t kHFSLegacyNodeSize = 512;

// Longest keys of the special trees (header record's maxKeyLength).
inline constexpr uint16_t kHFSPlusExtentKeyMaximumLength = 10;
inline constexpr uint16_t kHFSPlusCatalogKeyMaximumLength = 516;
inline constexpr uint16_t kHFSExtentKeyMaximumLength = 7;
inline constexpr uint16_t kHFSCatalogKeyMaximumLength = 37;

// ---- Classic HFS volume positions -------------------------------------------------

// The boot blocks fill the volume's first 1024 bytes; the master directory
// block follows (kHFSVolumeHeaderOffset).  The volume bitmap starts at
// sector 3 (drVBMSt); the last sector past the alternate block is reserved.
inline constexpr uint32_t kHFSBootBlocksSize = 1024;
inline constexpr uint16_t kHFSBitmapStartSector = 3;
// Allocation blocks one bitmap sector maps.
inline constexpr uint32_t kHFSBitsPerBitmapSector = kHFSSectorSize * 8;

// ---- HFS master directory block ------------------------------------------------

#pragma pack(push, 1)
struct HFSMasterDirectoryBlock {
  uint16_t drSigWord;
  uint32_t drCrDate;
  uint32_t drLsMod;
  uint16_t drAtrb;
  uint16_t drNmFls;
  uint16_t drVBMSt;
  uint16_t drAllocPtr;
  uint16_t drNmAlBlks;
  uint32_t drAlBlkSiz;
  uint32_t drClpSiz;
  uint16_t drAlBlSt;
  uint32_t drNxtCNID;
  uint16_t drFreeBks;
  uint8_t drVN[28]; // Pascal string, at most 27 characters
  uint32_t drVolBkUp;
  uint16_t drVSeqNum;
  uint32_t drWrCnt;
  uint32_t drXTClpSiz;
  uint32_t drCTClpSiz;
  uint16_t drNmRtDirs;
  uint32_t drFilCnt;
  uint32_t drDirCnt;
  uint32_t drFndrInfo[8];
  uint16_t drEmbedSigWord;
  uint8_t drEmbedExtent[4]; // HFSExtentDescriptor
  uint32_t drXTFlSize;
  uint8_t drXTExtRec[12]; // three HFSExtentDescriptors
  uint32_t drCTFlSize;
  uint8_t drCTExtRec[12];
};
#pragma pack(pop)

static_assert(sizeof(HFSMasterDirectoryBlock) == 162);
static_assert(offsetof(HFSMasterDirectoryBlock, drCrDate) == 2);
static_assert(offsetof(HFSMasterDirectoryBlock, drLsMod) == 6);
static_assert(offsetof(HFSMasterDirectoryBlock, drAtrb) == 10);
static_assert(offsetof(HFSMasterDirectoryBlock, drNmFls) == 12);
static_assert(offsetof(HFSMasterDirectoryBlock, drVBMSt) == 14);
static_assert(offsetof(HFSMasterDirectoryBlock, drAllocPtr) == 16);
static_assert(offsetof(HFSMasterDirectoryBlock, drNmAlBlks) == 18);
static_assert(offsetof(HFSMasterDirectoryBlock, drAlBlkSiz) == 20);
static_assert(offsetof(HFSMasterDirectoryBlock, drClpSiz) == 24);
static_assert(offsetof(HFSMasterDirectoryBlock, drAlBlSt) == 28);
static_assert(offsetof(HFSMasterDirectoryBlock, drNxtCNID) == 30);
static_assert(offsetof(HFSMasterDirectoryBlock, drFreeBks) == 34);
static_assert(offsetof(HFSMasterDirectoryBlock, drVN) == 36);
static_assert(offsetof(HFSMasterDirectoryBlock, drVolBkUp) == 64);
static_assert(offsetof(HFSMasterDirectoryBlock, drVSeqNum) == 68);
static_assert(offsetof(HFSMasterDirectoryBlock, drWrCnt) == 70);
static_assert(offsetof(HFSMasterDirectoryBlock, drXTClpSiz) == 74);
static_assert(offsetof(HFSMasterDirectoryBlock, drCTClpSiz) == 78);
static_assert(offsetof(HFSMasterDirectoryBlock, drNmRtDirs) == 82);
static_assert(offsetof(HFSMasterDirectoryBlock, drFilCnt) == 84);
static_assert(offsetof(HFSMasterDirectoryBlock, drDirCnt) == 88);
static_assert(offsetof(HFSMasterDirectoryBlock, drFndrInfo) == 92);
static_assert(offsetof(HFSMasterDirectoryBlock, drEmbedSigWord) == 124);
static_assert(offsetof(HFSMasterDirectoryBlock, drEmbedExtent) == 126);
static_assert(offsetof(HFSMasterDirectoryBlock, drXTFlSize) == 130);
static_assert(offsetof(HFSMasterDirectoryBlock, drXTExtRec) == 134);
static_assert(offsetof(HFSMasterDirectoryBlock, drCTFlSize) == 146);
static_assert(offsetof(HFSMasterDirectoryBlock, drCTExtRec) == 150);

#pragma pack(push, 1)
struct HFSExtentDescriptorLayout {
  uint16_t startBlock;
  uint16_t blockCount;
};
#pragma pack(pop)
static_assert(sizeof(HFSExtentDescriptorLayout) == 4 && offsetof(HFSExtentDescriptorLayout, blockCount) == 2);

// The fields' offsets by their published names, for reads of a block in a
// buffer (`mdb + hfs_mdb::drSigWord`).
namespace hfs_mdb {
#define HFS_MDB_FIELD(name) inline constexpr size_t name = offsetof(HFSMasterDirectoryBlock, name)
HFS_MDB_FIELD(drSigWord);
HFS_MDB_FIELD(drCrDate);
HFS_MDB_FIELD(drLsMod);
HFS_MDB_FIELD(drAtrb);
HFS_MDB_FIELD(drNmFls);
HFS_MDB_FIELD(drVBMSt);
HFS_MDB_FIELD(drAllocPtr);
HFS_MDB_FIELD(drNmAlBlks);
HFS_MDB_FIELD(drAlBlkSiz);
HFS_MDB_FIELD(drClpSiz);
HFS_MDB_FIELD(drAlBlSt);
HFS_MDB_FIELD(drNxtCNID);
HFS_MDB_FIELD(drFreeBks);
HFS_MDB_FIELD(drVN);
HFS_MDB_FIELD(drVolBkUp);
HFS_MDB_FIELD(drVSeqNum);
HFS_MDB_FIELD(drWrCnt);
HFS_MDB_FIELD(drXTClpSiz);
HFS_MDB_FIELD(drCTClpSiz);
HFS_MDB_FIELD(drNmRtDirs);
HFS_MDB_FIELD(drFilCnt);
HFS_MDB_FIELD(drDirCnt);
HFS_MDB_FIELD(drFndrInfo);
HFS_MDB_FIELD(drEmbedSigWord);
HFS_MDB_FIELD(drEmbedExtent);
HFS_MDB_FIELD(drXTFlSize);
HFS_MDB_FIELD(drXTExtRec);
HFS_MDB_FIELD(drCTFlSize);
HFS_MDB_FIELD(drCTExtRec);
#undef HFS_MDB_FIELD
inline constexpr size_t kSize = sizeof(HFSMasterDirectoryBlock);
inline constexpr size_t kMaxVolumeName = sizeof(HFSMasterDirectoryBlock::drVN) - 1;
// The embedded volume's extent, in the wrapper's allocation blocks.
inline constexpr size_t kEmbedStartBlock = drEmbedExtent + offsetof(HFSExtentDescriptorLayout, startBlock);
inline constexpr size_t kEmbedBlockCount = drEmbedExtent + offsetof(HFSExtentDescriptorLayout, blockCount);
// The encoding hint in the Finder information's fifth word: the bytes
// "enc" and the volume name's text encoding.
inline constexpr size_t kEncodingHint = drFndrInfo + 4 * sizeof(uint32_t);
inline constexpr size_t kEncodingHintValue = kEncodingHint + 3;
} // namespace hfs_mdb

// ---- HFS Plus volume header -----------------------------------------------------

#pragma pack(push, 1)
struct HFSPlusExtentDescriptorLayout {
  uint32_t startBlock;
  uint32_t blockCount;
};
struct HFSPlusForkDataLayout {
  uint64_t logicalSize;
  uint32_t clumpSize;
  uint32_t totalBlocks;
  HFSPlusExtentDescriptorLayout extents[8];
};
struct HFSPlusVolumeHeader {
  uint16_t signature;
  uint16_t version;
  uint32_t attributes;
  uint32_t lastMountedVersion;
  uint32_t journalInfoBlock;
  uint32_t createDate;
  uint32_t modifyDate;
  uint32_t backupDate;
  uint32_t checkedDate;
  uint32_t fileCount;
  uint32_t folderCount;
  uint32_t blockSize;
  uint32_t totalBlocks;
  uint32_t freeBlocks;
  uint32_t nextAllocation;
  uint32_t rsrcClumpSize;
  uint32_t dataClumpSize;
  uint32_t nextCatalogID;
  uint32_t writeCount;
  uint64_t encodingsBitmap;
  uint32_t finderInfo[8];
  HFSPlusForkDataLayout allocationFile;
  HFSPlusForkDataLayout extentsFile;
  HFSPlusForkDataLayout catalogFile;
  HFSPlusForkDataLayout attributesFile;
  HFSPlusForkDataLayout startupFile;
};
#pragma pack(pop)

static_assert(sizeof(HFSPlusExtentDescriptorLayout) == 8);
static_assert(sizeof(HFSPlusForkDataLayout) == 80);
static_assert(offsetof(HFSPlusForkDataLayout, clumpSize) == 8);
static_assert(offsetof(HFSPlusForkDataLayout, totalBlocks) == 12);
static_assert(offsetof(HFSPlusForkDataLayout, extents) == 16);
static_assert(sizeof(HFSPlusVolumeHeader) == 512);
static_assert(offsetof(HFSPlusVolumeHeader, version) == 2);
static_assert(offsetof(HFSPlusVolumeHeader, attributes) == 4);
static_assert(offsetof(HFSPlusVolumeHeader, lastMountedVersion) == 8);
static_assert(offsetof(HFSPlusVolumeHeader, journalInfoBlock) == 12);
static_assert(offsetof(HFSPlusVolumeHeader, createDate) == 16);
static_assert(offsetof(HFSPlusVolumeHeader, modifyDate) == 20);
static_assert(offsetof(HFSPlusVolumeHeader, backupDate) == 24);
static_assert(offsetof(HFSPlusVolumeHeader, checkedDate) == 28);
static_assert(offsetof(HFSPlusVolumeHeader, fileCount) == 32);
static_assert(offsetof(HFSPlusVolumeHeader, folderCount) == 36);
static_assert(offsetof(HFSPlusVolumeHeader, blockSize) == 40);
static_assert(offsetof(HFSPlusVolumeHeader, totalBlocks) == 44);
static_assert(offsetof(HFSPlusVolumeHeader, freeBlocks) == 48);
static_assert(offsetof(HFSPlusVolumeHeader, nextAllocation) == 52);
static_assert(offsetof(HFSPlusVolumeHeader, rsrcClumpSize) == 56);
static_assert(offsetof(HFSPlusVolumeHeader, dataClumpSize) == 60);
static_assert(offsetof(HFSPlusVolumeHeader, nextCatalogID) == 64);
static_assert(offsetof(HFSPlusVolumeHeader, writeCount) == 68);
static_assert(offsetof(HFSPlusVolumeHeader, encodingsBitmap) == 72);
static_assert(offsetof(HFSPlusVolumeHeader, finderInfo) == 80);
static_assert(offsetof(HFSPlusVolumeHeader, allocationFile) == 112);
static_assert(offsetof(HFSPlusVolumeHeader, extentsFile) == 192);
static_assert(offsetof(HFSPlusVolumeHeader, catalogFile) == 272);
static_assert(offsetof(HFSPlusVolumeHeader, attributesFile) == 352);
static_assert(offsetof(HFSPlusVolumeHeader, startupFile) == 432);

// Field offsets of the volume header (`header + hfs_vh::blockSize`).
namespace hfs_vh {
#define HFS_VH_FIELD(name) inline constexpr size_t name = offsetof(HFSPlusVolumeHeader, name)
HFS_VH_FIELD(signature);
HFS_VH_FIELD(version);
HFS_VH_FIELD(attributes);
HFS_VH_FIELD(lastMountedVersion);
HFS_VH_FIELD(journalInfoBlock);
HFS_VH_FIELD(createDate);
HFS_VH_FIELD(modifyDate);
HFS_VH_FIELD(backupDate);
HFS_VH_FIELD(checkedDate);
HFS_VH_FIELD(fileCount);
HFS_VH_FIELD(folderCount);
HFS_VH_FIELD(blockSize);
HFS_VH_FIELD(totalBlocks);
HFS_VH_FIELD(freeBlocks);
HFS_VH_FIELD(nextAllocation);
HFS_VH_FIELD(rsrcClumpSize);
HFS_VH_FIELD(dataClumpSize);
HFS_VH_FIELD(nextCatalogID);
HFS_VH_FIELD(writeCount);
HFS_VH_FIELD(encodingsBitmap);
HFS_VH_FIELD(finderInfo);
HFS_VH_FIELD(allocationFile);
HFS_VH_FIELD(extentsFile);
HFS_VH_FIELD(catalogFile);
HFS_VH_FIELD(attributesFile);
HFS_VH_FIELD(startupFile);
#undef HFS_VH_FIELD
} // namespace hfs_vh

// Field offsets of HFS Plus fork data.
namespace hfs_fork {
inline constexpr size_t logicalSize = offsetof(HFSPlusForkDataLayout, logicalSize);
inline constexpr size_t clumpSize = offsetof(HFSPlusForkDataLayout, clumpSize);
inline constexpr size_t totalBlocks = offsetof(HFSPlusForkDataLayout, totalBlocks);
inline constexpr size_t extents = offsetof(HFSPlusForkDataLayout, extents);
inline constexpr size_t kExtentSize = sizeof(HFSPlusExtentDescriptorLayout);
inline constexpr size_t kExtentBlockCount = offsetof(HFSPlusExtentDescriptorLayout, blockCount);
} // namespace hfs_fork

// ---- Catalog records ---------------------------------------------------------------

#pragma pack(push, 1)
// HFS Plus folder record (kHFSPlusFolderRecord).
struct HFSPlusCatalogFolder {
  uint16_t recordType;
  uint16_t flags;
  uint32_t valence;
  uint32_t folderID;
  uint32_t createDate;
  uint32_t contentModDate;
  uint32_t attributeModDate;
  uint32_t accessDate;
  uint32_t backupDate;
  uint8_t bsdInfo[16];
  uint8_t userInfo[16];
  uint8_t finderInfo[16];
  uint32_t textEncoding;
  uint32_t folderCount;
};
// HFS Plus file record (kHFSPlusFileRecord).
struct HFSPlusCatalogFile {
  uint16_t recordType;
  uint16_t flags;
  uint32_t reserved1;
  uint32_t fileID;
  uint32_t createDate;
  uint32_t contentModDate;
  uint32_t attributeModDate;
  uint32_t accessDate;
  uint32_t backupDate;
  uint8_t bsdInfo[16];
  uint8_t userInfo[16];
  uint8_t finderInfo[16];
  uint32_t textEncoding;
  uint32_t reserved2;
  HFSPlusForkDataLayout dataFork;
  HFSPlusForkDataLayout resourceFork;
};
#pragma pack(pop)

static_assert(sizeof(HFSPlusCatalogFolder) == 88);
static_assert(offsetof(HFSPlusCatalogFolder, valence) == 4);
static_assert(offsetof(HFSPlusCatalogFolder, folderID) == 8);
static_assert(offsetof(HFSPlusCatalogFolder, bsdInfo) == 32);
static_assert(offsetof(HFSPlusCatalogFolder, textEncoding) == 80);
static_assert(offsetof(HFSPlusCatalogFolder, folderCount) == 84);
static_assert(sizeof(HFSPlusCatalogFile) == 248);
static_assert(offsetof(HFSPlusCatalogFile, fileID) == 8);
static_assert(offsetof(HFSPlusCatalogFile, bsdInfo) == 32);
static_assert(offsetof(HFSPlusCatalogFile, dataFork) == 88);
static_assert(offsetof(HFSPlusCatalogFile, resourceFork) == 168);

// Catalog record flags (a folder or file record's flags field).
inline constexpr uint16_t kHFSFileLockedMask = 0x0001;
inline constexpr uint16_t kHFSThreadExistsMask = 0x0002;
inline constexpr uint16_t kHFSHasFolderCountMask = 0x0010; // folderCount is kept (HFSX)
inline constexpr uint16_t kHFSHasLinkChainMask = 0x0020;   // a hard link or inode on a link chain
inline constexpr uint16_t kHFSHasChildLinkMask = 0x0040;   // a folder with directory hard links below it

// The file type bits of bsdInfo's fileMode.
inline constexpr uint16_t kHFSFileModeTypeMask = 0xF000;
inline constexpr uint16_t kHFSFileModeDirectory = 0x4000;
inline constexpr uint16_t kHFSFileModeRegular = 0x8000;
inline constexpr uint16_t kHFSFileModeSymbolicLink = 0xA000;
inline constexpr uint16_t kHFSFileModePermissionMask = 0x0FFF;
// bsdInfo's ownerFlags: the file is not to be dumped.
inline constexpr uint8_t kHFSOwnerFlagNoDump = 0x01;
// Finder flags of a file's userInfo.
inline constexpr uint16_t kHFSFinderNameLocked = 0x1000;
inline constexpr uint16_t kHFSFinderInvisible = 0x4000;

// ---- Catalog record fields ---------------------------------------------------------

#pragma pack(push, 1)
// The BSD part of an HFS Plus folder or file record (bsdInfo).
struct HFSPlusBSDInfoLayout {
  uint32_t ownerID;
  uint32_t groupID;
  uint8_t adminFlags;
  uint8_t ownerFlags;
  uint16_t fileMode;
  uint32_t special; // a hard link's inode number, an inode's link count, a device's number
};
// A file's Finder information (userInfo of a file record, FInfo).
struct HFSFileInfoLayout {
  uint32_t fileType;
  uint32_t fileCreator;
  uint16_t finderFlags;
  int16_t location[2];
  uint16_t reservedField;
};
// HFS Plus thread record; the name's UTF-16 units follow the length.
struct HFSPlusCatalogThreadLayout {
  uint16_t recordType;
  int16_t reserved;
  uint32_t parentID;
  uint16_t nodeNameLength;
};
// Classic HFS thread record; the name (a Pascal string) follows.
struct HFSCatalogThreadLayout {
  int8_t recordType;
  int8_t reserved;
  int32_t reserved2[2];
  uint32_t parentID;
};
// Classic HFS folder and file records (record type in the first byte).
struct HFSCatalogFolderLayout {
  int8_t recordType;
  int8_t reserved;
  uint16_t flags;
  uint16_t valence;
  uint32_t folderID;
  uint32_t createDate;
  uint32_t modifyDate;
  uint32_t backupDate;
  uint8_t userInfo[16];
  uint8_t finderInfo[16];
  uint32_t reserved2[4];
};
struct HFSCatalogFileLayout {
  int8_t recordType;
  int8_t reserved;
  int8_t flags;
  int8_t fileType;
  HFSFileInfoLayout userInfo;
  uint32_t fileID;
  uint16_t dataStartBlock;
  int32_t dataLogicalSize;
  int32_t dataPhysicalSize;
  uint16_t rsrcStartBlock;
  int32_t rsrcLogicalSize;
  int32_t rsrcPhysicalSize;
  uint32_t createDate;
  uint32_t modifyDate;
  uint32_t backupDate;
  uint8_t finderInfo[16];
  uint16_t clumpSize;
  uint8_t dataExtents[12]; // three HFSExtentDescriptors
  uint8_t rsrcExtents[12];
  uint32_t reserved2;
};
#pragma pack(pop)

static_assert(sizeof(HFSPlusBSDInfoLayout) == 16);
static_assert(offsetof(HFSPlusBSDInfoLayout, adminFlags) == 8 && offsetof(HFSPlusBSDInfoLayout, fileMode) == 10);
static_assert(offsetof(HFSPlusBSDInfoLayout, special) == 12);
static_assert(sizeof(HFSFileInfoLayout) == 16 && offsetof(HFSFileInfoLayout, finderFlags) == 8);
static_assert(sizeof(HFSPlusCatalogThreadLayout) == 10 && offsetof(HFSPlusCatalogThreadLayout, parentID) == 4);
static_assert(offsetof(HFSPlusCatalogThreadLayout, nodeNameLength) == 8);
static_assert(sizeof(HFSCatalogThreadLayout) == 14 && offsetof(HFSCatalogThreadLayout, parentID) == 10);
static_assert(sizeof(HFSCatalogFolderLayout) == 70);
static_assert(offsetof(HFSCatalogFolderLayout, valence) == 4 && offsetof(HFSCatalogFolderLayout, folderID) == 6);
static_assert(offsetof(HFSCatalogFolderLayout, createDate) == 10 && offsetof(HFSCatalogFolderLayout, modifyDate) == 14);
static_assert(sizeof(HFSCatalogFileLayout) == 102);
static_assert(offsetof(HFSCatalogFileLayout, userInfo) == 4 && offsetof(HFSCatalogFileLayout, fileID) == 20);
static_assert(offsetof(HFSCatalogFileLayout, dataLogicalSize) == 26);
static_assert(offsetof(HFSCatalogFileLayout, dataPhysicalSize) == 30);
static_assert(offsetof(HFSCatalogFileLayout, rsrcLogicalSize) == 36);
static_assert(offsetof(HFSCatalogFileLayout, rsrcPhysicalSize) == 40);
static_assert(offsetof(HFSCatalogFileLayout, createDate) == 44 && offsetof(HFSCatalogFileLayout, modifyDate) == 48);
static_assert(offsetof(HFSCatalogFileLayout, dataExtents) == 74 && offsetof(HFSCatalogFileLayout, rsrcExtents) == 86);

// Field offsets of the catalog records (`record + hfs_file::fileID`).
namespace hfs_folder {
#define HFS_FOLDER_FIELD(name) inline constexpr size_t name = offsetof(HFSPlusCatalogFolder, name)
HFS_FOLDER_FIELD(recordType);
HFS_FOLDER_FIELD(flags);
HFS_FOLDER_FIELD(valence);
HFS_FOLDER_FIELD(folderID);
HFS_FOLDER_FIELD(createDate);
HFS_FOLDER_FIELD(contentModDate);
HFS_FOLDER_FIELD(attributeModDate);
HFS_FOLDER_FIELD(accessDate);
HFS_FOLDER_FIELD(backupDate);
HFS_FOLDER_FIELD(bsdInfo);
HFS_FOLDER_FIELD(userInfo);
HFS_FOLDER_FIELD(finderInfo);
HFS_FOLDER_FIELD(textEncoding);
HFS_FOLDER_FIELD(folderCount);
#undef HFS_FOLDER_FIELD
inline constexpr size_t kSize = sizeof(HFSPlusCatalogFolder);
} // namespace hfs_folder
namespace hfs_file {
#define HFS_FILE_FIELD(name) inline constexpr size_t name = offsetof(HFSPlusCatalogFile, name)
HFS_FILE_FIELD(recordType);
HFS_FILE_FIELD(flags);
HFS_FILE_FIELD(reserved1);
HFS_FILE_FIELD(fileID);
HFS_FILE_FIELD(createDate);
HFS_FILE_FIELD(contentModDate);
HFS_FILE_FIELD(attributeModDate);
HFS_FILE_FIELD(accessDate);
HFS_FILE_FIELD(backupDate);
HFS_FILE_FIELD(bsdInfo);
HFS_FILE_FIELD(userInfo);
HFS_FILE_FIELD(finderInfo);
HFS_FILE_FIELD(textEncoding);
HFS_FILE_FIELD(dataFork);
HFS_FILE_FIELD(resourceFork);
#undef HFS_FILE_FIELD
inline constexpr size_t kSize = sizeof(HFSPlusCatalogFile);
} // namespace hfs_file
// Within bsdInfo and a file's userInfo.
namespace hfs_bsd {
inline constexpr size_t ownerID = offsetof(HFSPlusBSDInfoLayout, ownerID);
inline constexpr size_t groupID = offsetof(HFSPlusBSDInfoLayout, groupID);
inline constexpr size_t adminFlags = offsetof(HFSPlusBSDInfoLayout, adminFlags);
inline constexpr size_t ownerFlags = offsetof(HFSPlusBSDInfoLayout, ownerFlags);
inline constexpr size_t fileMode = offsetof(HFSPlusBSDInfoLayout, fileMode);
inline constexpr size_t special = offsetof(HFSPlusBSDInfoLayout, special);
} // namespace hfs_bsd
// The link chain of hard links: an inode (in the private data folder)
// names its first link in reserved1, each link its neighbours in its owner
// and group IDs, while kHFSHasLinkChainMask is set.
namespace hfs_link {
inline constexpr size_t firstLinkID = hfs_file::reserved1;
inline constexpr size_t prevLinkID = hfs_file::bsdInfo + hfs_bsd::ownerID;
inline constexpr size_t nextLinkID = hfs_file::bsdInfo + hfs_bsd::groupID;
} // namespace hfs_link
namespace hfs_finfo {
inline constexpr size_t fileType = offsetof(HFSFileInfoLayout, fileType);
inline constexpr size_t fileCreator = offsetof(HFSFileInfoLayout, fileCreator);
inline constexpr size_t finderFlags = offsetof(HFSFileInfoLayout, finderFlags);
} // namespace hfs_finfo
namespace hfs_thread {
inline constexpr size_t recordType = offsetof(HFSPlusCatalogThreadLayout, recordType);
inline constexpr size_t parentID = offsetof(HFSPlusCatalogThreadLayout, parentID);
inline constexpr size_t nodeNameLength = offsetof(HFSPlusCatalogThreadLayout, nodeNameLength);
inline constexpr size_t nodeName = sizeof(HFSPlusCatalogThreadLayout);
} // namespace hfs_thread
// Classic HFS records.
namespace hfs_legacy_thread {
inline constexpr size_t parentID = offsetof(HFSCatalogThreadLayout, parentID);
inline constexpr size_t nodeName = sizeof(HFSCatalogThreadLayout); // length byte, then the name
// The record holds a whole Str31, whatever the name's length.
inline constexpr size_t kSize = nodeName + 32;
} // namespace hfs_legacy_thread
namespace hfs_legacy_folder {
inline constexpr size_t flags = offsetof(HFSCatalogFolderLayout, flags);
inline constexpr size_t valence = offsetof(HFSCatalogFolderLayout, valence);
inline constexpr size_t folderID = offsetof(HFSCatalogFolderLayout, folderID);
inline constexpr size_t createDate = offsetof(HFSCatalogFolderLayout, createDate);
inline constexpr size_t modifyDate = offsetof(HFSCatalogFolderLayout, modifyDate);
inline constexpr size_t userInfo = offsetof(HFSCatalogFolderLayout, userInfo);
inline constexpr size_t reserved2 = offsetof(HFSCatalogFolderLayout, reserved2);
inline constexpr size_t kSize = sizeof(HFSCatalogFolderLayout);
} // namespace hfs_legacy_folder
namespace hfs_legacy_file {
inline constexpr size_t userInfo = offsetof(HFSCatalogFileLayout, userInfo);
inline constexpr size_t fileID = offsetof(HFSCatalogFileLayout, fileID);
inline constexpr size_t dataStartBlock = offsetof(HFSCatalogFileLayout, dataStartBlock);
inline constexpr size_t rsrcStartBlock = offsetof(HFSCatalogFileLayout, rsrcStartBlock);
inline constexpr size_t backupDate = offsetof(HFSCatalogFileLayout, backupDate);
inline constexpr size_t finderInfo = offsetof(HFSCatalogFileLayout, finderInfo);
inline constexpr size_t clumpSize = offsetof(HFSCatalogFileLayout, clumpSize);
inline constexpr size_t reserved2 = offsetof(HFSCatalogFileLayout, reserved2);
inline constexpr size_t dataLogicalSize = offsetof(HFSCatalogFileLayout, dataLogicalSize);
inline constexpr size_t dataPhysicalSize = offsetof(HFSCatalogFileLayout, dataPhysicalSize);
inline constexpr size_t rsrcLogicalSize = offsetof(HFSCatalogFileLayout, rsrcLogicalSize);
inline constexpr size_t rsrcPhysicalSize = offsetof(HFSCatalogFileLayout, rsrcPhysicalSize);
inline constexpr size_t createDate = offsetof(HFSCatalogFileLayout, createDate);
inline constexpr size_t modifyDate = offsetof(HFSCatalogFileLayout, modifyDate);
inline constexpr size_t dataExtents = offsetof(HFSCatalogFileLayout, dataExtents);
inline constexpr size_t rsrcExtents = offsetof(HFSCatalogFileLayout, rsrcExtents);
inline constexpr size_t kSize = sizeof(HFSCatalogFileLayout);
} // namespace hfs_legacy_file

// ---- B-tree keys, as the B-tree hands them (after the key length) -----------------

#pragma pack(push, 1)
struct HFSPlusCatalogKeyBody {
  uint32_t parentID;
  uint16_t nodeNameLength; // UTF-16 units follow
};
struct HFSCatalogKeyBody {
  uint8_t reserved;
  uint32_t parentID;
  uint8_t nodeNameLength; // Mac Roman bytes follow
};
struct HFSPlusExtentKeyBody {
  uint8_t forkType;
  uint8_t pad;
  uint32_t fileID;
  uint32_t startBlock;
};
struct HFSExtentKeyBody {
  uint8_t forkType;
  uint32_t fileID;
  uint16_t startBlock;
};
struct HFSHotFileKeyBody {
  uint8_t forkType;
  uint8_t pad;
  uint32_t temperature;
  uint32_t fileID;
};
#pragma pack(pop)

static_assert(sizeof(HFSPlusCatalogKeyBody) == 6 && offsetof(HFSPlusCatalogKeyBody, nodeNameLength) == 4);
static_assert(sizeof(HFSCatalogKeyBody) == 6 && offsetof(HFSCatalogKeyBody, parentID) == 1);
static_assert(offsetof(HFSCatalogKeyBody, nodeNameLength) == 5);
static_assert(sizeof(HFSPlusExtentKeyBody) == kHFSPlusExtentKeyMaximumLength);
static_assert(offsetof(HFSPlusExtentKeyBody, fileID) == 2 && offsetof(HFSPlusExtentKeyBody, startBlock) == 6);
static_assert(sizeof(HFSExtentKeyBody) == kHFSExtentKeyMaximumLength);
static_assert(offsetof(HFSExtentKeyBody, fileID) == 1 && offsetof(HFSExtentKeyBody, startBlock) == 5);
static_assert(sizeof(HFSHotFileKeyBody) == 10 && offsetof(HFSHotFileKeyBody, temperature) == 2);
static_assert(offsetof(HFSHotFileKeyBody, fileID) == 6);

namespace hfs_catalog_key {
inline constexpr size_t parentID = offsetof(HFSPlusCatalogKeyBody, parentID);
inline constexpr size_t nodeNameLength = offsetof(HFSPlusCatalogKeyBody, nodeNameLength);
inline constexpr size_t nodeName = sizeof(HFSPlusCatalogKeyBody);
} // namespace hfs_catalog_key
namespace hfs_legacy_catalog_key {
inline constexpr size_t reserved = offsetof(HFSCatalogKeyBody, reserved);
inline constexpr size_t parentID = offsetof(HFSCatalogKeyBody, parentID);
inline constexpr size_t nodeNameLength = offsetof(HFSCatalogKeyBody, nodeNameLength);
inline constexpr size_t nodeName = sizeof(HFSCatalogKeyBody);
} // namespace hfs_legacy_catalog_key
// An extent key's forkType.
inline constexpr uint8_t kHFSDataForkType = 0x00;
inline constexpr uint8_t kHFSResourceForkType = 0xFF;
// An extent record: eight descriptors (HFS Plus) or three (HFS).
inline constexpr uint32_t kHFSPlusExtentRecordSize = 8 * sizeof(HFSPlusExtentDescriptorLayout);
inline constexpr uint32_t kHFSExtentRecordSize = 3 * 2 * sizeof(uint16_t);

// Catalog keys of either kind: the parent ID and the name's length come
// before the name, in six bytes.
inline constexpr size_t kHFSCatalogKeyFixedLength = sizeof(HFSPlusCatalogKeyBody);
static_assert(kHFSCatalogKeyFixedLength == sizeof(HFSCatalogKeyBody));
// The largest catalog record (an HFS Plus file record).
inline constexpr size_t kHFSCatalogRecordMaximumLength = sizeof(HFSPlusCatalogFile);

namespace hfs_extent_key {
inline constexpr size_t forkType = offsetof(HFSPlusExtentKeyBody, forkType);
inline constexpr size_t pad = offsetof(HFSPlusExtentKeyBody, pad);
inline constexpr size_t fileID = offsetof(HFSPlusExtentKeyBody, fileID);
inline constexpr size_t startBlock = offsetof(HFSPlusExtentKeyBody, startBlock);
} // namespace hfs_extent_key
namespace hfs_legacy_extent_key {
inline constexpr size_t forkType = offsetof(HFSExtentKeyBody, forkType);
inline constexpr size_t fileID = offsetof(HFSExtentKeyBody, fileID);
inline constexpr size_t startBlock = offsetof(HFSExtentKeyBody, startBlock);
} // namespace hfs_legacy_extent_key
namespace hfs_hotfile_key {
inline constexpr size_t forkType = offsetof(HFSHotFileKeyBody, forkType);
inline constexpr size_t pad = offsetof(HFSHotFileKeyBody, pad);
inline constexpr size_t temperature = offsetof(HFSHotFileKeyBody, temperature);
inline constexpr size_t fileID = offsetof(HFSHotFileKeyBody, fileID);
} // namespace hfs_hotfile_key

// ---- Attributes file records and keys ---------------------------------------------

inline constexpr uint32_t kHFSPlusAttrInlineData = 0x10;
inline constexpr uint32_t kHFSPlusAttrForkData = 0x20;
inline constexpr uint32_t kHFSPlusAttrExtents = 0x30;

#pragma pack(push, 1)
// The key as the B-tree hands it; the name's UTF-16 units follow.
struct HFSPlusAttrKeyBody {
  uint16_t pad;
  uint32_t fileID;
  uint32_t startBlock;
  uint16_t attrNameLen;
};
// Inline data; the attribute's bytes follow.
struct HFSPlusAttrDataLayout {
  uint32_t recordType;
  uint32_t reserved[2];
  uint32_t attrSize;
};
struct HFSPlusAttrForkDataLayout {
  uint32_t recordType;
  uint32_t reserved;
  HFSPlusForkDataLayout theFork;
};
struct HFSPlusAttrExtentsLayout {
  uint32_t recordType;
  uint32_t reserved;
  HFSPlusExtentDescriptorLayout extents[8];
};
#pragma pack(pop)

static_assert(sizeof(HFSPlusAttrKeyBody) == 12 && offsetof(HFSPlusAttrKeyBody, fileID) == 2);
static_assert(offsetof(HFSPlusAttrKeyBody, startBlock) == 6 && offsetof(HFSPlusAttrKeyBody, attrNameLen) == 10);
static_assert(sizeof(HFSPlusAttrDataLayout) == 16 && offsetof(HFSPlusAttrDataLayout, attrSize) == 12);
static_assert(sizeof(HFSPlusAttrForkDataLayout) == 88 && offsetof(HFSPlusAttrForkDataLayout, theFork) == 8);
static_assert(sizeof(HFSPlusAttrExtentsLayout) == 72 && offsetof(HFSPlusAttrExtentsLayout, extents) == 8);

namespace hfs_attr_key {
inline constexpr size_t fileID = offsetof(HFSPlusAttrKeyBody, fileID);
inline constexpr size_t startBlock = offsetof(HFSPlusAttrKeyBody, startBlock);
inline constexpr size_t attrNameLen = offsetof(HFSPlusAttrKeyBody, attrNameLen);
inline constexpr size_t attrName = sizeof(HFSPlusAttrKeyBody);
} // namespace hfs_attr_key
// The longest attribute key: a name of 127 units.
inline constexpr uint16_t kHFSPlusAttrKeyMaximumLength = hfs_attr_key::attrName + 2 * 127;
static_assert(kHFSPlusAttrKeyMaximumLength == 266);

namespace hfs_attr_record {
inline constexpr size_t recordType = offsetof(HFSPlusAttrDataLayout, recordType);
inline constexpr size_t attrSize = offsetof(HFSPlusAttrDataLayout, attrSize);
inline constexpr size_t attrData = sizeof(HFSPlusAttrDataLayout);
inline constexpr size_t theFork = offsetof(HFSPlusAttrForkDataLayout, theFork);
inline constexpr size_t kForkDataSize = sizeof(HFSPlusAttrForkDataLayout);
inline constexpr size_t extents = offsetof(HFSPlusAttrExtentsLayout, extents);
inline constexpr size_t kExtentsSize = sizeof(HFSPlusAttrExtentsLayout);
} // namespace hfs_attr_record

// ---- Compressed files -----------------------------------------------------------

#pragma pack(push, 1)
// The header of a com.apple.decmpfs attribute's value; little-endian.
struct HFSDecmpfsHeaderLayout {
  uint8_t compression_magic[4]; // "fpmc"
  uint32_t compression_type;
  uint64_t uncompressed_size;
};
#pragma pack(pop)
static_assert(sizeof(HFSDecmpfsHeaderLayout) == 16 && offsetof(HFSDecmpfsHeaderLayout, uncompressed_size) == 8);

namespace hfs_decmpfs {
inline constexpr size_t compression_magic = offsetof(HFSDecmpfsHeaderLayout, compression_magic);
inline constexpr size_t uncompressed_size = offsetof(HFSDecmpfsHeaderLayout, uncompressed_size);
inline constexpr size_t kSize = sizeof(HFSDecmpfsHeaderLayout);
} // namespace hfs_decmpfs

// ---- Journal info block ---------------------------------------------------------------

#pragma pack(push, 1)
// The block the volume header's journalInfoBlock names.
struct HFSJournalInfoBlockLayout {
  uint32_t flags;
  uint32_t device_signature[8];
  uint64_t offset; // of the journal, in bytes from the volume's start
  uint64_t size;
  char ext_jnl_uuid[37];
  char machine_serial_num[48];
  uint8_t reserved[43];
};
#pragma pack(pop)

static_assert(sizeof(HFSJournalInfoBlockLayout) == 180);
static_assert(offsetof(HFSJournalInfoBlockLayout, device_signature) == 4);
static_assert(offsetof(HFSJournalInfoBlockLayout, offset) == 36 && offsetof(HFSJournalInfoBlockLayout, size) == 44);
static_assert(offsetof(HFSJournalInfoBlockLayout, ext_jnl_uuid) == 52);
static_assert(offsetof(HFSJournalInfoBlockLayout, machine_serial_num) == 89);
static_assert(offsetof(HFSJournalInfoBlockLayout, reserved) == 137);

namespace hfs_jib {
#define HFS_JIB_FIELD(name) inline constexpr size_t name = offsetof(HFSJournalInfoBlockLayout, name)
HFS_JIB_FIELD(flags);
HFS_JIB_FIELD(device_signature);
HFS_JIB_FIELD(offset);
HFS_JIB_FIELD(size);
HFS_JIB_FIELD(ext_jnl_uuid);
HFS_JIB_FIELD(machine_serial_num);
HFS_JIB_FIELD(reserved);
#undef HFS_JIB_FIELD
inline constexpr size_t kSize = sizeof(HFSJournalInfoBlockLayout);
} // namespace hfs_jib

// ---- Journal header and block lists ---------------------------------------------------
//
// Inside the journal, in the byte order of the journal's writer (the
// header's endian field tells which), not always big-endian.

#pragma pack(push, 1)
struct HFSJournalHeaderLayout {
  uint32_t magic;
  uint32_t endian;
  uint64_t start; // of the oldest transaction, in bytes from the journal's start
  uint64_t end;   // where the next transaction goes
  uint64_t size;
  uint32_t blhdr_size; // bytes of one block list
  uint32_t checksum;   // of the header with this field zero
  uint32_t jhdr_size;  // bytes the header takes, a sector
};
// One block of a transaction: its place (in jhdr_size units from the
// volume's start, all ones when cancelled) and length.
struct HFSJournalBlockInfoLayout {
  uint64_t bnum;
  uint32_t bsize;
  uint32_t next;
};
// A block list; its first block info describes the list itself, and the
// checksum covers the list's header and that first info.
struct HFSJournalBlockListHeaderLayout {
  uint16_t max_blocks;
  uint16_t num_blocks;
  uint32_t bytes_used;
  uint32_t checksum;
  uint32_t flags;
  HFSJournalBlockInfoLayout binfo[1];
};
#pragma pack(pop)

static_assert(sizeof(HFSJournalHeaderLayout) == 44);
static_assert(offsetof(HFSJournalHeaderLayout, endian) == 4 && offsetof(HFSJournalHeaderLayout, start) == 8);
static_assert(offsetof(HFSJournalHeaderLayout, end) == 16 && offsetof(HFSJournalHeaderLayout, size) == 24);
static_assert(offsetof(HFSJournalHeaderLayout, blhdr_size) == 32 && offsetof(HFSJournalHeaderLayout, checksum) == 36);
static_assert(offsetof(HFSJournalHeaderLayout, jhdr_size) == 40);
static_assert(sizeof(HFSJournalBlockInfoLayout) == 16 && offsetof(HFSJournalBlockInfoLayout, bsize) == 8);
static_assert(sizeof(HFSJournalBlockListHeaderLayout) == 32);
static_assert(offsetof(HFSJournalBlockListHeaderLayout, num_blocks) == 2);
static_assert(offsetof(HFSJournalBlockListHeaderLayout, checksum) == 8);
static_assert(offsetof(HFSJournalBlockListHeaderLayout, binfo) == 16);

namespace hfs_jhdr {
#define HFS_JHDR_FIELD(name) inline constexpr size_t name = offsetof(HFSJournalHeaderLayout, name)
HFS_JHDR_FIELD(magic);
HFS_JHDR_FIELD(endian);
HFS_JHDR_FIELD(start);
HFS_JHDR_FIELD(end);
HFS_JHDR_FIELD(size);
HFS_JHDR_FIELD(blhdr_size);
HFS_JHDR_FIELD(checksum);
HFS_JHDR_FIELD(jhdr_size);
#undef HFS_JHDR_FIELD
inline constexpr size_t kSize = sizeof(HFSJournalHeaderLayout);
} // namespace hfs_jhdr
namespace hfs_blhdr {
inline constexpr size_t num_blocks = offsetof(HFSJournalBlockListHeaderLayout, num_blocks);
inline constexpr size_t checksum = offsetof(HFSJournalBlockListHeaderLayout, checksum);
inline constexpr size_t binfo = offsetof(HFSJournalBlockListHeaderLayout, binfo);
// Bytes the checksum covers: the list's header and its first block info.
inline constexpr size_t kChecksummed = sizeof(HFSJournalBlockListHeaderLayout);
} // namespace hfs_blhdr
namespace hfs_binfo {
inline constexpr size_t bnum = offsetof(HFSJournalBlockInfoLayout, bnum);
inline constexpr size_t bsize = offsetof(HFSJournalBlockInfoLayout, bsize);
inline constexpr size_t kSize = sizeof(HFSJournalBlockInfoLayout);
} // namespace hfs_binfo

// ---- Hot files B-tree header (its header node's user data) ------------------------------

#pragma pack(push, 1)
struct HFSHotFilesInfoLayout {
  uint32_t magic;
  uint32_t version;
  uint32_t duration; // seconds of recording
  uint32_t timebase;
  uint32_t timeleft;
  uint32_t threshold;
  uint32_t maxfileblks;
  uint32_t maxfilecnt;
  uint8_t tag[32];
};
#pragma pack(pop)

static_assert(sizeof(HFSHotFilesInfoLayout) == 64 && offsetof(HFSHotFilesInfoLayout, version) == 4);
static_assert(offsetof(HFSHotFilesInfoLayout, maxfilecnt) == 28 && offsetof(HFSHotFilesInfoLayout, tag) == 32);

namespace hfs_hotfiles_info {
inline constexpr size_t magic = offsetof(HFSHotFilesInfoLayout, magic);
inline constexpr size_t version = offsetof(HFSHotFilesInfoLayout, version);
} // namespace hfs_hotfiles_info
