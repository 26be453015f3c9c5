// The MountedDevices panel's window offscreen: its table over a scripted
// data source (one row per entry in order, each cell for its column's
// identifier, text drawn only where a cell has a value), the modal run
// ended by the window's closing (its close, and Escape), and the chooser:
// a file dialog for directories only whose cancelling shows nothing.
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QTableView>
#include <QTimer>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "gui/TMMountedDevicesPanel.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

// Three entries as the controller would order them; the first has no disk.
class ScriptedSource : public MountedDevicesDataSource {
public:
  long numberOfRowsInTableView() const override { return long(rows.size()); }
  std::optional<std::string> tableView(const std::string &column, long row) const override {
    asked.push_back(column);
    const auto &cells = rows.at(size_t(row));
    auto found = cells.find(column);
    if (found == cells.end())
      return std::nullopt;
    return found->second;
  }
  void windowWillClose() override {
    ++closes;
    if (panel)
      panel->stopModal();
  }

  std::vector<std::map<std::string, std::string>> rows{
      {{"drive", "Z:"}, {"partition", "partition at 8192 blocks"}},
      {{"uuid", "bbbbbbbb-1111-2222-3333-444444444444"}, {"disk", "Second disk"}, {"partition", "Data"}},
      {{"uuid", "aaaaaaaa-1111-2222-3333-444444444444"}, {"drive", "C:"}, {"disk", "Loop disk"},
       {"partition", "WinXP"}}};
  mutable std::vector<std::string> asked;
  int closes = 0;
  MountedDevicesPanel *panel = nullptr;
};

// Dark pixels (text) inside a logical rectangle of a grab.
int darkPixelsIn(const QImage &image, QRect logical) {
  const qreal ratio = image.devicePixelRatio();
  const QRect r(QPoint(int(logical.left() * ratio), int(logical.top() * ratio)),
                QSize(int(logical.width() * ratio), int(logical.height() * ratio)));
  int dark = 0;
  for (int y = std::max(0, r.top() + 2); y < std::min(image.height(), r.bottom() - 1); ++y)
    for (int x = std::max(0, r.left() + 2); x < std::min(image.width(), r.right() - 1); ++x)
      dark += QColor(image.pixel(x, y)).lightness() < 110;
  return dark;
}

class MountedDevicesWindow : public GuiTest {
protected:
  void SetUp() override { source.panel = &panel; }
  ScriptedSource source;
  gui::TMMountedDevicesPanel panel{source};
};

} // namespace

TEST_F(MountedDevicesWindow, TheTableShowsOneRowPerEntryInOrderAndEachCellForItsColumnsIdentifier) {
  panel.reloadTable();
  showAndWait(panel);
  QTableView *table = panel.mountedDevicesTable();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->objectName(), "mountedDevicesTable");
  QAbstractItemModel *model = table->model();
  const std::vector<std::string> identifiers{"uuid", "drive", "disk", "partition"};
  ASSERT_EQ(model->columnCount(), 4);
  ASSERT_EQ(model->rowCount(), 3);
  for (int c = 0; c < 4; ++c)
    EXPECT_EQ(model->headerData(c, Qt::Horizontal, gui::TMMountedDevicesModel::kColumnIdentifierRole).toString(),
              QString::fromStdString(identifiers[size_t(c)]));
  const QImage image = grab(*table->viewport(), "table");
  int lastTop = -1;
  for (int r = 0; r < 3; ++r) {
    const int top = table->visualRect(model->index(r, 0)).top();
    EXPECT_GT(top, lastTop) << "rows in the data source's order";
    lastTop = top;
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + ", column " + identifiers[size_t(c)]);
      const auto &cells = source.rows[size_t(r)];
      auto expected = cells.find(identifiers[size_t(c)]);
      const QVariant shown = model->data(model->index(r, c), Qt::DisplayRole);
      const int dark = darkPixelsIn(image, table->visualRect(model->index(r, c)));
      if (expected == cells.end()) {
        EXPECT_FALSE(shown.isValid());
        EXPECT_EQ(dark, 0) << "an empty cell";
      } else {
        EXPECT_EQ(shown.toString().toStdString(), expected->second);
        EXPECT_GT(dark, 0) << "text drawn";
      }
    }
  }
  // A reload asks again: a row fewer shows a row fewer.
  source.rows.pop_back();
  panel.reloadTable();
  EXPECT_EQ(model->rowCount(), 2);
}

TEST_F(MountedDevicesWindow, TheModalRunEndsWhenTheWindowCloses) {
  struct Case {
    const char *what;
    std::function<void(gui::TMMountedDevicesPanel &)> end;
  };
  const Case cases[] = {
      {"closed", [](gui::TMMountedDevicesPanel &p) { p.close(); }},
      {"Escape", [](gui::TMMountedDevicesPanel &p) { QTest::keyClick(&p, Qt::Key_Escape); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    source.closes = 0;
    bool wasRunning = false, wasModal = false;
    QTimer::singleShot(0, &panel, [&] {
      wasRunning = panel.isRunningModal() && panel.isVisible();
      wasModal = QApplication::activeModalWidget() == &panel;
      c.end(panel);
    });
    // Never waits for a person: a run still going after 10 s fails.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &panel, [&] {
      ADD_FAILURE() << "the modal run did not end";
      panel.done(1);
    });
    guard.start(10000);
    panel.runModal();
    guard.stop();
    EXPECT_TRUE(wasRunning);
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(source.closes, 1) << "windowWillClose once";
    EXPECT_FALSE(panel.isRunningModal());
    EXPECT_FALSE(panel.isVisible());
  }
}

TEST_F(MountedDevicesWindow, TheChooserOffersDirectoriesOnlyAndCancellingItShowsNothing) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.file("WINDOWS"));
  std::ofstream(dir.file("notes.txt")) << "not a folder";
  MountedDevices controller;
  gui::TMInstallMountedDevicesWindow(controller);
  int asked = 0;
  QStringList listed;
  gui::TMSetMountedDevicesFolderDialogHook([&](QFileDialog &dialog) {
    ++asked;
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    // What the dialog lists of a folder holding a folder and a file.
    dialog.setDirectory(QString::fromStdString(dir.path()));
    auto *list = dialog.findChild<QListView *>("listView");
    EXPECT_TRUE(list);
    if (list) {
      processEventsUntil([&] { return list->model()->rowCount(list->rootIndex()) > 0; }, 5000);
      // Give a file, if it were to come, the same time to appear.
      processEventsUntil([] { return false; }, 300);
      for (int r = 0; r < list->model()->rowCount(list->rootIndex()); ++r)
        listed << list->model()->index(r, 0, list->rootIndex()).data().toString();
    }
    dialog.reject();
  });
  controller.showMountedDevices();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(listed.join(",").toStdString(), "WINDOWS") << "folders only";
  EXPECT_EQ(controller.mountedDevicesPanel(), nullptr) << "nothing shown";
  EXPECT_EQ(controller.numberOfRowsInTableView(), 0);

  // A folder chosen is answered as its path.
  gui::TMSetMountedDevicesFolderDialogHook([&](QFileDialog &dialog) {
    dialog.setDirectory(QString::fromStdString(dir.path()));
    dialog.selectFile(QString::fromStdString(dir.file("WINDOWS")));
    static_cast<QDialog &>(dialog).accept();
  });
  const std::optional<std::string> chosen = gui::TMChooseMountedDevicesFolder();
  gui::TMSetMountedDevicesFolderDialogHook(nullptr);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(std::filesystem::weakly_canonical(*chosen), std::filesystem::weakly_canonical(dir.file("WINDOWS")));
}
