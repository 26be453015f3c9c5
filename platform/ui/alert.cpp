#include "platform/ui/alert.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/foundation/localized.h"

namespace ui {

namespace {

AlertHook *g_hook = nullptr;

constexpr int kIconSize = 48;
constexpr int kTextWidth = 320;

QIcon standardIcon(AlertStyle style) {
  QStyle::StandardPixmap pixmap = QStyle::SP_MessageBoxInformation;
  if (style == AlertStyle::Warning)
    pixmap = QStyle::SP_MessageBoxWarning;
  else if (style == AlertStyle::Critical)
    pixmap = QStyle::SP_MessageBoxCritical;
  return QApplication::style()->standardIcon(pixmap);
}

} // namespace

bool Alert::addButton(std::string title) {
  if (buttons_.size() >= kMaxButtons)
    return false;
  buttons_.push_back(std::move(title));
  return true;
}

std::vector<std::string> Alert::buttonTitles() const {
  if (buttons_.empty())
    return {KXLocalizedString("OK")};
  return buttons_;
}

int cancelButtonIndex(const std::vector<std::string> &titles) {
  const std::string cancel = KXLocalizedString("Cancel");
  for (size_t i = 0; i < titles.size(); i++)
    if (titles[i] == cancel)
      return static_cast<int>(i);
  return -1;
}

int Alert::runModal() const {
  if (g_hook)
    return g_hook->answerAlert(*this, nullptr);
  AlertDialog dialog(*this, QApplication::activeWindow());
  dialog.setWindowModality(Qt::ApplicationModal);
  return dialog.exec();
}

AlertHook *setAlertHook(AlertHook *hook) {
  AlertHook *before = g_hook;
  g_hook = hook;
  return before;
}

AlertHook *alertHook() { return g_hook; }

AlertDialog::AlertDialog(const Alert &alert, QWidget *parent) : QDialog(parent), alert_(alert) {
  setWindowTitle(QString::fromStdString(alert.messageText()));
  setSizeGripEnabled(false);

  auto *icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon"));
  QIcon shown = alert.icon().isNull() ? standardIcon(alert.style()) : alert.icon();
  icon->setPixmap(shown.pixmap(kIconSize, kIconSize));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  icon->setFixedWidth(kIconSize + 8);

  auto *message = new QLabel(QString::fromStdString(alert.messageText()), this);
  message->setObjectName(QStringLiteral("message"));
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setFixedWidth(kTextWidth);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);

  auto *informative = new QLabel(QString::fromStdString(alert.informativeText()), this);
  informative->setObjectName(QStringLiteral("informative"));
  informative->setTextFormat(Qt::PlainText);
  informative->setWordWrap(true);
  informative->setFixedWidth(kTextWidth);
  informative->setVisible(!alert.informativeText().empty());

  auto *texts = new QVBoxLayout;
  texts->addWidget(message);
  texts->addWidget(informative);
  texts->addStretch(1);
  auto *top = new QHBoxLayout;
  top->addWidget(icon);
  top->addLayout(texts);

  // The first button is the rightmost; a third one sits apart on the left.
  const std::vector<std::string> titles = alert.buttonTitles();
  for (size_t i = 0; i < titles.size(); i++) {
    auto *button = new QPushButton(QString::fromStdString(titles[i]), this);
    button->setObjectName(QStringLiteral("button%1").arg(i + 1));
    // Return is the dialog's (the first button), whichever button has the
    // focus.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, i] { press(i); });
    buttons_.push_back(button);
  }
  buttons_[0]->setDefault(true);
  auto *row = new QHBoxLayout;
  if (buttons_.size() == 3)
    row->addWidget(buttons_[2]);
  row->addStretch(1);
  if (buttons_.size() >= 2)
    row->addWidget(buttons_[1]);
  row->addWidget(buttons_[0]);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(8);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  buttons_[0]->setFocus();
}

QPushButton *AlertDialog::button(size_t index) const { return index < buttons_.size() ? buttons_[index] : nullptr; }

void AlertDialog::press(size_t index) { done(kAlertFirstButtonReturn + static_cast<int>(index)); }

void AlertDialog::reject() {
  int cancel = cancelButtonIndex(alert_.buttonTitles());
  if (cancel >= 0)
    press(static_cast<size_t>(cancel));
}

void AlertDialog::keyPressEvent(QKeyEvent *event) {
  if (event->modifiers() & ~Qt::KeypadModifier) {
    QDialog::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
    press(0);
    return;
  case Qt::Key_Escape:
    reject();
    return;
  default:
    QDialog::keyPressEvent(event);
  }
}

void AlertDialog::closeEvent(QCloseEvent *event) {
  // QDialog::done() closes without a close event reaching here; this is a
  // request from outside (the window manager's close button).
  event->ignore();
  reject();
}

} // namespace ui
