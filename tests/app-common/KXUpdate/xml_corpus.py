#!/usr/bin/python3
"""The XML reader's oracle corpus.

generate DIR [COUNT]: writes COUNT documents DIR/doc-N.xml (trees with
prefixes, default namespaces, redeclarations in nested scopes, unbound
prefixes, attributes with and without prefixes) and beside each
DIR/doc-N.expect, what python3's xml.sax (feature_namespaces) reports of
it: one line per element, "E local {uri}", then one per attribute,
"A local {uri} value", in document order.  An unbound prefix has no
namespace: xml.sax refuses those, so it reads a copy whose root binds each
such prefix to a marker namespace, which reads as none.  The reader gives an
attribute without prefix its element's namespace: the expectation does the
same.

judge FILE: prints what defusedxml.ElementTree makes of FILE: "accepted", or the
name of the exception it raised.
"""
import io
import os
import random
import sys
import xml.sax
import xml.sax.handler

PREFIXES = ["a", "b", "c", "atom", "x"]
URIS = ["urn:one", "urn:two", "http://example.org/ns/three", "urn:four#x"]
NAMES = ["feed", "entry", "link", "title", "item", "p", "div"]
ATTRS = ["href", "rel", "type", "lang", "version", "length"]
VALUES = ["v", "1.0", "a&lt;b", "q&quot;q", "&amp;", "x y"]
MARKER = "urn:x-unbound:"


def element(rng, depth, out, used):
    name = rng.choice(NAMES)
    qname = name
    if rng.random() < 0.5:
        p = rng.choice(PREFIXES)
        used.add(p)
        qname = p + ":" + name
    decls = []
    r = rng.random()
    if r < 0.25:
        decls.append(' xmlns="%s"' % rng.choice(URIS))
    elif r < 0.3:
        decls.append(' xmlns=""')
    for p in rng.sample(PREFIXES, rng.randint(0, 2)):
        decls.append(' xmlns:%s="%s"' % (p, rng.choice(URIS)))
    attrs = []
    for local in rng.sample(ATTRS, rng.randint(0, 3)):
        value = rng.choice(VALUES)
        r = rng.random()
        if r < 0.4:
            p = rng.choice(PREFIXES)
            used.add(p)
            attrs.append(' %s:%s="%s"' % (p, local, value))
        elif r < 0.45:
            attrs.append(' xml:%s="%s"' % (local, value))
        else:
            attrs.append(' %s="%s"' % (local, value))
    # declarations and attributes interleaved, as feeds write them
    parts = decls + attrs
    rng.shuffle(parts)
    out.append("<" + qname + "".join(parts))
    children = rng.randint(0, 3) if depth < 5 else 0
    if children == 0 and rng.random() < 0.5:
        out.append("/>")
        return
    out.append(">")
    for _ in range(children):
        if rng.random() < 0.3:
            out.append("text &amp; more")
        element(rng, depth + 1, out, used)
    out.append("</" + qname + ">")


def document(rng):
    out, used = [], set()
    element(rng, 0, out, used)
    return "".join(out), used


def replace_again(value):
    # the standard entities replaced once more; an "&" with no name before
    # a ";" or the end is dropped (the corpus's values hold no other forms)
    out, i = "", 0
    standard = {"lt": "<", "gt": ">", "amp": "&", "apos": "'", "quot": '"'}
    while i < len(value):
        if value[i] != "&":
            out += value[i]
            i += 1
            continue
        end = value.find(";", i + 1)
        end = len(value) if end < 0 else end
        name = value[i + 1 : end]
        if name:
            out += standard.get(name, "&" + name + (";" if end < len(value) else ""))
            end += 1
        i = end
    return out


class Expect(xml.sax.handler.ContentHandler):
    def __init__(self):
        super().__init__()
        self.lines = []

    @staticmethod
    def ns(uri):
        if uri is None or uri.startswith(MARKER):
            return "-"
        return uri

    def startElementNS(self, name, qname, attrs):
        uri = self.ns(name[0])
        self.lines.append("E %s {%s}" % (name[1], uri))
        for (auri, local), value in attrs.items():
            # unprefixed attributes take the element's namespace; prefixed
            # ones have their value's standard entities replaced once more
            if auri is None:
                self.lines.append("A %s {%s} %s" % (local, uri, value))
            else:
                value = replace_again(value)
                self.lines.append("A %s {%s} %s" % (local, self.ns(auri), value))


def expectation(text, used):
    # bind every prefix to a marker on the root, shadowed by any real binding
    end = 1
    while text[end] not in " />":
        end += 1
    root_decls = text[: text.index(">")]
    extra = "".join(' xmlns:%s="%s%s"' % (p, MARKER, p) for p in sorted(used) if "xmlns:%s=" % p not in root_decls)
    marked = text[:end] + extra + text[end:]
    parser = xml.sax.make_parser()
    parser.setFeature(xml.sax.handler.feature_namespaces, True)
    handler = Expect()
    parser.setContentHandler(handler)
    parser.parse(io.StringIO(marked))
    return handler.lines


def generate(folder, count):
    rng = random.Random(20261218)
    for n in range(count):
        text, used = document(rng)
        with open(os.path.join(folder, "doc-%d.xml" % n), "w") as f:
            f.write(text)
        with open(os.path.join(folder, "doc-%d.expect" % n), "w") as f:
            f.write("\n".join(expectation(text, used)) + "\n")


def judge(path):
    import xml.etree.ElementTree

    import defusedxml
    import defusedxml.ElementTree

    try:
        defusedxml.ElementTree.parse(path)
        print("accepted")
    except defusedxml.DefusedXmlException as e:
        print(type(e).__name__)
    except xml.etree.ElementTree.ParseError as e:
        print("ParseError %s" % e)


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 300)
    else:
        judge(sys.argv[2])
