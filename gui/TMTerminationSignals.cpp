/*
 * Carries termination signals out of the handler through a non-blocking pipe: the handler writes
 * one byte, and the main run loop's source drains the pipe and asks the application to terminate.
 * The handler calls nothing but write, since few functions may be called in a signal handler.
 */
#include "gui/TMTerminationSignals.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app-common/KXApp/ui/KXApplication.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"

namespace gui {

namespace {

int g_pipe[2] = {-1, -1};
unsigned long g_requests = 0;

void onSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request.
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

void serveRequests(short) {
  char bytes[64];
  bool requested = false;
  // Reading until the pipe is empty merges signals that arrived together into one request.
  while (read(g_pipe[0], bytes, sizeof bytes) > 0)
    requested = true;
  if (!requested)
    return;
  g_requests++;
  if (KXApplication *app = KXApplication::instance())
    app->terminate();
}

} // namespace

void TMRouteTerminationSignals() {
  if (g_pipe[0] >= 0)
    return;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_printf("Termination signals: pipe: %s", strerror(errno));
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  // The reading end is served before the first handler is installed.
  RunLoop::main().addDescriptorSource(g_pipe[0], POLLIN, serveRequests, kRunLoopCommonModes);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaction(signal, &action, nullptr);
}

unsigned long TMTerminationRequests() { return g_requests; }

} // namespace gui
