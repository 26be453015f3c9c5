// SIGTERM, SIGINT and SIGHUP as the application's terminate request: the
// signal handler only wakes the main run loop, where the request goes down
// the terminate road (the application delegate is asked, and may refuse,
// as for Quit).  A refused request is not carried out later.
#pragma once

namespace gui {

// Installs the handlers and the main run loop's source; later calls do
// nothing.  Main thread, with the application made.
void TMRouteTerminationSignals();

// Requests received so far (tests).
unsigned long TMTerminationRequests();

} // namespace gui
