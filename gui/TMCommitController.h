// The commit: the progress sheet on the main window, the operation engine's
// commit on the worker thread "Disk Worker", the engine's progress shown on
// the main thread, the bad-block question, sleep and power-off refused
// while the commit runs, and the end reported by a sheet, a sound and a
// mail.
//
// The worker's calls that must be seen before it goes on
// (willCommitOperation, willPerformHiddenOperation, operationComplete, the
// bad-block question) wait until the main thread ran them; progress values,
// sub-operation texts and the indeterminate state are posted without
// waiting, in order.  The end (succeeded or failWithError) runs on the main
// thread while the worker waits, so the worker's task ends only after the
// sheet is gone.
#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app-common/power/KXPowerManager.h"
#include "gui/TMOperationGUI.h"
#include "platform/foundation/error.h"
#include "shared/operations/PartOperation.h"

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class KXOperationController;

namespace gui {

class TMMainController;
class TMSerialQueue;

// What the commit drives: the operation controller, or a scripted one in
// tests.  commitAllOperations runs on the worker.
class TMCommitEngine {
public:
  virtual ~TMCommitEngine() = default;
  virtual size_t numVisibleOperations() const = 0;
  virtual bool commitAllOperations() = 0;
  virtual bool committing() const = 0;
  virtual void abortAfterCurrentOperation() = 0;
  // Why the last commit stopped (the map controller's failure error).
  virtual std::optional<Error> failureError() const = 0;
};

// The engine over an operation controller.
std::shared_ptr<TMCommitEngine> TMCommitEngineForOperationController(std::shared_ptr<KXOperationController> controller);

// The mail sent at the end of a commit.  A stand-in for the mail library's
// default client, which this program does not have yet: without an
// installed client no mail is sent (and "sendMailWhenDone: no mail client"
// is logged).
class TMMailClient {
public:
  virtual ~TMMailClient() = default;
  // The body as plain text; headers "To" and "Subject".
  virtual bool deliverMessage(const std::string &body, const std::map<std::string, std::string> &headers) = 0;
  static std::shared_ptr<TMMailClient> defaultClient();
  static void setDefaultClient(std::shared_ptr<TMMailClient> client);
};

class TMCommitController : public KXPowerManagerDelegate, public std::enable_shared_from_this<TMCommitController> {
public:
  // The controller of `mainController`, its worker started and its power
  // manager scheduled on the calling thread's run loop (a system without
  // power notifications is logged and the commit runs without them).
  // `powerBackend` null: the system's.
  static std::shared_ptr<TMCommitController> create(TMMainController &mainController,
                                                    std::shared_ptr<KXPowerBackend> powerBackend = nullptr);
  ~TMCommitController() override;

  // What the commit drives; by default the main controller's operation
  // controller, asked when the commit starts.
  void setEngine(std::shared_ptr<TMCommitEngine> engine) { engine_ = std::move(engine); }
  std::shared_ptr<TMCommitEngine> engine() const;

  // Shows the progress sheet and starts the commit on the worker.
  void commit();
  // From commit() until the end of the commit has been reported (also
  // while the engine says it commits).
  bool isCommitting() const;

  // ---- the sheet's controls
  void abort();
  void enableAbort();
  void disableAbort();
  void openActivityMonitor();

  // ---- the worker's calls (any thread), each shown on the main thread
  void willCommitOperation(const PartOperationRef &operation);
  void willPerformHiddenOperation(const PartOperationRef &operation);
  void willPerformSubOperation(const std::string &name);
  void operationProgress(float progress);
  void operationProgressIsIndeterminate();
  void operationComplete(const PartOperationRef &operation);
  // 1 skip, 2 abort, 3 retry; asks the user unless skipping was chosen.
  int badBlockHandling();

  // ---- their main-thread halves
  void willCommitOperationOnMainThread(const PartOperationRef &operation);
  void willPerformSubOperationOnMainThread(const std::string &name);
  void operationProgressOnMainThread(float progress);
  void operationProgressIsIndeterminateOnMainThread();
  void operationCompleteOnMainThread(const PartOperationRef &operation);
  void promptUserAboutBadBlocks();
  void checkForOperationGUI(const PartOperationRef &operation);

  // ---- the end
  void succeeded();
  void failWithError(const std::optional<Error> &error);
  void makeSoundOrSendMailWithBody(const std::optional<std::string> &body, const std::string &subject);
  static std::string currentHostName();

  // ---- power
  bool respondsTo(Operation operation) const override;
  bool powerManagerCanSystemSleep(KXPowerManager &manager) override;
  bool powerManagerCanSystemPowerOff(KXPowerManager &manager) override;
  const std::shared_ptr<KXPowerManager> &powerManager() const { return powerManager_; }

  // ---- what tests look at
  QDialog *commitProgressSheet() const { return commitProgressSheet_; }
  QProgressBar *overallProgress() const { return overallProgress_; }
  QProgressBar *taskProgress() const { return taskProgress_; }
  QLabel *taskName() const { return taskName_; }
  QLabel *overallProgressText() const { return overallProgressText_; }
  QLabel *taskProgressText() const { return taskProgressText_; }
  QPushButton *abortButton() const { return abortButton_; }
  QPushButton *activityMonitorButton() const { return activityMonitorButton_; }
  OperationGUI *commitProgressOperationGUI() const { return commitProgressOperationGUI_.get(); }
  unsigned numOperations() const { return numOperations_; }
  int lastBadBlockHandling() const { return badBlockHandling_.load(); }
  // How many main-thread halves of the waiting calls have run.
  unsigned long mainThreadSteps() const { return mainThreadSteps_.load(); }
  // How many commits have ended (succeeded or failed).
  unsigned long commitsEnded() const { return commitsEnded_.load(); }
  // The sound players tried, in order (the first one found is run).
  static const char *const kSoundPlayers[];
  // The system monitors tried for openActivityMonitor.
  static const char *const kActivityMonitors[];

private:
  explicit TMCommitController(TMMainController &mainController);
  void loadProgressSheet();
  void schedulePowerManager(std::shared_ptr<KXPowerBackend> backend);
  void endProgressSheet();
  // Work for the main thread; `wait` blocks the calling worker until it ran.
  void onMainThread(std::function<void(TMCommitController &)> work, bool wait);

  TMMainController &mainController_;
  std::shared_ptr<TMCommitEngine> engine_;
  std::shared_ptr<TMCommitEngine> running_;
  std::atomic<bool> commitInProgress_{false};

  QPointer<QDialog> commitProgressSheet_;
  QProgressBar *overallProgress_ = nullptr;
  QProgressBar *taskProgress_ = nullptr;
  QLabel *taskName_ = nullptr;
  QLabel *overallProgressText_ = nullptr;
  QLabel *taskProgressText_ = nullptr;
  QPushButton *abortButton_ = nullptr;
  QProgressBar *waitingIndicator_ = nullptr;
  QLabel *waitingText_ = nullptr;
  QPushButton *activityMonitorButton_ = nullptr;
  QWidget *sheetContent_ = nullptr;
  std::unique_ptr<OperationGUI> commitProgressOperationGUI_;
  unsigned numOperations_ = 0;
  std::shared_ptr<KXPowerManager> powerManager_;
  std::unique_ptr<TMSerialQueue> backgroundQueue_;
  std::atomic<int> badBlockHandling_{0};
  std::atomic<unsigned long> mainThreadSteps_{0};
  std::atomic<unsigned long> commitsEnded_{0};
};

} // namespace gui
