// The Windows boot fix-ups on PC images made by sfdisk, mkfs.fat (files by
// mtools) and mkntfs (files through an ntfs-3g mount), holding BOOT.INI, a
// BCD store and SYSTEM hives: the BOOT.INI walk over a table of texts, the
// digits, device offsets and MountedDevices values a map write changes
// (judged by mtype, cmp, hivexget, ntfscat, fsck.fat and ntfsfix), the
// values and elements it must leave alone, and the failures that leave the
// write going on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/KXFileSystem.h"
#include "shared/support/PartitionSupportClass.h"
#include "shared/support/WindowsFixups.h"
#include "shared/support/winreg.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/shared/operations/map_operation_test_support.h"
#include "tests/shared/support/hive_writer.h"
#include "tests/shared/support/ntfs_support_test_support.h"
#include "tests/support/fixtures.h"

using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 128 * kMiB;
constexpr uint32_t kSignature = 0x12345678;
// Slot 1: NTFS after the FAT volume; slot 2: the FAT volume.
constexpr int64_t kFATBase = 2048, kFATSize = 81920;
constexpr int64_t kNTFSBase = 90112, kNTFSSize = 32768;
constexpr int64_t kNTFSMovedBase = 163840;
const char *const kLoader = "{11111111-2222-3333-4444-555555555555}";
const char *const kManager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// A MountedDevices value: signature and byte offset.
std::string mounted(uint32_t signature, uint64_t offset) { return hivetest::le32(signature) + le64(offset); }

// The 72-byte partition record.
std::string partitionRecord(uint32_t signature, uint64_t offset) {
  std::string r = le64(6) + le64(72) + le64(offset) + le64(0) + hivetest::le32(0) + hivetest::le32(1) +
                  hivetest::le32(signature);
  r.resize(72, '\0');
  return r;
}
std::string plainElement(uint32_t signature, uint64_t offset) {
  return std::string(16, '\x01') + partitionRecord(signature, offset);
}
std::string wrappedElement(uint32_t signature, uint64_t offset, size_t length = 148) {
  std::string v(16, '\x02');
  v += le64(0x100000000ull) + le64(length - 16) + le64(3) + le64(0) + le64(0) + hivetest::le32(1) +
       hivetest::le32(uint32_t(length - 56)) + hivetest::le32(5);
  v += partitionRecord(signature, offset);
  v.resize(length, '\0');
  return v;
}

hivetest::Value binary(const std::string &name, const std::string &data) {
  return hivetest::Value{name, WINREG_REG_BINARY, data};
}

std::string systemHive(const std::vector<hivetest::Value> &values) {
  hivetest::Key root{"ROOT", {hivetest::Key{"MountedDevices", {}, values}, hivetest::Key{"Select", {}, {}}}, {}};
  return hivetest::build_hive(root, hivetest::ListKind::lh).bytes;
}

// A BCD object: its type, device elements and Windows directory.
hivetest::Key bcdObject(const std::string &guid, uint32_t type, const std::string &appDevice,
                        const std::string &osDevice, const std::string &directory) {
  hivetest::Key elements{"Elements", {}, {}};
  if (!appDevice.empty())
    elements.subkeys.push_back(hivetest::Key{"11000001", {}, {binary("Element", appDevice)}});
  if (!osDevice.empty())
    elements.subkeys.push_back(hivetest::Key{"21000001", {}, {binary("Element", osDevice)}});
  if (!directory.empty())
    elements.subkeys.push_back(
        hivetest::Key{"22000002", {}, {hivetest::Value{"Element", WINREG_REG_SZ, hivetest::utf16(directory)}}});
  return hivetest::Key{guid,
                       {hivetest::Key{"Description", {}, {hivetest::Value{"Type", WINREG_REG_DWORD, hivetest::le32(type)}}},
                        elements},
                       {}};
}

std::string bcdHive(const std::vector<hivetest::Key> &objects) {
  hivetest::Key root{"ROOT", {hivetest::Key{"Description", {}, {}}, hivetest::Key{"Objects", objects, {}}}, {}};
  return hivetest::build_hive(root, hivetest::ListKind::lh).bytes;
}

void writeHostFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// hivexget's view of a REG_BINARY value, as raw bytes.
std::string hivexValue(const std::string &hive, const std::string &key, const std::string &name) {
  TaskResult r = run_tool({"/usr/bin/python3", "-c",
                           "import hivex,sys\nh=hivex.Hivex(sys.argv[1])\nn=h.root()\n"
                           "for p in sys.argv[2].split('/'):\n n=h.node_get_child(n,p)\n"
                           "v=h.node_get_value(n,sys.argv[3])\nsys.stdout.write(h.value_value(v)[1].hex())",
                           hive, key, name});
  EXPECT_EQ(r.exitStatus, 0) << r.error;
  return r.output;
}
std::string hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A disk cache over the image that counts the writes touching a byte range.
class CountingCache : public modeltest::FileDiskCache {
public:
  using modeltest::FileDiskCache::FileDiskCache;
  bool writeTo(uint64_t offset, const void *buffer, uint64_t length) override {
    for (auto &[range, count] : watched)
      if (offset < range.first + range.second && range.first < offset + length)
        ++count;
    return modeltest::FileDiskCache::writeTo(offset, buffer, length);
  }
  std::map<std::pair<uint64_t, uint64_t>, int> watched;
};

class WindowsFixupsTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerFilesystemSupportClasses();
    for (const char *tool : {"sfdisk", "mkfs.fat", "mmd", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscat",
                             "ntfsfix", "cmp"})
      REQUIRE_TOOL(tool);
    raw = dir.file("disk.img");
    testsupport::make_sparse_image(raw, kImageBytes);
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw},
                "label: dos\nlabel-id: 0x12345678\n1: start=" + std::to_string(kNTFSBase) +
                    ", size=" + std::to_string(kNTFSSize) + ", type=7\n2: start=" + std::to_string(kFATBase) +
                    ", size=" + std::to_string(kFATSize) + ", type=c\n");
    run_tool_ok({"mkfs.fat", "-F", "32", "-s", "1", "-n", "WINXP", "--offset", std::to_string(kFATBase), raw,
                 std::to_string(kFATSize / 2)});
    run_tool_ok({"mmd", "-i", fat(), "::/WINDOWS", "::/WINDOWS/SYSTEM32", "::/WINDOWS/SYSTEM32/CONFIG"});
  }

  std::string fat() const { return raw + "@@" + std::to_string(kFATBase * 512); }
  void putFAT(const std::string &path, const std::string &bytes) {
    const std::string host = dir.file("put");
    writeHostFile(host, bytes);
    run_tool_ok({"mcopy", "-o", "-i", fat(), host, "::" + path});
  }
  std::string getFAT(const std::string &path) { return run_tool_ok({"mtype", "-i", fat(), "::" + path}); }
  std::string fatFileCopy(const std::string &path) {
    const std::string host = dir.file("got");
    std::remove(host.c_str());
    run_tool_ok({"mcopy", "-i", fat(), "::" + path, host});
    return host;
  }

  // The NTFS volume in slot 1 with files put through an ntfs-3g mount.
  void makeNTFS(const std::map<std::string, std::string> &files) {
    const std::string image = dir.file("ntfs.img");
    ntfsfixtures::FormatOptions o;
    o.size = uint64_t(kNTFSSize) * 512;
    o.label = "Vista";
    ASSERT_TRUE(ntfsfixtures::make_volume(image, o));
    {
      ntfsfixtures::FuseMount mount(image, dir.file("mnt"));
      ASSERT_TRUE(mount.ok()) << mount.error();
      for (const auto &[path, bytes] : files) {
        run_tool_ok({"mkdir", "-p", mount.path() + path.substr(0, path.rfind('/'))});
        writeHostFile(mount.path() + path, bytes);
      }
      ASSERT_TRUE(mount.unmount());
    }
    testsupport::write_file_range(raw, uint64_t(kNTFSBase) * 512, testsupport::read_file(image));
  }
  std::string ntfsPart(int64_t base) {
    const std::string part = dir.file("ntfs-out.img");
    writeHostFile(part, testsupport::read_file_range(raw, uint64_t(base) * 512, size_t(kNTFSSize) * 512));
    return part;
  }
  std::string ntfsFileCopy(int64_t base, const std::string &path) {
    const std::string host = dir.file("ntfs-got");
    writeHostFile(host, run_tool_ok({"ntfscat", ntfsPart(base), path}));
    return host;
  }

  // The map as read, and an editable copy of it.
  void readMap() {
    cache = std::make_shared<CountingCache>(raw, 512);
    auto device = pctest_device();
    Error error;
    read = PCPartitionMapScheme::shared().partitionMapWithDiskCache(*cache, device, &error);
    ASSERT_TRUE(read) << error.code();
    edited = read->copy();
    fatID = edited->partitionAt(kFATBase)->partitionID();
    auto ntfs = edited->partitionAt(kNTFSBase);
    ntfsID = ntfs && ntfs->base() == kNTFSBase ? ntfs->partitionID() : -1;
  }
  MapDeviceRef pctest_device() { return modeltest::makeDevice(512, kImageBytes, raw); }

  // Moves the NTFS volume (its bytes and its entry) as a group move would,
  // then writes the map.
  bool moveNTFSAndWrite() {
    testsupport::write_file_range(raw, uint64_t(kNTFSMovedBase) * 512,
                                  testsupport::read_file_range(raw, uint64_t(kNTFSBase) * 512, size_t(kNTFSSize) * 512));
    EXPECT_TRUE(edited->movePartitionWithID(ntfsID, kNTFSMovedBase));
    EXPECT_TRUE(edited->recomputeSystemPartitions());
    return edited->writePartitionMapWithDiskCache(*cache);
  }

  testsupport::TempDir dir;
  std::string raw;
  std::shared_ptr<CountingCache> cache;
  std::shared_ptr<PartitionMap> read, edited;
  int64_t fatID = -1, ntfsID = -1;
};

const std::string kBootIni = "[boot loader]\r\n"
                             "timeout=30\r\n"
                             "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
                             "[operating systems]\r\n"
                             "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\" /fastdetect\r\n"
                             "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Vista folder\"\r\n"
                             "multi(0)disk(0)rdisk(1)partition(1)\\WINDOWS=\"Second disk\"\r\n"
                             "C:\\=\"text multi(0)disk(0)rdisk(0)partition(1)\\WINNT\"\r\n";

} // namespace

// ---------------------------------------------------------------- the BOOT.INI walk

TEST_F(WindowsFixupsTest, TheEnumeratorWalksBootIniTexts) {
  struct Case {
    const char *what;
    std::string text;
    // "multi,disk,rdisk,number:path" of each entry yielded.
    std::vector<std::string> entries;
    const char *logged;
  };
  const std::string ref = "multi(0)disk(0)rdisk(0)";
  const Case cases[] = {
      {"default and operating-system lines", kBootIni,
       {"0,0,0,2:WINDOWS", "0,0,0,2:WINDOWS", "0,0,0,1:WINNT"}, nullptr},
      {"path separators turned", "default=" + ref + "partition(2)\\WIN\\SUB\r\n", {"0,0,0,2:WIN/SUB"}, nullptr},
      {"partition(0) and numbers above 4 resolve to none",
       "[operating systems]\n" + ref + "partition(0)\\A=\"a\"\n" + ref + "partition(5)\\B\n" + ref +
           "partition(1)\\C\n",
       {"0,0,0,1:C"}, nullptr},
      {"another triple after the first is skipped",
       "multi(0)disk(0)rdisk(1)partition(1)\\X\n" + ref + "partition(2)\\Y\nmulti(0)disk(0)rdisk(1)partition(2)\\Z\n",
       {"0,0,1,1:X", "0,0,1,2:Z"}, nullptr},
      {"an empty path is not understood and the search goes on",
       "default=" + ref + "partition(2)\\=\"x\"\n" + ref + "partition(1)\\WINNT\n", {"0,0,0,1:WINNT"},
       "Could not understand boot.ini entry"},
      {"not at a line start", "x multi(0)disk(0)rdisk(0)partition(1)\\A\n \t" + ref + "partition(2)\\B\n",
       {"0,0,0,2:B"}, nullptr},
      {"after '=' and spaces", "default= \t" + ref + "partition(1)\\A\n", {"0,0,0,1:A"}, nullptr},
      {"a long path is kept to 1023 characters", ref + "partition(1)\\" + std::string(1100, 'p') + "\n",
       {"0,0,0,1:" + std::string(1023, 'p')}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    putFAT("/BOOT.INI", c.text);
    ASSERT_NO_FATAL_FAILURE(readMap());
    auto window = cache->diskCacheForRange(kFATBase * 512, uint64_t(kFATSize) * 512);
    LogCapture log;
    auto walk = KXBootIniFileEnumerator::enumeratorWithPartition(*read->partitionByID(fatID), *window,
                                                                 static_cast<PCPartitionMap &>(*read).oldMBRPartitions(),
                                                                 true);
    ASSERT_TRUE(walk);
    std::vector<std::string> got;
    KXBootIniEntry e;
    while (walk->nextEntry(e)) {
      got.push_back(std::to_string(e.numbers[0]) + "," + std::to_string(e.numbers[1]) + "," +
                    std::to_string(e.numbers[2]) + "," + std::to_string(e.numbers[3]) + ":" + e.text);
      EXPECT_EQ(walk->buffer()[e.partitionNumberPosition], char('0' + e.numbers[3]));
      EXPECT_EQ(e.partitionID, e.numbers[3] == 1 ? ntfsID : fatID);
    }
    EXPECT_EQ(got, c.entries);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    walk->close();
  }
  // Over 0x20000 bytes: no enumerator.
  putFAT("/BOOT.INI", std::string(0x20001, ' '));
  ASSERT_NO_FATAL_FAILURE(readMap());
  auto window = cache->diskCacheForRange(kFATBase * 512, uint64_t(kFATSize) * 512);
  LogCapture log;
  EXPECT_FALSE(KXBootIniFileEnumerator::enumeratorWithPartition(*read->partitionByID(fatID), *window,
                                                                {fatID, -1, -1, -1}, true));
  EXPECT_TRUE(log.contains("BOOT.INI file is too big"));
}

// ---------------------------------------------------------------- a map write after a move

TEST_F(WindowsFixupsTest, AMoveAndRenumberingPatchBootIniBCDAndMountedDevices) {
  REQUIRE_FUSE();
  const uint64_t fatBytes = kFATBase * 512, ntfsOld = kNTFSBase * 512, ntfsNew = kNTFSMovedBase * 512;
  putFAT("/BOOT.INI", kBootIni);
  const std::string fatSystem = systemHive({binary("\\DosDevices\\C:", mounted(kSignature, fatBytes)),
                                            binary("\\DosDevices\\E:", mounted(kSignature, ntfsOld))});
  putFAT("/WINDOWS/SYSTEM32/CONFIG/SYSTEM", fatSystem);
  const std::string volume24 = "DMIO:ID:" + std::string(16, '\x07');
  ASSERT_NO_FATAL_FAILURE(makeNTFS(
      {{"/Boot/BCD",
        bcdHive({bcdObject(kLoader, 0x10200003, plainElement(kSignature, ntfsOld), wrappedElement(kSignature, ntfsOld),
                           "\\WINNT"),
                 bcdObject(kManager, 0x10100002, plainElement(kSignature, fatBytes), plainElement(0x0badf00d, ntfsOld),
                           "")})},
       {"/WINNT/system32/config/SYSTEM",
        systemHive({binary("\\DosDevices\\C:", mounted(kSignature, ntfsOld)),
                    binary("\\DosDevices\\D:", mounted(kSignature, fatBytes)),
                    binary("\\DosDevices\\X:", mounted(0x0badf00d, ntfsOld)),
                    binary("\\??\\Volume{3f1e0000-0000-0000-0000-000000000001}", volume24)})}}));
  const std::string bootBefore = getFAT("/BOOT.INI");
  ASSERT_NO_FATAL_FAILURE(readMap());
  EXPECT_EQ(static_cast<PCPartitionMap &>(*read).oldMBRPartitions()[0], ntfsID);

  // The E: value of the FAT volume's hive, named by two BOOT.INI entries.
  const std::string fatHostHive = fatFileCopy("/WINDOWS/SYSTEM32/CONFIG/SYSTEM");
  {
    // Where its 8 offset bytes lie on the disk: found by content.
    const std::string disk = testsupport::read_file_range(raw, fatBytes, size_t(kFATSize) * 512);
    const std::string needle = mounted(kSignature, ntfsOld);
    size_t at = disk.find(needle);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(disk.find(needle, at + 1), std::string::npos);
    cache->watched[{fatBytes + at + 4, 8}] = 0;
  }
  LogCapture log;
  ASSERT_TRUE(moveNTFSAndWrite());
  EXPECT_EQ(edited->getMbrPartitions()[0], fatID);
  EXPECT_EQ(edited->getMbrPartitions()[1], ntfsID);
  for (const auto &[range, count] : cache->watched)
    EXPECT_EQ(count, 1) << "writes over the FAT hive's E: value";

  // BOOT.INI: the digits of the renumbered slots, and nothing else.
  const std::string bootAfter = getFAT("/BOOT.INI");
  std::string expected = kBootIni;
  for (const char *from : {"partition(2)\\WINDOWS\r", "partition(2)\\WINDOWS=\"XP", "partition(1)\\WINNT=\"Vista"}) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos);
    expected[at + 10] = expected[at + 10] == '2' ? '1' : '2';
  }
  EXPECT_EQ(bootAfter, expected);
  writeHostFile(dir.file("boot.before"), bootBefore);
  writeHostFile(dir.file("boot.after"), bootAfter);
  TaskResult cmp = run_tool({"cmp", "-l", dir.file("boot.before"), dir.file("boot.after")});
  EXPECT_EQ(std::count(cmp.output.begin(), cmp.output.end(), '\n'), 3) << cmp.output;

  // The FAT hive: E: holds the new base, C: is unchanged.
  const std::string fatHive = fatFileCopy("/WINDOWS/SYSTEM32/CONFIG/SYSTEM");
  EXPECT_EQ(hivexValue(fatHive, "MountedDevices", "\\DosDevices\\E:"), hex(mounted(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(fatHive, "MountedDevices", "\\DosDevices\\C:"), hex(mounted(kSignature, fatBytes)));

  // The BCD store: the loader's elements hold the new base; the manager's,
  // of the FAT volume and of another disk, are unchanged.
  const std::string bcd = ntfsFileCopy(kNTFSMovedBase, "/Boot/BCD");
  EXPECT_EQ(hivexValue(bcd, std::string("Objects/") + kLoader + "/Elements/11000001", "Element"),
            hex(plainElement(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(bcd, std::string("Objects/") + kLoader + "/Elements/21000001", "Element"),
            hex(wrappedElement(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(bcd, std::string("Objects/") + kManager + "/Elements/11000001", "Element"),
            hex(plainElement(kSignature, fatBytes)));
  EXPECT_EQ(hivexValue(bcd, std::string("Objects/") + kManager + "/Elements/21000001", "Element"),
            hex(plainElement(0x0badf00d, ntfsOld)));

  // The NTFS hive the loader names.
  const std::string ntfsHive = ntfsFileCopy(kNTFSMovedBase, "/WINNT/system32/config/SYSTEM");
  EXPECT_EQ(hivexValue(ntfsHive, "MountedDevices", "\\DosDevices\\C:"), hex(mounted(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(ntfsHive, "MountedDevices", "\\DosDevices\\D:"), hex(mounted(kSignature, fatBytes)));
  EXPECT_EQ(hivexValue(ntfsHive, "MountedDevices", "\\DosDevices\\X:"), hex(mounted(0x0badf00d, ntfsOld)));
  EXPECT_EQ(hivexValue(ntfsHive, "MountedDevices", "\\??\\Volume{3f1e0000-0000-0000-0000-000000000001}"),
            hex(volume24));

  // The volumes stay sound and the layout is the new one.
  const std::string fatPart = dir.file("fat-out.img");
  writeHostFile(fatPart, testsupport::read_file_range(raw, uint64_t(kFATBase) * 512, size_t(kFATSize) * 512));
  TaskResult fsck = run_tool({"fsck.fat", "-n", fatPart});
  EXPECT_EQ(fsck.exitStatus, 0) << fsck.output << fsck.error;
  TaskResult fix = run_tool({"ntfsfix", "-n", ntfsPart(kNTFSMovedBase)});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  const std::string dump = run_tool_ok({"sfdisk", "-d", raw});
  EXPECT_NE(dump.find("label-id: 0x12345678"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        2048, size=       81920, type=c"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=      163840, size=       32768, type=7"), std::string::npos) << dump;
}

// ---------------------------------------------------------------- BCD cases

TEST_F(WindowsFixupsTest, BCDElementsThatAreLeftAlone) {
  const uint64_t fatBytes = kFATBase * 512, ntfsOld = kNTFSBase * 512;
  std::string badPlain = plainElement(kSignature, ntfsOld);
  badPlain.pop_back();
  std::string badWrapped = wrappedElement(kSignature, ntfsOld);
  badWrapped[64] = 4;
  std::string otherWord = plainElement(kSignature, ntfsOld);
  otherWord[16] = 7;
  struct Case {
    const char *what;
    hivetest::Key object;
    const char *logged;
    // Its Windows directory is followed to a hive.
    bool followed = false;
  };
  const Case cases[] = {
      {"a Windows loader on this volume", bcdObject(kLoader, 0x10200003, plainElement(kSignature, fatBytes), "", "\\WINDOWS"),
       nullptr, true},
      {"a plain element of 87 bytes", bcdObject(kLoader, 0x10200003, badPlain, "", "\\WINNT"),
       "BCD device partition not as expected"},
      {"a wrapped element whose form fails", bcdObject(kLoader, 0x10200003, badWrapped, "", "\\WINNT"),
       "BCD device path not as expected"},
      {"another device word", bcdObject(kLoader, 0x10200003, otherWord, "", "\\WINNT"), "BCD device data unrecognised"},
      {"an element key without its value",
       hivetest::Key{kLoader, {hivetest::Key{"Elements", {hivetest::Key{"11000001", {}, {}}}, {}}}, {}},
       "BCD file corrupt"},
      {"another disk signature", bcdObject(kLoader, 0x10200003, plainElement(0x0badf00d, ntfsOld), "", "\\WINNT"),
       nullptr},
      {"an old position no partition had",
       bcdObject(kLoader, 0x10200003, plainElement(kSignature, 1000 * 512), "", "\\WINNT"),
       "Unabled to find partition for BCD device element"},
      {"a deleted partition", bcdObject(kLoader, 0x10200003, plainElement(kSignature, ntfsOld), "", "\\WINNT"),
       "BCD Device element refers to deleted partition"},
      {"not a Windows loader", bcdObject(kLoader, 0x10100002, plainElement(kSignature, fatBytes), "", "\\WINDOWS"),
       nullptr},
      {"a path that does not convert",
       hivetest::Key{kLoader,
                     {hivetest::Key{"Description", {}, {hivetest::Value{"Type", WINREG_REG_DWORD, hivetest::le32(0x10200003)}}},
                      hivetest::Key{"Elements",
                                    {hivetest::Key{"11000001", {}, {binary("Element", plainElement(kSignature, fatBytes))}},
                                     hivetest::Key{"22000002", {}, {binary("Element", std::string("\\\0\x00\xdc", 4))}}},
                                    {}}},
                     {}},
       "Bad path in BCD: "},
  };
  putFAT("/WINDOWS/SYSTEM32/CONFIG/SYSTEM", systemHive({binary("\\DosDevices\\C:", mounted(kSignature, fatBytes))}));
  run_tool_ok({"mmd", "-i", fat(), "::/BOOT"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bcd = bcdHive({c.object});
    putFAT("/BOOT/BCD", bcd);
    ASSERT_NO_FATAL_FAILURE(readMap());
    if (std::string(c.what) == "a deleted partition") {
      ASSERT_TRUE(edited->destroyPartitionWithID(ntfsID));
    }
    ASSERT_TRUE(edited->recomputeSystemPartitions());
    auto window = cache->diskCacheForRange(kFATBase * 512, uint64_t(kFATSize) * 512);
    LogCapture log;
    MountedDevicesUpdates updates;
    EXPECT_TRUE(fixBCDOnPartition(*edited, *edited->partitionByID(fatID), *window, *cache, updates));
    // The fix-ups' own lines (the engines that refuse the volume log too).
    std::vector<std::string> ours;
    for (const std::string &line : log.lines())
      if (line.find("BCD") != std::string::npos || line.find("SYSTEM") != std::string::npos ||
          line.find("partition") != std::string::npos)
        ours.push_back(line);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(ours);
    }
    EXPECT_EQ(ours.size(), c.logged ? 1u : 0u) << testing::PrintToString(ours);
    EXPECT_EQ(updates.size(), c.followed ? 1u : 0u);
    window.reset();
    EXPECT_EQ(getFAT("/BOOT/BCD"), bcd);
  }
  // No BCD store: YES, and nothing changes.
  run_tool_ok({"mdel", "-i", fat(), "::/BOOT/BCD"});
  ASSERT_NO_FATAL_FAILURE(readMap());
  auto window = cache->diskCacheForRange(kFATBase * 512, uint64_t(kFATSize) * 512);
  MountedDevicesUpdates updates;
  const std::string before = testsupport::read_file(raw);
  EXPECT_TRUE(fixBCDOnPartition(*edited, *edited->partitionByID(fatID), *window, *cache, updates));
  window.reset();
  EXPECT_TRUE(testsupport::read_file(raw) == before);
}

// ---------------------------------------------------------------- MountedDevices failures

TEST_F(WindowsFixupsTest, SystemHiveFailuresAreLoggedAndTheWriteGoesOn) {
  struct Case {
    const char *what;
    std::optional<std::string> hive;
    const char *logged;
  };
  hivetest::Key noMounted{"ROOT", {hivetest::Key{"Select", {}, {}}}, {}};
  const Case cases[] = {
      {"no SYSTEM file", std::nullopt, "Unable to open SYSTEM hive file on "},
      {"not a hive", std::string(4096, 'x'), "Failed to open SYSTEM registry file"},
      {"no MountedDevices key", hivetest::build_hive(noMounted, hivetest::ListKind::lf).bytes,
       "SYSTEM registry hive missing MountedDevices key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run_tool({"mdel", "-i", fat(), "::/WINDOWS/SYSTEM32/CONFIG/SYSTEM"});
    if (c.hive)
      putFAT("/WINDOWS/SYSTEM32/CONFIG/SYSTEM", *c.hive);
    putFAT("/BOOT.INI", "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n");
    ASSERT_NO_FATAL_FAILURE(readMap());
    LogCapture log;
    // The write renumbers the slots: BOOT.INI is still fixed.
    ASSERT_TRUE(edited->movePartitionWithID(ntfsID, kNTFSMovedBase));
    ASSERT_TRUE(edited->recomputeSystemPartitions());
    ASSERT_TRUE(edited->writePartitionMapWithDiskCache(*cache));
    EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
    EXPECT_EQ(getFAT("/BOOT.INI"), "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
    const std::string dump = run_tool_ok({"sfdisk", "-d", raw});
    EXPECT_NE(dump.find("start=      163840"), std::string::npos) << dump;
    // Back for the next case.
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw},
                "label: dos\nlabel-id: 0x12345678\n1: start=" + std::to_string(kNTFSBase) +
                    ", size=" + std::to_string(kNTFSSize) + ", type=7\n2: start=" + std::to_string(kFATBase) +
                    ", size=" + std::to_string(kFATSize) + ", type=c\n");
  }
}

// An empty slot holds -1: the partition with ID 0 matches no empty slot.
TEST_F(WindowsFixupsTest, APartitionWithIDZeroKeepsItsDigitBesideAnEmptySlot) {
  run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw},
              "label: dos\nlabel-id: 0x12345678\nstart=" + std::to_string(kFATBase) + ", size=" +
                  std::to_string(kFATSize) + ", type=c\n");
  const std::string text = "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n";
  putFAT("/BOOT.INI", text);
  ASSERT_NO_FATAL_FAILURE(readMap());
  edited->partitionByID(fatID)->setPartitionID(0);
  ASSERT_TRUE(edited->recomputeSystemPartitions());
  const auto slots = edited->getMbrPartitions();
  ASSERT_EQ(slots[0], 0);
  ASSERT_EQ(slots[1], -1);
  auto window = cache->diskCacheForRange(kFATBase * 512, uint64_t(kFATSize) * 512);
  fixWindowsIssuesOnPartition(*edited, *edited->partitionByID(0), *window, *cache, {0, -1, -1, -1});
  window.reset();
  EXPECT_EQ(getFAT("/BOOT.INI"), text);
}

// ---------------------------------------------------------------- GUID maps

namespace {

// Basic data partitions here hold FAT volumes, which may hold Windows.  The
// basic data class finds that out by a probe through the map controller;
// these maps are read without one, so for this test a stand-in says so in
// its place, and the registered class comes back afterwards.
class BasicDataObject : public PartitionSupportObject {
public:
  bool mightHaveWindows() override { return true; }
};
class BasicDataClass : public PartitionSupportClass {
public:
  std::string className() const override { return "MSDataPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<BasicDataObject>();
  }
};

class BasicDataStandIn {
public:
  BasicDataStandIn()
      : previous_(PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType("MS_Data_Partition",
                                                                                          "GPTPartitionMap")) {
    static BasicDataClass cls;
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("MS_Data_Partition", &cls);
  }
  ~BasicDataStandIn() {
    if (previous_)
      PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("MS_Data_Partition", previous_);
  }

private:
  const PartitionSupportClass *previous_;
};

} // namespace

TEST_F(WindowsFixupsTest, TheGUIDReaderAndWriterRunThemThroughTheHybridMBR) {
  REQUIRE_TOOL("sgdisk");
  BasicDataStandIn standIn;
  // Two FAT volumes in basic data partitions, both in the hybrid MBR.
  constexpr int64_t kSecond = 90112, kSecondMoved = 163840, kSecondSize = 71680;
  testsupport::make_sparse_image(raw + ".gpt", kImageBytes);
  raw += ".gpt";
  run_tool_ok({"sgdisk", "-o", "-n", "1:2048:83967", "-t", "1:0700", "-n", "2:90112:161791", "-t", "2:0700", "-h",
               "1:2", raw});
  testsupport::write_file_range(raw, 440, hivetest::le32(kSignature));
  run_tool_ok({"mkfs.fat", "-F", "32", "-s", "1", "--offset", "2048", raw, std::to_string(kFATSize / 2)});
  const std::string second = raw + "@@" + std::to_string(kSecond * 512);
  run_tool_ok({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kSecond), raw,
               std::to_string(kSecondSize / 2)});

  auto readGPT = [&] {
    cache = std::make_shared<CountingCache>(raw, 512);
    Error error;
    read = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*cache, modeltest::makeDevice(512, kImageBytes, raw),
                                                                     &error);
    ASSERT_TRUE(read) << error.code();
    edited = read->copy();
  };
  ASSERT_NO_FATAL_FAILURE(readGPT());
  ASSERT_EQ(read->diskSignature(), kSignature);
  const auto oldSlots = read->getMbrPartitions();
  const int64_t secondID = read->partitionAt(kSecond)->partitionID();
  const auto slot = std::find(oldSlots.begin(), oldSlots.end(), secondID);
  ASSERT_NE(slot, oldSlots.end());
  const std::string number = std::to_string(slot - oldSlots.begin() + 1);

  // The first volume's BOOT.INI names the second; the second's BCD names
  // itself by the protective MBR's signature.
  putFAT("/BOOT.INI", "default=multi(0)disk(0)rdisk(0)partition(" + number + ")\\WINDOWS\r\n");
  auto put = [&](const std::string &path, const std::string &bytes) {
    writeHostFile(dir.file("put"), bytes);
    run_tool_ok({"mcopy", "-o", "-i", second, dir.file("put"), "::" + path});
  };
  run_tool_ok({"mmd", "-i", second, "::/BOOT", "::/WINDOWS", "::/WINDOWS/SYSTEM32", "::/WINDOWS/SYSTEM32/CONFIG"});
  put("/BOOT/BCD", bcdHive({bcdObject(kLoader, 0x10200003, plainElement(kSignature, kSecond * 512), "", "\\WINDOWS")}));
  put("/WINDOWS/SYSTEM32/CONFIG/SYSTEM", systemHive({binary("\\DosDevices\\C:", mounted(kSignature, kSecond * 512))}));

  ASSERT_NO_FATAL_FAILURE(readGPT());
  auto named = std::dynamic_pointer_cast<GPTPartitionObj>(read->partitionAt(kSecond));
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->isXpPartition());
  EXPECT_FALSE(std::dynamic_pointer_cast<GPTPartitionObj>(read->partitionAt(2048))->isXpPartition());

  // The second volume moves; the GUID writer patches its BCD and hive.
  testsupport::write_file_range(raw, uint64_t(kSecondMoved) * 512,
                                testsupport::read_file_range(raw, uint64_t(kSecond) * 512, size_t(kSecondSize) * 512));
  const int64_t id = read->partitionAt(kSecond)->partitionID();
  ASSERT_TRUE(edited->movePartitionWithID(id, kSecondMoved));
  ASSERT_TRUE(edited->recomputeSystemPartitions());
  ASSERT_TRUE(edited->writePartitionMapWithDiskCache(*cache));
  const std::string moved = raw + "@@" + std::to_string(kSecondMoved * 512);
  run_tool_ok({"mcopy", "-o", "-i", moved, "::/BOOT/BCD", dir.file("bcd")});
  run_tool_ok({"mcopy", "-o", "-i", moved, "::/WINDOWS/SYSTEM32/CONFIG/SYSTEM", dir.file("system")});
  EXPECT_EQ(hivexValue(dir.file("bcd"), std::string("Objects/") + kLoader + "/Elements/11000001", "Element"),
            hex(plainElement(kSignature, kSecondMoved * 512)));
  EXPECT_EQ(hivexValue(dir.file("system"), "MountedDevices", "\\DosDevices\\C:"),
            hex(mounted(kSignature, kSecondMoved * 512)));
  TaskResult verify = run_tool({"sgdisk", "-v", raw});
  EXPECT_EQ(verify.exitStatus, 0) << verify.output << verify.error;
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
}

// ---------------------------------------------------------------- volumes left alone

TEST_F(WindowsFixupsTest, ADirtyOrUnknownVolumeIsLeftAloneAndTheMapWritten) {
  REQUIRE_FUSE();
  const uint64_t ntfsOld = kNTFSBase * 512;
  const std::string bcd =
      bcdHive({bcdObject(kLoader, 0x10200003, plainElement(kSignature, ntfsOld), "", "\\WINNT")});
  ASSERT_NO_FATAL_FAILURE(makeNTFS({{"/Boot/BCD", bcd}}));
  // Marked dirty: the volume flags' dirty bit, as ntfs-3g's tools read it.
  const std::string part = ntfsPart(kNTFSBase);
  ASSERT_NO_FATAL_FAILURE(ntfssupporttest::markDirty(part));
  testsupport::write_file_range(raw, uint64_t(kNTFSBase) * 512, testsupport::read_file(part));
  // The FAT volume's BOOT.INI names the dirty volume, which does not open
  // for writing, and itself, the numbers also written with two digits.
  const std::string bootIni = "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n"
                              "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(01)\\WINNT=\"dirty\"\r\n"
                              "multi(0)disk(0)rdisk(0)partition(02)\\WINDOWS=\"here\"\r\n";
  putFAT("/BOOT.INI", bootIni);
  ASSERT_NO_FATAL_FAILURE(readMap());
  LogCapture log;
  ASSERT_TRUE(moveNTFSAndWrite());
  EXPECT_TRUE(log.contains("Couldn't find a Windows filesystem on multi(0)disk(0)rdisk(0)partition(1)/WINNT"))
      << testing::PrintToString(log.lines());
  // The slots changed (the NTFS volume now comes second): every entry
  // names its partition by its new slot, the whole number rewritten, the
  // dirty volume's included; the dirty volume itself is unchanged.
  EXPECT_EQ(getFAT("/BOOT.INI"), "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\n"
                                 "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(02)\\WINNT=\"dirty\"\r\n"
                                 "multi(0)disk(0)rdisk(0)partition(01)\\WINDOWS=\"here\"\r\n");
  EXPECT_EQ(run_tool_ok({"ntfscat", "-f", ntfsPart(kNTFSMovedBase), "/Boot/BCD"}), bcd);
  const std::string dump = run_tool_ok({"sfdisk", "-d", raw});
  EXPECT_NE(dump.find("start=      163840"), std::string::npos) << dump;
}

// ---------------------------------------------------------------- a committed group move

namespace {

class CommittedFixupsTest : public mapoptest::MapOperationTest {
protected:
  void TearDown() override {
    controller->releaseClaimedDisks();
    mapoptest::MapOperationTest::TearDown();
  }
};

} // namespace

TEST_F(CommittedFixupsTest, AGroupMoveCommittedPatchesTheMovedVolumesReferences) {
  for (const char *tool : {"sfdisk", "mkfs.fat", "mmd", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscat", "ntfsfix"})
    REQUIRE_TOOL(tool);
  REQUIRE_FUSE();
  registerFilesystemSupportClasses();
  const uint64_t fatBytes = kFATBase * 512, ntfsOld = kNTFSBase * 512, ntfsNew = kNTFSMovedBase * 512;
  std::string raw;
  const std::string vmdk = controllertest::flatImage(dir, "disk", kImageBytes, &raw);
  run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw},
              "label: dos\nlabel-id: 0x12345678\n1: start=" + std::to_string(kNTFSBase) +
                  ", size=" + std::to_string(kNTFSSize) + ", type=7\n2: start=" + std::to_string(kFATBase) +
                  ", size=" + std::to_string(kFATSize) + ", type=c\n");
  run_tool_ok({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kFATBase), raw,
               std::to_string(kFATSize / 2)});
  const std::string fat = raw + "@@" + std::to_string(fatBytes);
  run_tool_ok({"mmd", "-i", fat, "::/WINDOWS", "::/WINDOWS/SYSTEM32", "::/WINDOWS/SYSTEM32/CONFIG"});
  const std::string bootIni = "default=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n"
                              "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Vista\"\r\n"
                              "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\"\r\n";
  for (const auto &[path, bytes] :
       std::map<std::string, std::string>{{"/BOOT.INI", bootIni},
                                          {"/WINDOWS/SYSTEM32/CONFIG/SYSTEM",
                                           systemHive({binary("\\DosDevices\\E:", mounted(kSignature, ntfsOld))})}}) {
    writeHostFile(dir.file("put"), bytes);
    run_tool_ok({"mcopy", "-o", "-i", fat, dir.file("put"), "::" + path});
  }
  const std::string ntfs = dir.file("ntfs.img");
  ntfsfixtures::FormatOptions o;
  o.size = uint64_t(kNTFSSize) * 512;
  ASSERT_TRUE(ntfsfixtures::make_volume(ntfs, o));
  {
    ntfsfixtures::FuseMount mount(ntfs, dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.error();
    run_tool_ok({"mkdir", "-p", mount.path() + "/Boot", mount.path() + "/WINNT/system32/config"});
    writeHostFile(mount.path() + "/Boot/BCD",
                  bcdHive({bcdObject(kLoader, 0x10200003, plainElement(kSignature, ntfsOld), "", "\\WINNT")}));
    writeHostFile(mount.path() + "/WINNT/system32/config/SYSTEM",
                  systemHive({binary("\\DosDevices\\C:", mounted(kSignature, ntfsOld)),
                              binary("\\DosDevices\\D:", mounted(kSignature, fatBytes))}));
    ASSERT_TRUE(mount.unmount());
  }
  testsupport::write_file_range(raw, ntfsOld, testsupport::read_file(ntfs));

  KXDiskRef disk = controllertest::ImageDisk::make(vmdk);
  FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(map && map->partitionAt(kNTFSBase));
  const int64_t ntfsID = map->partitionAt(kNTFSBase)->partitionID();
  auto op = GroupPartMoveOperation::groupMoveOperationForDevice(
      disk, GroupPartMoveOperation::Moves{{ntfsID, kNTFSMovedBase}}, std::nullopt);
  ASSERT_TRUE(commit(op, disk)) << failureText();
  controller->closeEverything();

  // The slots follow the disk order again: BOOT.INI names both volumes by
  // their new slots, and every reference to the NTFS volume's old base now
  // holds the new one.
  std::string expected = bootIni;
  for (size_t at = expected.find("partition("); at != std::string::npos; at = expected.find("partition(", at + 1))
    expected[at + 10] = expected[at + 10] == '1' ? '2' : '1';
  EXPECT_EQ(run_tool_ok({"mtype", "-i", fat, "::/BOOT.INI"}), expected);
  run_tool_ok({"mcopy", "-o", "-i", fat, "::/WINDOWS/SYSTEM32/CONFIG/SYSTEM", dir.file("fat-system")});
  EXPECT_EQ(hivexValue(dir.file("fat-system"), "MountedDevices", "\\DosDevices\\E:"), hex(mounted(kSignature, ntfsNew)));
  const std::string moved = dir.file("moved.img");
  writeHostFile(moved, testsupport::read_file_range(raw, ntfsNew, size_t(kNTFSSize) * 512));
  writeHostFile(dir.file("bcd"), run_tool_ok({"ntfscat", moved, "/Boot/BCD"}));
  writeHostFile(dir.file("ntfs-system"), run_tool_ok({"ntfscat", moved, "/WINNT/system32/config/SYSTEM"}));
  EXPECT_EQ(hivexValue(dir.file("bcd"), std::string("Objects/") + kLoader + "/Elements/11000001", "Element"),
            hex(plainElement(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(dir.file("ntfs-system"), "MountedDevices", "\\DosDevices\\C:"), hex(mounted(kSignature, ntfsNew)));
  EXPECT_EQ(hivexValue(dir.file("ntfs-system"), "MountedDevices", "\\DosDevices\\D:"),
            hex(mounted(kSignature, fatBytes)));
  TaskResult fix = run_tool({"ntfsfix", "-n", moved});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  writeHostFile(dir.file("fat.img"), testsupport::read_file_range(raw, fatBytes, size_t(kFATSize) * 512));
  TaskResult fsck = run_tool({"fsck.fat", "-n", dir.file("fat.img")});
  EXPECT_EQ(fsck.exitStatus, 0) << fsck.output << fsck.error;
  testsupport::JudgeResult judged = testsupport::sfdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << judged.output;
  const std::string dump = run_tool_ok({"sfdisk", "-d", raw});
  EXPECT_NE(dump.find("start=      163840, size=       32768, type=7"), std::string::npos) << dump;
}
