// The sound chooser: the dialog it shows as a sheet on the preferences
// window (one existing file, the player's sound types, non-native), the
// folder it starts in, and what a cancel and a choice store in a scratch
// defaults file - a link's target, never the link.
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QFileDialog>
#include <QLineEdit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "app-common/preferences/TMSoundFileChooser.h"
#include "app-common/widgets/KXWindow.h"
#include "platform/foundation/defaults.h"
#include "platform/ui/sheet.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

class SoundChooser : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    defaults = std::make_unique<UserDefaults>("test.sounds", dir.file("defaults.plist"));
    std::filesystem::create_directories(dir.file("sounds"));
    bell = dir.file("sounds/bell.wav");
    std::ofstream(bell) << "RIFF";
    window.resize(400, 300);
    field = new QLineEdit(&window);
    chooser.setPrefPanel(&window);
    chooser.setResultField(field);
    chooser.setUserDefaults(defaults.get());
    showAndWait(window);
  }
  // Opens the dialog and waits for its sheet to be up.
  QFileDialog *openPanel() {
    chooser.chooseSoundFile();
    QFileDialog *panel = chooser.panel();
    EXPECT_TRUE(panel);
    EXPECT_TRUE(processEventsUntil([&] {
      ui::SheetHost *host = ui::SheetHost::find(&window);
      return host && panel && host->attachedSheet() == panel && panel->isVisible();
    })) << "the sheet never came up";
    return panel;
  }
  void waitForTheEnd() {
    EXPECT_TRUE(processEventsUntil([&] { return chooser.panel() == nullptr; })) << "the sheet never ended";
  }
  void choose(const std::string &path) {
    QFileDialog *panel = openPanel();
    ASSERT_TRUE(panel);
    panel->selectFile(QString::fromStdString(path));
    auto *buttons = panel->findChild<QDialogButtonBox *>();
    ASSERT_TRUE(buttons);
    QPushButton *open = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(open);
    ASSERT_TRUE(processEventsUntil([&] { return open->isEnabled(); })) << "the Open button stays disabled";
    QTest::mouseClick(open, Qt::LeftButton);
    waitForTheEnd();
  }
  // What a later process reads from the file.
  std::unique_ptr<UserDefaults> stored() {
    return std::make_unique<UserDefaults>("test.sounds", dir.file("defaults.plist"));
  }
  static std::string canonical(const std::string &path) { return std::filesystem::canonical(path).string(); }

  testsupport::TempDir dir;
  std::unique_ptr<UserDefaults> defaults;
  std::string bell;
  KXWindow window;
  QLineEdit *field = nullptr;
  TMSoundFileChooser chooser;
};

} // namespace

TEST_F(SoundChooser, TheDialogIsASheetForOneSoundFile) {
  field->setText(QString::fromStdString(dir.file("sounds/other.wav")));
  QFileDialog *panel = openPanel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(ui::windowOfSheet(panel), &window);
  EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
  EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
  ASSERT_EQ(panel->nameFilters().size(), 1);
  EXPECT_TRUE(panel->nameFilters().front().endsWith("(*.wav *.oga *.ogg *.flac)"))
      << panel->nameFilters().front().toStdString();
  EXPECT_EQ(canonical(panel->directory().absolutePath().toStdString()), canonical(dir.file("sounds")))
      << "the folder of the shown path";
  panel->reject();
  waitForTheEnd();
}

TEST_F(SoundChooser, TheStartFolderTable) {
  const std::string home = QDir::homePath().toStdString();
  const struct {
    const char *shown;
    std::string folder;
  } cases[] = {
      {"/usr/share/sounds/bell.wav", "/usr/share/sounds"},
      {"/usr/share/./sounds/../sounds/bell.wav", "/usr/share/sounds"},
      {"~/Music/done.ogg", home + "/Music"},
      {"~", QFileInfo(QDir::homePath()).absolutePath().toStdString()},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TMSoundFileChooser::startFolderFor(c.shown).toStdString(), c.folder) << c.shown;
}

TEST_F(SoundChooser, CancellingChangesNoSetting) {
  defaults->setString(kSoundToPlayWhenDoneKey, "/old/sound.wav");
  defaults->setBool(kPlaySoundWhenDoneKey, false);
  QFileDialog *panel = openPanel();
  ASSERT_TRUE(panel);
  panel->selectFile(QString::fromStdString(bell));
  panel->reject();
  waitForTheEnd();
  EXPECT_EQ(stored()->stringForKey(kSoundToPlayWhenDoneKey), "/old/sound.wav");
  EXPECT_FALSE(stored()->boolForKey(kPlaySoundWhenDoneKey));
}

TEST_F(SoundChooser, ChoosingASoundStoresItsPathAndSwitchesPlayingOn) {
  choose(bell);
  EXPECT_EQ(stored()->stringForKey(kSoundToPlayWhenDoneKey), canonical(bell));
  EXPECT_TRUE(stored()->boolForKey(kPlaySoundWhenDoneKey));
}

TEST_F(SoundChooser, ALinkToASoundStoresTheFilesOwnPath) {
  std::string link = dir.file("link.wav");
  ASSERT_EQ(symlink(bell.c_str(), link.c_str()), 0);
  choose(link);
  EXPECT_EQ(stored()->stringForKey(kSoundToPlayWhenDoneKey), canonical(bell));
  EXPECT_TRUE(stored()->boolForKey(kPlaySoundWhenDoneKey));
}
