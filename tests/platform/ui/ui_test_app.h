// A UiApplication for the whole test program (under QT_QPA_PLATFORM=offscreen,
// set by the test's environment), and running Qt's event loop until a
// condition holds.
#pragma once

#include <functional>

namespace uitest {

// Runs QCoreApplication::exec() until `done` holds (checked between events)
// or, as a failure, until a generous timeout passes.  Answers `done()`.
bool execUntil(const std::function<bool()> &done, int timeoutMs = 30000);

// Runs `first` from Qt's event loop (a queued call), then execUntil(done).
bool execFrom(const std::function<void()> &first, const std::function<bool()> &done, int timeoutMs = 30000);

} // namespace uitest
