// Alerts and sheets as a person meets them (offscreen): real dialogs
// answered with clicks and keys, sheets queued on one window, and the
// test responder that answers alerts by their text.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alert.h"
#include "platform/ui/responder.h"
#include "platform/ui/sheet.h"
#include "tests/platform/ui/scripted_responder.h"
#include "tests/support/ui/alert_responder.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

ui::Alert makeAlert(const std::string &message, std::vector<std::string> buttons,
                    ui::AlertStyle style = ui::AlertStyle::Warning, const std::string &informative = {}) {
  ui::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText(informative);
  for (auto &b : buttons)
    alert.addButton(b);
  alert.setStyle(style);
  return alert;
}

ui::AlertDialog *sheetOn(QWidget &window) {
  ui::SheetHost *host = ui::SheetHost::find(&window);
  return host ? qobject_cast<ui::AlertDialog *>(host->attachedSheet()) : nullptr;
}

// Calls `answer` from Qt's event loop once an alert runs application-modal.
void whenModalAlertUp(std::function<void(ui::AlertDialog &)> answer) {
  auto *timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    auto *dialog = qobject_cast<ui::AlertDialog *>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible())
      return;
    timer->stop();
    timer->deleteLater();
    answer(*dialog);
  });
  timer->start();
}

// Sends a key as a person types it: to the widget with the focus.
void typeKey(QWidget &dialog, Qt::Key key) {
  QWidget *focus = QApplication::focusWidget();
  QTest::keyClick(focus && dialog.isAncestorOf(focus) ? focus : &dialog, key);
}

class Alerts : public GuiTest {
protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(480, 320);
    window->setWindowTitle(QStringLiteral("main"));
    showAndWait(*window);
  }
  void TearDown() override { window.reset(); }

  // Begins `alert` as a sheet and waits until its dialog is up and active.
  ui::AlertDialog *beginSheet(const ui::Alert &alert) {
    ended.reset();
    EXPECT_TRUE(ui::beginSheet(window.get(), alert, [this](int code) { ended = code; }));
    ui::AlertDialog *dialog = sheetOn(*window);
    EXPECT_NE(dialog, nullptr);
    if (!dialog)
      return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog, 10000));
    dialog->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog, 10000));
    return dialog;
  }
  std::optional<int> waitForEnd() {
    processEventsUntil([this] { return ended.has_value(); });
    return ended;
  }

  std::unique_ptr<QWidget> window;
  std::optional<int> ended;
};

} // namespace

TEST_F(Alerts, EachButtonAnswersItsCode) {
  const std::vector<std::string> titles = {"Save", "Cancel", "Don't Save"};
  for (size_t i = 0; i < titles.size(); i++) {
    SCOPED_TRACE(titles[i]);
    ui::AlertDialog *sheet = beginSheet(makeAlert("Save changes?", titles));
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->buttonCount(), 3u);
    EXPECT_EQ(sheet->button(i)->text().toStdString(), titles[i]);
    QTest::mouseClick(sheet->button(i), Qt::LeftButton);
    EXPECT_EQ(waitForEnd(), ui::kAlertFirstButtonReturn + static_cast<int>(i));

    whenModalAlertUp([i](ui::AlertDialog &d) { QTest::mouseClick(d.button(i), Qt::LeftButton); });
    EXPECT_EQ(makeAlert("Save changes?", titles).runModal(), ui::kAlertFirstButtonReturn + static_cast<int>(i));
  }
}

TEST_F(Alerts, OneOkWhenNoButtonIsGivenAndAtMostThree) {
  ui::Alert alert = makeAlert("Done.", {});
  EXPECT_EQ(alert.buttonTitles(), std::vector<std::string>{"OK"});
  EXPECT_TRUE(alert.addButton("A"));
  EXPECT_TRUE(alert.addButton("B"));
  EXPECT_TRUE(alert.addButton("C"));
  EXPECT_FALSE(alert.addButton("D"));
  EXPECT_EQ(alert.buttonTitles(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(Alerts, ReturnEscapeAndClosing) {
  enum Input { Return, Escape, CloseRequest, ReturnWithFocusOnSecond };
  struct Case {
    const char *name;
    std::vector<std::string> buttons;
    Input input;
    std::optional<int> code; // none: the alert stays up
  };
  const Case cases[] = {
      {"Return presses the first button", {"Delete", "Cancel"}, Return, 1000},
      {"Return with the focus on another button", {"Delete", "Cancel"}, ReturnWithFocusOnSecond, 1000},
      {"Return on the lone OK", {}, Return, 1000},
      {"Escape presses Cancel", {"Save", "Don't Save", "Cancel"}, Escape, 1002},
      {"Escape without a Cancel does nothing", {"Quit", "Stay"}, Escape, std::nullopt},
      {"Escape on the lone OK does nothing", {}, Escape, std::nullopt},
      {"a close request presses Cancel", {"Erase", "Cancel"}, CloseRequest, 1001},
      {"a close request without a Cancel does nothing", {"OK"}, CloseRequest, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ui::AlertDialog *sheet = beginSheet(makeAlert("Question", c.buttons));
    ASSERT_NE(sheet, nullptr);
    switch (c.input) {
    case Return:
      typeKey(*sheet, Qt::Key_Return);
      break;
    case ReturnWithFocusOnSecond:
      sheet->button(1)->setFocus();
      ASSERT_EQ(QApplication::focusWidget(), sheet->button(1));
      typeKey(*sheet, Qt::Key_Return);
      break;
    case Escape:
      typeKey(*sheet, Qt::Key_Escape);
      break;
    case CloseRequest:
      sheet->windowHandle()->close();
      break;
    }
    if (c.code) {
      EXPECT_EQ(waitForEnd(), c.code);
      continue;
    }
    // A few turns later the alert is still up, unanswered.
    for (int i = 0; i < 3; i++)
      spinRunLoopOnce();
    EXPECT_FALSE(ended.has_value());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheetOn(*window), sheet);
    QTest::mouseClick(sheet->button(0), Qt::LeftButton);
    EXPECT_EQ(waitForEnd(), 1000);
  }

  // The same keys reach an application-modal alert.
  whenModalAlertUp([](ui::AlertDialog &d) { typeKey(d, Qt::Key_Escape); });
  EXPECT_EQ(makeAlert("Question", {"Go", "Cancel"}).runModal(), 1001);
  whenModalAlertUp([](ui::AlertDialog &d) { typeKey(d, Qt::Key_Return); });
  EXPECT_EQ(makeAlert("Question", {"Go", "Cancel"}).runModal(), 1000);
}

TEST_F(Alerts, SheetLooksLikeAnAlertOverItsWindow) {
  auto *underneath = new QPushButton(QStringLiteral("Under"), window.get());
  underneath->setGeometry(10, 280, 100, 30);
  underneath->show();
  int clicks = 0;
  QObject::connect(underneath, &QPushButton::clicked, [&] { clicks++; });
  ui::AlertDialog *sheet =
      beginSheet(makeAlert("Unable to resize \"Data\"", {"OK"}, ui::AlertStyle::Critical, "The disk is busy."));
  ASSERT_NE(sheet, nullptr);
  QPointer<QDialog> gone(sheet);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->windowHandle()->transientParent(), window->windowHandle());
  // Over its window: centred across it, coming down from its top edge; but
  // kept on the screen (the offscreen screen is 400 logical pixels wide at
  // ratio 2).
  const QRect over = window->geometry();
  const QRect at = sheet->frameGeometry();
  const QRect screen = window->screen()->availableGeometry();
  const QRect centred(over.center().x() + 1 - at.width() / 2, over.top(), at.width(), at.height());
  if (screen.contains(centred)) {
    EXPECT_LE((at.topLeft() - centred.topLeft()).manhattanLength(), 1);
    EXPECT_TRUE(over.contains(at)) << "the alert fits inside its 480 x 320 window";
  } else {
    // As far as it fits: an alert wider than the screen starts at its left.
    EXPECT_GE(at.left(), screen.left());
    EXPECT_GE(at.top(), screen.top());
    EXPECT_TRUE(at.right() <= screen.right() || at.left() == screen.left());
    EXPECT_TRUE(at.bottom() <= screen.bottom() || at.top() == screen.top());
  }
  EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("message"))->text(), "Unable to resize \"Data\"");
  EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("informative"))->text(), "The disk is busy.");
  QImage image = grab(*sheet, "sheet");
  // The icon is drawn at the top left; the button sits at the bottom right.
  QRect icon = sheet->findChild<QLabel *>(QStringLiteral("icon"))->geometry();
  // The critical icon: a red disc.
  QImage plain = grab(*sheet->findChild<QLabel *>(QStringLiteral("icon")), "icon").convertToFormat(QImage::Format_RGB32);
  int red = 0;
  for (int y = 0; y < plain.height(); y++)
    for (int x = 0; x < plain.width(); x++) {
      QColor c = plain.pixelColor(x, y);
      red += c.red() > 150 && c.green() < 90 && c.blue() < 90;
    }
  EXPECT_GT(red, plain.width() * plain.height() / 10) << "the critical icon is painted";
  EXPECT_LT(icon.center().x(), sheet->width() / 3);
  QRect button = sheet->button(0)->geometry();
  EXPECT_GT(button.left(), sheet->width() / 2);
  EXPECT_GT(button.top(), icon.top());
  EXPECT_EQ(image.size(), sheet->size() * image.devicePixelRatio());

  // The window under it takes no input while the sheet is up.
  // Clicked as a person would, through the window (where modality acts).
  const QPoint underneathCentre = underneath->geometry().center();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, underneathCentre);
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(sheet->button(0), Qt::LeftButton);
  EXPECT_EQ(waitForEnd(), 1000);
  // Once it has ended, the window takes clicks again.
  ASSERT_TRUE(processEventsUntil([&] { return !gone; })) << "the alert's dialog is deleted after it ended";
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, underneathCentre);
  EXPECT_EQ(clicks, 1);
}

TEST_F(Alerts, DidEndComesAfterBeginSheetReturnedAndTheDialogClosed) {
  AlertResponder responder;
  responder.answer("Erase the disk?", "Erase");
  bool returned = false;
  std::vector<std::string> events;
  ui::SheetHost *host = ui::SheetHost::forWindow(window.get());
  QObject::connect(host, &ui::SheetHost::willBeginSheet, [&](QDialog *) { events.push_back("will begin"); });
  QObject::connect(host, &ui::SheetHost::didEndSheet, [&](QDialog *) { events.push_back("did end"); });
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Erase the disk?", {"Cancel", "Erase"}), [&](int code) {
    events.push_back("didEnd " + std::to_string(code) + (returned ? "" : " before beginSheet returned"));
    EXPECT_EQ(host->attachedSheet(), nullptr);
  }));
  returned = true;
  EXPECT_EQ(events, std::vector<std::string>{"will begin"});
  ASSERT_TRUE(processEventsUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"will begin", "didEnd 1001", "did end"}));

  // A custom dialog ended at once: its didEnd still waits for a later turn,
  // and finds the dialog closed.
  QDialog custom;
  custom.setWindowTitle(QStringLiteral("custom"));
  std::optional<int> code;
  bool visibleAtEnd = true;
  ASSERT_TRUE(ui::beginSheet(window.get(), &custom, [&](int c) {
    code = c;
    visibleAtEnd = custom.isVisible();
  }));
  EXPECT_TRUE(custom.isVisible());
  EXPECT_EQ(host->attachedSheet(), &custom);
  EXPECT_EQ(ui::windowOfSheet(&custom), window.get());
  ui::endSheet(&custom, 7);
  EXPECT_FALSE(code.has_value());
  ASSERT_TRUE(processEventsUntil([&] { return code.has_value(); }));
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(visibleAtEnd);
  EXPECT_EQ(ui::windowOfSheet(&custom), nullptr);

  // A custom dialog that closes itself ends its sheet with its result.
  code.reset();
  ASSERT_TRUE(ui::beginSheet(window.get(), &custom, [&](int c) { code = c; }));
  custom.accept();
  ASSERT_TRUE(processEventsUntil([&] { return code.has_value(); }));
  EXPECT_EQ(code, QDialog::Accepted);
}

TEST_F(Alerts, SecondSheetWaitsForTheFirst) {
  std::vector<std::string> events;
  ui::SheetHost *host = ui::SheetHost::forWindow(window.get());
  auto name = [](QDialog *d) {
    auto *a = qobject_cast<ui::AlertDialog *>(d);
    return a ? a->alert().messageText() : std::string("?");
  };
  QObject::connect(host, &ui::SheetHost::willBeginSheet, [&](QDialog *d) { events.push_back("will begin " + name(d)); });
  QObject::connect(host, &ui::SheetHost::didEndSheet, [&](QDialog *) { events.push_back("did end"); });
  ui::AlertDialog *first = beginSheet(makeAlert("First", {"OK", "Cancel"}));
  ASSERT_NE(first, nullptr);
  std::optional<int> second;
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Second", {"OK", "Cancel"}), [&](int c) {
    events.push_back("didEnd Second " + std::to_string(c));
    second = c;
  }));
  EXPECT_EQ(host->attachedSheet(), first);
  EXPECT_EQ(host->waitingSheets(), 1u);
  for (int i = 0; i < 3; i++)
    spinRunLoopOnce();
  EXPECT_EQ(host->attachedSheet(), first) << "the second sheet does not show while the first is up";
  EXPECT_EQ(events, std::vector<std::string>{"will begin First"});

  QTest::mouseClick(first->button(1), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return sheetOn(*window) && sheetOn(*window) != first; }));
  EXPECT_EQ(ended, 1001);
  ui::AlertDialog *next = sheetOn(*window);
  EXPECT_EQ(next->alert().messageText(), "Second");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(next, 10000));
  EXPECT_EQ(host->waitingSheets(), 0u);
  QTest::mouseClick(next->button(0), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return events.size() == 5; }));
  EXPECT_EQ(events, (std::vector<std::string>{"will begin First", "did end", "will begin Second",
                                              "didEnd Second 1000", "did end"}));
}

TEST_F(Alerts, WaitingSheetEndedBeforeItShowsNeverShows) {
  ui::AlertDialog *first = beginSheet(makeAlert("First", {"OK"}));
  ASSERT_NE(first, nullptr);
  QDialog waiting;
  std::optional<int> code;
  ASSERT_TRUE(ui::beginSheet(window.get(), &waiting, [&](int c) { code = c; }));
  EXPECT_FALSE(ui::beginSheet(window.get(), &waiting, [](int) {})) << "a dialog is one sheet at a time";
  ui::endSheet(&waiting, 3);
  ASSERT_TRUE(processEventsUntil([&] { return code.has_value(); }));
  EXPECT_EQ(code, 3);
  QTest::mouseClick(first->button(0), Qt::LeftButton);
  EXPECT_EQ(waitForEnd(), 1000);
  for (int i = 0; i < 3; i++)
    spinRunLoopOnce();
  EXPECT_FALSE(waiting.isVisible());
  EXPECT_EQ(ui::SheetHost::find(window.get())->attachedSheet(), nullptr);
}

TEST_F(Alerts, ModalAlertAndASheetOnAnotherWindowAreAnsweredIndependently) {
  // Real dialogs: a sheet is up on the window while an alert runs modal.
  ui::AlertDialog *sheet = beginSheet(makeAlert("Sheet", {"Keep", "Cancel"}));
  ASSERT_NE(sheet, nullptr);
  whenModalAlertUp([](ui::AlertDialog &d) {
    EXPECT_EQ(d.alert().messageText(), "Modal");
    QTest::mouseClick(d.button(1), Qt::LeftButton);
  });
  EXPECT_EQ(makeAlert("Modal", {"Yes", "No"}).runModal(), 1001);
  for (int i = 0; i < 3; i++)
    spinRunLoopOnce();
  EXPECT_FALSE(ended.has_value()) << "the modal answer does not end the sheet";
  EXPECT_EQ(sheetOn(*window), sheet);
  QTest::mouseClick(sheet->button(0), Qt::LeftButton);
  EXPECT_EQ(waitForEnd(), 1000);

  // The responder: each answered by its own text.
  AlertResponder responder;
  responder.answer("Sheet", "Cancel").answer("Modal", size_t{0});
  ended.reset();
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Sheet", {"Keep", "Cancel"}), [&](int c) { ended = c; }));
  EXPECT_EQ(makeAlert("Modal", {"Yes", "No"}).runModal(), 1000);
  EXPECT_EQ(waitForEnd(), 1001);
  ASSERT_EQ(responder.alerts().size(), 2u);
  EXPECT_TRUE(responder.alerts()[0].sheet);
  EXPECT_EQ(responder.alerts()[0].window, window.get());
  EXPECT_FALSE(responder.alerts()[1].sheet);
  EXPECT_EQ(responder.alerts()[1].window, nullptr);
}

TEST_F(Alerts, ResponderAnswersByTextAndRecordsEveryAlert) {
  AlertResponder responder;
  responder.answer("Really quit Tamsel?", "Quit Anyway")
      .answer("Unable to delete partition", size_t{0})
      .answer("Really quit Tamsel?", size_t{2});
  const std::vector<std::string> quitButtons = {"Don't Quit", "Quit Anyway", "Show Me"};
  std::vector<int> codes;
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Really quit Tamsel?", quitButtons, ui::AlertStyle::Warning,
                                                     "You have queued partitioning operations."),
                             [&](int c) { codes.push_back(c); }));
  EXPECT_EQ(ui::SheetHost::find(window.get())->attachedSheet()->isVisible(), false) << "nothing is shown";
  EXPECT_EQ(makeAlert("Unable to delete partition", {}, ui::AlertStyle::Critical).runModal(), 1000);
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Really quit Tamsel?", quitButtons),
                             [&](int c) { codes.push_back(c); }));
  ASSERT_TRUE(processEventsUntil([&] { return codes.size() == 2; }));
  EXPECT_EQ(codes, (std::vector<int>{1001, 1002}));
  EXPECT_EQ(responder.unusedAnswers(), 0u);

  const auto &a = responder.alerts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].sheet);
  EXPECT_EQ(a[0].window, window.get());
  EXPECT_EQ(a[0].messageText, "Really quit Tamsel?");
  EXPECT_EQ(a[0].informativeText, "You have queued partitioning operations.");
  EXPECT_EQ(a[0].buttons, quitButtons);
  EXPECT_EQ(a[0].style, ui::AlertStyle::Warning);
  EXPECT_EQ(a[0].answer, 1001);
  EXPECT_FALSE(a[1].sheet);
  EXPECT_EQ(a[1].messageText, "Unable to delete partition");
  EXPECT_EQ(a[1].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(a[1].style, ui::AlertStyle::Critical);
  EXPECT_EQ(a[2].answer, 1002);
  EXPECT_TRUE(a[2].scripted);
}

TEST_F(Alerts, UnscriptedAlertFailsTheTestAndEndsAnyway) {
  AlertResponder responder;
  int code = 0;
  EXPECT_NONFATAL_FAILURE(code = makeAlert("Unexpected", {"Go", "Cancel", "Later"}).runModal(),
                          "unscripted modal alert \"Unexpected\"");
  EXPECT_EQ(code, 1001) << "answered with Cancel";
  EXPECT_NONFATAL_FAILURE(code = makeAlert("Unexpected", {"Go", "Later"}).runModal(), "\"Go\" \"Later\"");
  EXPECT_EQ(code, 1001) << "no Cancel: the last button";

  // A sheet: reported when it comes up, and it still ends.
  std::optional<int> sheetCode;
  EXPECT_NONFATAL_FAILURE(
      ui::beginSheet(window.get(), makeAlert("Surprise", {}), [&](int c) { sheetCode = c; }),
      "unscripted alert sheet \"Surprise\"");
  ASSERT_TRUE(processEventsUntil([&] { return sheetCode.has_value(); }));
  EXPECT_EQ(sheetCode, 1000);

  // A scripted answer is used once; a button the alert lacks is a failure.
  responder.answer("Once", size_t{1}).answer("Wrong", "Nope");
  EXPECT_EQ(makeAlert("Once", {"A", "B"}).runModal(), 1001);
  EXPECT_NONFATAL_FAILURE(makeAlert("Once", {"A", "B"}).runModal(), "unscripted modal alert \"Once\"");
  EXPECT_NONFATAL_FAILURE(makeAlert("Wrong", {"Cancel", "Yes"}).runModal(), "\"Nope\" is not on");
  ASSERT_EQ(responder.alerts().size(), 6u);
  EXPECT_TRUE(responder.alerts()[3].scripted);
  EXPECT_FALSE(responder.alerts()[4].scripted);
  EXPECT_FALSE(responder.alerts()[5].scripted);
}

TEST_F(Alerts, AnAlertSheetNeedsAWindow) {
  AlertResponder responder;
  bool called = false;
  EXPECT_FALSE(ui::beginSheet(nullptr, makeAlert("Nowhere", {}), [&](int) { called = true; }));
  EXPECT_FALSE(ui::beginSheet(window.get(), static_cast<QDialog *>(nullptr), [&](int) { called = true; }));
  spinRunLoopOnce();
  EXPECT_FALSE(called);
  EXPECT_TRUE(responder.alerts().empty());
}

TEST_F(Alerts, KeySheetSendsActionsToTheWindowUnderIt) {
  ScriptedResponder controller({"commitAllOperations:"});
  ui::setWindowController(window.get(), &controller);
  QDialog custom;
  ASSERT_TRUE(ui::beginSheet(window.get(), &custom, [](int) {}));
  custom.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&custom, 10000));
  EXPECT_EQ(custom.windowHandle()->transientParent(), window->windowHandle()) << "a dialog of no window's";
  EXPECT_EQ(custom.windowModality(), Qt::WindowModal);
  EXPECT_EQ(ui::targetForAction("commitAllOperations:"), &controller);
  ui::endSheet(&custom, 0);
  spinRunLoopOnce();
}

TEST_F(Alerts, DeletedDialogOrWindowFreesItsSheets) {
  // A custom dialog deleted while up: no answer, and the next sheet shows.
  auto doomed = std::make_unique<QDialog>();
  bool doomedEnded = false;
  ASSERT_TRUE(ui::beginSheet(window.get(), doomed.get(), [&](int) { doomedEnded = true; }));
  std::optional<int> next;
  ASSERT_TRUE(ui::beginSheet(window.get(), makeAlert("Next", {"OK"}), [&](int c) { next = c; }));
  std::vector<QDialog *> ends;
  QObject::connect(ui::SheetHost::find(window.get()), &ui::SheetHost::didEndSheet,
                   [&](QDialog *d) { ends.push_back(d); });
  doomed.reset();
  ASSERT_TRUE(processEventsUntil([&] { return sheetOn(*window) != nullptr; }));
  EXPECT_EQ(ends, std::vector<QDialog *>{nullptr});
  EXPECT_FALSE(doomedEnded);
  QTest::mouseClick(sheetOn(*window)->button(0), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return next.has_value(); }));
  EXPECT_EQ(next, 1000);

  // A window destroyed under its sheets: someone else's dialog is hidden,
  // nothing is answered, and nothing waits on the dead window.
  auto other = std::make_unique<QWidget>();
  other->resize(300, 200);
  showAndWait(*other);
  QDialog kept;
  int answers = 0;
  ASSERT_TRUE(ui::beginSheet(other.get(), &kept, [&](int) { answers++; }));
  ASSERT_TRUE(ui::beginSheet(other.get(), makeAlert("Waiting", {"OK"}), [&](int) { answers++; }));
  EXPECT_TRUE(kept.isVisible());
  other.reset();
  EXPECT_FALSE(kept.isVisible());
  for (int i = 0; i < 3; i++)
    spinRunLoopOnce();
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(ui::windowOfSheet(&kept), nullptr);
  // The dialog can be a sheet again, on another window.
  std::optional<int> again;
  ASSERT_TRUE(ui::beginSheet(window.get(), &kept, [&](int c) { again = c; }));
  ui::endSheet(&kept, 5);
  ASSERT_TRUE(processEventsUntil([&] { return again.has_value(); }));
  EXPECT_EQ(again, 5);
}
