#include "tests/support/ui/alert_responder.h"

#include <algorithm>
#include <optional>
#include <gtest/gtest.h>

namespace uitest {

namespace {

std::string describe(const ui::Alert &alert, QWidget *sheetWindow) {
  std::string text = sheetWindow ? "alert sheet" : "modal alert";
  text += " \"" + alert.messageText() + "\"";
  if (!alert.informativeText().empty())
    text += " (\"" + alert.informativeText() + "\")";
  text += " with buttons";
  for (const auto &b : alert.buttonTitles())
    text += " \"" + b + "\"";
  return text;
}

} // namespace

AlertResponder::AlertResponder() : previous_(ui::setAlertHook(this)) {}

AlertResponder::~AlertResponder() { ui::setAlertHook(previous_); }

AlertResponder &AlertResponder::answer(const std::string &message, size_t index) {
  script_.push_back({message, index});
  return *this;
}

AlertResponder &AlertResponder::answer(const std::string &message, const std::string &title) {
  script_.push_back({message, title});
  return *this;
}

size_t AlertResponder::unusedAnswers() const {
  return static_cast<size_t>(std::count_if(script_.begin(), script_.end(), [](const Entry &e) { return !e.used; }));
}

int AlertResponder::answerAlert(const ui::Alert &alert, QWidget *sheetWindow) {
  const std::vector<std::string> buttons = alert.buttonTitles();
  AlertRecord record;
  record.sheet = sheetWindow != nullptr;
  record.window = sheetWindow;
  record.messageText = alert.messageText();
  record.informativeText = alert.informativeText();
  record.buttons = buttons;
  record.style = alert.style();

  std::optional<size_t> chosen;
  auto entry = std::find_if(script_.begin(), script_.end(),
                            [&](const Entry &e) { return !e.used && e.message == alert.messageText(); });
  if (entry == script_.end()) {
    ADD_FAILURE() << "unscripted " << describe(alert, sheetWindow);
  } else {
    entry->used = true;
    if (const size_t *index = std::get_if<size_t>(&entry->button)) {
      if (*index < buttons.size())
        chosen = *index;
      else
        ADD_FAILURE() << "the scripted button " << *index << " is not on the " << describe(alert, sheetWindow);
    } else {
      const std::string &title = std::get<std::string>(entry->button);
      auto it = std::find(buttons.begin(), buttons.end(), title);
      if (it != buttons.end())
        chosen = static_cast<size_t>(it - buttons.begin());
      else
        ADD_FAILURE() << "the scripted button \"" << title << "\" is not on the " << describe(alert, sheetWindow);
    }
  }
  record.scripted = chosen.has_value();
  if (!chosen) {
    int cancel = ui::cancelButtonIndex(buttons);
    chosen = cancel >= 0 ? static_cast<size_t>(cancel) : buttons.size() - 1;
  }
  record.answer = ui::kAlertFirstButtonReturn + static_cast<int>(*chosen);
  alerts_.push_back(record);
  return record.answer;
}

} // namespace uitest
