// Look-ups by media UUID, of the root's disk and of a path's disk, the
// firmware's boot device, and peek callbacks, on the simulated backend and
// efivarfs fixture files.
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "platform/diskarb/efivars.h"
#include "platform/foundation/clock.h"
#include "tests/app-common/KXDiskArbitration/da_test_support.h"

using namespace datest;
namespace dk = diskarb;

namespace {

// ---------------------------------------------------------------------------
// Firmware fixtures

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes node(uint8_t type, uint8_t subtype, const Bytes &body) {
  Bytes b{type, subtype};
  put16(b, static_cast<uint16_t>(4 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A hard-drive media node: partition 2, its start and size, the signature
// (16 bytes as the partition table stores them), format and signature type.
Bytes hardDriveNode(const Bytes &signature, uint8_t format = 2, uint8_t signatureType = 2) {
  Bytes body;
  put32(body, 2);
  put64(body, 2048);
  put64(body, 2048);
  body.insert(body.end(), signature.begin(), signature.end());
  body.push_back(format);
  body.push_back(signatureType);
  return node(4, 1, body);
}

// What a firmware's boot entry holds ahead of the hard drive: an ACPI and a
// PCI node; after it a file path node and the end node.
Bytes devicePathWith(const Bytes &hardDrive) {
  Bytes path = node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  Bytes pci = node(1, 1, {0x00, 0x1F});
  path.insert(path.end(), pci.begin(), pci.end());
  path.insert(path.end(), hardDrive.begin(), hardDrive.end());
  Bytes file = node(4, 4, {'\\', 0, 'E', 0, 'F', 0, 'I', 0, 0, 0});
  path.insert(path.end(), file.begin(), file.end());
  Bytes end{0x7F, 0xFF, 0x04, 0x00};
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

Bytes loadOption(const Bytes &devicePath, const std::string &description = "debian") {
  Bytes b;
  put32(b, 1); // LOAD_OPTION_ACTIVE
  put16(b, static_cast<uint16_t>(devicePath.size()));
  for (char c : description)
    put16(b, static_cast<uint8_t>(c));
  put16(b, 0);
  b.insert(b.end(), devicePath.begin(), devicePath.end());
  return b;
}

constexpr const char *kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

void writeVariable(const std::string &folder, const std::string &name, const Bytes &value) {
  Bytes file{0x07, 0x00, 0x00, 0x00}; // attribute bytes
  file.insert(file.end(), value.begin(), value.end());
  std::ofstream out(folder + "/" + name + kGlobal, std::ios::binary);
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
}

void writeRawVariable(const std::string &folder, const std::string &name, const Bytes &file) {
  std::ofstream out(folder + "/" + name + kGlobal, std::ios::binary);
  out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The unique GUID of partition 1 as sgdisk stores it (16 bytes at offset 16
// of the first entry) and as sgdisk -i prints it.
struct GPTPartitionGUID {
  Bytes stored;
  std::string printed;
};

GPTPartitionGUID partitionGUIDBySgdisk(const testsupport::TempDir &dir) {
  const std::string image = dir.file("gpt.img");
  testsupport::make_sparse_image(image, 4 << 20);
  testsupport::run_tool_ok({"sgdisk", "-o", "-n", "1:2048:4095", "-u", "1:0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                            image});
  const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", image});
  std::smatch m;
  GPTPartitionGUID guid;
  if (std::regex_search(info, m, std::regex("Partition unique GUID: ([0-9A-Fa-f-]{36})")))
    guid.printed = m[1];
  const std::string entry = testsupport::read_file_range(image, 1024 + 16, 16);
  guid.stored.assign(entry.begin(), entry.end());
  return guid;
}

plist::Dictionary imageDescription(const std::string &uuid = {}) {
  plist::Dictionary d{{dk::kDescriptionDeviceModelKey, std::string("Disk Image")}};
  if (!uuid.empty())
    d[dk::kDescriptionMediaUUIDKey] = uuid;
  return d;
}

// ---------------------------------------------------------------------------
// Peek targets

struct Event {
  std::string what;
  std::string disk;
  void *context = nullptr;
  bool onThread = false;
  bool lockHeld = false;
};

// A shared log of peeks and appearances, in the order they happened.
class Log {
public:
  void add(Event event) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Event &e : events())
      out.push_back(e.what + " " + e.disk);
    return out;
  }
  void waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class PeekRecorder : public KXDiskPeekTarget {
public:
  PeekRecorder(Log &log, std::string name) : log_(log), name_(std::move(name)) {}
  std::function<void(const KXDiskRef &)> onPeek;

  void diskPeeked(const KXDiskRef &disk, void *context) {
    KXDiskArbitration *arbitration = KXDiskArbitration::instance();
    log_.add(Event{"peek " + name_, disk ? disk->mediaBSDName() : "", context, arbitration->isThread(),
                   arbitration->globalLockHeldByCurrentThread()});
    if (onPeek)
      onPeek(disk);
  }
  static KXDiskPeekSelector selector() { return static_cast<KXDiskPeekSelector>(&PeekRecorder::diskPeeked); }

private:
  Log &log_;
  std::string name_;
};

dk::Event peekEvent(const dk::DiskRef &disk, uint64_t context) {
  dk::Event event;
  event.kind = dk::Event::Kind::Peek;
  event.disk = disk;
  event.token = context;
  return event;
}

} // namespace

// ---------------------------------------------------------------------------
// Peek callbacks

TEST_F(DiskArbitrationTest, PeekTableSlotsGenerationsAndRegistrationObjects) {
  const dk::DiskRef sdb = sim->appear("sdb");
  sim->waitIdle();
  Log log;
  PeekRecorder target(log, "t");
  int contexts[17];

  EXPECT_EQ(arbitration->registerDiskPeekCallback(std::nullopt, 0, nullptr, PeekRecorder::selector(), nullptr),
            nullptr);
  EXPECT_EQ(arbitration->registerDiskPeekCallback(std::nullopt, 0, &target, nullptr, nullptr), nullptr);
  EXPECT_TRUE(sim->peekContexts().empty());

  std::vector<std::shared_ptr<KXDiskArbitrationRegistration>> regs;
  for (int i = 0; i < 17; ++i)
    regs.push_back(arbitration->registerDiskPeekCallback(std::nullopt, 0, &target, PeekRecorder::selector(),
                                                         &contexts[i]));
  for (int i = 0; i < 16; ++i) {
    ASSERT_NE(regs[i], nullptr) << i;
    EXPECT_EQ(regs[i]->reg(), &(*arbitration->peekTable())[i]);
    EXPECT_EQ(regs[i]->reg()->tag, uint64_t(i));
  }
  EXPECT_EQ(regs[16], nullptr) << "the seventeenth finds no slot";
  EXPECT_EQ(sim->peekContexts().size(), 16u);

  // Slot 3 goes and comes back one generation on.
  regs[3]->unregister();
  EXPECT_EQ(regs[3]->reg(), nullptr);
  regs[3]->unregister(); // a second time does nothing
  EXPECT_EQ((*arbitration->peekTable())[3].tag, 16u + 3);
  EXPECT_EQ((*arbitration->peekTable())[3].target, nullptr);
  auto again = arbitration->registerDiskPeekCallback(std::nullopt, 0, &target, PeekRecorder::selector(),
                                                     &contexts[16]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->reg()->tag, 3u + 16);
  EXPECT_EQ(again->reg()->slotIndex(), 3u);
  EXPECT_EQ(again->reg()->generation(), 1u);

  // A peek still carrying the old tag does nothing; the new tag reaches
  // the target with the disk and the new registration's context.
  sim->postEvent(peekEvent(sdb, 3));
  sim->postEvent(peekEvent(sdb, 3 + 16));
  sim->waitIdle();
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].disk, "sdb");
  EXPECT_EQ(events[0].context, &contexts[16]);

  // Unregistering through the singleton leaves the object unregistered, so
  // its going does not free the slot a second time.
  arbitration->unregister(regs[5].get());
  EXPECT_EQ(regs[5]->reg(), nullptr);
  auto fifth = arbitration->registerDiskPeekCallback(std::nullopt, 0, &target, PeekRecorder::selector(), nullptr);
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth->reg()->tag, 5u + 16);
  regs[5].reset();
  EXPECT_EQ((*arbitration->peekTable())[5].target, &target) << "the reused slot stays with its new owner";

  // A registration object that goes unregisters its slot.
  regs[7].reset();
  EXPECT_EQ((*arbitration->peekTable())[7].target, nullptr);
  EXPECT_EQ((*arbitration->peekTable())[7].tag, 7u + 16);
  const std::vector<uint64_t> live = sim->peekContexts();
  EXPECT_EQ(std::count(live.begin(), live.end(), 7u), 0);
  EXPECT_EQ(live.size(), 15u);
}

TEST_F(DiskArbitrationTest, PeeksComeBeforeDelegatesInOrderWithTheLockHeld) {
  Log log;
  PeekRecorder late(log, "late"), early(log, "early"), tie(log, "tie"), whole(log, "whole");
  int lateContext = 0, earlyContext = 0;
  auto recorder = delegateOn(proxy);
  recorder->onAppeared = [&](const KXDiskRef &disk) {
    log.add(Event{"appeared", disk->mediaBSDName(), nullptr, arbitration->isThread(),
                  arbitration->globalLockHeldByCurrentThread()});
  };
  auto r1 = arbitration->registerDiskPeekCallback(std::nullopt, 10, &late, PeekRecorder::selector(), &lateContext);
  auto r2 = arbitration->registerDiskPeekCallback(std::nullopt, -5, &early, PeekRecorder::selector(), &earlyContext);
  auto r3 = arbitration->registerDiskPeekCallback(std::nullopt, 10, &tie, PeekRecorder::selector(), nullptr);
  auto r4 = arbitration->registerDiskPeekCallback(plist::Dictionary{{dk::kDescriptionMediaWholeKey, true}}, 0,
                                                  &whole, PeekRecorder::selector(), nullptr);
  sim->appear("sdb");
  sim->appear("sdb1", "sdb");
  sim->waitIdle();

  EXPECT_EQ(log.lines(), (std::vector<std::string>{"peek early sdb", "peek whole sdb", "peek late sdb",
                                                   "peek tie sdb", "appeared sdb", "peek early sdb1",
                                                   "peek late sdb1", "peek tie sdb1", "appeared sdb1"}));
  for (const Event &e : log.events()) {
    EXPECT_TRUE(e.onThread) << e.what;
    EXPECT_EQ(e.lockHeld, e.what.rfind("peek", 0) == 0) << e.what << ": peeks hold the lock, delegates do not";
  }
  EXPECT_EQ(log.events()[0].context, &earlyContext);
  EXPECT_EQ(log.events()[2].context, &lateContext);

  // The peek hands over the disk object the delegates get.
  EXPECT_EQ(recorder->count("appeared"), 2);
  EXPECT_EQ(arbitration->diskFromBSDName("sdb")->mediaBSDName(), "sdb");
}

// ---------------------------------------------------------------------------
// Media UUIDs

TEST_F(DiskArbitrationTest, DiskFromUUIDPresentAbsentAndNull) {
  const KXUUID uuid = *KXUUID::uuidFromString("5F1C2A7E-0D3B-4A11-9C2E-7B6A5D4C3B2A");
  sim->appear("sdb", {}, {{dk::kDescriptionMediaUUIDKey, std::string("5f1c2a7e-0d3b-4a11-9c2e-7b6a5d4c3b2a")}});
  sim->appear("sdc", {}, {{dk::kDescriptionVolumeUUIDKey, std::string("1A2B3C4D-0000-4000-8000-000000000001")}});
  sim->waitIdle();

  EXPECT_EQ(arbitration->diskFromUUID(std::nullopt, 5), nullptr);
  EXPECT_EQ(arbitration->diskFromUUID(uuid), arbitration->diskFromBSDName("sdb"));
  // Only the media UUID counts; a volume UUID is not one.
  EXPECT_EQ(arbitration->diskFromUUID(*KXUUID::uuidFromString("1A2B3C4D-0000-4000-8000-000000000001"), 0), nullptr);
  EXPECT_EQ(arbitration->diskFromUUID(KXUUID::uuid(), 0), nullptr);
}

TEST_F(DiskArbitrationTest, DiskFromUUIDWaitsOnlyUntilTheMediumComes) {
  ScopedFakeClock clock;
  const TimeInterval start = clock.now();
  const KXUUID uuid = KXUUID::uuid();
  std::thread attach([&] {
    sim->waitForMediaWatches(1);
    sim->appear("sdd", {}, {{dk::kDescriptionMediaUUIDKey, uuid.stringValue()}});
  });
  KXDiskRef disk = arbitration->diskFromUUID(uuid, 5);
  attach.join();
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->mediaBSDName(), "sdd");
  EXPECT_EQ(clock.now(), start) << "the fake clock never moved: the wait ended with the medium";
  sim->waitIdle();
  EXPECT_EQ(arbitration->diskFromBSDName("sdd"), disk);
}

TEST_F(DiskArbitrationTest, DiskFromUUIDWaitsOnTheThreadFromADelegateAndAPeek) {
  ScopedFakeClock clock;
  const KXUUID fromDelegate = KXUUID::uuid(), fromPeek = KXUUID::uuid();
  std::mutex m;
  std::map<std::string, KXDiskRef> answers;
  std::map<std::string, bool> lockHeld;

  auto recorder = delegateOn(proxy);
  recorder->onAppeared = [&](const KXDiskRef &disk) {
    if (disk->mediaBSDName() != "sdb")
      return;
    KXDiskRef found = arbitration->diskFromUUID(fromDelegate, 5);
    std::lock_guard<std::mutex> lock(m);
    answers["delegate"] = found;
  };
  Log log;
  PeekRecorder target(log, "t");
  target.onPeek = [&](const KXDiskRef &disk) {
    if (disk->mediaBSDName() != "sdc")
      return;
    KXDiskRef found = arbitration->diskFromUUID(fromPeek, 5);
    std::lock_guard<std::mutex> lock(m);
    answers["peek"] = found;
    lockHeld["peek"] = arbitration->globalLockHeldByCurrentThread();
  };
  auto registration = arbitration->registerDiskPeekCallback(std::nullopt, 0, &target, PeekRecorder::selector(),
                                                            nullptr);

  sim->appear("sdb");
  sim->waitForMediaWatches(1); // the delegate waits on the thread
  sim->appear("sde", {}, {{dk::kDescriptionMediaUUIDKey, fromDelegate.stringValue()}});
  sim->waitIdle();
  sim->appear("sdc");
  sim->waitForMediaWatches(1); // the peek target waits, the lock held
  sim->appear("sdf", {}, {{dk::kDescriptionMediaUUIDKey, fromPeek.stringValue()}});
  sim->waitIdle();

  std::lock_guard<std::mutex> lock(m);
  ASSERT_NE(answers["delegate"], nullptr);
  EXPECT_EQ(answers["delegate"]->mediaBSDName(), "sde");
  ASSERT_NE(answers["peek"], nullptr);
  EXPECT_EQ(answers["peek"]->mediaBSDName(), "sdf");
  EXPECT_TRUE(lockHeld["peek"]);
  EXPECT_EQ(recorder->count("appeared"), 4) << "the thread went on serving events after the waits";
}

// ---------------------------------------------------------------------------
// The root's disk

TEST_F(DiskArbitrationTest, RootNotOnAnImageIsAskedOnce) {
  sim->appear("sda", {}, {}, 8, 0);
  sim->appear("sda2", "sda", {}, 8, 2);
  sim->appear("sdb", {}, {}, 8, 16);
  sim->appear("sdb1", "sdb", {}, 8, 17);
  sim->appear("sdc", {}, {}, 8, 32);
  sim->setPathDevice("/", "sda2");
  sim->setMountInfo(std::string("30 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw\n"));
  sim->waitIdle();

  KXDiskRef root = arbitration->diskBackingRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, arbitration->diskFromBSDName("sda2"));
  const int paths = sim->pathLookups(), names = sim->nameLookups();
  EXPECT_EQ(arbitration->diskBackingRoot(), root);
  EXPECT_EQ(sim->pathLookups(), paths);
  EXPECT_EQ(sim->nameLookups(), names) << "a second call asks nothing";
  EXPECT_EQ(sim->bootDeviceReads(), 0) << "no firmware for a root that is no image";

  EXPECT_TRUE(daDisk("sda")->isRootDevice()) << "the whole disk of the root's disk";
  EXPECT_TRUE(daDisk("sdb")->isRootDevice()) << "a slice of it is mounted at /";
  EXPECT_FALSE(daDisk("sdc")->isRootDevice());
}

TEST_F(DiskArbitrationTest, RootThatFailsToStatAnswersNilEverAfter) {
  sim->appear("sda");
  sim->waitIdle();
  EXPECT_EQ(arbitration->diskBackingRoot(), nullptr);
  sim->setPathDevice("/", "sda");
  EXPECT_EQ(arbitration->diskBackingRoot(), nullptr);
  EXPECT_EQ(sim->pathLookups(), 1);
  EXPECT_FALSE(daDisk("sda")->isRootDevice());
}

TEST_F(DiskArbitrationTest, RootOnAnImageIsTheFirmwaresBootPartition) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  const GPTPartitionGUID guid = partitionGUIDBySgdisk(dir);
  ASSERT_EQ(guid.printed.size(), 36u);
  ASSERT_EQ(guid.stored.size(), 16u);
  writeVariable(dir.path(), "BootCurrent", {0x01, 0x00});
  writeVariable(dir.path(), "Boot0001", loadOption(devicePathWith(hardDriveNode(guid.stored))));
  sim->setEfiVariablesFolder(dir.path());

  sim->appear("nvme0n1");
  sim->appear("nvme0n1p2", "nvme0n1", {{dk::kDescriptionMediaUUIDKey, guid.printed}});
  sim->appear("loop0", {}, imageDescription());
  sim->setPathDevice("/", "loop0");
  sim->waitIdle();

  KXDiskRef root = arbitration->diskBackingRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mediaBSDName(), "nvme0n1p2");
  EXPECT_EQ(arbitration->diskBackingRoot(), root);
  EXPECT_EQ(sim->bootDeviceReads(), 1);
  EXPECT_TRUE(daDisk("nvme0n1")->isRootDevice());
}

TEST_F(DiskArbitrationTest, RootOnAnImageWithANonGPTBootNodeIsTheImage) {
  testsupport::TempDir dir;
  const Bytes signature{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  writeVariable(dir.path(), "BootCurrent", {0x02, 0x00});
  writeVariable(dir.path(), "Boot0002", loadOption(devicePathWith(hardDriveNode(signature, 1, 2))));
  sim->setEfiVariablesFolder(dir.path());
  sim->appear("sda1", {}, {{dk::kDescriptionMediaUUIDKey, KXUUID::uuidFromLittleEndianBytesPtr(signature.data())
                                                               .stringValue()}});
  sim->appear("loop0", {}, imageDescription());
  sim->setPathDevice("/", "loop0");
  sim->waitIdle();
  KXDiskRef root = arbitration->diskBackingRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mediaBSDName(), "loop0");
  EXPECT_EQ(sim->bootDeviceReads(), 1);
}

TEST_F(DiskArbitrationTest, RootOnAnImageWithoutFirmwareVariablesIsTheImage) {
  sim->appear("loop0", {}, imageDescription());
  sim->setPathDevice("/", "/dev/loop0");
  sim->waitIdle();
  KXDiskRef root = arbitration->diskBackingRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mediaBSDName(), "loop0");
  EXPECT_TRUE(daDisk("loop0")->isRootDevice());
}

// The variables and the device path, case by case (no singleton: the
// root's disk is settled once per process).
TEST(DiskArbitrationBootDevice, VariablesAndDevicePaths) {
  Watchdog watchdog; // a walk that stalls hangs
  testsupport::TempDir dir;
  const Bytes signature{0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D,
                        0xE4};
  const std::string expected = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  const Bytes good = devicePathWith(hardDriveNode(signature));

  struct Case {
    const char *what;
    std::function<void(const std::string &)> write; // into an empty folder
    std::optional<std::string> partition;           // nothing: the image disk stays
  };
  const std::vector<Case> cases = {
      {"a GPT hard drive", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x0A, 0x00});
         writeVariable(f, "Boot000A", loadOption(good));
       }, expected},
      {"no BootCurrent", [&](const std::string &f) { writeVariable(f, "Boot0000", loadOption(good)); }, {}},
      {"no Boot####", [&](const std::string &f) { writeVariable(f, "BootCurrent", {0x00, 0x00}); }, {}},
      {"BootCurrent of one byte", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00});
         writeVariable(f, "Boot0000", loadOption(good));
       }, {}},
      {"variable shorter than its attributes", [&](const std::string &f) {
         writeRawVariable(f, "BootCurrent", {0x07, 0x00});
         writeVariable(f, "Boot0000", loadOption(good));
       }, {}},
      {"load option cut in the device path", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes option = loadOption(good);
         option.resize(option.size() - 10);
         writeVariable(f, "Boot0000", option);
       }, {}},
      {"description without its NUL", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes option;
         put32(option, 1);
         put16(option, 0);
         put16(option, 'x');
         writeVariable(f, "Boot0000", option);
       }, {}},
      {"MBR format", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         writeVariable(f, "Boot0000", loadOption(devicePathWith(hardDriveNode(signature, 1, 2))));
       }, {}},
      {"MBR signature type", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         writeVariable(f, "Boot0000", loadOption(devicePathWith(hardDriveNode(signature, 2, 1))));
       }, {}},
      {"a node of length 0 ahead of the hard drive", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes path{0x01, 0x01, 0x00, 0x00};
         Bytes rest = devicePathWith(hardDriveNode(signature));
         path.insert(path.end(), rest.begin(), rest.end());
         writeVariable(f, "Boot0000", loadOption(path));
       }, {}},
      {"a node of length 3", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes path{0x01, 0x01, 0x03, 0x00};
         Bytes rest = devicePathWith(hardDriveNode(signature));
         path.insert(path.end(), rest.begin(), rest.end());
         writeVariable(f, "Boot0000", loadOption(path));
       }, {}},
      {"a node longer than the path", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes path = node(2, 1, Bytes(50, 0));
         path[2] = 0xFF;
         writeVariable(f, "Boot0000", loadOption(path));
       }, {}},
      {"a hard drive node beyond FilePathListLength", [&](const std::string &f) {
         writeVariable(f, "BootCurrent", {0x00, 0x00});
         Bytes option = loadOption({0x7F, 0xFF, 0x04, 0x00});
         Bytes hd = hardDriveNode(signature);
         option.insert(option.end(), hd.begin(), hd.end()); // optional data, not the path
         writeVariable(f, "Boot0000", option);
       }, {}},
  };
  for (const Case &c : cases) {
    const std::string folder = dir.file(std::to_string(&c - cases.data()));
    ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
    c.write(folder);
    std::optional<std::vector<uint8_t>> path = dk::bootCurrentDevicePath(folder);
    std::optional<KXUUID> partition = path ? KXDiskArbitration::bootPartitionUUIDFromDevicePath(*path) : std::nullopt;
    EXPECT_EQ(partition ? std::optional(partition->stringValue()) : std::nullopt, c.partition) << c.what;
  }
  EXPECT_EQ(dk::bootCurrentDevicePath(dir.file("absent")), std::nullopt);
}

// Random device paths and load options: every walk ends, and no read goes
// past the bytes given (the sanitizers judge).
TEST(DiskArbitrationBootDevice, FuzzedDevicePathsAndLoadOptionsEveryWalkEnds) {
  Watchdog watchdog;
  std::mt19937 random(76);
  const Bytes hd = hardDriveNode(Bytes(16, 0xAB));
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(random() % 160);
    for (uint8_t &b : bytes)
      b = static_cast<uint8_t>(random());
    // Now and then lengths that stall or overrun, and real nodes.
    if (bytes.size() >= 4 && round % 3 == 0) {
      bytes[0] = static_cast<uint8_t>(random() % 2 ? 4 : 1);
      bytes[1] = 1;
      bytes[2] = static_cast<uint8_t>(random() % 6);
      bytes[3] = 0;
    }
    if (round % 5 == 0)
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % (bytes.size() + 1)), hd.begin(), hd.end());
    // An exactly-sized copy, so the sanitizers see any read past the end.
    bytes.shrink_to_fit();
    KXDiskArbitration::bootPartitionUUIDFromDevicePath(bytes);
    if (std::optional<std::vector<uint8_t>> path = dk::loadOptionDevicePath(bytes)) {
      EXPECT_LE(path->size(), bytes.size());
      path->shrink_to_fit();
      KXDiskArbitration::bootPartitionUUIDFromDevicePath(*path);
    }
  }
}

// ---------------------------------------------------------------------------
// A path's disk

TEST_F(DiskArbitrationTest, DiskBackingPathFollowsNestedImages) {
  sim->appear("sda");
  sim->appear("sda1", "sda");
  // loop0's image file is on sda1; loop1's is inside loop0's file system.
  sim->appear("loop0", {}, imageDescription());
  sim->setImageBackingFile("loop0", "/data/outer.img");
  sim->appear("loop1", {}, imageDescription());
  sim->setImageBackingFile("loop1", "/mnt/outer/inner.img");
  // Images whose files lead nowhere.
  sim->appear("loop2", {}, imageDescription());
  sim->setImageBackingFile("loop2", "/gone/file.img");
  sim->appear("loop3", {}, imageDescription()); // no backing file (or deleted)
  sim->appear("loop4", {}, imageDescription());
  sim->setImageBackingFile("loop4", "/mnt/sdz/file.img");
  sim->appear("loop5", {}, imageDescription());
  sim->setImageBackingFile("loop5", "/run/tmpfs.img");
  sim->appear("loop6", {}, imageDescription());
  sim->setImageBackingFile("loop6", "relative.img");
  sim->setPathDevice("/data/outer.img", "sda1");
  sim->setPathDevice("/data/file", "sda1");
  sim->setPathDevice("/mnt/outer/inner.img", "loop0");
  sim->setPathDevice("/mnt/inner/file", "loop1");
  sim->setPathDevice("/proc/self", "");
  sim->setPathDevice("/mnt/sdz/file.img", "sdz");
  sim->setPathDevice("/run/tmpfs.img", "");
  for (int i = 2; i <= 6; ++i)
    sim->setPathDevice("/mnt/loop" + std::to_string(i) + "/file", "loop" + std::to_string(i));
  sim->waitIdle();

  const std::vector<std::pair<std::string, std::string>> table = {
      {"/mnt/inner/file", "sda1"},     // two images deep
      {"/mnt/outer/inner.img", "sda1"},
      {"/data/file", "sda1"},          // no image at all
      {"/proc/self", "nil"},           // on no block device
      {"/no/such/path", "nil"},        // fails to stat at once
      {"/mnt/loop2/file", "loop2"},    // the image file fails to stat: the disk so far
      {"/mnt/loop3/file", "loop3"},    // no image file
      {"/mnt/loop4/file", "loop4"},    // the image file's device is unknown
      {"/mnt/loop5/file", "nil"},      // the image file is on no block device
      {"/mnt/loop6/file", "loop6"},    // an image file that is no absolute path
  };
  for (const auto &[path, expected] : table) {
    KXDiskRef disk = arbitration->diskBackingPath(path);
    EXPECT_EQ(disk ? disk->mediaBSDName() : "nil", expected) << path;
  }
}
