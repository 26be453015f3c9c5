// Real-window tests: a program shown on the test program's private X server
// (tests/support/xvfb.h, no window manager), driven with synthetic X input
// from xdotool and judged on screenshots taken with ImageMagick's import.
//
// Nothing here sleeps for a fixed time: every wait (a window, a line on the
// program's standard output, a pixel on screen) is a bounded poll for its
// condition.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/foundation/task.h"
#include "tests/support/xvfb.h"

namespace uitest {

// How long a real-window wait may take before it counts as failed.
inline constexpr int kXWaitMilliseconds = 20000;

// A program started on the X server with QT_QPA_PLATFORM=xcb, its standard
// input a pipe (the gallery quits when it ends), its standard output read
// line by line, its standard error kept in the test's artefact folder.  It
// gets a fresh XDG_RUNTIME_DIR and no D-Bus session bus.
class GuiProgram {
public:
  GuiProgram(const testsupport::XvfbServer &server, const std::vector<std::string> &argv);
  // Ends the program if finish() did not: standard input closed, then
  // killed when it does not end in time.
  ~GuiProgram();
  GuiProgram(const GuiProgram &) = delete;
  GuiProgram &operator=(const GuiProgram &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &error() const { return error_; }

  // Waits until the program has printed the line `line` (at any time).
  bool waitForLine(const std::string &line, int timeoutMs = kXWaitMilliseconds);
  // The lines read so far.
  const std::vector<std::string> &lines() const { return lines_; }
  // Closes its standard input and waits, bounded, until it ends; the
  // result holds its exit status, the rest of its standard output and its
  // standard error.  A program that does not end in time is killed.
  TaskResult finish(int timeoutMs = kXWaitMilliseconds);

private:
  // Reads what the program printed, waiting at most `timeoutMs`; false at
  // end of output.
  bool pump(int timeoutMs);

  testsupport::TempDir runtime_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string stderrPath_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::string error_;
};

// xdotool and screenshots against one X server.
class XSession {
public:
  explicit XSession(const testsupport::XvfbServer &server) : server_(server) {}

  // Runs xdotool with `args`; a failure is a failed expectation naming it.
  TaskResult xdotool(const std::vector<std::string> &args);
  // The id of the first visible window whose title matches `title` (a
  // regular expression, as xdotool takes it), waiting for it; "" in time.
  std::string waitForWindow(const std::string &title, int timeoutMs = kXWaitMilliseconds);
  // Gives the window the input focus (without a window manager,
  // "windowactivate" fails; "windowfocus" lets keys reach the window).
  bool focus(const std::string &window);
  // Moves the pointer to global `p` and clicks `button` there.
  bool click(QPoint p, int button = 1);
  // Presses and releases keys (xdotool key names: "space", "Return").
  bool key(const std::string &keys);
  bool type(const std::string &text);

  // A screenshot of the whole screen (or of one window, by id), saved as
  // the artefact `name`; a null image when import fails.
  QImage screenshot(const std::string &name, const std::string &window = "root");
  // Takes screenshots until the pixel at global `p` has colour `colour`
  // (within `tolerance`), bounded; the last one stays as artefact `name`.
  ::testing::AssertionResult waitForPixel(QPoint p, const QColor &colour, const std::string &name,
                                          int tolerance = 8, int timeoutMs = kXWaitMilliseconds);

private:
  TaskResult run(const std::vector<std::string> &argv);
  const testsupport::XvfbServer &server_;
};

} // namespace uitest
