// The commit from the main window, offscreen, the real controller: the
// confirmation sheet over the real queue (sgdisk images), and the progress
// sheet, the bad-block question, quitting, sleep, sound and mail over a
// scripted engine that runs on the worker and calls back as the operation
// engine does.
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/GroupPartMoveOperationGUI.h"
#include "gui/TMCommitController.h"
#include "gui/TMConfirmCommitController.h"
#include "gui/TMTerminationSignals.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/feedback.h"
#include "platform/ui/responder.h"
#include "platform/ui/sheet.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/gui/main_window_support.h"
#include "tests/support/ui/alert_responder.h"

using namespace mwtest;

namespace {

[[maybe_unused]] const bool g_maker = useKXApplication();

// An operation of the script: a name, its visibility and its warnings.
class ScriptedOperation : public PartOperation {
public:
  ScriptedOperation(std::string name, bool visible, std::vector<std::string> warnings = {})
      : name_(std::move(name)), visible_(visible), warnings_(std::move(warnings)) {}
  PartOperationRef clone() const override { return std::make_shared<ScriptedOperation>(name_, visible_, warnings_); }
  std::string descriptiveName() const override { return name_; }
  std::string statusString() const override { return "Doing " + name_; }
  std::string command() const override { return name_; }
  bool performWithContext(KXOperationContext &) override { return true; }
  bool shouldBeVisible() const override { return visible_; }
  std::vector<std::string> warnings() const override { return warnings_; }
  PartOperationInfo info() const override {
    PartOperationInfo info = PartOperation::info();
    info["Disk"] = std::string("disk9");
    return info;
  }

private:
  std::string name_;
  bool visible_;
  std::vector<std::string> warnings_;
};

// The engine's commit replaced by a script run on the worker.
class ScriptedEngine : public gui::TMCommitEngine {
public:
  std::function<bool()> script;
  size_t visible = 0;
  std::atomic<bool> inCommit{false};
  std::atomic<int> aborts{0};
  std::optional<Error> error;
  std::string threadName;

  size_t numVisibleOperations() const override { return visible; }
  bool commitAllOperations() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threadName = name;
    inCommit = true;
    const bool ok = script ? script() : true;
    inCommit = false;
    return ok;
  }
  bool committing() const override { return inCommit; }
  void abortAfterCurrentOperation() override { aborts++; }
  std::optional<Error> failureError() const override { return error; }
};

struct Mail {
  std::string body;
  std::map<std::string, std::string> headers;
};

class RecordingMailClient : public gui::TMMailClient {
public:
  std::vector<Mail> mails;
  bool deliverMessage(const std::string &body, const std::map<std::string, std::string> &headers) override {
    mails.push_back({body, headers});
    return true;
  }
};

// What the progress sheet shows.
struct SheetState {
  std::string taskName, overall, task;
  int overallMaximum = -1, overallValue = -1, taskMaximum = -1;
  bool abortEnabled = true;
  int height = 0;
};

class CommitTest : public OpenedImageTest {
protected:
  void SetUp() override {
    // No system bus: the power manager cannot register, which is logged.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    OpenedImageTest::SetUp();
    UserDefaults::standard().setBool("playSoundWhenDone", false);
    UserDefaults::standard().setBool("sendMailWhenDone", false);
  }
  void TearDown() override {
    gui::TMMailClient::setDefaultClient(nullptr);
    MainWindowTest::TearDown();
  }
  void makeScripted() {
    make();
    engine = std::make_shared<ScriptedEngine>();
    commit().setEngine(engine);
  }
  // A commit of one visible operation started; the worker holds in it
  // until `release` is set.
  void startHeldCommit(const std::atomic<bool> &release) {
    engine->visible = 1;
    engine->script = [this, &release] {
      heldCommitStarted = true;
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return true;
    };
    controller->commitConfirmed();
    ASSERT_TRUE(until([&] { return heldCommitStarted.load(); }));
  }
  void openGPT() {
    const std::string image = toolImage(images, "gpt.raw", 40 << 20,
                                        {"sgdisk", "-n", "1:2048:+8M", "-c", "1:Alpha", "-n", "2:0:+8M", "IMAGE"});
    makeAndOpen(image);
  }
  gui::TMCommitController &commit() { return *controller->commitController(); }
  int64_t firstPartitionID() const {
    for (const auto &row : controller->partitionMapRows())
      if (row.partition)
        return row.partitionID;
    return -1;
  }
  SheetState state() {
    SheetState s;
    gui::TMCommitController &c = commit();
    s.taskName = c.taskName()->text().toStdString();
    s.overall = c.overallProgressText()->text().toStdString();
    s.task = c.taskProgressText()->text().toStdString();
    s.overallMaximum = c.overallProgress()->maximum();
    s.overallValue = c.overallProgress()->value();
    s.taskMaximum = c.taskProgress()->maximum();
    s.abortEnabled = c.abortButton()->isEnabled();
    s.height = c.commitProgressSheet()->height();
    return s;
  }
  // From the worker: the sheet as the main thread shows it now.
  void snapshot() {
    performOnMainThread([this] { states.push_back(state()); }, true);
  }
  bool commitEnds(unsigned long count = 1) {
    return until([&] { return commit().commitsEnded() >= count && !commit().isCommitting(); });
  }
  QDialog *attachedSheet() const {
    const ui::SheetHost *host = ui::SheetHost::find(o().mainWindow);
    return host ? host->attachedSheet() : nullptr;
  }

  std::shared_ptr<ScriptedEngine> engine;
  std::vector<SheetState> states;
  std::atomic<bool> heldCommitStarted{false};
};

PartOperationRef op(const std::string &name, bool visible = true) {
  return std::make_shared<ScriptedOperation>(name, visible);
}

TEST_F(CommitTest, ProgressOfThreeOperationsOneHiddenOnTheWorker) {
  LogCapture log;
  makeScripted();
  EXPECT_TRUE(log.contains("UnableToRegisterForPowerNotifications")) << "start-up logs the missing bus";
  gui::TMMainController &c = *controller;
  auto first = op("First"), hidden = op("Hidden", false), last = op("Last");
  engine->visible = 2;
  std::atomic<bool> reached{false}, mainBlocked{false};
  std::promise<void> posted;
  unsigned long stepsBefore = 0, stepsAfter = 0;
  engine->script = [&] {
    snapshot();
    stepsBefore = commit().mainThreadSteps();
    c.willCommitOperation(first);
    // Seen by the main thread before the call returned.
    stepsAfter = commit().mainThreadSteps();
    snapshot();
    // Progress is posted, never waited for: these return while the main
    // thread is blocked.
    reached = true;
    while (!mainBlocked)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.willPerformSubOperation("Copying blocks");
    c.operationProgress(0.5f);
    c.operationProgressIsIndeterminate();
    c.operationProgress(0.25f);
    posted.set_value();
    snapshot();
    c.operationComplete(first);
    snapshot();
    c.willPerformHiddenOperation(hidden);
    c.operationComplete(hidden);
    snapshot();
    c.willCommitOperation(last);
    c.operationComplete(last);
    snapshot();
    return true;
  };
  controller->commitConfirmed();
  ASSERT_TRUE(until([&] { return reached.load(); }));
  mainBlocked = true;
  const bool returned = posted.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a progress post waited for the main thread";
  ASSERT_TRUE(commitEnds());
  EXPECT_EQ(engine->threadName, "Disk Worker");
  EXPECT_EQ(stepsAfter, stepsBefore + 1) << "willCommitOperation returned before the main thread ran it";

  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0].taskName, "Initialising");
  EXPECT_EQ(states[0].overall, "0/2 (0%)");
  EXPECT_EQ(states[0].task, "0%");
  EXPECT_EQ(states[0].overallMaximum, 2);
  EXPECT_EQ(states[0].taskMaximum, 0) << "indeterminate";
  EXPECT_EQ(states[1].taskName, "Doing First");
  EXPECT_EQ(states[2].taskName, "Copying blocks");
  EXPECT_EQ(states[2].task, "25%");
  EXPECT_EQ(states[2].taskMaximum, 100);
  EXPECT_EQ(states[3].overall, "1/2 (50%)");
  EXPECT_EQ(states[3].task, "100%");
  EXPECT_EQ(states[4].overall, "1/2 (50%)") << "a hidden operation is not counted";
  EXPECT_EQ(states[5].overall, "2/2 (100%)");
  EXPECT_EQ(states[5].overallValue, 2);
  for (const SheetState &s : states)
    EXPECT_FALSE(s.abortEnabled) << "no step of the commit enables Abort";
  EXPECT_TRUE(until([&] { return attachedSheet() == nullptr; })) << "the sheet ends with the commit";

  // Rounding of the values as they arrive (single precision).
  struct {
    float value;
    const char *shown;
  } cases[] = {{0.004f, "0%"}, {0.006f, "1%"}, {0.996f, "100%"}, {0.5f, "50%"}};
  for (const auto &k : cases) {
    commit().operationProgressOnMainThread(k.value);
    EXPECT_EQ(commit().taskProgressText()->text().toStdString(), k.shown) << k.value;
  }
}

TEST_F(CommitTest, TheConfirmationListsEveryWarningAndCancelCommitsNothing) {
  REQUIRE_TOOL("sgdisk");
  openGPT();
  auto &queue = *controller->operationController();
  // Queued just before the command: the list has not been reloaded yet.
  auto twoWarnings = std::make_shared<ScriptedOperation>("Twice", true,
                                                         std::vector<std::string>{"First warning.", "Second warning."});
  ASSERT_TRUE(queue.addOperation(twoWarnings));
  EXPECT_TRUE(controller->pendingOperations().empty());
  auto *commitItem = static_cast<ui::ActionItem *>(controller->commitMenuItem());
  auto *revertItem = static_cast<ui::ActionItem *>(controller->revertMenuItem());
  settle();
  EXPECT_TRUE(commitItem->update() && revertItem->update()) << "enabled with an operation pending";
  controller->revert();
  settle();
  EXPECT_FALSE(commitItem->update() || revertItem->update()) << "disabled with nothing pending";
  ASSERT_TRUE(queue.addOperation(twoWarnings));
  controller->commitChanges();
  gui::TMConfirmCommitController &confirm = *controller->confirmCommitController();
  ASSERT_TRUE(until([&] { return attachedSheet() != nullptr; }));
  EXPECT_EQ(attachedSheet(), confirm.confirmCommitSheet());
  ASSERT_EQ(confirm.numberOfRowsInTableView(), 2u);
  for (size_t row = 0; row < 2; row++) {
    EXPECT_EQ(confirm.objectValueForTableColumn("Operation", row), "Twice");
    EXPECT_EQ(confirm.objectValueForTableColumn("Disk", row), "disk9");
    EXPECT_EQ(confirm.objectValueForTableColumn("Partitions", row),
              std::any_cast<std::string>(twoWarnings->info().at("Partitions")));
  }
  EXPECT_EQ(confirm.objectValueForTableColumn("Warnings", 0), "First warning.");
  EXPECT_EQ(confirm.objectValueForTableColumn("Warnings", 1), "Second warning.");
  EXPECT_EQ(confirm.operationsTable()->model()->rowCount(), 2);
  EXPECT_FALSE(controller->diskChangeAllowed()) << "the sheet holds the disk selection";
  EXPECT_FALSE(controller->validateCommitOrRevert(true)) << "no commit from the menu while a sheet is up";
  EXPECT_FALSE(commitItem->update());
  EXPECT_TRUE(controller->validateCommitOrRevert(false)) << "toolbar items keep their own rule";

  // Cancel: nothing is committed.
  QTest::mouseClick(confirm.confirmCommitSheet()->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return attachedSheet() == nullptr; }));
  settle();
  EXPECT_EQ(commit().commitsEnded(), 0u);
  EXPECT_FALSE(commit().isCommitting());
  EXPECT_EQ(queue.operations().size(), 1u);
  EXPECT_TRUE(controller->validateCommitOrRevert(true));

  // Revert drops the queue; a rename alone has no warnings: the other sheet.
  controller->revert();
  settle();
  EXPECT_TRUE(queue.operations().empty());
  controller->renamePartitionWithID(firstPartitionID(), "Renamed");
  controller->commitChanges();
  ASSERT_TRUE(until([&] { return attachedSheet() != nullptr; }));
  EXPECT_EQ(attachedSheet(), confirm.confirmCommitNoWarningsSheet());
  EXPECT_EQ(confirm.numberOfRowsInTableView(), 0u);
  confirm.cancel();
  ASSERT_TRUE(until([&] { return attachedSheet() == nullptr; }));
}

TEST_F(CommitTest, BadBlocksAskUntilSkipIsChosen) {
  uitest::AlertResponder responder;
  makeScripted();
  const std::string question = "Should Tamsel skip over bad blocks?";
  responder.answer(question, "Retry").answer(question, "Abort").answer(question, "Skip Bad Blocks");
  std::vector<int> answers;
  engine->visible = 1;
  engine->script = [&] {
    for (int i = 0; i < 4; i++)
      answers.push_back(controller->badBlockHandling());
    return true;
  };
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds());
  EXPECT_EQ(answers, (std::vector<int>{3, 2, 1, 1}));
  ASSERT_EQ(responder.alerts().size(), 3u) << "after Skip no later bad block asks";
  const uitest::AlertRecord &asked = responder.alerts().front();
  EXPECT_FALSE(asked.sheet) << "application-modal";
  EXPECT_EQ(asked.style, ui::AlertStyle::Critical);
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Retry", "Skip Bad Blocks", "Abort"}));

  // Nor in a later commit.
  answers.clear();
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds(2));
  EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(responder.alerts().size(), 3u);
}

TEST_F(CommitTest, NoQuitWindowCloseOrSignalEndsTheProcessWhileACommitRuns) {
  makeScripted();
  gui::TMRouteTerminationSignals();
  std::atomic<bool> release{false};
  ASSERT_NO_FATAL_FAILURE(startHeldCommit(release));
  KXPowerManager &power = *commit().powerManager();
  EXPECT_FALSE(commit().powerManagerCanSystemSleep(power));
  EXPECT_FALSE(commit().powerManagerCanSystemPowerOff(power));

  const unsigned long beeps = ui::beepCount();
  KXApplication::instance()->terminate(); // returns: refused
  EXPECT_EQ(ui::beepCount(), beeps + 1);
  EXPECT_FALSE(controller->windowShouldClose(o().mainWindow));
  o().mainWindow->close();
  EXPECT_TRUE(o().mainWindow->isVisible());
  const unsigned long requests = gui::TMTerminationRequests();
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(until([&] { return gui::TMTerminationRequests() > requests; }));
  EXPECT_EQ(ui::beepCount(), beeps + 2) << "the signal's request met the same rule";
  EXPECT_TRUE(commit().isCommitting());

  release = true;
  ASSERT_TRUE(commitEnds());
  EXPECT_TRUE(commit().powerManagerCanSystemSleep(power));
  EXPECT_TRUE(commit().powerManagerCanSystemPowerOff(power));
  settle();
  // After it, with nothing pending, a quit is answered at once (and no
  // refused quit was kept for later).
  EXPECT_EQ(controller->applicationShouldTerminate(*KXApplication::instance()), KXTerminateNow);
}

TEST_F(CommitTest, QuittingWithOperationsPendingAsksFirst) {
  REQUIRE_TOOL("sgdisk");
  uitest::AlertResponder responder;
  openGPT();
  controller->renamePartitionWithID(firstPartitionID(), "Renamed");
  const std::string question = "Really quit Tamsel?";
  responder.answer(question, "Don't Quit").answer(question, "Show Me");
  o().pendingOperationsPanel->hide();
  settle();
  ASSERT_EQ(controller->pendingOperations().size(), 1u) << "else the quit below would end the test";
  KXApplication::instance()->terminate();
  ASSERT_EQ(responder.alerts().size(), 1u);
  const uitest::AlertRecord &asked = responder.alerts().front();
  EXPECT_TRUE(asked.sheet);
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Don't Quit", "Quit Anyway", "Show Me"}));
  EXPECT_NE(asked.informativeText.find("haven't pressed \"Go\" to apply them.  If you quit"), std::string::npos);
  EXPECT_FALSE(o().pendingOperationsPanel->isVisible()) << "Don't Quit shows nothing";

  KXApplication::instance()->terminate();
  ASSERT_EQ(responder.alerts().size(), 2u);
  EXPECT_TRUE(o().pendingOperationsPanel->isVisible()) << "Show Me fronts the operations panel";
  EXPECT_NE(o().pendingOperationsPanel->findChild<KXFlashWindow *>(), nullptr) << "and flashes it";

  // Closing the main window goes the same road.
  responder.answer(question, "Don't Quit");
  o().mainWindow->close();
  ASSERT_EQ(responder.alerts().size(), 3u);
  EXPECT_TRUE(o().mainWindow->isVisible());
  EXPECT_TRUE(controller->windowShouldClose(o().inspector)) << "any other window may close";
}

// With nothing pending, closing the main window quits: in a child process
// of the test, the will-terminate notification goes out (where the child
// ends, before the application's own exit, which the test harness's
// windows would not survive).
TEST_F(CommitTest, ClosingTheMainWindowWithNothingPendingQuits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        makeScripted();
        NotificationCenter::defaultCenter().addObserver(nullptr, KXApplicationWillTerminateNotification, nullptr,
                                                        [](const Notification &) {
                                                          fflush(stderr);
                                                          std::_Exit(0);
                                                        });
        o().mainWindow->close();
        fprintf(stderr, "still running\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CommitTest, AFailedCommitIsReportedBySheetSoundAndMail) {
  uitest::AlertResponder responder;
  LogCapture log;
  makeScripted();
  auto mail = std::make_shared<RecordingMailClient>();
  UserDefaults &defaults = UserDefaults::standard();
  defaults.setBool("sendMailWhenDone", true);
  defaults.setObject("addressToSendEmailTo", std::string("someone@example.org"));
  engine->visible = 1;
  engine->error = Error("test", 3, {{kErrorLocalizedDescriptionKey, std::string("The disk changed under us.")}});
  engine->script = [] { return false; };

  // No mail client yet: logged, nothing sent.
  responder.answer("Repartitioning Failed", 0);
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds());
  EXPECT_TRUE(log.contains("sendMailWhenDone: no mail client"));

  gui::TMMailClient::setDefaultClient(mail);
  responder.answer("Repartitioning Failed", 0);
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds(2));
  ASSERT_TRUE(until([&] { return responder.alerts().size() == 2; }));
  EXPECT_EQ(responder.alerts().back().style, ui::AlertStyle::Critical);
  EXPECT_EQ(responder.alerts().back().informativeText, "The disk changed under us.");
  ASSERT_EQ(mail->mails.size(), 1u);
  EXPECT_EQ(mail->mails[0].body, "Repartitioning Failed\n\nThe disk changed under us.\n");
  EXPECT_EQ(mail->mails[0].headers["Subject"], "Repartitioning failed on " + gui::TMCommitController::currentHostName());
  EXPECT_EQ(mail->mails[0].headers["To"], "someone@example.org");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(gui::TMCommitController::currentHostName(), host);

  // A commit that succeeds mails its own subject.
  engine->script = [] { return true; };
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds(3));
  ASSERT_EQ(mail->mails.size(), 2u);
  EXPECT_EQ(mail->mails[1].headers["Subject"], std::string("Repartitioning succeeded on ") + host);
  EXPECT_EQ(mail->mails[1].body, std::string("Tamsel successfully repartitioned disk(s) on ") + host);
}

TEST_F(CommitTest, TheSoundIsPlayedByAPlayerOrABeepTakesItsPlace) {
  makeScripted();
  testsupport::TempDir bin;
  const std::string played = bin.file("played");
  const std::string player = bin.file("paplay");
  FILE *f = fopen(player.c_str(), "w");
  fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n", played.c_str());
  fclose(f);
  chmod(player.c_str(), 0755);
  const std::string sound = bin.file("done.oga");
  f = fopen(sound.c_str(), "w");
  fputs("not really a sound", f);
  fclose(f);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  UserDefaults &defaults = UserDefaults::standard();
  defaults.setBool("playSoundWhenDone", true);

  struct Case {
    const char *name;
    std::string sound;
    bool bootDisc;
    bool beeps, plays;
  } cases[] = {
      {"a missing file", bin.file("missing.oga"), false, true, false},
      {"a file and a player", sound, false, false, true},
      {"boot-disc mode", sound, true, true, false},
  };
  for (const Case &k : cases) {
    unlink(played.c_str());
    defaults.setObject("soundToPlayWhenDone", k.sound);
    gui::TMMainController::setRunningFromCDForTesting(k.bootDisc);
    const unsigned long beeps = ui::beepCount();
    commit().makeSoundOrSendMailWithBody(std::nullopt, "subject");
    EXPECT_EQ(ui::beepCount() - beeps, k.beeps ? 1u : 0u) << k.name;
    if (k.plays)
      EXPECT_TRUE(until([&] { return testsupport::read_file(played) == k.sound + "\n"; })) << k.name;
    else {
      // A player that was started would have written by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(access(played.c_str(), F_OK), -1) << k.name;
    }
  }
  gui::TMMainController::setRunningFromCDForTesting(false);
  setenv("PATH", oldPath.c_str(), 1);
}

// The sheet's system-monitor button: shown when a monitor is installed,
// which its click starts; hidden when none is.
TEST_F(CommitTest, TheSystemMonitorButtonStartsAnInstalledMonitor) {
  testsupport::TempDir bin;
  const std::string started = bin.file("started");
  for (int installed = 1; installed >= 0; installed--) {
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    if (installed) {
      const std::string monitor = bin.file("gnome-system-monitor");
      FILE *f = fopen(monitor.c_str(), "w");
      fprintf(f, "#!/bin/sh\ntouch '%s'\n", started.c_str());
      fclose(f);
      chmod(monitor.c_str(), 0755);
      setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    } else {
      setenv("PATH", bin.file("empty").c_str(), 1);
    }
    makeScripted();
    engine->visible = 1;
    controller->commitConfirmed();
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(commitEnds());
    QPushButton *button = commit().activityMonitorButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(!button->isHidden(), bool(installed));
    if (installed) {
      setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
      commit().openActivityMonitor();
      setenv("PATH", oldPath.c_str(), 1);
      EXPECT_TRUE(until([&] { return access(started.c_str(), F_OK) == 0; })) << "the monitor was not started";
    }
    close();
  }
}

TEST_F(CommitTest, TheGroupMoveViewGrowsTheSheetWhileTheMoveRuns) {
  makeScripted();
  auto move = GroupPartMoveOperation::groupMoveOperationForDevice(nullptr);
  auto after = op("After");
  engine->visible = 2;
  int viewHeight = 0;
  engine->script = [&] {
    snapshot();
    controller->willCommitOperation(move);
    performOnMainThread(
        [&] {
          auto *gui = commit().commitProgressOperationGUI();
          viewHeight = gui && gui->view() ? gui->view()->height() : 0;
        },
        true);
    snapshot();
    controller->operationComplete(move);
    controller->willCommitOperation(after);
    snapshot();
    controller->operationComplete(after);
    return true;
  };
  controller->commitConfirmed();
  ASSERT_TRUE(commitEnds());
  ASSERT_EQ(states.size(), 3u);
  ASSERT_GT(viewHeight, 0);
  EXPECT_EQ(states[1].height, states[0].height + viewHeight);
  EXPECT_EQ(states[2].height, states[0].height);

  // The button switches safety off once.
  std::vector<bool> sent;
  gui::GroupPartMoveOperationGUI gui(move, [&](bool disabled) { sent.push_back(disabled); });
  QPushButton *button = gui.disableSafetyButton();
  ASSERT_TRUE(button && button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::mouseClick(button, Qt::LeftButton);
  gui.disableSafety();
  EXPECT_EQ(sent, std::vector<bool>{true});
  EXPECT_FALSE(button->isEnabled());
}

// A private bus with python3-dbusmock's logind on it, named as the system
// bus (never the machine's own).
class CommitUnderLogindTest : public CommitTest {
protected:
  void SetUp() override {
    CommitTest::SetUp();
    REQUIRE_TOOL("/usr/bin/dbus-daemon");
    REQUIRE_TOOL("/usr/bin/busctl");
    if (testsupport::run_tool({"/usr/bin/python3", "-c", "import dbusmock.templates.logind"}).exitStatus != 0)
      TAMSEL_SKIP("python3-dbusmock is not installed");
    address = "unix:path=" + bus.file("bus");
    daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    ASSERT_GT(daemon, 0);
    struct stat st;
    ASSERT_TRUE(until([&] { return stat(bus.file("bus").c_str(), &st) == 0; }));
    mock = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    ASSERT_GT(mock, 0);
    ASSERT_TRUE(until([&] { return busctl("ListInhibitors").exitStatus == 0; })) << "mock did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    CommitTest::TearDown();
    for (pid_t *pid : {&mock, &daemon})
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        int status;
        waitpid(*pid, &status, 0);
      }
  }
  pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings{"DBUS_SESSION_BUS_ADDRESS=" + address, "DBUS_SYSTEM_BUS_ADDRESS=" + address,
                                        "PATH=/usr/bin:/bin"};
    std::vector<char *> env;
    for (auto &e : envStrings)
      env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) == 0 ? pid : -1;
  }
  TaskResult busctl(const std::string &method) {
    return testsupport::run_tool({"/usr/bin/busctl", "--address=" + address, "call", "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager", method});
  }
  // Tamsel's "block" inhibitors of `what`.
  size_t blocks(const std::string &what) {
    const std::string out = busctl("ListInhibitors").output;
    std::vector<std::string> strings;
    for (size_t at = out.find('"'); at != std::string::npos; at = out.find('"', at + 1)) {
      size_t end = out.find('"', at + 1);
      if (end == std::string::npos)
        break;
      strings.push_back(out.substr(at + 1, end - at - 1));
      at = end;
    }
    size_t n = 0;
    for (size_t i = 0; i + 3 < strings.size(); i += 4)
      n += strings[i] == what && strings[i + 1] == "Tamsel" && strings[i + 3] == "block";
    return n;
  }
  // A second of the fake clock: the backend asks its questions again.
  void second() {
    advanceClock(1.0);
    QCoreApplication::sendPostedEvents();
  }

  testsupport::TempDir bus;
  std::string address;
  pid_t daemon = -1, mock = -1;
};

TEST_F(CommitUnderLogindTest, SleepAndPowerOffAreBlockedWhileTheCommitRuns) {
  LogCapture log;
  makeScripted();
  EXPECT_FALSE(log.contains("UnableToRegisterForPowerNotifications"));
  ASSERT_NE(commit().powerManager()->rootPort(), 0u) << "registered with the mock's logind";
  second();
  EXPECT_EQ(blocks("sleep"), 0u);
  std::atomic<bool> release{false};
  ASSERT_NO_FATAL_FAILURE(startHeldCommit(release));
  second();
  EXPECT_TRUE(until([&] { return blocks("sleep") == 1 && blocks("shutdown") == 1; })) << "refused while committing";
  release = true;
  ASSERT_TRUE(commitEnds());
  second();
  EXPECT_TRUE(until([&] { return blocks("sleep") == 0 && blocks("shutdown") == 0; })) << "allowed after";
}

} // namespace
