#!/usr/bin/python3
# A minimal Secret Service for the tests of the secret-store look-up: it
# answers searches and item properties, and logs every call so that a test
# can tell that no secret was asked for and nothing was unlocked.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROPERTIES = 'org.freedesktop.DBus.Properties'
SERVICE = 'org.freedesktop.Secret.Service'
ITEM = 'org.freedesktop.Secret.Item'

log = open(sys.argv[1], 'a', buffering=1)
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()

ITEMS = [
    {'server': sys.argv[2], 'protocol': 'https', 'authtype': 'form', 'user': 'me@example.com'},
    {'server': 'elsewhere.example', 'protocol': 'https', 'authtype': 'form', 'user': 'wrong@example.com'},
    {'server': sys.argv[2], 'protocol': 'ftp', 'authtype': 'form', 'user': 'ftp@example.com'},
]


class Item(dbus.service.Object):
    def __init__(self, path, attributes):
        super().__init__(bus, path)
        self.attributes = attributes

    def properties(self):
        return {
            'Attributes': dbus.Dictionary(self.attributes, signature='ss'),
            'Label': 'password',
            'Locked': dbus.Boolean(False),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        log.write('Item.Get %s\n' % name)
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        log.write('Item.GetAll\n')
        return self.properties()

    @dbus.service.method(ITEM, in_signature='o', out_signature='(oayays)')
    def GetSecret(self, session):
        log.write('GetSecret\n')
        return (session, b'', b'secret', 'text/plain')


class Service(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, '/org/freedesktop/secrets')
        self.items = [Item('/org/freedesktop/secrets/collection/login/%d' % i, a) for i, a in enumerate(ITEMS)]

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        log.write('Service.Get %s\n' % name)
        return dbus.Array([], signature='o')

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        log.write('Service.GetAll\n')
        return {'Collections': dbus.Array([], signature='o')}

    @dbus.service.method(SERVICE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        log.write('SearchItems %s\n' % sorted(attributes.items()))
        found = [i.__dbus_object_path__ for i in self.items
                 if all(i.attributes.get(k) == v for k, v in attributes.items())]
        return (dbus.Array(found, signature='o'), dbus.Array([], signature='o'))

    @dbus.service.method(SERVICE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, argument):
        log.write('OpenSession\n')
        return (dbus.String('', variant_level=1), '/org/freedesktop/secrets/session/1')

    @dbus.service.method(SERVICE, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        log.write('Unlock\n')
        return (objects, '/')

    @dbus.service.method(SERVICE, in_signature='aoo', out_signature='a{o(oayays)}')
    def GetSecrets(self, items, session):
        log.write('GetSecrets\n')
        return {}


service = Service()
name = dbus.service.BusName('org.freedesktop.secrets', bus)
log.write('ready\n')
GLib.MainLoop().run()
