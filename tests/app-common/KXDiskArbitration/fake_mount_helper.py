#!/usr/bin/env python3
"""A fake root helper for the mount road and the helper-backed device steps.

Started by the helper client like the helper (its standard input and output
are one socket).  Reads the 32-byte authorisation, then logs every request
line (without its id) to $FAKE_HELPER_LOG and answers it from
$FAKE_HELPER_REPLIES: lines "VERB STATUS [DATA]", the first line whose VERB
is the request's first token deciding; DATA, when given, comes back as the
reply's data.  Requests without a line are answered 0.
"""
import os
import socket

sock = socket.socket(fileno=0)
log = open(os.environ['FAKE_HELPER_LOG'], 'a', buffering=1)
replies = {}
with open(os.environ['FAKE_HELPER_REPLIES']) as table:
    for entry in table:
        parts = entry.rstrip('\n').split(' ', 2)
        if len(parts) >= 2 and parts[0] not in replies:
            replies[parts[0]] = (int(parts[1]), parts[2].encode() if len(parts) == 3 else None)

pending = b''
while len(pending) < 32:
    chunk = sock.recv(4096)
    if not chunk:
        break
    pending += chunk
pending = pending[32:]

while True:
    while b'\n' not in pending:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit(0)
        pending += chunk
    text, _, pending = pending.partition(b'\n')
    ident, _, rest = text.decode('utf-8', 'replace').partition(' ')
    log.write(rest + '\n')
    status, data = replies.get(rest.split(' ')[0], (0, None))
    if data is None:
        sock.sendall(b'%s REPLY %d\n' % (ident.encode(), status))
    else:
        sock.sendall(b'%s REPLY %d %d\n' % (ident.encode(), status, len(data)) + data + b'\n')
