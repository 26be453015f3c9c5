// The program Tamsel: the desktop application.
//
// Before any Qt object exists it checks that there is a display to show the
// window on; without one (or with one Qt cannot reach) it says so and
// exits 1 instead of aborting.  Then it redirects its standard output and
// error into Tamsel.log (unless KXDisableLogRedirect is set), starts the
// root helper, sets up the main controller's class, builds the window and
// runs the main loop.
// Before Qt's headers, which define "slots".
#include "shared/support/PartitionSupportClass.h"
#include "platform/diskarb/linux.h"

#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/KXDiskArbitration/KXHelperDeviceOps.h"
#include "gui/TMMainController.h"
#include "gui/TMTerminationSignals.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/folders.h"

namespace {

constexpr const char *kNoDisplay =
    "Tamsel: no graphical display (DISPLAY or WAYLAND_DISPLAY is not set); tamsel-cli works without one.\n";

bool set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Qt's fatal message when the platform plugin cannot reach the display
// ends the program with our message instead of an abort.
QtMessageHandler previousHandler = nullptr;
bool qtStarted = false;
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtFatalMsg && !qtStarted) {
    fputs(kNoDisplay, stderr);
    fflush(stderr);
    _exit(1);
  }
  if (previousHandler)
    previousHandler(type, context, message);
  else
    fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

bool truthy(const plist::Value *v) {
  if (!v)
    return false;
  if (const bool *b = v->boolean())
    return *b;
  if (const std::string *s = v->string())
    return *s == "YES" || *s == "1" || *s == "true";
  if (const int64_t *i = v->integer())
    return *i != 0;
  return false;
}

// Standard output and error appended, line-buffered, to Tamsel.log in the
// maker's log folder.
void redirectLogs() {
  auto folder = libraryPath(FolderDomain::User, "Logs/Osgrove", true);
  if (!folder)
    return;
  const std::string path = *folder + "/Tamsel.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  fflush(stdout);
  fflush(stderr);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

// The disk service of Linux.  TAMSEL_TEST_DEVICES (tests) narrows it to
// the devices it names (kernel names or /dev paths, separated by commas)
// and their partitions; set but empty, it reports no device at all.
void installDiskService() {
  diskarb::LinuxBackend::Options options;
  options.deviceOps = KXDeviceOpsForProcess();
  if (const char *list = getenv("TAMSEL_TEST_DEVICES")) {
    std::set<std::string> names;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
      if (name.rfind("/dev/", 0) == 0)
        name = name.substr(5);
      if (!name.empty())
        names.insert(name);
    }
    options.filter = [names](const std::string &device) {
      for (const auto &accepted : names) {
        if (device == accepted)
          return true;
        if (device.rfind(accepted, 0) != 0)
          continue;
        std::string rest = device.substr(accepted.size());
        if (!rest.empty() && rest[0] == 'p')
          rest = rest.substr(1);
        if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos)
          return true;
      }
      return false;
    };
  }
  KXDiskArbitration::installBackend(std::make_shared<diskarb::LinuxBackend>(options));
}

} // namespace

int main(int argc, char **argv) {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    fputs(kNoDisplay, stderr);
    return 1;
  }
  UserDefaults::setArguments(argc, argv);
  bool disable = false;
  if (auto bundle = KXBundle::mainBundle())
    disable = truthy(bundle->objectForInfoDictionaryKey("KXDisableLogRedirect"));
  if (!disable)
    disable = UserDefaults::standard().boolForKey("KXDisableLogRedirect");
  if (!disable)
    redirectLogs();
  KXHelperTool::sharedInstance().startHelper();
  installDiskService();
  gui::TMMainController::initialize();
  // The filesystem support classes (resize bounds, formats, properties).
  registerFilesystemSupportClasses();

  previousHandler = qInstallMessageHandler(messageHandler);
  KXApplication app(argc, argv);
  qtStarted = true;
  auto controller = gui::TMMainController::create();
  app.setDelegate(controller.get());
  controller->awakeFromNib();
  // Termination signals ask to quit, as Quit does.
  gui::TMRouteTerminationSignals();
  int status = app.run();
  app.setDelegate(nullptr);
  return status;
}
