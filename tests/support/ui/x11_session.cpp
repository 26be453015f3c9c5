#include "tests/support/ui/x11_session.h"

#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixtures.h"
#include "tests/support/ui/artefacts.h"
#include "tests/support/ui/pixel_probes.h"

namespace uitest {

namespace {

std::string joined(const std::vector<std::string> &argv) {
  std::string s;
  for (const auto &a : argv)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

} // namespace

GuiProgram::GuiProgram(const testsupport::XvfbServer &server, const std::vector<std::string> &argv) {
  if (argv.empty()) {
    error_ = "no program given";
    return;
  }
  stderrPath_ = artefactFolder() + "/program-stderr.txt";
  recordArtefact(stderrPath_);
  std::map<std::string, std::string> env = server.environmentForTools();
  env["QT_QPA_PLATFORM"] = "xcb";
  env["XDG_RUNTIME_DIR"] = runtime_.path();
  // No session bus: with DISPLAY set and no bus address, libdbus would try
  // to find one through the X server (and leaks its buffer when none is
  // there); a test program never talks to the user's own bus either.
  env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  std::vector<std::string> envStrings;
  for (const auto &[k, v] : env)
    envStrings.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : envStrings)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &a : args)
    argp.push_back(a.data());
  argp.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
  if (rc != 0) {
    error_ = "cannot start " + joined(argv) + ": " + strerror(rc);
    return;
  }
  pid_ = pid;
}

GuiProgram::~GuiProgram() {
  if (pid_ > 0)
    finish(5000);
  if (input_ >= 0)
    close(input_);
  if (output_ >= 0)
    close(output_);
}

bool GuiProgram::pump(int timeoutMs) {
  if (output_ < 0)
    return false;
  pollfd p = {output_, POLLIN, 0};
  int n = poll(&p, 1, timeoutMs);
  if (n <= 0)
    return true;
  char buf[4096];
  for (;;) {
    ssize_t got = read(output_, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    close(output_);
    output_ = -1;
    break;
  }
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return output_ >= 0;
}

bool GuiProgram::waitForLine(const std::string &line, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (size_t seen = 0;;) {
    for (; seen < lines_.size(); seen++)
      if (lines_[seen] == line)
        return true;
    qint64 left = timeoutMs - elapsed.elapsed();
    if (left <= 0 || !pump(static_cast<int>(std::min<qint64>(left, 100))))
      return false;
  }
}

TaskResult GuiProgram::finish(int timeoutMs) {
  TaskResult result;
  if (pid_ <= 0) {
    result.spawnError = ESRCH;
    result.error = error_;
    return result;
  }
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  size_t before = lines_.size();
  QElapsedTimer elapsed;
  elapsed.start();
  int status = 0;
  bool ended = false;
  while (!ended) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    if (elapsed.elapsed() > timeoutMs)
      break;
    pump(20);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    result.error = "the program did not end within " + std::to_string(timeoutMs) + " ms and was killed\n";
  }
  pid_ = -1;
  while (pump(0)) {
  }
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.terminationSignal = WTERMSIG(status);
  for (size_t i = before; i < lines_.size(); i++)
    result.output += lines_[i] + "\n";
  result.error += testsupport::read_file(stderrPath_);
  return result;
}

TaskResult XSession::run(const std::vector<std::string> &argv) {
  TaskOptions options;
  options.environment = server_.environmentForTools();
  TaskResult r = run_task(argv, options);
  EXPECT_TRUE(r.succeeded()) << joined(argv) << " failed (status " << r.exitStatus << ", signal "
                             << r.terminationSignal << ", spawn " << r.spawnError << ")\n"
                             << r.output << r.error;
  return r;
}

TaskResult XSession::xdotool(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string XSession::waitForWindow(const std::string &title, int timeoutMs) {
  // xdotool's --sync waits without end: coreutils' timeout bounds it.
  std::string seconds = std::to_string((timeoutMs + 999) / 1000);
  TaskResult r = run({"timeout", seconds, "xdotool", "search", "--sync", "--onlyvisible", "--name", title});
  std::string id = r.output.substr(0, r.output.find('\n'));
  return r.succeeded() ? id : std::string();
}

bool XSession::focus(const std::string &window) { return xdotool({"windowfocus", "--sync", window}).succeeded(); }

bool XSession::click(QPoint p, int button) {
  return xdotool({"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()), "click",
                  std::to_string(button)})
      .succeeded();
}

bool XSession::key(const std::string &keys) { return xdotool({"key", keys}).succeeded(); }

bool XSession::type(const std::string &text) { return xdotool({"type", "--", text}).succeeded(); }

QImage XSession::screenshot(const std::string &name, const std::string &window) {
  std::string path = artefactFolder() + "/" + name + ".png";
  if (!run({"import", "-window", window, "png:" + path}).succeeded())
    return {};
  recordArtefact(path);
  QImage image(QString::fromStdString(path));
  EXPECT_FALSE(image.isNull()) << "cannot read the screenshot " << path;
  return image;
}

::testing::AssertionResult XSession::waitForPixel(QPoint p, const QColor &colour, const std::string &name,
                                                  int tolerance, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (;;) {
    QImage shot = screenshot(name);
    ::testing::AssertionResult seen = colourIs(shot, p, colour, tolerance);
    if (seen || shot.isNull() || elapsed.elapsed() > timeoutMs)
      return seen << " (screenshot " << artefactFolder() << "/" << name << ".png)";
    pollfd none{};
    poll(&none, 0, 50);
  }
}

} // namespace uitest
