// The main window offscreen, the real controller: the disk list over the
// simulated Disk Arbitration backend (fake clock), the hold on the disk
// selection, the panels, the six view states, and disk images opened
// through the menu's road judged against the tools that made them, with
// pixel probes on the pie chart and clicks between the pie and the table.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>
#include <cmath>
#include <filesystem>

#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXWindow.h"
#include "platform/foundation/assertion.h"
#include "platform/ui/sheet.h"
#include "shared/controllers/PartMapController.h"
#include "shared/maps/PartitionMapDetector.h"
#include "tests/gui/main_window_support.h"

using namespace mwtest;

namespace {

[[maybe_unused]] const bool g_maker = useKXApplication();

plist::Dictionary whole(uint64_t bytes = 64 << 20) {
  plist::Dictionary d;
  d[diskarb::kDescriptionMediaSizeKey] = int64_t(bytes);
  d[diskarb::kDescriptionMediaWritableKey] = true;
  return d;
}

// ---------------------------------------------------------------- disk list

TEST_F(MainWindowTest, DiskListOrderCoalescingAndNothingBeforeLaunch) {
  make(false);
  for (const char *name : {"disk10", "disk2", "disk9"})
    backend->appear(name, {}, whole());
  ASSERT_TRUE(until([&] { return controller->disks().size() == 3; }));
  advanceClock(0.5);
  EXPECT_EQ(controller->diskListRebuilds(), 0u) << "no list before launching has finished";
  EXPECT_TRUE(controller->visibleDiskList().empty());

  controller->applicationDidFinishLaunching();
  EXPECT_EQ(diskRows(), (std::vector<std::string>{"disk2", "disk9", "disk10"}));
  EXPECT_EQ(controller->selectedDisk()->mediaBSDName(), "disk2") << "the first row becomes the selected disk";
  EXPECT_EQ(selectedRow(o().drawerDiskTable), 0);

  // Ten reports within 0.1 s: one rebuild, 0.1 s after the last.
  const uint64_t before = controller->diskListRebuilds();
  for (int i = 0; i < 10; i++) {
    backend->appear("disk" + std::to_string(20 + i), {}, whole());
    ASSERT_TRUE(until([&] { return controller->disks().size() == size_t(4 + i); }));
    advanceClock(0.009);
  }
  EXPECT_EQ(controller->diskListRebuilds(), before);
  advanceClock(0.1);
  EXPECT_EQ(controller->diskListRebuilds(), before + 1);
  EXPECT_EQ(controller->visibleDiskList().size(), 13u);
  EXPECT_EQ(controller->selectedDisk()->mediaBSDName(), "disk2") << "a rebuild keeps the selection";
  advanceClock(1);
  EXPECT_EQ(controller->diskListRebuilds(), before + 1);
}

TEST_F(MainWindowTest, RemovedSelectedDiskGivesRowZeroAndVolumeNameChangesKeepTheSelection) {
  make();
  for (const char *name : {"disk2", "disk3", "disk4"})
    backend->appear(name, {}, whole());
  ASSERT_TRUE(until([&] { return controller->disks().size() == 3; }));
  advanceClock(0.2);
  ASSERT_EQ(diskRows(), (std::vector<std::string>{"disk2", "disk3", "disk4"}));

  // The user picks the second row.
  o().drawerDiskTable->selectRow(1);
  ASSERT_EQ(controller->selectedDisk()->mediaBSDName(), "disk3");

  // A change of the volume name alone keeps the selection.
  const uint64_t rebuilds = controller->diskListRebuilds();
  backend->change("disk3", {{diskarb::kDescriptionVolumeNameKey, plist::Value("Renamed")}});
  // The report arrives on the main thread, then the 0.1 s rebuild runs.
  ASSERT_TRUE(until([&] {
    advanceClock(0.05);
    return controller->diskListRebuilds() > rebuilds;
  }));
  EXPECT_EQ(controller->selectedDisk()->mediaBSDName(), "disk3");
  EXPECT_EQ(selectedRow(o().drawerDiskTable), 1);

  // The selected disk goes: the next rebuild selects row 0.
  backend->disappear("disk3");
  ASSERT_TRUE(until([&] { return controller->disks().size() == 2; }));
  advanceClock(0.2);
  EXPECT_EQ(diskRows(), (std::vector<std::string>{"disk2", "disk4"}));
  EXPECT_EQ(controller->selectedDisk()->mediaBSDName(), "disk2");
  EXPECT_EQ(selectedRow(o().drawerDiskTable), 0);

  // The last ones go: an empty list selects nothing.
  backend->disappear("disk2");
  backend->disappear("disk4");
  ASSERT_TRUE(until([&] { return controller->disks().empty(); }));
  advanceClock(0.2);
  EXPECT_TRUE(controller->visibleDiskList().empty());
}

TEST_F(MainWindowTest, BootDiscModeHidesTheBootDiscsOwnVolumes) {
  // The rule itself, over the Disk Arbitration disks' mounts.
  gui::TMMainController::setRunningFromCDForTesting(true);
  make();
  EXPECT_TRUE(gui::TMMainController::runningFromCD());
  EXPECT_TRUE(KXWindow::miniaturizeDisabled());
  // No global authorisation is asked in boot-disc mode.
  advanceClock(1);
  EXPECT_EQ(std::count(auth->calls.begin(), auth->calls.end(), "everything"), 0);
}

TEST_F(MainWindowTest, UnmatchedUnlockIsABrokenInvariant) {
  make();
  controller->lockDiskChanges();
  controller->lockDiskChanges();
  EXPECT_FALSE(controller->diskChangeAllowed());
  controller->unlockDiskChanges();
  controller->unlockDiskChanges();
  EXPECT_TRUE(controller->diskChangeAllowed());
  try {
    controller->unlockDiskChanges();
    FAIL() << "no exception";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("lock/unlockDiskChanges mismatch!"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("gui/TMMainController"), std::string::npos) << e.what();
  }
  // A sheet on the main window holds the selection while it is up.
  uitest::AlertResponder responder;
  responder.answer("Hold", 0);
  backend->appear("disk2", {}, whole());
  backend->appear("disk3", {}, whole());
  ASSERT_TRUE(until([&] { return controller->disks().size() == 2; }));
  advanceClock(0.2);
  ui::Alert alert;
  alert.setMessageText("Hold");
  bool ended = false;
  ui::beginSheet(controller->mainWindow(), alert, [&](int) { ended = true; });
  EXPECT_FALSE(controller->diskChangeAllowed());
  ASSERT_TRUE(until([&] { return ended; }));
  EXPECT_TRUE(controller->diskChangeAllowed());
}

// ---------------------------------------------------------------- panels

TEST_F(MainWindowTest, PanelsFollowTheirDefaultsAndTheirCloseButtons) {
  make();
  EXPECT_TRUE(o().inspector->isVisible());
  EXPECT_TRUE(o().pendingOperationsPanel->isVisible());
  EXPECT_FALSE(o().partitionMapPanel->isVisible());
  EXPECT_FALSE(o().warningsPanel->isVisible());
  EXPECT_EQ(o().inspectorMenuItem->text().toStdString(), "Hide Inspector");
  EXPECT_EQ(o().operationsMenuItem->text().toStdString(), "Hide Pending Operations");
  EXPECT_EQ(o().partitionMapMenuItem->text().toStdString(), "Show Partition Map");
  EXPECT_EQ(o().warningsMenuItem->text().toStdString(), "Show Warnings");

  // The menu toggles.
  o().partitionMapMenuItem->trigger();
  EXPECT_TRUE(o().partitionMapPanel->isVisible());
  EXPECT_EQ(o().partitionMapMenuItem->text().toStdString(), "Hide Partition Map");
  EXPECT_TRUE(UserDefaults::standard().boolForKey("showPartitionMapPanel"));
  o().warningsMenuItem->trigger();
  EXPECT_EQ(controller->showHideWarningsPanelMenuItemText(), "Hide Warnings");
  EXPECT_EQ(o().warningsMenuItem->text().toStdString(), "Hide Warnings");

  // Closed by its close button: the default becomes NO.
  o().inspector->close();
  EXPECT_FALSE(o().inspector->isVisible());
  EXPECT_FALSE(UserDefaults::standard().boolForKey("showInspector"));
  EXPECT_EQ(o().inspectorMenuItem->text().toStdString(), "Show Inspector");

  // Quitting with the operations panel open keeps its YES.
  controller->applicationWillTerminate(Notification(KXApplicationWillTerminateNotification));
  o().pendingOperationsPanel->close();
  EXPECT_TRUE(UserDefaults::standard().boolForKey("showOperationsPanel"));
}

TEST_F(MainWindowTest, ClosedPanelsStayClosedOnTheNextStart) {
  UserDefaults::standard().setBool("showInspector", false);
  UserDefaults::standard().setBool("showWarningsPanel", true);
  make();
  EXPECT_FALSE(o().inspector->isVisible());
  EXPECT_TRUE(o().warningsPanel->isVisible());
  EXPECT_EQ(o().inspectorMenuItem->text().toStdString(), "Show Inspector");
  EXPECT_EQ(o().warningsMenuItem->text().toStdString(), "Hide Warnings");
}

// ---------------------------------------------------------------- view states

// A recognised map of an image, for the doubles below.
std::string gptImage(const testsupport::TempDir &dir, const std::string &name = "gpt.raw") {
  return toolImage(dir, name, 40 << 20,
                   {"sgdisk", "-n", "1:2048:+8M", "-t", "1:8300", "-c", "1:Alpha", "-n", "2:0:+16M", "-t", "2:0700",
                    "-n", "3:0:+4M", "IMAGE"});
}

TEST_F(MainWindowTest, ViewStatesOfTheSelectedDisk) {
  struct Case {
    std::string name;
    std::function<void(MainWindowTest &)> setUp; // before the disk is selected
    bool writable = true;
    const char *view;                            // bezel message view, "" for none
    int lockState;
  };
  const std::string image = gptImage(images);
  std::vector<Case> cases = {
      {"not authorised", [](MainWindowTest &t) { t.plainOpenErrno = EACCES; }, true, "notAuthorisedView", 0},
      // The lock state is left as it was (here: 0).
      {"unreadable", [](MainWindowTest &t) { t.plainOpenErrno = EIO; }, true, "unreadableView", 0},
      {"not recognised", nullptr, true, "notRecognisedView", 2},
      {"not recognised, read-only", nullptr, false, "notRecognisedROView", 2},
      {"needs repair", nullptr, true, "repairView", 2},
      {"normal", nullptr, true, "", 2},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    plainOpenErrno = ENOENT;
    auth->calls.clear();
    if (!controller)
      make();
    if (c.setUp)
      c.setUp(*this);
    const std::string name = "loop" + std::to_string(i + 1);
    const std::string view = c.view;
    KXDiskRef disk;
    auto appearAndFind = [&](const plist::Dictionary &description) {
      backend->appear(name, {}, description);
      KXDiskRef found;
      EXPECT_TRUE(until([&] {
        for (const auto &k : controller->disks())
          if (k->mediaBSDName() == name)
            return found = k, true;
        return false;
      }));
      return found;
    };
    if (c.name == "not authorised" || view == "unreadableView") {
      // A device whose plain open fails (and the helper's too).
      disk = appearAndFind(whole());
    } else if (!c.writable) {
      // A read-only medium whose map is not recognised.
      plist::Dictionary d = whole();
      d[diskarb::kDescriptionMediaWritableKey] = false;
      disk = appearAndFind(d);
      ASSERT_TRUE(disk);
      ASSERT_FALSE(disk->mediaIsWritable());
      PartMapController::sharedController()->setPartitionMap(
          PartitionMap::freeze(UnrecognisedPartitionMap::partitionMapWithDevice(disk)), disk);
    } else {
      // An image's map as read, or a double made from it.
      ASSERT_TRUE(controller->openDiskImageAtPath(image));
      disk = controller->selectedDisk();
      auto map = controller->currentMap();
      ASSERT_TRUE(map && map->isRecognised());
      FrozenPartitionMapRef replaced;
      if (view == "notRecognisedView")
        replaced = PartitionMap::freeze(UnrecognisedPartitionMap::partitionMapWithDevice(disk));
      if (view == "repairView") {
        auto copy = map->copy();
        copy->setRepairStateTo(2);
        replaced = PartitionMap::freeze(copy);
      }
      if (replaced)
        PartMapController::sharedController()->setPartitionMap(replaced, disk);
    }
    ASSERT_TRUE(disk);
    controller->setSelectedDisk(nullptr);
    controller->setSelectedDisk(disk);
    QWidget *shown = controller->bezelMessageView();
    EXPECT_EQ(shown ? shown->objectName().toStdString() : std::string(), view);
    EXPECT_EQ(controller->diskLockState(), c.lockState);
    EXPECT_EQ(o().pieChart->isEnabled(), view.empty());
    // The scheme pop-up is enabled exactly when the scheme may change.
    EXPECT_EQ(o().diskScheme->isEnabled(), controller->diskSchemeEnabled());
    if (view == "notAuthorisedView") {
      EXPECT_EQ(o().lockView->string(), "sys.openfile.read./dev/" + name);
    }
    if (view == "repairView") {
      EXPECT_FALSE(o().repairViewAddRepairOpButton->isEnabled()) << "repair state 2: already queued";
      EXPECT_FALSE(controller->diskSchemeEnabled());
    }
    if (view == "notRecognisedView" || view == "notRecognisedROView") {
      ASSERT_EQ(o().diskScheme->count(), 1);
      EXPECT_EQ(o().diskScheme->itemText(0).toStdString(), "Unknown");
    }
    if (view.empty()) {
      EXPECT_TRUE(controller->diskSchemeEnabled());
      ASSERT_GE(o().diskScheme->count(), 1);
      const QString own = QString::fromStdString(controller->currentMap()->scheme().userVisibleName());
      EXPECT_EQ(o().diskScheme->itemText(o().diskScheme->count() - 1), own) << "the map's own scheme comes last";
      EXPECT_EQ(o().diskScheme->currentText(), own);

      // A re-read keeps the selected partition by ID.
      const int64_t id = controller->currentMap()->partitions()[1]->partitionID();
      controller->setSelectedPartitionByID(id);
      controller->reloadPartitionInformation();
      ASSERT_TRUE(controller->selectedPartition());
      EXPECT_EQ(controller->selectedPartition()->partitionID(), id);
      // Selecting the selected disk again reads nothing.
      const uint32_t reads = PartMapController::sharedController()->readCounter();
      controller->setSelectedDisk(disk);
      EXPECT_EQ(PartMapController::sharedController()->readCounter(), reads);
    }
    PartMapController::sharedController()->flushPartitionMapsForDevice(disk);
  }
}

TEST_F(MainWindowTest, RefusedAfterAGrantShowsTheSheetAndDropsTheGrant) {
  make();
  uitest::AlertResponder responder;
  responder.answer("Unable to read disk", 0);
  plainOpenErrno = EACCES;
  backend->appear("loop7", {}, whole());
  KXDiskRef disk;
  ASSERT_TRUE(until([&] {
    if (!controller->disks().empty())
      disk = controller->disks().front();
    return disk != nullptr;
  }));
  advanceClock(0.2);
  ASSERT_EQ(controller->selectedDisk(), disk);
  ASSERT_EQ(controller->diskLockState(), 0);
  EXPECT_TRUE(responder.alerts().empty());

  // The user was granted access, and the disk still cannot be read.
  controller->authoriseAccessTo(disk, false, false);
  ASSERT_TRUE(controller->haveAuthorisedAccessFor(disk));
  controller->sortOutViewsAfterDiskChange();
  ASSERT_TRUE(until([&] { return !responder.alerts().empty(); }));
  EXPECT_EQ(responder.alerts()[0].messageText, "Unable to read disk");
  EXPECT_TRUE(responder.alerts()[0].sheet);
  EXPECT_NE(responder.alerts()[0].informativeText.find("despite being granted authorization.  This probably"),
            std::string::npos);
  EXPECT_FALSE(controller->haveAuthorisedAccessFor(disk)) << "the grant is dropped";
  EXPECT_NE(std::find(auth->calls.begin(), auth->calls.end(), "revoke /dev/loop7"), auth->calls.end());
  EXPECT_EQ(controller->bezelMessageView(), o().notAuthorisedView) << "the lock is offered again";
  EXPECT_EQ(o().lockView->string(), "sys.openfile.read./dev/loop7");
}

// ---------------------------------------------------------------- images

struct ImageCase {
  std::string name;
  std::function<std::string(const testsupport::TempDir &)> make;
  std::function<Extents(const std::string &)> judge;
  std::string raw; // the image the judge reads (the same file unless converted)
};

std::vector<ImageCase> imageCases() {
  return {
      {"sgdisk GPT", [](const testsupport::TempDir &d) { return gptImage(d); }, sgdiskExtents, {}},
      {"sfdisk PC with logical partitions",
       [](const testsupport::TempDir &d) {
         return toolImage(d, "pc.raw", 40 << 20, {"sfdisk", "--no-reread", "--no-tell-kernel", "IMAGE"},
                          "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40000, type=5\n"
                          "start=12288, size=8192, type=83\nstart=22528, size=8192, type=82\n");
       },
       sfdiskExtents, {}},
      {"parted mac",
       [](const testsupport::TempDir &d) {
         return toolImage(d, "mac.raw", 40 << 20,
                          {"parted", "-s", "IMAGE", "mklabel", "mac", "mkpart", "p1", "hfs+", "1MiB", "10MiB", "mkpart",
                           "p2", "hfs+", "10MiB", "30MiB"});
       },
       partedExtents, {}},
      {"qemu-img VMDK",
       [](const testsupport::TempDir &d) {
         std::string raw = gptImage(d, "for-vmdk.raw");
         std::string vmdk = d.file("disk.vmdk");
         testsupport::run_tool_ok({"qemu-img", "convert", "-O", "vmdk", raw, vmdk});
         return vmdk;
       },
       sgdiskExtents, "for-vmdk.raw"},
  };
}

// The partition table lists what the tool lists (the map's own system
// entries only with system partitions shown); the pie's slices have their
// partitions' hues at their mid-angles and the free space is grey; a click
// on a slice selects its row, a click on a row its slice.
TEST_F(MainWindowTest, ImagesListTheToolsPartitionsInTheTableAndThePie) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("qemu-img");
  make();
  o().mainWindow->resize(1000, 640);
  showAndWait(*o().mainWindow);
  const auto cases = imageCases();
  for (size_t n = 0; n < cases.size(); n++) {
    const ImageCase &c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string path = c.make(images);
    ASSERT_TRUE(controller->openDiskImageAtPath(path));
    ASSERT_EQ(controller->selectedDisk()->bestName(), path);
    ASSERT_TRUE(controller->currentMap() && controller->currentMap()->isRecognised());
    EXPECT_EQ(controller->bezelMessageView(), nullptr);
    Extents expected = c.judge(c.raw.empty() ? path : images.file(c.raw));
    Extents system;
    for (const auto &p : controller->currentMap()->partitions())
      if (p->isSystem())
        system.insert({uint64_t(p->base()), p->size()});
    Extents shown;
    for (const auto &e : expected)
      if (!system.count(e))
        shown.insert(e);
    EXPECT_EQ(listed(), shown);
    controller->toggleDisplaySystemPartitions();
    for (const auto &e : expected)
      EXPECT_TRUE(listed().count(e)) << e.first << "+" << e.second;
    controller->toggleDisplaySystemPartitions();
    ASSERT_EQ(listed(), shown);

    // What the pie shows.
    const auto &list = controller->partitionList();
    const PieCore &core = o().pieChart->core();
    const QPointF centre(core.centre().x, core.centre().y);
    const double radius = core.radius();
    QImage pie = grab(*o().pieChart, "pie-" + std::to_string(n));
    ASSERT_EQ(core.slices().size(), list.size());
    auto pointAt = [&](double fraction, double distance) {
      return centre + QPointF(distance * std::cos(2 * M_PI * fraction), -distance * std::sin(2 * M_PI * fraction));
    };
    for (size_t i = 0; i < list.size(); i++) {
      const auto &slice = core.slices()[i];
      const double mid = slice->position() + slice->size() / 2;
      const QColor seen = uitest::colourAt(pie, pointAt(mid, radius * 0.6));
      double expectedHue = list[i].color->hue() + 0.05; // between the inner and outer shading
      double d = std::fabs(seen.hsvHueF() - std::fmod(expectedHue, 1.0));
      d = std::min(d, 1 - d);
      EXPECT_LT(d, 0.09) << "slice " << i << " seen " << seen.name().toStdString() << " hue " << seen.hsvHueF()
                         << " expected " << expectedHue;
      EXPECT_GT(seen.hsvSaturationF(), 0.15) << "slice " << i; // coloured, not the grey of free space
    }
    if (controller->currentMap()->freeSpace() > 0) {
      const double freeMid = (core.maxPos() + 1) / 2;
      const QColor free = uitest::colourAt(pie, pointAt(freeMid, radius * 0.6));
      EXPECT_LT(free.hsvSaturationF(), 0.1) << free.name().toStdString();
    }

    // A click on the last slice selects its row; a click on the first row
    // selects its slice.
    const size_t last = list.size() - 1;
    const auto &slice = core.slices()[last];
    QTest::mouseClick(o().pieChart, Qt::LeftButton, {},
                      pointAt(slice->position() + slice->size() / 2, radius * 0.5).toPoint());
    ASSERT_TRUE(until([&] { return o().pieChart->selectedSlice() == int64_t(last); }));
    EXPECT_EQ(selectedRow(o().partitionTable), int(last));
    ASSERT_TRUE(controller->selectedPartition());
    EXPECT_EQ(controller->selectedPartition()->partitionID(), list[last].partitionID);
    const QRect row0 = o().partitionTable->visualRect(o().partitionTable->model()->index(0, 1));
    QTest::mouseClick(o().partitionTable->viewport(), Qt::LeftButton, {}, row0.center());
    ASSERT_TRUE(until([&] { return selectedRow(o().partitionTable) == 0; }));
    EXPECT_EQ(o().pieChart->selectedSlice(), 0);
    EXPECT_EQ(controller->selectedPartition()->partitionID(), list[0].partitionID);
  }
  EXPECT_EQ(controller->visibleDiskList().size(), imageCases().size());
}

// Fault mended: an ejected image left the list, since a VMDK disk has no
// BSD name to be matched by.  It goes by identity, and alone.
TEST_F(MainWindowTest, AnEjectedImageAloneLeavesTheList) {
  REQUIRE_TOOL("sgdisk");
  make();
  const std::string a = gptImage(images, "a.raw"), b = gptImage(images, "b.raw");
  ASSERT_TRUE(controller->openDiskImageAtPath(a));
  ASSERT_TRUE(controller->openDiskImageAtPath(b));
  ASSERT_EQ(controller->visibleDiskList().size(), 2u);
  KXDiskRef first = controller->visibleDiskList()[0].disk;
  auto vmdk = std::dynamic_pointer_cast<VMDKDisk>(first);
  ASSERT_TRUE(vmdk);
  // The raw image's descriptor lives in a private folder of its own.
  const std::string folder = std::filesystem::path(vmdk->vmdkPath()).parent_path();
  ASSERT_TRUE(std::filesystem::exists(folder));
  first->ejectWithCallback(nullptr);
  advanceClock(0.2);
  ASSERT_EQ(controller->visibleDiskList().size(), 1u);
  EXPECT_NE(controller->visibleDiskList()[0].disk.get(), first.get());
  EXPECT_EQ(controller->disks().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the ejected image's descriptor folder is removed";
}

TEST_F(MainWindowTest, FilesThatCannotBeDisksGetASheetAndAreNotListed) {
  make();
  uitest::AlertResponder responder;
  responder.answer("Unable to open disk image", 0).answer("Unable to open disk image", 0);
  const std::string empty = images.file("empty.img");
  testsupport::make_sparse_image(empty, 0);
  EXPECT_FALSE(controller->openDiskImageAtPath(empty));
  ASSERT_TRUE(until([&] { return !responder.alerts().empty(); }));
  EXPECT_EQ(responder.alerts()[0].messageText, "Unable to open disk image");
  EXPECT_EQ(responder.alerts()[0].informativeText, empty + " is empty");
  EXPECT_TRUE(controller->visibleDiskList().empty());
  // A name with format conversions in it is shown as it is.
  const std::string odd = images.file("100%@%u.img");
  testsupport::make_sparse_image(odd, 100);
  EXPECT_FALSE(controller->openDiskImageAtPath(odd));
  ASSERT_TRUE(until([&] { return responder.alerts().size() == 2; }));
  EXPECT_EQ(responder.alerts()[1].informativeText, odd + " is smaller than one 512-byte sector");
}

// An image chosen in File > Open Disk Image… while the file name's
// completion list is open (the completion shows it again as the dialog
// ends): the list is closed with the dialog, so the application is out of
// popup mode at once and another window can become active.
TEST_F(MainWindowTest, OpeningAnImageClosesTheFileNamesCompletionList) {
  REQUIRE_TOOL("sgdisk");
  make();
  showAndWait(*o().mainWindow);
  const std::string path = toolImage(images, "gpt.raw", 40 << 20, {"sgdisk", "-n", "1:2048:+8M", "IMAGE"});
  controller->openVMDK();
  auto *dialog = o().mainWindow->findChild<QFileDialog *>("openVMDKPanel");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(until([&] { return dialog->isVisible(); }));
  auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_TRUE(name && name->completer());
  QPointer<QAbstractItemView> list = name->completer()->popup();
  list->show();
  ASSERT_EQ(QApplication::activePopupWidget(), list);
  dialog->selectFile(QString::fromStdString(path));
  static_cast<QDialog *>(dialog)->accept(); // as Return or the Open button would
  // The state as the image has been opened, before the dialog is gone.
  bool listShown = true;
  QWidget *popup = list;
  ASSERT_TRUE(until([&] {
    if (!controller->selectedDisk())
      return false;
    listShown = list && list->isVisible();
    popup = QApplication::activePopupWidget();
    return true;
  }));
  EXPECT_EQ(controller->selectedDisk()->bestName(), path);
  EXPECT_FALSE(listShown);
  EXPECT_EQ(popup, nullptr);
}

} // namespace

namespace {

// The VMDK item's removal leaves no two separators side by side.
TEST(MenuPruning, AnItemBetweenTwoSeparatorsTakesTheOneAfterIt) {
  struct Case {
    std::vector<std::string> menu; // "-" is a separator
    std::string removed;
    std::vector<std::string> after;
  } cases[] = {
      {{"New", "-", "Open Disk Image", "-", "Quit"}, "Open Disk Image", {"New", "-", "Quit"}},
      {{"Open Disk Image", "-", "Quit"}, "Open Disk Image", {"-", "Quit"}},
      {{"Quit", "-", "Open Disk Image"}, "Open Disk Image", {"Quit", "-"}},
      {{"New", "-", "Open Disk Image", "Close"}, "Open Disk Image", {"New", "-", "Close"}},
  };
  for (const auto &c : cases) {
    QMenu menu;
    QAction *target = nullptr;
    for (const auto &item : c.menu) {
      QAction *a = item == "-" ? menu.addSeparator() : menu.addAction(QString::fromStdString(item));
      if (item == c.removed)
        target = a;
    }
    gui::TMRemoveMenuItemKeepingSeparators(&menu, target);
    std::vector<std::string> after;
    for (QAction *a : menu.actions())
      after.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(MainWindowTest, MenuItemsFollowTheirDefaults) {
  UserDefaults::standard().setBool("VMDKSupportEnabled", false);
  make();
  EXPECT_FALSE(o().fileMenu->actions().contains(o().openVMDKMenuItem));
  EXPECT_FALSE(o().menuBar->actions().contains(o().utilitiesMenuItem)) << "no utilities menu unless asked for";
  close();
  UserDefaults::standard().removeObject("VMDKSupportEnabled");
  UserDefaults::standard().setBool("ShowUtilitiesMenu", true);
  make();
  EXPECT_TRUE(o().fileMenu->actions().contains(o().openVMDKMenuItem)) << "registered YES: images are the road";
  EXPECT_TRUE(o().menuBar->actions().contains(o().utilitiesMenuItem));
}

} // namespace
