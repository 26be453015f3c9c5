// Ending edits in a window of real fields: a size field with the unit
// formatter, typed into through QtTest.
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/units/KXUnitFormatter.h"
#include "app-common/units/number_separators.h"
#include "app-common/widgets/KXEditing.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

// A window with two size fields and a plain line edit.
class EditingWindow : public QWidget {
public:
  EditingWindow() {
    formatter_.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(false));
    formatter_.setUnit(kUnitBytes);
    auto *layout = new QVBoxLayout(this);
    for (KXTextField **field : {&size, &other}) {
      *field = new KXTextField(this);
      (*field)->setFormatter(
          [this](const QString &text, QVariant *value) {
            ObjectValue parsed;
            if (!formatter_.getObjectValue(&parsed, text.toStdString()))
              return false;
            *value = QVariant::fromValue(parsed);
            return true;
          },
          [this](const QVariant &value) {
            return QString::fromStdString(formatter_.stringForObjectValue(value.value<ObjectValue>()));
          });
      (*field)->setObjectValue(QVariant::fromValue(initial()));
      layout->addWidget(*field);
    }
    plain = new KXTextField(this);
    plain->setObjectValue(QString("name"));
    layout->addWidget(plain);
  }

  ObjectValue parse(const std::string &text) const {
    ObjectValue v;
    EXPECT_TRUE(formatter_.getObjectValue(&v, text)) << text;
    return v;
  }
  static ObjectValue initial() { return ObjectValue(KXNumberWithUnit(1, kUnitBytes)); }
  static ObjectValue valueOf(const QVariant &v) { return v.value<ObjectValue>(); }

  KXTextField *size = nullptr, *other = nullptr, *plain = nullptr;

private:
  KXUnitFormatter formatter_;
};

class Editing : public GuiTest {
protected:
  void SetUp() override {
    setNumberSeparatorSource([] { return NumberSeparators{",", "."}; });
    window = std::make_unique<EditingWindow>();
    showAndWait(*window);
    window->activateWindow();
    original = window->size->text();
  }
  void TearDown() override {
    window.reset();
    setNumberSeparatorSource({});
  }
  void typeInto(KXTextField *field, const QString &text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    ASSERT_TRUE(field->isEditing());
  }

  std::unique_ptr<EditingWindow> window;
  QString original;
};

} // namespace

TEST_F(Editing, EndEditingCommitsAndKeepsTheFocus) {
  typeInto(window->size, "12 MB");
  ObjectValue expected = window->parse("12 MB");
  EXPECT_EQ(EditingWindow::valueOf(liveObjectValue(*window->size)), expected) << "the live value parses the text";
  EXPECT_EQ(EditingWindow::valueOf(window->size->objectValue()), EditingWindow::initial())
      << "not taken before the edit ends";
  EXPECT_TRUE(endEditing(*window));
  EXPECT_EQ(EditingWindow::valueOf(window->size->objectValue()), expected);
  EXPECT_FALSE(window->size->isEditing());
  EXPECT_EQ(window->focusWidget(), window->size) << "the field keeps the focus";
  EXPECT_EQ(EditingWindow::valueOf(liveObjectValue(*window->size)), expected) << "not editing: the value";
  EXPECT_TRUE(endEditing(*window)) << "nothing left to commit";
}

TEST_F(Editing, EndEditingRefusesTextTheFormatterRejects) {
  typeInto(window->size, "12 parsecs");
  EXPECT_FALSE(liveObjectValue(*window->size).isValid()) << "no live value for text that does not parse";
  EXPECT_FALSE(endEditing(*window));
  EXPECT_EQ(window->size->text(), "12 parsecs") << "the text stays";
  EXPECT_EQ(window->focusWidget(), window->size) << "the focus stays";
  EXPECT_TRUE(window->size->isEditing());
  EXPECT_EQ(EditingWindow::valueOf(window->size->objectValue()), EditingWindow::initial());

  // The other field is edited too, with text that parses.
  typeInto(window->other, "3 KB");
  window->size->setFocus();
  forceEndEditing(*window);
  EXPECT_EQ(window->size->text(), original) << "the field shows its value again";
  EXPECT_FALSE(window->size->isEditing());
  EXPECT_EQ(EditingWindow::valueOf(window->size->objectValue()), EditingWindow::initial());
  EXPECT_EQ(EditingWindow::valueOf(window->other->objectValue()), window->parse("3 KB")) << "text that parses is taken";
  EXPECT_FALSE(window->other->isEditing());
  EXPECT_TRUE(endEditing(*window));
}

TEST_F(Editing, FieldWithoutFormatterTakesItsText) {
  typeInto(window->plain, "disk two");
  EXPECT_EQ(liveObjectValue(*window->plain).toString(), "disk two");
  EXPECT_EQ(window->plain->objectValue().toString(), "name");
  EXPECT_TRUE(endEditing(*window));
  EXPECT_EQ(window->plain->objectValue().toString(), "disk two");
  EXPECT_EQ(window->focusWidget(), window->plain);
}
