// The authorisation lock view against the helper's test build (its
// authoriser scripted by a rules file and logging every request), as root:
// the right each kind of right name asks, what a granting, denying or
// cancelling answer does to the lock and its delegate, the quiet refresh
// after a grant, and the withdrawal.  The lock's look is probed on grabs.
// The helper client is one per process: CTest runs each test alone.
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/TMMaxLengthValidator.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const QColor kShackle("#5a5a5a");

class CountingDelegate : public KXAuthorizationViewDelegate {
public:
  void authorizationViewDidAuthorize(KXAuthorizationView &) override { ++authorized; }
  void authorizationViewDidDeauthorize(KXAuthorizationView &) override { ++deauthorized; }
  int authorized = 0, deauthorized = 0;
};

class AuthorizationView : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    REQUIRE_ROOT();
    disk = dir.file("disk");
    std::ofstream(disk) << "x";
    rules = dir.file("rules");
    log = dir.file("helper.log");
    // The client starts the helper by path alone: a script gives it the
    // rules and keeps its standard error.
    std::string wrapper = dir.file("helper.sh");
    std::ofstream(wrapper) << "#!/bin/sh\nTAMSEL_TEST_AUTH_RULES='" << rules << "' exec '" << TEST_HELPER
                           << "' \"$@\" 2>>'" << log << "'\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    KXHelperTool::sharedInstance().setHelperPath(wrapper);
    view = std::make_unique<KXAuthorizationView>(QRect(0, 0, 320, 40));
    view->setDelegate(&delegate);
    showAndWait(*view);
  }
  void TearDown() override {
    view.reset();
    KXHelperTool::sharedInstance().terminateHelper();
    GuiTest::TearDown();
  }
  void setRules(const std::string &text) { std::ofstream(rules) << text; }
  // The scripted authoriser's requests since the last call.
  std::vector<std::string> asked() {
    std::ifstream in(log);
    std::vector<std::string> lines;
    const std::string prefix = "scripted authoriser: ";
    int index = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0 && index++ >= seen)
        lines.push_back(line.substr(prefix.size()));
    }
    seen = index;
    return lines;
  }
  // The colour of the lock's shackle where its right leg enters the body
  // when closed (empty when the lock is open).
  QColor shackleLeg(const std::string &name) {
    QToolButton *button = view->lockButton();
    QImage image = grab(*button, name);
    QRect icon(QPoint(0, 0), button->iconSize());
    icon.moveCenter(button->rect().center());
    return colourAt(image, QPointF(icon.topLeft()) + QPointF(21.5, 12.5));
  }

  testsupport::TempDir dir;
  std::string disk, rules, log;
  CountingDelegate delegate;
  std::unique_ptr<KXAuthorizationView> view;
  int seen = 0;
};

} // namespace

TEST_F(AuthorizationView, TheLockStartsClosedOnTheSharedAuthorisation) {
  EXPECT_FALSE(view->isUnlocked());
  EXPECT_EQ(view->authorization(), KXHelperTool::sharedInstance().authorization());
  EXPECT_TRUE(view->authorization());
  EXPECT_EQ(view->lockText()->text(), "Click the lock to allow access.");
  EXPECT_TRUE(coloursNear(shackleLeg("closed.png"), kShackle, 24));
  EXPECT_EQ(view->lockView()->geometry(), view->rect()) << "the lock fills the view";
}

// A click on the closed lock asks with a dialog allowed: a grant opens it
// and tells the delegate once; a refusal or a cancel leaves it closed.
TEST_F(AuthorizationView, AnswersToAuthorizeTable) {
  const struct {
    const char *rule;
    bool unlocks;
    std::string status;
  } cases[] = {
      {"grant", true, "0"},
      {"deny", false, "-60005"},
      {"cancel", false, "-60006"},
  };
  const std::string right = "sys.openfile.read." + disk;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rule);
    setRules(right + " " + c.rule + "\n");
    delegate = CountingDelegate();
    view->setString(right.c_str());
    EXPECT_EQ(view->authorize(), c.unlocks);
    EXPECT_EQ(view->isUnlocked(), c.unlocks);
    EXPECT_EQ(asked(), std::vector<std::string>{right + " interaction 1 -> " + c.status});
    EXPECT_EQ(delegate.authorized, c.unlocks ? 1 : 0);
    EXPECT_EQ(delegate.deauthorized, 0);
    QColor leg = shackleLeg(std::string("after-") + c.rule + ".png");
    EXPECT_EQ(coloursNear(leg, kShackle, 24), !c.unlocks) << leg.name().toStdString();
    EXPECT_EQ(view->lockText()->text(),
              c.unlocks ? "Click the lock to withdraw access." : "Click the lock to allow access.");
    if (c.unlocks) {
      EXPECT_TRUE(view->deauthorize());
      asked();
    }
  }
}

// After a grant the quiet refresh is answered from the helper's grant, no
// request made; the withdrawal revokes it, so the next refresh asks quietly
// and is refused.
TEST_F(AuthorizationView, RefreshAfterAGrantAndAfterTheWithdrawal) {
  setRules("* needs-interaction\n");
  const std::string right = "sys.openfile.write." + disk;
  view->setString(right.c_str());
  EXPECT_FALSE(view->updateStatus());
  EXPECT_EQ(asked(), std::vector<std::string>{right + " interaction 0 -> -60007"}) << "no dialog on a refresh";
  EXPECT_EQ(delegate.authorized + delegate.deauthorized, 0) << "no change, nothing told";

  QTest::mouseClick(view->lockButton(), Qt::LeftButton);
  EXPECT_TRUE(processEventsUntil([&] { return view->isUnlocked(); }));
  EXPECT_EQ(asked(), std::vector<std::string>{right + " interaction 1 -> 0"});
  EXPECT_EQ(delegate.authorized, 1);

  EXPECT_TRUE(view->updateStatus());
  EXPECT_EQ(asked(), std::vector<std::string>{}) << "the helper holds the grant";
  EXPECT_EQ(delegate.authorized, 1) << "still open: not told again";

  QTest::mouseClick(view->lockButton(), Qt::LeftButton);
  EXPECT_TRUE(processEventsUntil([&] { return !view->isUnlocked(); }));
  EXPECT_EQ(delegate.deauthorized, 1);
  EXPECT_TRUE(coloursNear(shackleLeg("withdrawn.png"), kShackle, 24));
  EXPECT_FALSE(view->updateStatus());
  EXPECT_EQ(asked(), std::vector<std::string>{right + " interaction 0 -> -60007"}) << "the grant was revoked";
}

// Each kind of right name: the per-path levels ask their right for the
// path; any other name is a global right (the administrator first, as
// root), whose withdrawal only closes the lock.
TEST_F(AuthorizationView, RightNamesTable) {
  setRules("* grant\n");
  const std::string created = dir.file("new");
  const struct {
    std::string right;
    std::vector<std::string> asked;
  } cases[] = {
      {"sys.openfile.read." + disk, {"sys.openfile.read." + disk + " interaction 1 -> 0"}},
      {"sys.openfile.write." + disk, {"sys.openfile.write." + disk + " interaction 1 -> 0"}},
      {"sys.openfile.readwritecreate" + created, {"sys.openfile.readwritecreate" + created + " interaction 1 -> 0"}},
      {kGlobalAccessRight,
       {"system.privilege.admin interaction 1 -> 0", std::string(kGlobalAccessRight) + " interaction 1 -> 0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.right);
    view->setString(c.right.c_str());
    EXPECT_EQ(view->string(), c.right);
    EXPECT_TRUE(view->authorize());
    EXPECT_EQ(asked(), c.asked);
    EXPECT_TRUE(view->deauthorize());
    EXPECT_FALSE(view->isUnlocked());
    EXPECT_EQ(asked(), std::vector<std::string>{});
  }
  EXPECT_EQ(delegate.authorized, 4);
  EXPECT_EQ(delegate.deauthorized, 4);
}

// The maximum-length validator in a line edit: typing stops at the
// maximum, and a pasted text that is too long is refused whole.
TEST(MaxLengthValidator, ALineEditKeepsToTheMaximum) {
  QLineEdit edit;
  TMMaxLengthValidator validator(5);
  edit.setValidator(&validator);
  QTest::keyClicks(&edit, "abcdefg");
  EXPECT_EQ(edit.text(), "abcde");
  QString text = QString::fromUtf16(u"abcd\U0001F600");
  int pos = 0;
  EXPECT_EQ(validator.validate(text, pos), QValidator::Invalid);
  validator.fixup(text);
  EXPECT_EQ(text, "abcd") << "no half of a surrogate pair";
  validator.setMaxLength(6);
  text = QString::fromUtf16(u"abcd\U0001F600");
  EXPECT_EQ(validator.validate(text, pos), QValidator::Acceptable);
}

// While the helper is asked, work posted on the main thread runs (the
// window keeps painting); a call of the lock made meanwhile answers NO
// and asks nothing.
TEST_F(AuthorizationView, TheWaitServesPostedWorkAndRefusesACallMeanwhile) {
  const std::string right = "sys.openfile.read." + disk;
  setRules(right + " grant slow\n");
  view->setString(right.c_str());
  bool ran = false, nested = true;
  QMetaObject::invokeMethod(
      view.get(),
      [&] {
        ran = true;
        nested = view->updateStatus();
      },
      Qt::QueuedConnection);
  EXPECT_TRUE(view->authorize());
  EXPECT_TRUE(ran) << "posted work ran during the wait";
  EXPECT_FALSE(nested) << "a call during the wait";
  EXPECT_EQ(asked(), std::vector<std::string>{right + " interaction 1 -> 0"}) << "one request only";
  EXPECT_EQ(delegate.authorized, 1);
}
