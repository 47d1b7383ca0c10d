#!/usr/bin/env python3
"""Checks a whole interface answer read from a file: the HTTP head, then a body whose elements
nest and close as HTML wants them (python's html.parser, with a stack of the open elements), and
whose data islands (<XML id=NAME>...</XML>) each parse as XML. Prints one line per island, the
island's name and how many elements of each name it holds, in the order they first appear:
    CONFIG Data=1 sts=34 stsct=432 scant=1 bdav=1 bdavset=2 bdavK=1 bdavkset=2
and exits 0; prints what is wrong and exits 1 otherwise."""
import re
import sys
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

# The closing text every generated page ends with. The details and command pages close their own
# document before it, so there it stands after "</html>" and is left out of the nesting check.
PAGE_END = ('</body><HEAD><META HTTP-EQUIV="PRAGMA" CONTENT="NO-CACHE"><META HTTP-EQUIV="Expires" '
            'CONTENT="-1"></HEAD></html>' + " " * 29)
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class Nesting(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.faults = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.open or self.open[-1] != tag:
            line, column = self.getpos()
            self.faults.append("</%s> at %d:%d closes %s" % (tag, line, column, self.open[-3:]))
            if tag in self.open:
                del self.open[len(self.open) - 1 - self.open[::-1].index(tag):]
            return
        self.open.pop()


def main(path):
    data = open(path, "rb").read()
    head, sep, body = data.partition(b"\r\n\r\n")
    faults = []
    if not sep or not re.match(rb"HTTP/1\.[01] \d{3} ", head):
        faults.append("no HTTP head")
    if b"\0" in body:
        faults.append("a NUL in the body")
    text = body.decode("utf-8", errors="strict")
    nesting = Nesting()
    closed = text.endswith("</html>" + PAGE_END)
    nesting.feed(text[:-len(PAGE_END)] if closed else text)
    nesting.close()
    faults += nesting.faults
    if nesting.open:
        faults.append("left open at the end: %s" % nesting.open)
    islands = list(re.finditer(r"<XML id=(\w+)>(.*?)</XML>", text, re.S))
    if text.count("<XML id=") != len(islands):
        faults.append("an island without its closing tag")
    lines = []
    for island in islands:
        try:
            root = ET.fromstring(island.group(2).strip())
        except ET.ParseError as e:
            faults.append("island %s: %s" % (island.group(1), e))
            continue
        counts = {}
        for element in root.iter():
            counts[element.tag] = counts.get(element.tag, 0) + 1
        lines.append(island.group(1) + " " + " ".join("%s=%d" % kv for kv in counts.items()))
    if faults:
        print("\n".join(faults))
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
