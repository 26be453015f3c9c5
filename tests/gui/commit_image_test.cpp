// The commit from the main window on disk images, offscreen, the real
// controller and the real operation engine: the queue committed on the
// worker, judged by sgdisk, sfdisk and parted; a disk changed behind the
// preview's back fails the commit and is left as it was.
#include <QDialog>
#include <QPushButton>
#include <QtTest/QTest>

#include "app-common/widgets/KXWindow.h"
#include "gui/TMCommitController.h"
#include "gui/TMConfirmCommitController.h"
#include "platform/ui/sheet.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/gui/main_window_support.h"
#include "tests/support/ui/alert_responder.h"

using namespace mwtest;

namespace {

[[maybe_unused]] const bool g_maker = useKXApplication();

class CommitImageTest : public OpenedImageTest {
protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    OpenedImageTest::SetUp();
    UserDefaults::standard().setBool("playSoundWhenDone", false);
  }
  void open(const std::string &image) { makeAndOpen(image); }
  QDialog *attachedSheet() const {
    const ui::SheetHost *host = ui::SheetHost::find(o().mainWindow);
    return host ? host->attachedSheet() : nullptr;
  }
  // The confirmation's rows, then its Commit button pressed; waits for the
  // commit's end.
  std::vector<std::string> confirmAndCommit() {
    std::vector<std::string> warnings;
    controller->commitChanges();
    gui::TMConfirmCommitController &confirm = *controller->confirmCommitController();
    EXPECT_TRUE(until([&] { return attachedSheet() != nullptr; }));
    for (size_t r = 0; r < confirm.numberOfRowsInTableView(); r++)
      warnings.push_back(confirm.objectValueForTableColumn("Warnings", r));
    QDialog *sheet = attachedSheet();
    if (!sheet)
      return warnings;
    QTest::mouseClick(sheet->findChild<QPushButton *>("commitButton"), Qt::LeftButton);
    EXPECT_TRUE(until([&] {
      return controller->commitController()->commitsEnded() == 1 && !controller->commitController()->isCommitting();
    }));
    settle();
    return warnings;
  }
  int64_t idAtBase(int64_t base) const {
    for (const auto &row : controller->partitionMapRows())
      if (row.partition && row.partition->base() == base)
        return row.partitionID;
    return -1;
  }
};

TEST_F(CommitImageTest, AGrownGPTPartitionIsWrittenAndSgdiskFindsNoProblem) {
  REQUIRE_TOOL("sgdisk");
  const std::string image = toolImage(images, "gpt.raw", 64 << 20,
                                      {"sgdisk", "-n", "1:2048:+8M", "-n", "2:81920:+8M", "IMAGE"});
  open(image);
  const int64_t id = idAtBase(2048);
  ASSERT_GE(id, 0);
  const uint64_t newSize = 24 << 11; // 24 MiB in blocks
  ASSERT_EQ(controller->resizePartitionWithID(id, newSize), newSize);
  const std::vector<std::string> warnings = confirmAndCommit();
  EXPECT_EQ(warnings, std::vector<std::string>{"Partition will be destructively resized."});
  EXPECT_EQ(attachedSheet(), nullptr);
  const std::string verify = testsupport::run_tool_ok({"sgdisk", "-v", image});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", image});
  EXPECT_NE(info.find("Last sector: " + std::to_string(2048 + newSize - 1)), std::string::npos) << info;
  EXPECT_TRUE(controller->operationController()->operations().empty());
  EXPECT_EQ(listed(), partedExtents(image)) << "the reloaded views agree with parted";
}

TEST_F(CommitImageTest, ALogicalPartitionDeletedLeavesTheOthersAsTheyWere) {
  REQUIRE_TOOL("sfdisk");
  const std::string image = toolImage(images, "mbr.raw", 64 << 20, {"sfdisk", "IMAGE"},
                                      "label: dos\n2048,16384,83\n18432,,5\n20480,8192,83\n30720,8192,83\n");
  Extents before = sfdiskExtents(image);
  open(image);
  const int64_t id = idAtBase(20480);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(controller->destroyPartitionWithID(id));
  settle();
  confirmAndCommit();
  const TaskResult verify = testsupport::run_tool({"sfdisk", "--verify", image});
  EXPECT_EQ(verify.exitStatus, 0) << verify.output << verify.error;
  before.erase({20480, 8192});
  EXPECT_EQ(sfdiskExtents(image), before);
  EXPECT_EQ(listed(), partedExtents(image));
}

TEST_F(CommitImageTest, AGrownFAT32VolumeKeepsItsFiles) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("mcopy");
  REQUIRE_TOOL("fsck.fat");
  const std::string image = toolImage(images, "fat.raw", 160 << 20,
                                      {"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", "IMAGE"});
  const uint64_t offset = 2048 * 512;
  testsupport::run_tool_ok({"mkfs.fat", "-F", "32", "--offset", "2048", image, std::to_string(40 << 10)});
  const std::string at = image + "@@" + std::to_string(offset);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3; i++) {
    const std::string name = "FILE" + std::to_string(i) + ".BIN";
    const std::string local = images.file(name);
    std::string bytes;
    for (int k = 0; k < (i + 1) * 70000; k++)
      bytes.push_back(char((k * 31 + i) & 0xff));
    FILE *f = fopen(local.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    testsupport::run_tool_ok({"mcopy", "-i", at, local, "::" + name});
    files[name] = testsupport::run_tool_ok({"sha256sum", local}).substr(0, 64);
  }
  open(image);
  const int64_t id = idAtBase(2048);
  ASSERT_GE(id, 0);
  const uint64_t newSize = 100 << 11;
  ASSERT_EQ(controller->resizePartitionWithID(id, newSize), newSize);
  confirmAndCommit();
  EXPECT_EQ(controller->commitController()->commitsEnded(), 1u);
  const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", image});
  EXPECT_NE(info.find("Last sector: " + std::to_string(2048 + newSize - 1)), std::string::npos) << info;
  const std::string copy = images.file("part.raw");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + copy, "bs=512", "skip=2048", "count=" + std::to_string(newSize),
                            "status=none"});
  const TaskResult check = testsupport::run_tool({"fsck.fat", "-n", copy});
  EXPECT_EQ(check.exitStatus, 0) << check.output << check.error;
  // The volume itself grew with its partition.
  const std::string minfo = testsupport::run_tool_ok({"minfo", "-i", at});
  EXPECT_NE(minfo.find("big size: " + std::to_string(newSize) + " sectors"), std::string::npos) << minfo;
  for (const auto &[name, sum] : files) {
    const std::string out = images.file("out-" + name);
    testsupport::run_tool_ok({"mcopy", "-n", "-i", at, "::" + name, out});
    EXPECT_EQ(testsupport::run_tool_ok({"sha256sum", out}).substr(0, 64), sum) << name;
  }
}

TEST_F(CommitImageTest, ADiskChangedAfterThePreviewFailsTheCommitAndIsLeftAlone) {
  REQUIRE_TOOL("sgdisk");
  uitest::AlertResponder responder;
  const std::string image = toolImage(images, "gpt.raw", 64 << 20, {"sgdisk", "-n", "1:2048:+8M", "IMAGE"});
  open(image);
  const int64_t id = idAtBase(2048);
  ASSERT_EQ(controller->resizePartitionWithID(id, 16 << 11), uint64_t(16 << 11));
  // Behind the preview's back: the partition goes, another takes its place.
  testsupport::run_tool_ok({"sgdisk", "-d", "1", "-n", "2:1024:+4M", image});
  const std::string changed = testsupport::read_file(image);
  responder.answer("Repartitioning Failed", 0);
  confirmAndCommit();
  ASSERT_TRUE(until([&] { return !responder.alerts().empty(); }));
  EXPECT_EQ(responder.alerts().back().messageText, "Repartitioning Failed");
  EXPECT_EQ(responder.alerts().back().informativeText, PartMapController::diskChangedError().localizedDescription());
  EXPECT_TRUE(testsupport::read_file(image) == changed) << "the image is as sgdisk left it";
  settle();
  EXPECT_EQ(listed(), sgdiskExtents(image)) << "the views were reloaded";
}

} // namespace
