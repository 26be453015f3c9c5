// The unit capsule, the unit field and the size column offscreen: the
// capsule's colours and arrow on grabs, clicks beside it falling through,
// the unit menu, picking units, typing sizes, the selection on entering,
// the accessible value, and per-row units in a table.
#include <QAccessible>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <memory>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/widgets/KXRolloverPopupCell.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXUnitTextField.h"
#include "tests/app-common/units/units_test_util.h"
#include "tests/platform/ui/scripted_responder.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const QColor kTint(0, 0, 200);
const QColor kArrow(0x30, 0x30, 0x30);
const std::string kUnitChanged = "sizeUnitChanged:";

QAction *itemWithTag(QMenu *menu, long tag) {
  for (QAction *item : menu->actions())
    if (!item->isSeparator() && KXRolloverPopupCell::tagOfItem(item) == tag)
      return item;
  return nullptr;
}

class UnitWidgets : public GuiTest {
protected:
  void SetUp() override {
    setNumberSeparatorSource([] { return NumberSeparators{",", "."}; });
    unitstest::setBase10(false);
    window = std::make_unique<QWidget>();
    window->resize(320, 200);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Highlight, kTint);
    palette.setColor(QPalette::ButtonText, Qt::black);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    // First in the focus chain, so the window's focus starts here.
    park = new QLineEdit(window.get());
    park->setGeometry(200, 160, 100, 24);
  }
  void TearDown() override {
    for (QWidget *popup = QApplication::activePopupWidget(); popup; popup = QApplication::activePopupWidget())
      popup->hide();
    window.reset();
    setNumberSeparatorSource({});
    unitstest::setBase10(false);
  }
  // A click that Qt routes as a real one: through the window, to the
  // widget under the point (masks respected).
  void clickWindowAt(QPoint point) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, point);
  }
  KXUnitTextField *makeField(bool iec, int64_t unit, uint64_t bytes) {
    auto *field = new KXUnitTextField(window.get());
    field->setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(iec));
    field->setUnit(unit);
    field->setObjectValue(ObjectValue(bytes));
    field->setGeometry(20, 20, 220, 26);
    field->show();
    return field;
  }
  static QPointF capsulePoint(const KXRolloverPopupView &view, double dx) {
    // A point on the capsule's axis, dx in from the left end of its
    // rectangle (clear of the centred text).
    return QPointF(view.height() / 2.0 + dx, view.height() / 2.0);
  }

  std::unique_ptr<QWidget> window;
  QLineEdit *park = nullptr;
};

} // namespace

TEST_F(UnitWidgets, CapsuleColoursAndArrowByState) {
  KXRolloverPopupCell cell;
  QAction *mb = cell.menu()->addAction(QStringLiteral("MB"));
  KXRolloverPopupCell::setTagOfItem(mb, 7);
  cell.selectItem(mb);
  auto *view = new KXRolloverPopupView(&cell, window.get());
  view->setGeometry(40, 40, 60, 18);
  showAndWait(*window);
  const QRectF capsule(40 + 9, 40 + 1, 42, 16);
  const QPointF fillPoint(capsule.x() + 2, capsule.center().y());
  // The arrow is centred on the capsule's right end.
  const QRectF arrowArea(capsule.right() - 4, capsule.y(), 8, capsule.height());

  struct State {
    bool active, pressed;
    const char *name;
  };
  for (State s : {State{false, false, "inactive"}, State{true, false, "hovered"}, State{false, true, "pressed"},
                  State{true, true, "hovered-pressed"}}) {
    cell.setIsActive(s.active);
    cell.setHighlighted(s.pressed);
    QImage shot = grab(*window, s.name);
    QColor fill = s.pressed ? kTint : KXRolloverPopupCell::fillColour(kTint, s.active, false);
    EXPECT_TRUE(colourIs(shot, fillPoint, fill, 3)) << s.name;
    bool arrow = s.active || s.pressed;
    EXPECT_EQ(shareOf(shot, arrowArea, kArrow, 40) > 0.05, arrow) << s.name;
    // Outside the outline, the window shows.
    EXPECT_TRUE(colourIs(shot, QPointF(40.5, 40.5), Qt::white)) << s.name;
  }
  // The blends: 0.8 of the way to white at rest, 0.6 under the pointer.
  EXPECT_TRUE(coloursNear(KXRolloverPopupCell::fillColour(kTint, false, false), QColor(204, 204, 244), 1));
  EXPECT_TRUE(coloursNear(KXRolloverPopupCell::fillColour(kTint, true, false), QColor(153, 153, 233), 1));
}

TEST_F(UnitWidgets, CapsuleTextAndPreferredSize) {
  KXRolloverPopupView view;
  KXRolloverPopupCell &cell = *view.cell();
  QAction *gb10 = cell.menu()->addAction(QStringLiteral("GB10"));
  cell.selectItem(gb10);
  QFontMetricsF metrics(cell.font());
  QSizeF expected(metrics.horizontalAdvance("GB10") + kxPopupArrowSize().width() + metrics.height() + 6,
                  metrics.height() + 2);
  EXPECT_GT(kxPopupArrowSize().width(), 0) << "the PopupArrow image did not load";
  EXPECT_NEAR(cell.cellSize().width(), expected.width(), 1e-6);
  EXPECT_NEAR(cell.cellSize().height(), expected.height(), 1e-6);
  EXPECT_EQ(view.size(), view.preferredSize());
  // "GB10" draws its "10" smaller: the ink of the whole text is narrower
  // than "GB10" in the cell font.
  view.setPalette(window->palette());
  view.show();
  QImage shot = grab(view, "gb10");
  int left = -1, right = -1;
  for (int x = 0; x < view.width(); ++x)
    for (int y = 2; y < view.height() - 2; ++y)
      if (colourAt(shot, QPointF(x + 0.5, y + 0.5)).lightness() < 100) {
        if (left < 0)
          left = x;
        right = x;
      }
  ASSERT_GE(left, 0);
  EXPECT_LT(right - left + 1, metrics.horizontalAdvance("GB10") - 1);
}

TEST_F(UnitWidgets, ClicksBesideTheCapsuleReachTheButtonBeneath) {
  auto *button = new QPushButton(QStringLiteral("beneath"), window.get());
  button->setGeometry(40, 40, 60, 18);
  KXRolloverPopupCell cell;
  cell.selectItem(cell.menu()->addAction(QStringLiteral("MB")));
  auto *view = new KXRolloverPopupView(&cell, window.get());
  view->setGeometry(40, 40, 60, 18);
  view->raise();
  QSignalSpy clicked(button, &QPushButton::clicked);
  showAndWait(*window);
  for (QPoint beside : {QPoint(40, 49), QPoint(99, 49), QPoint(41, 41), QPoint(98, 56)}) {
    clickWindowAt(beside);
    EXPECT_FALSE(cell.menu()->isVisible()) << beside.x() << ", " << beside.y();
  }
  EXPECT_EQ(clicked.count(), 4);
  clickWindowAt(QPoint(70, 49));
  EXPECT_TRUE(processEventsUntil([&] { return cell.menu()->isVisible(); }));
  EXPECT_TRUE(cell.isHighlighted());
  EXPECT_EQ(clicked.count(), 4);
  cell.menu()->hide();
  EXPECT_FALSE(cell.isHighlighted());
}

TEST_F(UnitWidgets, TheMenuOfEitherStandardArray) {
  for (bool iec : {true, false}) {
    KXUnitTextField *field = makeField(iec, kUnitMegabytes, 5000000);
    QList<QAction *> items = field->unitMenu()->actions();
    ASSERT_EQ(items.size(), 15);
    int separators = 0;
    for (QAction *item : items)
      if (item->isSeparator()) {
        ++separators;
        EXPECT_EQ(KXRolloverPopupCell::tagOfItem(item), -1);
      }
    EXPECT_EQ(separators, 4);
    EXPECT_EQ(KXRolloverPopupCell::tagOfItem(items.at(0)), kUnitAutomatic);
    EXPECT_EQ(items.at(0)->text(), QStringLiteral("Auto"));
    EXPECT_EQ(KXRolloverPopupCell::tagOfItem(items.at(12)), kUnitMegabytes);
    EXPECT_EQ(items.at(12)->text(), iec ? QStringLiteral("MB") : QStringLiteral("MB10"));
    // The selected item is the unit's.
    EXPECT_EQ(field->cell().popupCell()->selectedTag(), kUnitMegabytes);
    // One byte: singular titles.
    field->setObjectValue(ObjectValue(uint64_t(1)));
    EXPECT_EQ(field->unitMenu()->actions().at(4)->text(), QStringLiteral("byte"));
    delete field;
  }
}

TEST_F(UnitWidgets, PickingUnitsInTheCapsule) {
  ScriptedResponder target({kUnitChanged});
  KXUnitTextField *field = makeField(true, kUnitMegabytes, 5000000);
  field->setTarget(&target);
  field->setUnitChangedAction(kUnitChanged);
  showAndWait(*window);
  EXPECT_EQ(field->text(), QStringLiteral("5"));
  KXRolloverPopupCell *capsule = field->cell().popupCell();
  EXPECT_EQ(capsule->drawnValue(), QStringLiteral("MB"));

  // The shown unit again: nothing changes, nothing is sent.
  itemWithTag(field->unitMenu(), kUnitMegabytes)->trigger();
  EXPECT_EQ(field->unit(), kUnitMegabytes);
  EXPECT_TRUE(target.performed.empty());

  // Another unit: the same bytes shown in it, the action sent once with the
  // cell as sender.
  itemWithTag(field->unitMenu(), kUnitKilobytes)->trigger();
  EXPECT_EQ(field->unit(), kUnitKilobytes);
  EXPECT_EQ(field->objectValue(), ObjectValue(KXNumberWithUnit(uint64_t(5000000), kUnitKilobytes)));
  EXPECT_EQ(field->text(), QStringLiteral("5,000"));
  EXPECT_EQ(capsule->drawnValue(), QStringLiteral("kB"));
  ASSERT_EQ(target.performed.size(), 1u);
  EXPECT_EQ(target.senders.at(0), &field->cell());

  // "Auto": the number stays, the capsule names the chosen unit.
  unitstest::setBase10(true);
  itemWithTag(field->unitMenu(), kUnitAutomatic)->trigger();
  EXPECT_EQ(field->unit(), kUnitAutomatic);
  EXPECT_EQ(field->objectValue().unsignedLongLongValue(), 5000000u);
  EXPECT_EQ(capsule->drawnValue(), QStringLiteral("MB"));
  EXPECT_EQ(capsule->title(), QStringLiteral("Auto"));
  unitstest::setBase10(false);
  field->setObjectValue(ObjectValue(uint64_t(5000000)));
  EXPECT_EQ(capsule->drawnValue(), QStringLiteral("MiB"));
  EXPECT_EQ(target.performed.size(), 2u);
  // A target that does not handle the action gets nothing.
  target.actions.clear();
  itemWithTag(field->unitMenu(), kUnitBytes)->trigger();
  EXPECT_EQ(field->unit(), kUnitBytes);
  EXPECT_EQ(target.performed.size(), 2u);
}

TEST_F(UnitWidgets, TypedSizesAndRefusedText) {
  struct Case {
    bool iec;
    uint64_t bytes;
  };
  for (Case c : {Case{true, 1500000000}, Case{false, 1610612736}}) {
    KXUnitTextField *field = makeField(c.iec, kUnitMegabytes, 1000000);
    QSignalSpy changed(field, &KXUnitTextField::objectValueChanged);
    showAndWait(*window);
    field->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return field->isBeingEdited(); }));
    field->selectAll();
    QTest::keyClicks(field, "1.5 GB");
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(field->liveValue()->unsignedLongLongValue(), c.bytes);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->objectValue().unsignedLongLongValue(), c.bytes) << (c.iec ? "IEC" : "traditional");
    EXPECT_EQ(changed.count(), 1);

    field->selectAll();
    QTest::keyClicks(field, "12 parsecs");
    EXPECT_FALSE(field->liveObjectValue().isValid());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->objectValue().unsignedLongLongValue(), c.bytes);
    EXPECT_EQ(field->text(), QStringLiteral("12 parsecs"));
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(changed.count(), 1);
    field->abandonEditing();
    delete field;
  }
}

TEST_F(UnitWidgets, EnteringSelectsTheNumberWithoutItsUnit) {
  QLineEdit *before = park;
  KXUnitTextField *field = makeField(true, kUnitKilobytes, 1234567890);
  showAndWait(*window);
  EXPECT_EQ(field->text(), QStringLiteral("1,234,567.89"));
  EXPECT_TRUE(field->popupView()->isVisible());
  before->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return before->hasFocus(); }));
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_TRUE(processEventsUntil([&] { return field->hasFocus(); }));
  EXPECT_EQ(field->text(), QStringLiteral("1234567.89 kB"));
  EXPECT_EQ(field->selectedText(), QStringLiteral("1234567.89"));
  // No capsule while editing.
  EXPECT_FALSE(field->popupView()->isVisible());

  // Leaving shows the number and the capsule again; a click after "1,234,"
  // puts the caret after "1234".
  before->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return !field->isBeingEdited(); }));
  EXPECT_EQ(field->text(), QStringLiteral("1,234,567.89"));
  EXPECT_TRUE(field->popupView()->isVisible());
  QFontMetricsF metrics(field->font());
  QPointF at(field->cellFrame().x() + metrics.horizontalAdvance(QStringLiteral("1,234,")), field->height() / 2.0);
  clickWindowAt(field->mapTo(window.get(), at.toPoint()));
  ASSERT_TRUE(processEventsUntil([&] { return field->isBeingEdited(); }));
  EXPECT_EQ(field->text(), QStringLiteral("1234567.89 kB"));
  EXPECT_EQ(field->cursorPosition(), 4);
  EXPECT_FALSE(field->hasSelectedText());
}

TEST_F(UnitWidgets, TheFieldsCapsuleHoversAndNeverStartsEditing) {
  KXUnitTextField *field = makeField(true, kUnitMegabytes, 5000000);
  showAndWait(*window);
  KXRolloverPopupView *view = field->popupView();
  ASSERT_TRUE(view->isVisible());
  // 6 after the text, centred vertically.
  QFontMetricsF metrics(field->font());
  EXPECT_NEAR(view->x(), field->cellFrame().x() + metrics.horizontalAdvance(QStringLiteral("5")) + 6, 1);
  EXPECT_NEAR(view->y() + view->height() / 2.0, field->height() / 2.0, 1);
  QPointF onCapsule = view->mapTo(window.get(), capsulePoint(*view, 1));
  QPointF fillPoint = view->mapTo(field, capsulePoint(*view, 1));

  QImage rest = grab(*field, "rest");
  EXPECT_TRUE(colourIs(rest, fillPoint, KXRolloverPopupCell::fillColour(kTint, false, false), 3));
  QTest::mouseMove(window.get(), onCapsule.toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return field->cell().popupCell()->isActive(); }));
  QImage hovered = grab(*field, "hovered");
  EXPECT_TRUE(colourIs(hovered, fillPoint, KXRolloverPopupCell::fillColour(kTint, true, false), 3));
  // Beside the capsule (on the text) it is inactive again.
  QTest::mouseMove(window.get(), field->mapTo(window.get(), QPoint(8, field->height() / 2)));
  ASSERT_TRUE(processEventsUntil([&] { return !field->cell().popupCell()->isActive(); }));

  QTest::mouseMove(window.get(), onCapsule.toPoint());
  ASSERT_TRUE(processEventsUntil([&] { return field->cell().popupCell()->isActive(); }));
  clickWindowAt(onCapsule.toPoint());
  EXPECT_TRUE(processEventsUntil([&] { return field->unitMenu()->isVisible(); }));
  EXPECT_FALSE(field->hasFocus());
  EXPECT_FALSE(field->isBeingEdited());
  field->unitMenu()->hide();
}

TEST_F(UnitWidgets, AccessibleValueIsTheEditingText) {
  KXUnitTextField *field = makeField(true, kUnitMegabytes, 5000000);
  showAndWait(*window);
  QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("5 MB"));
  QAccessibleTextInterface *text = accessible->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->characterCount(), 4);
  EXPECT_EQ(text->text(2, 4), QStringLiteral("MB"));
}

TEST_F(UnitWidgets, SizeColumnRowsKeepTheirOwnUnits) {
  auto *table = new QTableView(window.get());
  table->setGeometry(10, 10, 300, 180);
  QStandardItemModel model(3, 1);
  for (int row = 0; row < 3; ++row)
    model.setData(model.index(row, 0), QVariant::fromValue<qulonglong>(5000000ull * (row + 1)), Qt::EditRole);
  table->setModel(&model);
  table->setColumnWidth(0, 200);
  auto *column = new KXSizeTableColumn(table);
  column->dataCell().setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  column->dataCell().setUnit(kUnitMegabytes);
  table->setItemDelegateForColumn(0, column);
  showAndWait(*window);
  grab(*table, "first");
  ASSERT_TRUE(column->hasCellForRow(0) && column->hasCellForRow(1));

  // One row's unit changed: the other keeps the prototype's.
  itemWithTag(column->dataCellForRow(1).unitMenu(), kUnitKilobytes)->trigger();
  grab(*table, "row 1 in kB");
  EXPECT_EQ(column->dataCellForRow(0).unit(), kUnitMegabytes);
  EXPECT_EQ(column->dataCellForRow(1).unit(), kUnitKilobytes);
  EXPECT_EQ(column->dataCellForRow(1).stringValue(), "10,000");
  EXPECT_EQ(column->dataCellForRow(0).stringValue(), "5");
  EXPECT_EQ(column->dataCell().unit(), kUnitMegabytes);

  // The pointer over row 2's capsule makes it, and only it, active.
  QRect item = table->visualRect(model.index(2, 0));
  QRectF capsule = column->dataCellForRow(2).popupCellFrameFromFrame(KXSizeTableColumn::cellFrameForItemRect(item));
  ASSERT_GT(capsule.width(), 0);
  const QPoint onCapsule = QPointF(capsule.x() + capsule.height() / 2 + 1, capsule.center().y()).toPoint();
  QTest::mouseMove(table->viewport(), onCapsule);
  ASSERT_TRUE(processEventsUntil([&] { return column->dataCellForRow(2).popupCell()->isActive(); }));
  EXPECT_FALSE(column->dataCellForRow(1).popupCell()->isActive());
  QTest::mouseMove(table->viewport(), QPoint(item.x() + 4, item.center().y()));
  ASSERT_TRUE(processEventsUntil([&] { return !column->dataCellForRow(2).popupCell()->isActive(); }));
  QTest::mouseMove(table->viewport(), onCapsule);
  ASSERT_TRUE(processEventsUntil([&] { return column->dataCellForRow(2).popupCell()->isActive(); }));
  QImage hovered = grab(*table, "row 2 hovered");
  EXPECT_TRUE(colourIs(hovered, table->viewport()->mapTo(table, onCapsule),
                       KXRolloverPopupCell::fillColour(kTint, true, false), 3));

  // A click on row 2's capsule opens row 2's menu.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, onCapsule);
  EXPECT_TRUE(processEventsUntil([&] { return column->dataCellForRow(2).unitMenu()->isVisible(); }));
  EXPECT_FALSE(column->dataCellForRow(1).unitMenu()->isVisible());
  column->dataCellForRow(2).unitMenu()->hide();

  column->setUnitForAllRows(kUnitGigabytes);
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(column->dataCellForRow(row).unit(), kUnitGigabytes) << row;
  EXPECT_EQ(column->dataCell().unit(), kUnitMegabytes);

  column->flushCellCache();
  EXPECT_FALSE(column->hasCellForRow(0));
  grab(*table, "flushed");
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(column->dataCellForRow(row).unit(), kUnitMegabytes) << row;

  // Editing a row: "2 GB" typed is written back in bytes, and the row
  // keeps the unit typed.
  table->edit(model.index(2, 0));
  auto *editor = qobject_cast<KXUnitTextField *>(table->indexWidget(model.index(2, 0)));
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return editor->hasFocus(); }));
  EXPECT_EQ(editor->text(), QStringLiteral("15 MB"));
  editor->selectAll();
  QTest::keyClicks(editor, "2 GB");
  QTest::keyClick(editor, Qt::Key_Return);
  ASSERT_TRUE(processEventsUntil([&] { return table->indexWidget(model.index(2, 0)) == nullptr; }));
  EXPECT_EQ(model.data(model.index(2, 0), Qt::EditRole).toULongLong(), 2000000000ull);
  EXPECT_EQ(column->dataCellForRow(2).unit(), kUnitGigabytes);
  EXPECT_EQ(column->dataCellForRow(1).unit(), kUnitMegabytes);
}

TEST_F(UnitWidgets, MenuItemsShowTheSmallSuffixAlignedWithTheOthers) {
  KXUnitTextField *field = makeField(false, kUnitMegabytes, 5000000);
  showAndWait(*window);
  QMenu *menu = field->unitMenu();
  menu->popup(window->mapToGlobal(QPoint(20, 50)));
  ASSERT_TRUE(processEventsUntil([&] { return menu->isVisible(); }));
  QImage shot = grab(*menu, "menu");
  // The ink of an item's title: its first and last dark columns right of
  // the check column.
  auto ink = [&](QAction *item) {
    QRect r = menu->actionGeometry(item);
    int left = -1, right = -1;
    for (int x = r.left() + 24; x <= r.right(); ++x)
      for (int y = r.top() + 2; y < r.bottom() - 1; ++y)
        if (colourAt(shot, QPointF(x + 0.5, y + 0.5)).lightness() < 110) {
          if (left < 0)
            left = x;
          right = x;
          break;
        }
    return std::make_pair(left, right);
  };
  QAction *mb = itemWithTag(menu, kUnitMebibytes);
  QAction *mb10 = itemWithTag(menu, kUnitMegabytes);
  ASSERT_EQ(mb->text(), QStringLiteral("MB"));
  ASSERT_EQ(mb10->text(), QStringLiteral("MB10"));
  auto [mbLeft, mbRight] = ink(mb);
  auto [mb10Left, mb10Right] = ink(mb10);
  ASSERT_GE(mbLeft, 0);
  ASSERT_GE(mb10Left, 0);
  // The titles begin in one column, and "MB10" is narrower than its text
  // in the menu's font (its "10" at 0.7 of the size).
  EXPECT_NEAR(mb10Left, mbLeft, 1);
  QFontMetricsF metrics(menu->font());
  EXPECT_LT(mb10Right - mb10Left + 1, metrics.horizontalAdvance(QStringLiteral("MB10")) - 2);
  EXPECT_GT(mb10Right - mb10Left + 1, metrics.horizontalAdvance(QStringLiteral("MB")));
  menu->hide();
}
