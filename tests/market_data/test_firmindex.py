"""Company-code directory: records, parsing, error details, indexes and queries (no network)."""
import asyncio
import dataclasses
import inspect
import os
import pickle
import random
import re
import textwrap
import time

import lxml.etree as etree
import pytest

from support import dart
from support.scripts import UNDER_CEILINGS, run_python
from velquin import _firmindex as fi


FIELDS = dart.FIELDS
CASES = dart.HERE / "corp_cases.xml"


pytestmark = pytest.mark.usefixtures("fresh_directory")


def install(entries):
    """The directory of `entries`, as loaded."""
    fi._build_indexes(entries)
    fi._loaded_at = time.time()


def entry(code="00000001", name="회사", eng="", stock="", date=""):
    return fi.CorpEntry(code, name, eng, stock, date)


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------- records


def test_corp_entry_is_a_frozen_dataclass():
    e = fi.CorpEntry("00126380", "삼성전자", "SAMSUNG", "005930", "20240102")
    assert e == fi.CorpEntry(corp_code="00126380", corp_name="삼성전자", corp_eng_name="SAMSUNG",
                             stock_code="005930", modify_date="20240102")
    assert [f.name for f in dataclasses.fields(e)] == list(FIELDS)
    assert hash(e) == hash(("00126380", "삼성전자", "SAMSUNG", "005930", "20240102"))
    assert repr(e) == ("CorpEntry(corp_code='00126380', corp_name='삼성전자', corp_eng_name='SAMSUNG', "
                       "stock_code='005930', modify_date='20240102')")
    assert e != ("00126380", "삼성전자", "SAMSUNG", "005930", "20240102")
    assert len({e, dataclasses.replace(e), dataclasses.replace(e, stock_code="")}) == 2
    assert dataclasses.asdict(e) == dict(zip(FIELDS, ("00126380", "삼성전자", "SAMSUNG", "005930", "20240102")))
    assert pickle.loads(pickle.dumps(e)) == e
    with pytest.raises(dataclasses.FrozenInstanceError):
        e.corp_name = "x"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del e.stock_code
    with pytest.raises(TypeError):
        fi.CorpEntry("00126380", "삼성전자", "SAMSUNG", "005930")
    assert type(e).__module__ == "velquin._firmindex" and type(e).__qualname__ == "CorpEntry"


@pytest.mark.parametrize("stock, listed", [
    ("005930", True), (" 005930 ", True), ("", False), (" ", False), ("\u3000\t", False), ("A", True),
])
def test_is_listed_and_to_dict(stock, listed):
    e = entry(stock=stock)
    assert e.is_listed is listed
    d = e.to_dict()
    assert list(d) == [*FIELDS, "is_listed"] and d["stock_code"] == stock and d["is_listed"] is listed
    assert e.to_dict() is not d


def test_parsed_records_are_the_same_records():
    doc = dart.corp_xml(dart.SAMPLE_ROWS)
    parsed = fi._parse_xml(doc)
    made = [fi.CorpEntry(*(v.strip() for v in row)) for row in dart.SAMPLE_ROWS]
    assert parsed == made
    assert [hash(p) for p in parsed] == [hash(m) for m in made]
    assert [repr(p) for p in parsed] == [repr(m) for m in made]
    assert [p.is_listed for p in parsed] == [True, True, False, True, False]
    with pytest.raises(dataclasses.FrozenInstanceError):
        parsed[0].corp_code = "x"
    assert pickle.loads(pickle.dumps(parsed)) == parsed


# ---------------------------------------------------------------- parsing


def lxml_reading(data: bytes):
    """The strict parser's reading, with user entities left unexpanded (the oracle)."""
    root = etree.fromstring(data, etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False))
    out = []
    for el in root:
        if el.tag == "list":
            out.append(tuple(((c.text or "").strip() if (c := el.find(t)) is not None else "") for t in FIELDS))
    return out


def documents():
    rows = dart.SAMPLE_ROWS + [("00000009", "한글 ＡＢＣ ㈜", "Full-width ＡＢＣ", " 000009 ", "20991231")]
    return [
        ("cases", CASES.read_bytes()),
        ("euc-kr", dart.corp_xml(rows, encoding="EUC-KR")),
        ("utf-16 with mark", dart.corp_xml(rows, encoding="UTF-16")),
        ("no declaration, mark", b"\xef\xbb\xbf" + dart.corp_xml(rows).split(b"?>", 1)[1]),
        ("no list", b"<result><status>013</status><message>no data</message></result>"),
        ("root named list", b"<list><list><corp_code>1</corp_code></list></list>"),
        ("large", dart.corp_xml([(f"{i:08d}", f"회사{i}", f"Co {i}", f"{i:06d}" if i % 7 == 0 else " ",
                                  "20240101") for i in range(30000)])),
    ]


@pytest.mark.parametrize("label, data", documents(), ids=[d[0] for d in documents()])
def test_parse_reads_what_the_strict_parser_reads(label, data):
    parsed = fi._parse_xml(data)
    assert [tuple(getattr(e, f) for f in FIELDS) for e in parsed] == lxml_reading(data)
    assert all(type(e) is fi.CorpEntry for e in parsed)
    assert fi._parse_xml(bytearray(data)) == parsed and fi._parse_xml(memoryview(data)) == parsed


@pytest.mark.parametrize("data", [
    b"",
    b"   ",
    b"<result><list>",
    b"<result><list></result>",
    b"<result>\xff\xfe</result>",
    b'<?xml version="1.0" encoding="UTF-8"?><result>\xc7\xd1\xb1\xdb</result>',  # CP949 bytes
    b"<result/><second/>",
    b"<result>&undeclared;</result>",
    b'<?xml version="1.0" encoding="no-such-encoding"?><result/>',
    b"<result><list><corp_code>1</corp_code></list>" * 2,
    dart.corp_xml(dart.SAMPLE_ROWS)[:-20],
])
def test_malformed_document_raises_the_parser_error(data):
    with pytest.raises(SyntaxError) as info:
        fi._parse_xml(data)
    err = info.value
    assert type(err) is fi.XMLSyntaxError
    assert re.search(r", line \d+, column \d+$", err.msg), err.msg
    assert str(err) == f"{err.msg} (<string>, line {err.lineno})"
    with pytest.raises(etree.XMLSyntaxError):  # the oracle refuses it too
        etree.fromstring(data, etree.XMLParser(resolve_entities=False, no_network=True))


# Code for a child interpreter: a directory large enough to be parsed on a thread of its own, as a
# document, as the cache file under VELQUIN_HOME and as DART's archive behind a stand-in for the download.
DIRECTORY_CHILD = """
import asyncio, io, zipfile
from velquin import _firmindex as fi, _http
doc = b"<result>" + b"".join(
    b"<list><corp_code>%08d</corp_code><corp_name>n%d</corp_name><stock_code> </stock_code>"
    b"<modify_date>20200101</modify_date></list>" % (i, i) for i in range(40000)) + b"</result>"
fi._cache_path().write_bytes(doc)
packed = io.BytesIO()
with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("CORPCODE.xml", doc)
async def get_bytes(path, **kwargs):
    return packed.getvalue()
_http.get_bytes = get_bytes
loop = asyncio.new_event_loop()
def load_from_cache():
    async def no_download():
        raise AssertionError("a good cache file was passed over for a download")
    fi._loaded_at, fi._failed_at, fi._download_firmindex = 0.0, 0.0, no_download
    loop.run_until_complete(fi.ensure_loaded())
    return len(fi._by_firmindex)
"""


@pytest.mark.parametrize("call", [
    "fi._parse_xml(doc)",
    "fi.cache_diagnosis()",
    "loop.run_until_complete(fi._download_firmindex())",
    "load_from_cache()",
])
def test_memory_running_out(call, tmp_path):
    # Under address-space ceilings from nothing to what the call needs, each gives its full result or
    # raises MemoryError. libxml2 running out of memory inside its input buffer once ended a parse with
    # no entries at all, returned as a directory without companies, and on the parsing thread it could
    # end the process; the diagnosis called a good cache file unparseable, the load took it for a
    # missing one, and the download raised RuntimeError.
    code = UNDER_CEILINGS + DIRECTORY_CHILD + f"print(outcomes_under_ceilings(lambda: {call}))\n"
    proc = run_python(code, cwd=tmp_path, timeout=300, VELQUIN_HOME=str(tmp_path / "home"))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[0] == "['MemoryError', 'read']", proc.stdout


def test_parse_refuses_text():
    with pytest.raises(TypeError):
        fi._parse_xml("<result/>")


# ---------------------------------------------------------------- error detail


def reference_detail(raw: bytes, limit: int = 200) -> str:
    if not raw:
        return "빈 응답"
    text = " ".join(raw[:limit].decode("utf-8", "replace").split())
    return re.sub(r"(crtfc_key\s*=\s*)([0-9A-Za-z]{4,})", r"\1***", text, flags=re.I)


@pytest.mark.parametrize("raw, limit, expected", [
    (b"", 200, "빈 응답"),
    (b" \r\n\t ", 200, ""),
    (b'{"status":"013","message":"\xec\xa1\xb0\xed\x9a\x8c\xeb\x90\x9c \xeb\x8d\xb0\xec\x9d\xb4\xed\x84\xb0\xea\xb0\x80 '
     b'\xec\x97\x86\xec\x8a\xb5\xeb\x8b\x88\xeb\x8b\xa4."}', 200, '{"status":"013","message":"조회된 데이터가 없습니다."}'),
    (b"line one\n\n  line\ttwo  ", 200, "line one line two"),
    (b"GET /api/corpCode.xml?CRTFC_KEY = AbCd1234&x=1 crtfc_key=abc crtfc_key=abcd", 200,
     "GET /api/corpCode.xml?CRTFC_KEY = ***&x=1 crtfc_key=abc crtfc_key=***"),
    (("가" * 67).encode(), 200, "가" * 66 + "\ufffd"),
    (b"x" * 300, 200, "x" * 200),
    (b"abcdef", 3, "abc"),
    (b"\xff\xfeok", 200, "\ufffd\ufffdok"),
])
def test_error_detail_from_bytes(raw, limit, expected):
    assert fi._error_detail_from_bytes(raw, limit) == expected == reference_detail(raw, limit)


def test_error_detail_default_limit_and_pattern():
    raw = b"crtfc_key=" + b"k" * 300
    assert fi._error_detail_from_bytes(raw) == reference_detail(raw) == "crtfc_key=***"
    assert fi._BODY_SECRET_RE.pattern == r"(crtfc_key\s*=\s*)([0-9A-Za-z]{4,})"
    assert fi._BODY_SECRET_RE.flags & re.I


@pytest.mark.parametrize("text", [
    "crtfc_key=ABCD", "CrTfC_kEy\u3000=\u2003abcd1234", "crtfc_key=abcd-efgh", "crtfc_key=ſſſſ",
    "crtfc_key=\u212aaaa", "crtfc_key==abcd", "crtfc_keyabcd", "xcrtfc_key=1234567",
])
def test_body_secret_twin_agrees_with_the_host(text):
    raw = text.encode()
    assert fi._error_detail_from_bytes(raw) == fi._BODY_SECRET_RE.sub(r"\1***", " ".join(text.split()))


# ---------------------------------------------------------------- cache file


def test_module_constants_and_state():
    assert fi._CACHE_FILE == "corpCode.xml"
    assert fi._TTL_SECONDS == 604800 and type(fi._TTL_SECONDS) is int
    assert fi._FAILURE_COOLDOWN_SECONDS == 60.0 and type(fi._FAILURE_COOLDOWN_SECONDS) is float
    assert isinstance(fi._lock, asyncio.Lock)


def test_cache_path_creates_its_folder(tmp_path, monkeypatch):
    home = tmp_path / "home"
    path = fi._cache_path()
    assert path == home / "cache" / "corpCode.xml" and path.parent.is_dir() and not path.exists()
    assert fi._cache_path() == path  # an existing folder is no failure
    monkeypatch.setenv("VELQUIN_HOME", str(tmp_path / "blocked"))
    (tmp_path / "blocked").mkdir()
    (tmp_path / "blocked" / "cache").write_text("a file where the folder goes")
    with pytest.raises(FileExistsError):
        fi._cache_path()


@pytest.mark.parametrize("age, fresh", [(None, False), (604799, True), (604800, False), (604801, False),
                                        (-3600, True), (0, True)])
def test_cache_freshness(tmp_path, monkeypatch, age, fresh):
    path = tmp_path / "corpCode.xml"
    now = 1_700_000_000.0
    if age is not None:
        path.write_bytes(b"x")
        os.utime(path, (now - age, now - age))
    monkeypatch.setattr(time, "time", lambda: now)
    assert fi._is_cache_fresh(path) is fresh


# ---------------------------------------------------------------- indexes


def test_build_indexes_rules():
    a = entry("00000001", "Alpha", stock="000001")
    a2 = entry("00000001", "Alpha Two", stock="000002")
    b = entry("00000002", "ALPHA", stock=" ")
    c = entry("", "무코드", stock="000003")
    d = entry("00000004", "", stock="000001")
    e = entry("00000005", "alpha")
    old = fi._by_firmindex
    install([a, b, a2, c, d, e])
    assert list(fi._by_firmindex.items()) == [("00000001", a2), ("00000002", b), ("00000004", d), ("00000005", e)]
    assert list(fi._by_stock_code.items()) == [("000001", d), ("000002", a2), ("000003", c)]
    assert list(fi._by_name_lower.items()) == [("alpha", [a, b, e]), ("alpha two", [a2]), ("무코드", [c])]
    assert fi._by_firmindex["00000001"] is a2 and fi._by_name_lower["alpha"][1] is b
    assert old == {}  # the old mappings are not changed
    install([])
    assert fi._by_firmindex == fi._by_stock_code == fi._by_name_lower == {}


@pytest.mark.parametrize("name", [
    "삼성전자", "SK하이닉스", "LG Display", "(주)KT&G", "ＡＢＣ전자", "İstanbul Holding", "ΣΟΦΙΑΣ", "ΑΣ Σ",
    "Ærø ÀB", "ǅemal", "ﬁne ŉ", "中國工商", "ㄱㄴ Jamo", "\U0001d400 Math", "ⅫⅣ", "ẞtraße", "A\u0307B",
])
def test_name_keys_are_python_lower(name):
    e = entry(name=name)
    install([e])
    assert list(fi._by_name_lower) == [name.lower()]
    assert type(next(iter(fi._by_name_lower))) is str


def test_build_indexes_takes_any_records():
    class Like:
        def __init__(self, code, name, stock):
            self.corp_code, self.corp_name, self.stock_code = code, name, stock
            self.corp_eng_name = self.modify_date = ""

        @property
        def is_listed(self):
            return bool(self.stock_code.strip())

    x, y = Like("1", "X", "001"), Like("2", "x", "")
    fi._build_indexes((x, y))
    assert fi._by_firmindex == {"1": x, "2": y} and fi._by_stock_code == {"001": x}
    assert fi._by_name_lower == {"x": [x, y]}


# ---------------------------------------------------------------- queries

DIRECTORY = [
    entry("00126380", "삼성전자", "SAMSUNG", "005930", "20240102"),
    entry("00126381", "삼성전자서비스", stock=""),
    entry("00126382", "삼성전자판매", stock="000810"),
    entry("00164779", "SK하이닉스", stock="000660"),
    entry("00401731", "LG전자", stock="066570"),
    entry("00401732", "lg전자", stock=""),
    entry("00401733", "LG전자서비스", stock="A00001"),
    entry("00000001", "코드 없는 이름", stock=""),
    entry("00126380", "삼성전자 본사", stock=""),  # a second record of a known code
    entry("00000002", "", stock="123456"),
]


@pytest.fixture
def loaded():
    install(DIRECTORY)
    return DIRECTORY


def reference_search(entries, query, listed_only=True, limit=20):
    """The search's rule: every match ranked (exact name, then listed companies among the
    other matching names, then the rest; each in directory order), each code once, then cut."""
    by_name = {}
    for e in entries:
        if e.corp_name:
            by_name.setdefault(e.corp_name.lower(), []).append(e)
    key = query.strip(" ").lower()
    if not key:
        return []
    exact = list(by_name.get(key, []))
    partial = [e for name, recs in by_name.items() if name != key and key in name for e in recs]
    ranked = exact + [e for e in partial if e.is_listed] + [e for e in partial if not e.is_listed]
    out, seen = [], set()
    for e in ranked:
        if listed_only and not e.is_listed:
            continue
        if e.corp_code in seen:
            continue
        seen.add(e.corp_code)
        out.append(e)
        if len(out) >= limit:
            break
    return out


@pytest.mark.parametrize("query, kwargs, expected", [
    ("삼성전자", {}, ["00126380", "00126382"]),
    ("삼성전자", {"listed_only": False}, ["00126380", "00126382", "00126381"]),  # listed before the rest
    (" 삼성전자  ", {"listed_only": False, "limit": 2}, ["00126380", "00126382"]),
    ("lg전자", {"listed_only": False}, ["00401731", "00401732", "00401733"]),  # two exact, then the partial
    ("Lg전자", {"listed_only": False, "limit": 1}, ["00401731"]),
    ("lg전자", {"limit": 2}, ["00401731", "00401733"]),  # the unlisted exact match makes room
    ("삼성", {"listed_only": False}, ["00126380", "00126382", "00126381"]),  # same code once
    ("전자 본사", {"listed_only": False}, ["00126380"]),
    ("\t삼성전자", {}, []),  # only blanks are removed
    ("삼성 전자", {}, []),
    ("   ", {}, []),
    ("", {"listed_only": False}, []),
    ("없는 회사", {}, []),
    ("자", {"listed_only": False, "limit": 1}, ["00126380"]),
])
def test_search_by_name(loaded, query, kwargs, expected):
    got = run(fi.search_by_name(query, **kwargs))
    assert [e.corp_code for e in got] == expected
    assert got == reference_search(loaded, query, **kwargs)
    assert all(any(g is d for d in loaded) for g in got)  # the directory's own records


def namesakes_directory():
    """A few hundred "한빛" companies: the exact name held by an unlisted and a listed company,
    240 unlisted companies first in the directory, 30 listed ones after them, the last of
    them the best known; plus companies of other names."""
    exact = [entry("30000000", "한빛", stock=""), entry("30000001", "한빛", stock="300001")]
    unlisted = [entry(f"1{i:07d}", f"한빛{i}유동화", stock=" ") for i in range(240)]
    listed = [entry(f"2{i:07d}", f"(주)한빛{i}", stock=f"{i + 1:06d}") for i in range(29)]
    listed.append(entry("20009999", "한빛전자", stock="099999"))
    others = [entry(f"4{i:07d}", f"다른회사{i}", stock=f"4{i:05d}") for i in range(50)]
    directory = unlisted[:120] + others[:25] + exact[:1] + unlisted[120:] + exact[1:] + listed + others[25:]
    return directory, exact, listed, unlisted


@pytest.mark.parametrize("limit", [1, 2, 5, 20, 31, 100])
@pytest.mark.parametrize("listed_only", [True, False])
def test_search_ranks_every_match_before_it_cuts(listed_only, limit):
    directory, exact, listed, unlisted = namesakes_directory()
    install(directory)
    ranked = ([exact[1]] if listed_only else exact) + listed + ([] if listed_only else unlisted)
    got = run(fi.search_by_name("한빛", listed_only=listed_only, limit=limit))
    assert got == ranked[:limit]
    assert got == reference_search(directory, "한빛", listed_only=listed_only, limit=limit)


def test_search_agrees_with_the_rules_on_a_random_directory():
    rng = random.Random(11)
    alphabet = ["가", "나", "다", "A", "b", "B", " ", "(", "주", ")", "Σ", "ς", "😀", "ab"]
    entries = []
    for i in range(3000):
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))
        entries.append(entry(f"{rng.randint(0, 2500):08d}", name, stock=rng.choice(["", " ", f"{i:06d}"])))
    install(entries)
    for _ in range(400):
        q = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 3)))
        kwargs = {"listed_only": rng.random() < 0.5, "limit": rng.randint(1, 30)}
        assert run(fi.search_by_name(q, **kwargs)) == reference_search(entries, q, **kwargs), (q, kwargs)


def test_search_follows_changes_of_the_name_index(loaded):
    assert run(fi.search_by_name("신규")) == []
    new = entry("00999999", "신규상장", stock="999999")
    fi._by_name_lower["신규상장"] = [new]  # a key added in place
    assert run(fi.search_by_name("신규")) == [new]
    del fi._by_name_lower["삼성전자판매"]
    assert [e.corp_code for e in run(fi.search_by_name("삼성"))] == ["00126380"]
    other = entry("00888888", "다른 목록", stock="888888")
    fi._by_name_lower = {"다른 목록": [other]}  # a new mapping in its place
    assert run(fi.search_by_name("목록")) == [other]
    fi._by_name_lower = {("not", "text"): [other], "목록 둘": (other,)}  # what the fast path cannot serve
    assert run(fi.search_by_name("목록")) == [other]
    nul = entry("00777777", "널\x00문자 회사", stock="777777")
    install([nul, entry("00777778", "널", stock="777778")])
    assert run(fi.search_by_name("\x00문자")) == [nul] and run(fi.search_by_name("문자")) == [nul]


@pytest.mark.parametrize("call, expected", [
    (lambda: fi.lookup_by_firmindex("00126380"), "00126380"),
    (lambda: fi.lookup_by_firmindex(" 00164779  "), "00164779"),
    (lambda: fi.lookup_by_firmindex("126380"), None),
    (lambda: fi.lookup_by_firmindex("\t00126380"), None),
    (lambda: fi.lookup_by_stock_code("005930"), "00126380"),
    (lambda: fi.lookup_by_stock_code("a00001"), None),
    (lambda: fi.lookup_by_stock_code("A00001"), "00401733"),
    (lambda: fi.lookup_by_stock_code("000000"), None),
    (lambda: fi.resolve_identifier(" 00164779 "), "00164779"),
    (lambda: fi.resolve_identifier("000660"), "00164779"),
    (lambda: fi.resolve_identifier("A00001"), "00401733"),
    (lambda: fi.resolve_identifier("99999999"), None),
    (lambda: fi.resolve_identifier("삼성전자판매"), None),
    (lambda: fi.resolve_identifier("０１２６３８０"), None),
])
def test_lookups(loaded, call, expected):
    got = run(call())
    assert (got.corp_code if got is not None else None) == expected
    if got is not None:
        assert any(got is d for d in loaded)

def test_last_record_of_a_code_wins(loaded):
    assert run(fi.lookup_by_firmindex("00126380")).corp_name == "삼성전자 본사"
    assert run(fi.lookup_by_stock_code("005930")).corp_name == "삼성전자"


@pytest.mark.parametrize("identifier, asks", [
    ("1234567", None), ("12345678901", None), ("", None), ("12-45678", None),
    ("０１２３４５６７", "lookup_by_firmindex"), ("１２３４５６", "lookup_by_stock_code"),
    ("가나다라마바", "lookup_by_stock_code"), ("12345678", "lookup_by_firmindex"), ("12345 ", None),
])
def test_resolve_identifier_asks_the_right_lookup(monkeypatch, identifier, asks):
    asked = []

    async def refuse():
        raise AssertionError("no load for this identifier")

    def spy(name):
        async def lookup(code):
            asked.append((name, code))
            return None
        return lookup

    monkeypatch.setattr(fi, "ensure_loaded", refuse)
    monkeypatch.setattr(fi, "lookup_by_firmindex", spy("lookup_by_firmindex"))
    monkeypatch.setattr(fi, "lookup_by_stock_code", spy("lookup_by_stock_code"))
    assert run(fi.resolve_identifier(identifier)) is None
    assert asked == ([] if asks is None else [(asks, identifier.strip(" "))])


def test_maps_and_listing(loaded):
    codes = ["00126380", " 00164779 ", "00000002", "99999999", "00126380", "00401732"]
    assert run(fi.corp_name_map(codes)) == {"00126380": "삼성전자 본사", " 00164779 ": "SK하이닉스",
                                            "00401732": "lg전자"}
    basic = run(fi.corp_basic_map(codes))
    assert basic == {"00126380": ("삼성전자 본사", ""), " 00164779 ": ("SK하이닉스", "000660"),
                     "00000002": ("", "123456"), "00401732": ("lg전자", "")}
    assert list(basic) == ["00126380", " 00164779 ", "00000002", "00401732"]
    assert run(fi.corp_basic_map([])) == {} and run(fi.corp_name_map(iter(["00126382"]))) == {"00126382": "삼성전자판매"}
    listed = run(fi.all_listed())
    assert [e.corp_code for e in listed] == ["00126382", "00164779", "00401731", "00401733", "00000002"]
    assert listed is not run(fi.all_listed())


def test_all_listed_without_listed_companies():
    install([entry("1", "a"), entry("2", "b", stock=" ")])
    assert run(fi.all_listed()) == []


def test_queries_refuse_what_is_not_text(loaded):
    for call in (lambda: fi.lookup_by_firmindex(126380), lambda: fi.lookup_by_stock_code(None),
                 lambda: fi.search_by_name(b"x"), lambda: fi.search_by_name("x", limit="3"),
                 lambda: fi.corp_name_map(["00126380", 5]), lambda: fi.resolve_identifier(12345678)):
        with pytest.raises(TypeError):
            run(call())


def test_query_signatures():
    expected = {
        "ensure_loaded": "(force_refresh=False)",
        "lookup_by_firmindex": "(corp_code)",
        "lookup_by_stock_code": "(stock_code)",
        "search_by_name": "(query, *, listed_only=True, limit=20)",
        "all_listed": "()",
        "corp_name_map": "(corp_codes)",
        "corp_basic_map": "(corp_codes)",
        "resolve_identifier": "(identifier)",
        "_download_firmindex": "()",
    }
    for name, sig in expected.items():
        f = getattr(fi, name)
        assert inspect.iscoroutinefunction(f) and str(inspect.signature(f)) == sig, name
    with pytest.raises(TypeError):
        fi.search_by_name("x", True)
    with pytest.raises(TypeError):
        fi.all_listed(1)
