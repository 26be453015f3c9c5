// tamsel-ui-gallery: shows one widget of the gallery in a window of its own,
// for real-window tests (never installed).
//
//   tamsel-ui-gallery --widget NAME [--dump-geometry FILE]
//
// The window is titled "Tamsel Gallery: NAME".  Once it is on screen the
// global rectangles of the window and of its named children are written to
// FILE as JSON ({"window": R, "children": {"name": R, ...}}, R being
// {"x", "y", "width", "height"} in logical pixels) and "ready" is printed.
// What the widget reports follows on standard output, one line each.  The
// program quits when its standard input ends.
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/ui/ui_application.h"
#include "tests/support/ui/gallery/gallery_widgets.h"
#include "tests/support/ui/test_look.h"

namespace {

void say(const std::string &line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

int usage(const char *why) {
  fprintf(stderr, "tamsel-ui-gallery: %s\nusage: tamsel-ui-gallery --widget NAME [--dump-geometry FILE]\nwidgets:",
          why);
  for (const auto &name : gallery::widgetNames())
    fprintf(stderr, " %s", name.c_str());
  fprintf(stderr, "\n");
  return 2;
}

QJsonObject rectObject(const QRect &r) {
  return QJsonObject{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

bool dumpGeometry(const QWidget &window, const QString &path) {
  QJsonObject children;
  for (const QWidget *child : window.findChildren<QWidget *>()) {
    if (child->objectName().isEmpty())
      continue;
    children.insert(child->objectName(), rectObject(QRect(child->mapToGlobal(QPoint(0, 0)), child->size())));
  }
  QJsonObject root{{"window", rectObject(QRect(window.mapToGlobal(QPoint(0, 0)), window.size()))},
                   {"children", children}};
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  QByteArray bytes = QJsonDocument(root).toJson();
  return file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv) {
  std::string widgetName;
  QString geometryFile;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--widget") == 0 && i + 1 < argc)
      widgetName = argv[++i];
    else if (strcmp(argv[i], "--dump-geometry") == 0 && i + 1 < argc)
      geometryFile = QString::fromLocal8Bit(argv[++i]);
    else
      return usage((std::string("unknown argument ") + argv[i]).c_str());
  }
  if (widgetName.empty())
    return usage("no --widget given");

  int qtArgc = 1;
  UiApplication app(qtArgc, argv);
  uitest::applyTestLook();
  std::unique_ptr<QWidget> widget = gallery::makeWidget(widgetName, say);
  if (!widget)
    return usage(("unknown widget " + widgetName).c_str());
  widget->setWindowTitle(QString::fromStdString("Tamsel Gallery: " + widgetName));

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });

  widget->show();
  if (!QTest::qWaitForWindowExposed(widget.get(), 20000)) {
    fprintf(stderr, "tamsel-ui-gallery: the window was never exposed\n");
    return 1;
  }
  if (!geometryFile.isEmpty() && !dumpGeometry(*widget, geometryFile)) {
    fprintf(stderr, "tamsel-ui-gallery: cannot write %s\n", geometryFile.toLocal8Bit().constData());
    return 1;
  }
  say("ready");
  int rc = QApplication::exec();
  widget.reset();
  return rc;
}
