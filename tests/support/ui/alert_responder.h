// Answers alerts in tests, in place of a person (platform/ui/alert.h).
//
// While an AlertResponder exists it is the alert hook: runModal() gets its
// answer without anything shown, and an alert sheet ends with it a turn
// later.  Answers are scripted by message text, each scripted answer used
// once, in the order given.  Every alert is recorded.  An alert that no
// scripted answer covers fails the test (naming its text) and is answered
// with its "Cancel" button when it has one, else its last button, so that
// the test ends instead of waiting for a person.
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/alert.h"

namespace uitest {

struct AlertRecord {
  bool sheet = false;
  QPointer<QWidget> window; // the sheet's window; null for a modal alert
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  ui::AlertStyle style = ui::AlertStyle::Warning;
  int answer = 0; // the code given
  bool scripted = false;
};

class AlertResponder : public ui::AlertHook {
public:
  AlertResponder();
  ~AlertResponder() override;
  AlertResponder(const AlertResponder &) = delete;
  AlertResponder &operator=(const AlertResponder &) = delete;

  // The next alert whose message text is `message` is answered with the
  // button at `index` (0 the first) or with the button titled `title`.
  AlertResponder &answer(const std::string &message, size_t index);
  AlertResponder &answer(const std::string &message, const std::string &title);

  const std::vector<AlertRecord> &alerts() const { return alerts_; }
  // Scripted answers not used yet.
  size_t unusedAnswers() const;

  int answerAlert(const ui::Alert &alert, QWidget *sheetWindow) override;

private:
  struct Entry {
    std::string message;
    std::variant<size_t, std::string> button;
    bool used = false;
  };
  std::vector<Entry> script_;
  std::vector<AlertRecord> alerts_;
  ui::AlertHook *previous_;
};

} // namespace uitest
