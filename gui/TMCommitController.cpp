#include "gui/TMCommitController.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "gui/TMMainController.h"
#include "gui/core/TMFormat.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/alert.h"
#include "platform/ui/feedback.h"
#include "platform/ui/sheet.h"
#include "shared/controllers/KXOperationController.h"

namespace gui {

// ---- the worker

// One thread that runs its tasks in the order they were given.
class TMSerialQueue {
public:
  explicit TMSerialQueue(const char *name) : thread_([this, name] { run(name); }) {}
  ~TMSerialQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
  }
  void async(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    condition_.notify_all();
  }

private:
  void run(const char *name) {
    pthread_setname_np(pthread_self(), name);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty())
          return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (const std::exception &e) {
        log_printf("Exception on the worker: %s", e.what());
      } catch (...) {
        log_printf("Exception on the worker");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

class OperationControllerEngine : public TMCommitEngine {
public:
  explicit OperationControllerEngine(std::shared_ptr<KXOperationController> controller)
      : controller_(std::move(controller)) {}
  size_t numVisibleOperations() const override { return controller_->numVisibleOperations(); }
  bool commitAllOperations() override { return controller_->commitAllOperations(); }
  bool committing() const override { return controller_->committing(); }
  void abortAfterCurrentOperation() override { controller_->abortAfterCurrentOperation(); }
  std::optional<Error> failureError() const override {
    auto mapController = controller_->mapController();
    return mapController ? mapController->failureError() : std::nullopt;
  }

private:
  std::shared_ptr<KXOperationController> controller_;
};

std::shared_ptr<TMMailClient> &installedMailClient() {
  static std::shared_ptr<TMMailClient> client;
  return client;
}

// The executable `name` in PATH, or an empty string.
std::string findInPath(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

// A sound file that can be loaded: a regular file we may read.
bool soundFileLoads(const std::string &path) {
  if (path.empty())
    return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

QString L(const char *text) { return QString::fromStdString(KXLocalizedString(text)); }

// The progress sheet ends only when the commit has: Escape and close
// requests do nothing.
class ProgressSheetDialog : public QDialog {
public:
  using QDialog::QDialog;
  void reject() override {}

protected:
  void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

} // namespace

const char *const TMCommitController::kSoundPlayers[] = {"paplay", "pw-play", nullptr};
const char *const TMCommitController::kActivityMonitors[] = {"gnome-system-monitor", "plasma-systemmonitor", nullptr};

std::shared_ptr<TMCommitEngine> TMCommitEngineForOperationController(std::shared_ptr<KXOperationController> controller) {
  return controller ? std::make_shared<OperationControllerEngine>(std::move(controller)) : nullptr;
}

std::shared_ptr<TMMailClient> TMMailClient::defaultClient() { return installedMailClient(); }
void TMMailClient::setDefaultClient(std::shared_ptr<TMMailClient> client) { installedMailClient() = std::move(client); }

// ---- life

TMCommitController::TMCommitController(TMMainController &mainController) : mainController_(mainController) {}

std::shared_ptr<TMCommitController> TMCommitController::create(TMMainController &mainController,
                                                               std::shared_ptr<KXPowerBackend> powerBackend) {
  std::shared_ptr<TMCommitController> controller(new TMCommitController(mainController));
  controller->backgroundQueue_ = std::make_unique<TMSerialQueue>("Disk Worker");
  controller->schedulePowerManager(std::move(powerBackend));
  return controller;
}

TMCommitController::~TMCommitController() {
  if (powerManager_) {
    powerManager_->setDelegate(nullptr);
    powerManager_->unschedule();
  }
  backgroundQueue_.reset();
  commitProgressOperationGUI_.reset();
  delete commitProgressSheet_.data();
}

void TMCommitController::schedulePowerManager(std::shared_ptr<KXPowerBackend> backend) {
  try {
    powerManager_ = backend ? KXPowerManager::powerManager(std::move(backend)) : KXPowerManager::powerManager();
    powerManager_->setDelegate(this);
    powerManager_->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  } catch (const KXPowerManagerException &e) {
    // Start-up goes on without sleep protection.
    log_printf("%s: %s", e.name().c_str(), e.reason().c_str());
  } catch (const std::exception &e) {
    log_printf("Power manager: %s", e.what());
  }
}

std::shared_ptr<TMCommitEngine> TMCommitController::engine() const {
  if (engine_)
    return engine_;
  return TMCommitEngineForOperationController(mainController_.operationController());
}

void TMCommitController::onMainThread(std::function<void(TMCommitController &)> work, bool wait) {
  std::weak_ptr<TMCommitController> weak = weak_from_this();
  performOnMainThread(
      [weak, work = std::move(work)] {
        if (auto self = weak.lock())
          work(*self);
      },
      wait);
}

// ---- the progress sheet ("ProgressSheet", as code)

void TMCommitController::loadProgressSheet() {
  if (commitProgressSheet_)
    return;
  auto *sheet = new ProgressSheetDialog(mainController_.mainWindow());
  sheet->setObjectName("commitProgressSheet");
  sheet->setWindowTitle(L("Committing Changes"));
  auto *outer = new QVBoxLayout(sheet);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  sheetContent_ = new QWidget(sheet);
  sheetContent_->setObjectName("commitProgressContent");
  auto *grid = new QGridLayout(sheetContent_);
  grid->setContentsMargins(16, 16, 16, 16);
  taskName_ = new QLabel(sheetContent_);
  taskName_->setObjectName("taskName");
  grid->addWidget(taskName_, 0, 0, 1, 2);
  taskProgress_ = new QProgressBar(sheetContent_);
  taskProgress_->setObjectName("taskProgress");
  taskProgress_->setTextVisible(false);
  grid->addWidget(taskProgress_, 1, 0);
  taskProgressText_ = new QLabel(sheetContent_);
  taskProgressText_->setObjectName("taskProgressText");
  taskProgressText_->setMinimumWidth(90);
  grid->addWidget(taskProgressText_, 1, 1);
  auto *overallLabel = new QLabel(L("Overall progress:"), sheetContent_);
  grid->addWidget(overallLabel, 2, 0, 1, 2);
  overallProgress_ = new QProgressBar(sheetContent_);
  overallProgress_->setObjectName("overallProgress");
  overallProgress_->setTextVisible(false);
  grid->addWidget(overallProgress_, 3, 0);
  overallProgressText_ = new QLabel(sheetContent_);
  overallProgressText_->setObjectName("overallProgressText");
  grid->addWidget(overallProgressText_, 3, 1);
  auto *buttons = new QHBoxLayout;
  waitingIndicator_ = new QProgressBar(sheetContent_);
  waitingIndicator_->setObjectName("waitingIndicator");
  waitingIndicator_->setRange(0, 0);
  waitingIndicator_->setTextVisible(false);
  waitingIndicator_->setMaximumWidth(40);
  buttons->addWidget(waitingIndicator_);
  waitingText_ = new QLabel(L("Waiting for the current operation to finish…"), sheetContent_);
  waitingText_->setObjectName("waitingText");
  buttons->addWidget(waitingText_, 1);
  buttons->addStretch();
  activityMonitorButton_ = new QPushButton(L("System Monitor"), sheetContent_);
  activityMonitorButton_->setObjectName("activityMonitorButton");
  bool monitor = false;
  for (const char *const *m = kActivityMonitors; *m; m++)
    monitor = monitor || !findInPath(*m).empty();
  activityMonitorButton_->setVisible(monitor);
  QObject::connect(activityMonitorButton_, &QPushButton::clicked, sheet, [this] { openActivityMonitor(); });
  buttons->addWidget(activityMonitorButton_);
  abortButton_ = new QPushButton(L("Abort"), sheetContent_);
  abortButton_->setObjectName("abortButton");
  QObject::connect(abortButton_, &QPushButton::clicked, sheet, [this] { abort(); });
  buttons->addWidget(abortButton_);
  grid->addLayout(buttons, 4, 0, 1, 2);
  outer->addWidget(sheetContent_);
  sheetContent_->setFixedSize(520, sheetContent_->sizeHint().height());
  sheet->setFixedSize(sheetContent_->size());
  // The sheet ends only when the commit has ended.
  sheet->setWindowFlag(Qt::WindowCloseButtonHint, false);
  commitProgressSheet_ = sheet;
}

void TMCommitController::commit() {
  loadProgressSheet();
  std::shared_ptr<TMCommitEngine> engine = this->engine();
  if (!engine || commitInProgress_.load())
    return;
  numOperations_ = unsigned(engine->numVisibleOperations());
  disableAbort();
  overallProgress_->setRange(0, int(numOperations_));
  overallProgress_->setValue(0);
  taskProgress_->setRange(0, 0);
  taskName_->setText(L("Initialising"));
  overallProgressText_->setText(QString::fromStdString(TMLocalizedFormat("0/%u (0%%)", {std::to_string(numOperations_)})));
  taskProgressText_->setText("0%");
  commitInProgress_.store(true);
  running_ = engine;
  ui::beginSheet(mainController_.mainWindow(), commitProgressSheet_, [](int) {});
  mainController_.updateInspector();

  std::weak_ptr<TMCommitController> weak = weak_from_this();
  backgroundQueue_->async([weak, engine] {
    const bool ok = engine->commitAllOperations();
    std::optional<Error> error;
    if (!ok)
      error = engine->failureError();
    performOnMainThread(
        [weak, ok, error] {
          if (auto self = weak.lock()) {
            if (ok)
              self->succeeded();
            else
              self->failWithError(error);
          }
        },
        true);
  });
}

bool TMCommitController::isCommitting() const {
  if (commitInProgress_.load())
    return true;
  std::shared_ptr<TMCommitEngine> engine = running_ ? running_ : this->engine();
  return engine && engine->committing();
}

void TMCommitController::endProgressSheet() {
  checkForOperationGUI(nullptr);
  if (commitProgressSheet_)
    ui::endSheet(commitProgressSheet_, 0);
}

// ---- controls

void TMCommitController::abort() {
  if (abortButton_)
    abortButton_->setEnabled(false);
  if (waitingIndicator_) {
    waitingIndicator_->show();
    waitingText_->show();
    waitingText_->repaint();
  }
  if (std::shared_ptr<TMCommitEngine> engine = running_ ? running_ : this->engine())
    engine->abortAfterCurrentOperation();
}

void TMCommitController::enableAbort() {
  if (abortButton_)
    abortButton_->setEnabled(true);
}

void TMCommitController::disableAbort() {
  if (!abortButton_)
    return;
  abortButton_->setEnabled(false);
  waitingIndicator_->hide();
  waitingText_->hide();
}

void TMCommitController::openActivityMonitor() {
  for (const char *const *m = kActivityMonitors; *m; m++) {
    const std::string path = findInPath(*m);
    if (!path.empty() && QProcess::startDetached(QString::fromStdString(path), {}))
      return;
  }
  ui::beep();
}

// ---- the worker's calls

void TMCommitController::willCommitOperation(const PartOperationRef &operation) {
  onMainThread([operation](TMCommitController &c) { c.willCommitOperationOnMainThread(operation); }, true);
}

void TMCommitController::willPerformHiddenOperation(const PartOperationRef &operation) {
  onMainThread(
      [operation](TMCommitController &c) {
        c.checkForOperationGUI(operation);
        c.mainThreadSteps_++;
      },
      true);
}

void TMCommitController::willPerformSubOperation(const std::string &name) {
  onMainThread([name](TMCommitController &c) { c.willPerformSubOperationOnMainThread(name); }, false);
}

void TMCommitController::operationProgress(float progress) {
  onMainThread([progress](TMCommitController &c) { c.operationProgressOnMainThread(progress); }, false);
}

void TMCommitController::operationProgressIsIndeterminate() {
  onMainThread([](TMCommitController &c) { c.operationProgressIsIndeterminateOnMainThread(); }, false);
}

void TMCommitController::operationComplete(const PartOperationRef &operation) {
  onMainThread([operation](TMCommitController &c) { c.operationCompleteOnMainThread(operation); }, true);
}

int TMCommitController::badBlockHandling() {
  if (badBlockHandling_.load() != 1)
    onMainThread([](TMCommitController &c) { c.promptUserAboutBadBlocks(); }, true);
  return badBlockHandling_.load();
}

// ---- main-thread halves

void TMCommitController::willCommitOperationOnMainThread(const PartOperationRef &operation) {
  if (commitProgressSheet_ && operation) {
    taskName_->setText(QString::fromStdString(operation->statusString()));
    taskProgress_->setRange(0, 0);
    taskProgress_->setValue(0);
    taskProgressText_->setText("0%");
  }
  checkForOperationGUI(operation);
  mainThreadSteps_++;
  mainController_.writeTestGeometry();
}

void TMCommitController::willPerformSubOperationOnMainThread(const std::string &name) {
  if (!commitProgressSheet_)
    return;
  taskName_->setText(QString::fromStdString(name));
  taskProgress_->setRange(0, 0);
  taskProgress_->setValue(0);
  taskProgressText_->setText("0%");
}

void TMCommitController::operationProgressOnMainThread(float progress) {
  if (!commitProgressSheet_)
    return;
  const double percent = double(progress) * 100.0;
  taskProgress_->setRange(0, 100);
  taskProgress_->setValue(int(percent));
  taskProgressText_->setText(
      QString::fromStdString(TMFormat("%u%%", {std::to_string(unsigned(percent + 0.5))})));
}

void TMCommitController::operationProgressIsIndeterminateOnMainThread() {
  if (!commitProgressSheet_)
    return;
  taskProgress_->setRange(0, 0);
  taskProgressText_->setText("0%");
}

void TMCommitController::operationCompleteOnMainThread(const PartOperationRef &operation) {
  if (commitProgressSheet_ && operation && operation->shouldBeVisible()) {
    const unsigned done = unsigned(overallProgress_->value()) + 1;
    overallProgress_->setValue(int(done));
    const unsigned percent = numOperations_ ? unsigned(double(done) * 100.0 / numOperations_ + 0.5) : 100;
    overallProgressText_->setText(QString::fromStdString(TMLocalizedFormat(
        "%u/%u (%u%%)", {std::to_string(done), std::to_string(numOperations_), std::to_string(percent)})));
    operationProgressOnMainThread(1.0f);
  }
  mainThreadSteps_++;
}

void TMCommitController::promptUserAboutBadBlocks() {
  ui::Alert alert;
  alert.setStyle(ui::AlertStyle::Critical);
  alert.setMessageText(KXLocalizedString("Should Tamsel skip over bad blocks?"));
  alert.setInformativeText(KXLocalizedString(
      "Tamsel has encountered a bad block. Tamsel can skip over the bad block, but if you do so, it is very unlikely "
      "that you will be able to recover the data in that block and may leave some files in a corrupt state."));
  alert.addButton(KXLocalizedString("Retry"));
  alert.addButton(KXLocalizedString("Skip Bad Blocks"));
  alert.addButton(KXLocalizedString("Abort"));
  const int code = alert.runModal();
  int answer = 2;
  if (code == ui::kAlertFirstButtonReturn)
    answer = 3;
  else if (code == ui::kAlertSecondButtonReturn)
    answer = 1;
  badBlockHandling_.store(answer);
  mainThreadSteps_++;
}

void TMCommitController::checkForOperationGUI(const PartOperationRef &operation) {
  if (!commitProgressSheet_)
    return;
  int height = commitProgressSheet_->height();
  if (commitProgressOperationGUI_) {
    if (QWidget *view = commitProgressOperationGUI_->view()) {
      commitProgressSheet_->layout()->removeWidget(view);
      view->hide();
      height -= view->height();
    }
    commitProgressOperationGUI_.reset();
  }
  if (operation) {
    if (std::unique_ptr<OperationGUI> gui = guiForOperation(operation)) {
      if (QWidget *view = gui->view()) {
        view->setParent(commitProgressSheet_);
        view->setFixedWidth(commitProgressSheet_->width());
        commitProgressSheet_->layout()->addWidget(view);
        view->show();
        height += view->height();
      }
      commitProgressOperationGUI_ = std::move(gui);
    }
  }
  commitProgressSheet_->setFixedHeight(height);
}

// ---- the end

void TMCommitController::succeeded() {
  endProgressSheet();
  mainController_.reloadPartitionInformation();
  mainController_.reloadOperationsAndWarnings();
  mainController_.updateInspector();
  mainController_.didUpdateWarningsForDevice(nullptr);
  const std::string host = currentHostName();
  makeSoundOrSendMailWithBody(TMLocalizedFormat("Tamsel successfully repartitioned disk(s) on %@", {host}),
                              TMLocalizedFormat("Repartitioning succeeded on %@", {host}));
  running_.reset();
  commitInProgress_.store(false);
  commitsEnded_++;
  mainController_.writeTestGeometry(); // the commit's end, for tests that wait for it
}

void TMCommitController::failWithError(const std::optional<Error> &error) {
  const std::string title = KXLocalizedString("Repartitioning Failed");
  const std::string text = error ? error->localizedDescription() : std::string();
  makeSoundOrSendMailWithBody(TMFormat("%@\n\n%@\n", {title, text}),
                              TMLocalizedFormat("Repartitioning failed on %@", {currentHostName()}));
  endProgressSheet();
  ui::Alert alert;
  alert.setStyle(ui::AlertStyle::Critical);
  alert.setMessageText(title);
  alert.setInformativeText(text);
  TMMainController *main = &mainController_;
  ui::beginSheet(mainController_.mainWindow(), alert, [main](int) {
    if (TMMainController::mainController() != main)
      return;
    main->reloadPartitionInformation();
    main->reloadOperationsAndWarnings();
    main->updateInspector();
  });
  running_.reset();
  commitInProgress_.store(false);
  commitsEnded_++;
  mainController_.writeTestGeometry(); // the commit's end, for tests that wait for it
}

void TMCommitController::makeSoundOrSendMailWithBody(const std::optional<std::string> &body,
                                                     const std::string &subject) {
  UserDefaults &defaults = UserDefaults::standard();
  if (defaults.boolForKey("playSoundWhenDone")) {
    bool played = false;
    if (!TMMainController::runningFromCD()) {
      const std::string sound = defaults.stringForKey("soundToPlayWhenDone");
      if (soundFileLoads(sound))
        for (const char *const *p = kSoundPlayers; *p && !played; p++) {
          const std::string player = findInPath(*p);
          played = !player.empty() &&
                   QProcess::startDetached(QString::fromStdString(player), {QString::fromStdString(sound)});
        }
    }
    if (!played)
      ui::beep();
  }
  if (body && defaults.boolForKey("sendMailWhenDone")) {
    std::shared_ptr<TMMailClient> client = TMMailClient::defaultClient();
    if (!client)
      log_printf("sendMailWhenDone: no mail client");
    else
      client->deliverMessage(*body, {{"To", defaults.stringForKey("addressToSendEmailTo")}, {"Subject", subject}});
  }
}

std::string TMCommitController::currentHostName() {
  char name[513] = {};
  if (gethostname(name, 512) != 0)
    return KXLocalizedString("Unknown");
  name[512] = '\0';
  return name;
}

// ---- power

bool TMCommitController::respondsTo(Operation operation) const {
  return operation == Operation::CanSystemSleep || operation == Operation::CanSystemPowerOff;
}

bool TMCommitController::powerManagerCanSystemSleep(KXPowerManager &) {
  std::shared_ptr<TMCommitEngine> engine = running_ ? running_ : this->engine();
  return !(engine && engine->committing());
}

bool TMCommitController::powerManagerCanSystemPowerOff(KXPowerManager &manager) {
  return powerManagerCanSystemSleep(manager);
}

} // namespace gui
