"""Members in any encoding, declared or carried, against libxml2's costs that grow with the square of a tag's
attributes and of the namespaces in scope: the mending pass bounds both in UTF-8, so a member in another encoding
is decoded to UTF-8 first and read as that text. Each hostile case runs in a child process whose CPU time is
limited to a few seconds (the shapes took libxml2 seconds to minutes before): it must answer, and answer as the
same text in UTF-8 does."""
import json
import pathlib
import resource
import subprocess
import sys

import pytest

from velquin import _gridwell as G
from velquin import _holdermotive as H
from velquin import _keyfiling as K

GROUP = "<TABLE-GROUP ACLASS='RPT_RSN'>"


def attributes_shape():
    """One reason cell of 80,000 attributes (libxml2 alone: some 12 s)."""
    attrs = "".join(f" a{i}='1'" for i in range(80_000))
    return f"<D>{GROUP}<TR><TD AUNIT='RPT_RSN'{attrs}>r</TD></TR></TABLE-GROUP></D>"


def namespaces_shape():
    """1,000 nested elements declaring 200 namespaces each, then plain elements (libxml2 alone: some 7 s)."""
    decl = "<E " + " ".join(f"xmlns:p{i}='u{i}'" for i in range(200)) + ">"
    return f"<D>{GROUP}" + decl * 1_000 + "<x/>" * 100_000 + "</D>"


SHAPES = {"attributes": attributes_shape, "namespaces": namespaces_shape}


def xml_decl(name):
    return f"<?xml version='1.0' encoding='{name}'?>"


def codec(name, mark=b""):
    return lambda text: mark + text.encode(name)


# name -> (the bytes of a text, what precedes the text, whether libxml2 reads the member at all)
ENCODINGS = {
    "iso-8859-1": (codec("latin-1"), xml_decl("ISO-8859-1"), True),
    "utf-16le-bom": (codec("utf-16-le"), "\ufeff" + xml_decl("UTF-16"), True),
    "utf-16be-bom": (codec("utf-16-be"), "\ufeff" + xml_decl("UTF-16"), True),
    "utf-16le": (codec("utf-16-le"), xml_decl("UTF-16"), True),  # found from "<?" alone
    "utf-16be": (codec("utf-16-be"), xml_decl("UTF-16"), True),
    "utf-16-no-declaration": (codec("utf-16-le"), "\ufeff", True),
    "ucs-4be": (codec("utf-32-be"), xml_decl("UCS-4"), True),
    "ucs-4le": (codec("utf-32-le"), xml_decl("UCS-4"), False),  # libxml2's converter for it is the big-endian one
    "ebcdic-037": (codec("cp037"), xml_decl("IBM037"), True),
    "ebcdic-500": (codec("cp500"), xml_decl("IBM500"), True),
    "ebcdic-undeclared": (codec("cp037"), "<?xml version='1.0'?>", True),
    "utf-7": (codec("utf-7"), xml_decl("UTF-7"), True),  # markup may hide in base64 runs
    "shift_jis": (codec("shift_jis"), xml_decl("Shift_JIS"), True),
    "utf-8-labelled-utf-16": (codec("utf-8"), xml_decl("UTF-16"), True),  # libxml2 reads it as UTF-8
    "utf-8-mark-declared-latin-1": (codec("latin-1", b"\xef\xbb\xbf"), xml_decl("ISO-8859-1"), True),
    "unknown-declared": (codec("utf-8"), xml_decl("x-no-such-encoding"), False),  # libxml2 stops there
    "unknown-declaration-unread": (codec("utf-8"), "<?xml version='1.0' standalone='no' encoding='x-no-such'?>",
                                   True),  # libxml2 reads no encoding there: UTF-8
    "str": (None, "", True),
}

CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_CPU, (int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_CPU)[1]))
sys.path[:0] = [sys.argv[2], sys.argv[3]]
import test_hostile_encodings as T
print(json.dumps(T.readings(T.member(sys.argv[4], sys.argv[5]))))
"""


def member(encoding, shape):
    encode, head, _ = ENCODINGS[encoding]
    text = head + SHAPES[shape]()
    return text if encode is None else encode(text)


def readings(data):
    """What each reader makes of the member, as plain values."""
    details = H.parse_change_details(data)
    form = K.parse_form(data)
    return {"holdermotive": [details["status"], [l["reason"] for l in details["lines"]]],
            "gridwell": [t.rows for t in G.extract_gridwell(data)],
            "keyfiling": [len(form.tables), len(form.entries), form.text[:200]]}


def in_child(encoding, shape, cpu_seconds=5):
    """readings() of the hostile member in a child process held to `cpu_seconds` of CPU time."""
    here = pathlib.Path(__file__).resolve().parent
    package = pathlib.Path(G.__file__).resolve().parent.parent  # the package this run imports
    # Run from the test directory: the source tree's velquin/ holds no compiled module.
    child = subprocess.run([sys.executable, "-c", CHILD, str(cpu_seconds), str(package), str(here), encoding, shape],
                           capture_output=True, text=True, cwd=here, timeout=120)
    assert child.returncode == 0, (encoding, shape, child.returncode, child.stderr[-2000:])
    return json.loads(child.stdout)


NO_DOCUMENT = {"holdermotive": ["no_table", []], "gridwell": [], "keyfiling": [0, 0, ""]}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_hostile_tags_are_bounded_in_every_encoding(encoding, shape):
    got = in_child(encoding, shape)
    if not ENCODINGS[encoding][2]:
        assert got == NO_DOCUMENT
        return
    # The tag past the caps is text, as in the same text in UTF-8: the group holds no line.
    assert got["holdermotive"] == ["no_lines", []]
    assert got == readings(SHAPES[shape]().encode())


REPORT = (f"<D><P>R&D <당기></P>{GROUP}<TABLE><TR><TD AUNIT='RPT_RSN'>Buy (+)</TD>"
          "<TD AUNIT='MDF_STK_CNT'>1,000</TD><TD AUNIT='RMK'>a &amp; b</TD></TR></TABLE></TABLE-GROUP></D>")


@pytest.mark.parametrize("paragraphs", [0, 30_000])  # many: the member is decoded in many pieces
@pytest.mark.parametrize("encoding", [e for e in ENCODINGS if ENCODINGS[e][2]])
def test_a_report_reads_alike_in_every_encoding(encoding, paragraphs):
    encode, head, _ = ENCODINGS[encoding]
    for hangul in (True, False):  # Hangul where the encoding has it
        filler = "".join(f"<P>line {i} {'été 日本 가나' if hangul else 'ete'}</P>" for i in range(paragraphs))
        text = "<D>" + filler + (REPORT if hangul else REPORT.replace("<당기>", "<Note>"))[3:]
        try:
            data = head + text if encode is None else encode(head + text)
            break
        except UnicodeEncodeError:
            continue
    want = readings(text.encode())
    assert want["holdermotive"] == ["ok", ["Buy (+)"]]
    assert readings(data) == want
