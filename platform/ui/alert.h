// Alerts: a message, an informative text and up to three buttons, run
// application-modal or shown as a sheet on a window (sheet.h).
//
// The buttons answer 1000, 1001 and 1002, first to third; an alert given no
// button has one, "OK".  Return presses the first button; Escape, and a
// close request from the window manager, press the button titled "Cancel"
// when there is one and otherwise do nothing (closing never invents an
// answer).
//
// Tests never block on an alert: an installed AlertHook answers every
// alert instead of a person (tests/support/ui's AlertResponder installs
// one).  Production never installs a hook.
#pragma once

#include <QDialog>
#include <QIcon>
#include <string>
#include <vector>

class QPushButton;

namespace ui {

inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;

enum class AlertStyle { Informational, Warning, Critical };

class Alert {
public:
  static constexpr size_t kMaxButtons = 3;

  const std::string &messageText() const { return messageText_; }
  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string &informativeText() const { return informativeText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  // Adds a button after those added before; answers false (and adds
  // nothing) when the alert has three already.
  bool addButton(std::string title);
  // The titles the alert shows: those added, or the one "OK".
  std::vector<std::string> buttonTitles() const;
  AlertStyle style() const { return style_; }
  void setStyle(AlertStyle style) { style_ = style; }
  // The icon; a null icon shows the style's standard icon.
  const QIcon &icon() const { return icon_; }
  void setIcon(QIcon icon) { icon_ = std::move(icon); }

  // Runs the alert application-modal (or asks the hook); answers the code
  // of the button pressed.
  int runModal() const;

private:
  std::string messageText_, informativeText_;
  std::vector<std::string> buttons_;
  AlertStyle style_ = AlertStyle::Warning;
  QIcon icon_;
};

// The index of the button titled "Cancel" among `titles`, or -1.
int cancelButtonIndex(const std::vector<std::string> &titles);

// Answers alerts in place of a person.
class AlertHook {
public:
  virtual ~AlertHook() = default;
  // The code of the button that answers `alert`; `sheetWindow` is the
  // window of a sheet, null for an application-modal alert.  A sheet's
  // answer is delivered in a later event-loop turn.
  virtual int answerAlert(const Alert &alert, QWidget *sheetWindow) = 0;
};

// Installs `hook` (null removes it); answers the one installed before.
AlertHook *setAlertHook(AlertHook *hook);
AlertHook *alertHook();

// The dialog that shows an alert (made by runModal() and by sheets).
class AlertDialog : public QDialog {
  Q_OBJECT
public:
  explicit AlertDialog(const Alert &alert, QWidget *parent = nullptr);
  const Alert &alert() const { return alert_; }
  // The buttons, first to third (the first is the rightmost).
  QPushButton *button(size_t index) const;
  size_t buttonCount() const { return buttons_.size(); }

  // Escape and close requests press "Cancel" when there is one.
  void reject() override;

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void press(size_t index);

  Alert alert_;
  std::vector<QPushButton *> buttons_;
};

} // namespace ui
