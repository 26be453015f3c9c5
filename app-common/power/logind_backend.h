// The power backend on systemd-logind, over the system bus (sd-bus, which
// takes the bus from DBUS_SYSTEM_BUS_ADDRESS when it is set).
//
// logind asks nobody before sleeping or powering off; programs hold
// inhibitors instead.  So while registered the backend asks the questions
// itself, once when its source is first added to a run loop and then every
// second on that loop: kIOMessageCanSystemSleep and
// kIOMessageCanSystemPowerOff, holding a "block" inhibitor for "sleep", or
// for "shutdown", while the answer is cancel.  It also holds a "delay"
// inhibitor for sleep and shutdown, so that PrepareForSleep(true) and
// PrepareForShutdown(true) arrive as kIOMessageSystemWillSleep and
// kIOMessageSystemWillPowerOff before the machine goes; the acknowledgement
// releases the delay (logind cannot be refused then, so cancel acts as
// allow).  PrepareForSleep(false) is kIOMessageSystemHasPoweredOn and
// PrepareForShutdown(false) kIOMessageSystemWillNotPowerOff; both take the
// delay inhibitor again.  logind does not tell a restart from a power-off:
// kIOMessageSystemWillRestart is never sent.
//
// Requests: "rrst" calls Reboot(true), "rsdn" PowerOff(true), "slep"
// Suspend(true) and "logo" TerminateSession of this process's session, each
// allowing interactive authorisation.
#pragma once

#include <memory>

#include "app-common/power/power_backend.h"

std::shared_ptr<KXPowerBackend> make_logind_power_backend();
