// The controller behind the preferences' "choose a sound" button: a file
// dialog (one existing file, no folders, the sound types the main window's
// player plays) shown as a sheet on the preferences window, starting in the
// folder of the path shown in `resultField`.  On confirmation the chosen
// file's canonical path (links resolved) goes under `soundToPlayWhenDone`
// and YES under `playSoundWhenDone`; a cancel changes nothing.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QFileDialog>
#include <QLineEdit>
class QWidget;
class UserDefaults;

inline constexpr const char *kSoundToPlayWhenDoneKey = "soundToPlayWhenDone";
inline constexpr const char *kPlaySoundWhenDoneKey = "playSoundWhenDone";

class TMSoundFileChooser : public QObject {
  Q_OBJECT
public:
  explicit TMSoundFileChooser(QObject *parent = nullptr);
  ~TMSoundFileChooser() override;

  // Outlets (not owned).
  void setPrefPanel(QWidget *panel) { prefPanel_ = panel; }
  QWidget *prefPanel() const { return prefPanel_; }
  void setResultField(QLineEdit *field) { resultField_ = field; }
  QLineEdit *resultField() const { return resultField_; }
  // The standard defaults unless set (not owned).
  void setUserDefaults(UserDefaults *defaults) { defaults_ = defaults; }
  UserDefaults &userDefaults() const;

  // The button's action: begins the sheet and returns.
  void chooseSoundFile(QObject *sender = nullptr);
  // The dialog while its sheet is up or waiting, else null.
  QFileDialog *panel() const { return panel_; }

  // The file types the sound player plays.
  static QStringList soundFilePatterns();
  // The folder the dialog starts in for the shown `path` ("~" expanded,
  // standardised); empty for an empty path.
  static QString startFolderFor(const QString &path);

private:
  void panelDidEnd(QFileDialog *panel, int code);

  QPointer<QWidget> prefPanel_;
  QPointer<QLineEdit> resultField_;
  UserDefaults *defaults_ = nullptr;
  QPointer<QFileDialog> panel_;
};
