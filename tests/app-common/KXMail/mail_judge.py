#!/usr/bin/env python3
"""Reads what the mail library wrote with Python's standard library alone.

mail_judge.py message FILE OUT   the message's first part's get_content() to
                                 OUT/text, attachment i's get_filename() to
                                 OUT/attachment-i.name and its bytes to
                                 OUT/attachment-i.data
mail_judge.py headers DIR        for each DIR/NAME.eml, str() of its Subject
                                 header to DIR/NAME.value
mail_judge.py decode DIR         DIR/NAME.qp by quopri.decodestring, NAME.b64
                                 by base64.b64decode, NAME.b64url by
                                 base64.b64decode with altchars "-_", each to
                                 DIR/NAME.out

Exits 2 with the parser's defects on standard error when it found any.
"""
import base64
import email
import email.policy
import os
import quopri
import sys


def fail(what):
    print(what, file=sys.stderr)
    sys.exit(2)


def message(path, out):
    with open(path, 'rb') as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    defects = [(part.get_content_type(), d) for part in msg.walk() for d in part.defects]
    if defects:
        fail('defects: %r' % defects)
    if not msg.is_multipart():
        fail('not multipart: %s' % msg.get_content_type())
    parts = list(msg.iter_parts())
    with open(os.path.join(out, 'text'), 'wb') as f:
        f.write(parts[0].get_content().encode('utf-8'))
    for i, part in enumerate(parts[1:]):
        name = part.get_filename()
        if name is None:
            fail('attachment %d has no file name' % i)
        with open(os.path.join(out, 'attachment-%d.name' % i), 'wb') as f:
            f.write(name.encode('utf-8'))
        with open(os.path.join(out, 'attachment-%d.data' % i), 'wb') as f:
            f.write(part.get_content())


def headers(folder):
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith('.eml'):
            continue
        path = os.path.join(folder, entry)
        with open(path, 'rb') as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        subject = msg['Subject']
        if subject is None:
            fail('%s: no Subject' % entry)
        if msg.defects or subject.defects:
            fail('%s: defects %r %r' % (entry, msg.defects, subject.defects))
        with open(path[:-4] + '.value', 'wb') as f:
            f.write(str(subject).encode('utf-8', 'surrogateescape'))


def decode(folder):
    for entry in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(entry)
        with open(os.path.join(folder, entry), 'rb') as f:
            data = f.read()
        if ext == '.qp':
            out = quopri.decodestring(data)
        elif ext == '.b64':
            out = base64.b64decode(data)
        elif ext == '.b64url':
            out = base64.b64decode(data, altchars=b'-_')
        else:
            continue
        with open(os.path.join(folder, stem + '.out'), 'wb') as f:
            f.write(out)


def main(argv):
    if len(argv) == 4 and argv[1] == 'message':
        message(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == 'headers':
        headers(argv[2])
    elif len(argv) == 3 and argv[1] == 'decode':
        decode(argv[2])
    else:
        fail(__doc__)


if __name__ == '__main__':
    main(sys.argv)
