#!/usr/bin/python3
"""A polkit authentication agent for tests, run as root on the system bus.

    fake_polkit_agent.py PID START UID approve|cancel LOG

registers itself for the process PID (start time START, user UID) and
answers every dialog polkitd asks it to show: "approve" authenticates the
first identity offered (AuthenticationAgentResponse2, which only root may
call), "cancel" dismisses it.  LOG gets one line per event:
    begin ACTION MESSAGE  (the message with its LFs as blanks)
    end ACTION approve|cancel
and "ready" is printed on standard output once the agent is registered.  It
runs until it is terminated.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT_PATH = "/com/osgrove_systems/tamsel/TestAgent"


class Agent(dbus.service.Object):
    def __init__(self, bus, authority, answer, log):
        super().__init__(bus, AGENT_PATH)
        self.authority = authority
        self.answer = answer
        self.log = log

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent",
                         in_signature="sssa{ss}sa(sa{sv})", out_signature="",
                         async_callbacks=("reply", "error"))
    def BeginAuthentication(self, action_id, message, icon_name, details, cookie, identities, reply, error):
        self.note("begin %s %s" % (action_id, message.replace("\n", " ")))

        def finish():
            if self.answer == "approve":
                try:
                    self.authority.AuthenticationAgentResponse2(
                        dbus.UInt32(0), cookie, identities[0],
                        dbus_interface="org.freedesktop.PolicyKit1.Authority")
                except dbus.DBusException as e:
                    self.note("response failed %s" % e)
                self.note("end %s approve" % action_id)
                reply()
            else:
                self.note("end %s cancel" % action_id)
                error(dbus.DBusException("cancelled by the test agent",
                                         name="org.freedesktop.PolicyKit1.Error.Cancelled"))
            return False

        # Answer from the main loop, as a real dialog would, so that a
        # second dialog could open meanwhile if polkit allowed it.
        GLib.timeout_add(50, finish)

    @dbus.service.method("org.freedesktop.PolicyKit1.AuthenticationAgent",
                         in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        self.note("cancelled by polkit")


def main():
    pid, start, uid, answer, log_path = sys.argv[1:6]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    authority = bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
    log = open(log_path, "a")
    agent = Agent(bus, authority, answer, log)
    subject = ("unix-process", {"pid": dbus.UInt32(int(pid)), "start-time": dbus.UInt64(int(start)),
                                "uid": dbus.Int32(int(uid))})
    authority.RegisterAuthenticationAgent(subject, "C", AGENT_PATH,
                                          dbus_interface="org.freedesktop.PolicyKit1.Authority")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del agent


if __name__ == "__main__":
    main()
