#include "app-common/preferences/TMSoundFileChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"
#include "platform/ui/sheet.h"

TMSoundFileChooser::TMSoundFileChooser(QObject *parent) : QObject(parent) {}

TMSoundFileChooser::~TMSoundFileChooser() {
  if (panel_)
    delete panel_.data();
}

UserDefaults &TMSoundFileChooser::userDefaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

QStringList TMSoundFileChooser::soundFilePatterns() { return {"*.wav", "*.oga", "*.ogg", "*.flac"}; }

QString TMSoundFileChooser::startFolderFor(const QString &path) {
  QString expanded = path.trimmed();
  if (expanded.isEmpty())
    return {};
  if (expanded == "~" || expanded.startsWith("~/"))
    expanded = QDir::homePath() + expanded.mid(1);
  return QFileInfo(QDir::cleanPath(expanded)).absolutePath();
}

void TMSoundFileChooser::chooseSoundFile(QObject *) {
  if (panel_)
    return; // one sheet at a time
  auto *panel = new QFileDialog(prefPanel_);
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setNameFilter(QString::fromStdString(KXLocalizedString("Sounds")) + " (" +
                       soundFilePatterns().join(' ') + ")");
  QString folder = startFolderFor(resultField_ ? resultField_->text() : QString());
  if (!folder.isEmpty())
    panel->setDirectory(folder);
  panel_ = panel;
  QPointer<QFileDialog> guard(panel);
  bool begun = ui::beginSheet(prefPanel_, panel, [this, guard](int code) {
    if (guard)
      panelDidEnd(guard, code);
  });
  if (!begun) {
    panel_ = nullptr;
    delete panel;
  }
}

void TMSoundFileChooser::panelDidEnd(QFileDialog *panel, int code) {
  if (code == QDialog::Accepted) {
    QStringList files = panel->selectedFiles();
    QString chosen = files.isEmpty() ? QString() : QFileInfo(files.front()).canonicalFilePath();
    if (!chosen.isEmpty() && QFileInfo(chosen).isFile()) {
      userDefaults().setString(kSoundToPlayWhenDoneKey, chosen.toStdString());
      userDefaults().setBool(kPlaySoundWhenDoneKey, true);
    }
  }
  if (panel_ == panel)
    panel_ = nullptr;
  panel->deleteLater();
}
