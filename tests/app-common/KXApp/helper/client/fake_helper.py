#!/usr/bin/env python3
"""A fake helper that writes crafted streams to the helper client.

Started by the client like the helper (its standard input and output are one
socket).  Reads the 32-byte authorisation, then plays the scenario named by
$FAKE_HELPER_SCENARIO.  Every request line it reads goes to $FAKE_HELPER_LOG,
after a first line "handshake N" (N bytes of authorisation read).
"""
import array
import os
import socket

sock = socket.socket(fileno=0)
log = open(os.environ['FAKE_HELPER_LOG'], 'a', buffering=1)
pending = b''


def read_exact(n):
    global pending
    while len(pending) < n:
        chunk = sock.recv(4096)
        if not chunk:
            break
        pending += chunk
    data, pending = pending[:n], pending[n:]
    return data


def line():
    """The next request line (without its LF); '' at end of input."""
    global pending
    while b'\n' not in pending:
        chunk = sock.recv(4096)
        if not chunk:
            return ''
        pending += chunk
    text, _, pending = pending.partition(b'\n')
    text = text.decode('utf-8', 'replace')
    log.write(text + '\n')
    return text


def until_end():
    while line():
        pass


def send_fds(data, fds):
    sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', fds))])


def unmatched():
    line()
    sock.sendall(b'99 REPLY 0\n1 BOGUS 3\n1 REPLY 0\n')
    until_end()


def overlong():
    line()
    sock.sendall(b'x' * 4095)
    sock.sendall(b'\n1 REPLY 5\n')
    until_end()


def stray_descriptors(count):
    line()
    sock.sendall(b'1 REPLY 0\n')
    line()
    fds = [os.open('/dev/null', os.O_RDONLY) for _ in range(count)]
    send_fds(b'\n', fds)
    for fd in fds:
        os.close(fd)
    sock.sendall(b'2 REPLY 0\n')
    until_end()


def cut_short():
    line()
    line()
    sock.sendall(b'2 REPLY 0 100\n' + b'y' * 10)
    os._exit(0)


def invalid_status():
    line()
    sock.sendall(b'1 REPLY -2147483648\n')
    until_end()


def dies_during_get_fd():
    line()
    sock.sendall(b'1 REPLY 0 -1\n')
    line()  # "1 GET_FD"
    os.kill(os.getpid(), 9)


def abort_after_descriptor():
    line()
    sock.sendall(b'1 REPLY 0 -1\n')
    while True:
        text = line()
        if not text:
            return
        if text.startswith('2 '):
            sock.sendall(b'2 REPLY 0\n')


def recorder():
    """Answers every request 0; an access request with a descriptor
    (/dev/null) fetched by GET_FD."""
    while True:
        text = line()
        if not text:
            return
        ident, _, rest = text.partition(' ')
        if rest.startswith('access '):
            sock.sendall(ident.encode() + b' REPLY 0 -1\n')
        elif rest == 'GET_FD':
            fd = os.open('/dev/null', os.O_RDWR)
            send_fds(b'\n', [fd])
            os.close(fd)
        else:
            sock.sendall(ident.encode() + b' REPLY 0\n')


SCENARIOS = {
    'recorder': recorder,
    'unmatched': unmatched,
    'overlong': overlong,
    'stray-fd': lambda: stray_descriptors(1),
    'two-fds': lambda: stray_descriptors(2),
    'cut-short': cut_short,
    'invalid-status': invalid_status,
    'dies-during-get-fd': dies_during_get_fd,
    'abort-after-descriptor': abort_after_descriptor,
}

log.write('handshake %d\n' % len(read_exact(32)))
SCENARIOS[os.environ['FAKE_HELPER_SCENARIO']]()
