"""The PCRE2 wrapper against the host's `re`, which is the reference."""
import re
import sys

import pytest

rt = pytest.importorskip("velquin._regextest")

FLAGS = {
    0: 0,
    re.I: rt.IGNORECASE,
    re.M: rt.MULTILINE,
    re.S: rt.DOTALL,
    re.X: rt.VERBOSE,
    re.A: rt.ASCII,
}


def ours(flags):
    out = 0
    for host, mine in FLAGS.items():
        if flags & host:
            out |= mine
    return out


WS = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())

SUBJECTS = [
    "",
    "\n",
    "a",
    "abc\n",
    "abc\ndef\n",
    "  lead and trail  ",
    "tab\tvt\x0bff\x0ccr\rfs\x1cgs\x1drs\x1eus\x1fend",
    "nbsp\u00a0ideo\u3000line\u2028para\u2029nel\x85thin\u2009zw\u200bogham\u1680",
    "가나다 라마\u3000바사 (단위 : 백만원) 합계(주1)\n",
    "전환가액 1,234,567원, 최저 조정가액 70% 2023.05 2024-1 2019/13",
    "١٢٣ ٤٥ digits ０１２ and 12,500 (12,500) -3.5 약1조2,000억원",
    "Straße İstanbul ΣΑΣ σας KELVIN \u212a ſ word_1 x-y",
    "error 11001 and 110012 and [404] msg, 10061/10054 x10054",
    "crtfc_key = ABCdef0123 and CRTFC_KEY=zz9",
    "crtfc_key=abcı crtfc_key=İİİİ",
    "ıIiİ İiıI ıiİ iıI ΐΐ ΰΰ ﬅﬆ Iı ı ıİ ıı a-İ-",
    "aaa bbb\n\nccc\n",
    "\U0001f600 emoji \U0001d7d8",
]

PATTERNS = [
    (r"\s+", 0),
    (r"\S+", 0),
    (r"[\s]+", 0),
    (r"[^\s]+", 0),
    (r"[\S]+", 0),
    (r"[^\S]+", 0),
    (r"[a\S]", 0),
    (r"[^a\S]+", 0),
    (r"[\s*]", 0),
    (r"[^\s'\"]+", 0),
    (r"\?[^\s'\"]*", 0),
    (r"[\s\d]+", 0),
    (r"\d+", 0),
    (r"\D+", 0),
    (r"\w+", 0),
    (r"\W+", 0),
    (r"\b\w", 0),
    (r"\B", 0),
    (r"\bKELVIN\b", re.I),
    (r"straße|σας", re.I),
    # Python folds İ (U+0130) and ı (U+0131) onto i, and a few pairs Unicode folding keeps apart
    # (ΐ/ΐ, ΰ/ΰ, ﬅ/ﬆ), wherever the pattern ignores case: literals, escapes, classes, ranges.
    (r"i+|ΐ|ΰ|ﬅ", re.I),
    (r"[^i]+|[-i]{2}", re.I),
    (r"[h-j]+|[\u0130]|[ﬆ]", re.I),
    (r"\x69\u0131\N{LATIN CAPITAL LETTER I WITH DOT ABOVE}\111|\u1fd3", re.I),
    (r"[^\WI]+", re.I),
    (r"[i\S]ı[^I\S]", re.I),
    (r"(?i)ı(?-i:i)(?i:I)", 0),
    (r"(?-i:ı)I", re.I),
    (r"i+", re.I | re.A),
    (r"(?<!\d)11001(?!\d)", 0),
    (r"(?<!\d)(10061|10054)(?!\d)", 0),
    (r"^\s*\[(\d{3})\]", 0),
    (r"(crtfc_key\s*=\s*)([0-9A-Za-z]{4,})", re.I),
    (r"$", 0),
    (r"$", re.M),
    (r"^", re.M),
    (r"^\w+$", re.M),
    (r"\w+$", 0),
    (r"\Z", 0),
    (r"\w\Z", 0),
    (r"\n\Z", 0),
    (r"\A\w", 0),
    (r"a.c", 0),
    (r"a.c|c.d", re.S),
    (r".+", 0),
    (r".+", re.S),
    (r"x{,2}", 0),
    (r"a{,2}b?", 0),
    (r"\d{1,3}(?:,\d{3})*", 0),
    (r"[^.]{0,40}", 0),
    (r"a{", 0),
    (r"x{}|{1,x}", 0),
    (r"a{,}", 0),
    (r"\(\s*단위\s*[:：][^)]{0,40}\)", 0),
    (r"\([^()]*\)$", 0),
    (r"(\d{4})\s*년\s*(\d{1,2})\s*월", 0),
    (r"(?P<year>20\d{2})(?:[./-]?(?P<month>0[1-9]|1[0-2]))?", 0),
    (r"^(?:약)?((?:\d[\d,]*(?:\.\d+)?(?:조|억원|억))+)(?:원)?$", 0),
    (r"(\d[\d,]*(?:\.\d+)?)(조|억원|억)", 0),
    (r"-?\d+(?:,\d{3})*(?:\.\d+)?", 0),
    (r"가나|라마", 0),
    (r"[가-하]\.?", 0),
    (r"x*", 0),
    (r"\b", 0),
    (r"(a)|(b)", 0),
    (r"(a)?b", 0),
    (r"(?:(\w)\1)", 0),
    (r"\u00a0|\U0001F600|\x85", 0),
    (r"[\u3000\x20]", 0),
    (r"\N{IDEOGRAPHIC SPACE}", 0),
    (r"\0101", 0),  # \010 then "1"
    (r"[\101-\103]", 0),
    (r"\w+ (?# comment ) \s", 0),
    (r"""
        (?P<num> \d+ )   # digits
        \s* [,.]?        # then a separator
        [ ]?             # a literal blank in a class
        \# ?
    """, re.X),
    (r"(?x) a b c | d\ e", 0),
    (r"(?i)straße", 0),
    (r"(?i:k)elvin", re.I),
    (r"(?s:.)x|\n", 0),
    (r"\s+", re.A),
    (r"\w+", re.A),
    (r"(?a)\d+", 0),
    (r"a*+b|a++", 0),
    (r"(?>a+)b", 0),
    (r"(?=\w)\w*(?<=\d)", 0),
    (r"(?<=조|억)\d", 0),
    (r"(a)(?(1)b|c)", 0),
    (r"\.\^\$\*\+\?\{\}\[\]\\\|\(\)", 0),
    (r"[]a]+", 0),
    (r"[^]a]+", 0),
    (r"[[:alpha:]]", 0),
    (r"[-a]|[a-]", 0),
    (r"\\s", 0),
]

# The patterns the package's modules compile, with the flags they use.
PRICE_WORD = r"(?:전환|행사|교환)\s*가(?:액|격)"
SYSTEM_PATTERNS = [
    (r"\?[^\s'\"]*", 0),
    (r"\(\s*단위\s*[:：][^)]{0,40}\)", 0),
    (r"(\d{4})\s*년\s*(\d{1,2})\s*월\s*(\d{1,2})\s*일", 0),
    (r"[\d,]+", 0),
    (r"\(\s+", 0),
    (r"\s+\)", 0),
    (r"단위[:：]?([^)\]]{0,24})", 0),
    (r"^-?\d{1,3}(?:,\d{3})*(?:\.\d+)?$|^-?\d+(?:\.\d+)?$", 0),
    (r"^\((\d{1,3}(?:,\d{3})*(?:\.\d+)?|\d+(?:\.\d+)?)\)$", 0),
    (r"시가\s*하락에?\s*따른\s*" + PRICE_WORD + r"\s*(?:의\s*)?(?:하향\s*)?조정\s*[:：]?\s*(?:은|을|는)?\s*"
     r"(?:없(?:음|는|다|으며)|해당\s*사항\s*없|해당\s*없|미적용|적용하지\s*(?:아니|않)|하지\s*(?:아니|않))", 0),
    (r"어떠한\s*(?:경우|사유)(?:에도|로도)[^.]{0,40}하향\s*조정(?:되지|하지)\s*(?:아니|않)|"
     r"시가\s*(?:하락|변동|하회)[^.]{0,40}?조정[^.]{0,20}?(?:적용하지|하지)\s*(?:아니|않)", 0),
    (r"낮은\s*경우[^.]{0,120}?(?:새로운|조정\s*후)\s*" + PRICE_WORD, 0),
    (r"하향\s*조정(?!\s*(?:되지|하지|된))", 0),
    (r"시가\s*하락|하향(?!\s*조정된)|리픽싱|시가\s*산정|조정\s*한도|최저\s*한도|낮은\s*경우|하회하는\s*경우|새로운\s*"
     + PRICE_WORD + "|" + PRICE_WORD + r"[^.]{0,40}100\s*분의", 0),
    (r"(?:발행\s*당시|최초)\s*(?:의\s*)?" + PRICE_WORD + r"\s*(?:\([^)]{0,80}\))?\s*의\s*(\d{2,3}(?:\.\d+)?)\s*%", 0),
    (r"(?:발행\s*당시|최초)\s*(?:의\s*)?" + PRICE_WORD + r"[^.]{0,40}?100\s*분의\s*(\d{2,3})", 0),
    (r"조정\s*한도는[^.]{0,60}?" + PRICE_WORD + r"[^.%]{0,12}?의\s*(\d{2,3}(?:\.\d+)?)\s*%", 0),
    (r"최저\s*조정\s*가(?:액|격)[^0-9.]{0,20}([\d,]{3,})\s*원", 0),
    (r"액면\s*가(?:액)?\s*(?:보다|이하|미만)[^.]{0,30}", 0),
    (r"시가\s*하락에\s*따른\s*" + PRICE_WORD + r"\s*조정\s*최저\s*조정\s*가액.{0,120}?잔여\s*발행\s*한도\s*\(원\)\s*\S*", 0),
    (r"\(\s*(원/주|원|주|%|명|백만원|천원|억원|USD|달러)\s*\)", 0),
    (r"^(?:\d+(?:-\d+)?\.|[가-하]\.|\(\d+\)|-|※)\s*", 0),
    (r"[\s*]", 0),
    (r"^(\d{4})(Q[1-4]|H[12])?$", re.I),
    (r"[^0-9A-Za-z가-힣_.-]+", 0),
    (r"https?://\S+|\?\S*", 0),
    (r"[A-Za-z]:\\\S*|(?<![\w.])/(?:[\w.-]+/)+[\w.-]*", 0),
    (r"\b[0-9A-Fa-f]{32,}\b|\b[A-Z2-7]{24,}\b|\b[A-Z2-7]{4,}(?:-[A-Z2-7]{2,}){3,}\b", 0),
    (r"metrics_(\d{8})\.jsonl", 0),
    (r"^(?:\d{6}|[0-9A-Z]{6}|[A-Z]{1,5}(?:\.[A-Z]{1,2})?|\d{8})$", 0),
]
PATTERNS += SYSTEM_PATTERNS


def module_patterns():
    """Every re.Pattern the package's modules expose (alone or in a tuple), with
    its flags: each is the host side of a twin the module matches with."""
    import importlib
    import pkgutil

    import velquin

    found = []
    for info in pkgutil.iter_modules(velquin.__path__):
        if not info.name.startswith("_") or info.name.endswith("test"):
            continue
        module = importlib.import_module("velquin." + info.name)
        for _, value in sorted(vars(module).items()):
            for p in value if isinstance(value, tuple) else (value,):
                if isinstance(p, re.Pattern) and isinstance(p.pattern, str):
                    found.append((p.pattern, p.flags & (re.I | re.M | re.S | re.X | re.A)))
    return found


PATTERNS += [p for p in dict.fromkeys(module_patterns()) if p not in PATTERNS]

SUBJECTS += [
    "시가 하락에 따른 전환가액의 조정 : 해당사항 없음. 발행 당시 전환가액의 70%",
    "최초 전환가액(조정 전)의 80 % 이상. 어떠한 경우에도 하향 조정되지 않음. 100 분의 70",
    "시가하락에 따른 전환가액 조정 최저 조정가액 (원) 5,000 원 잔여 발행 한도 (원) 1,000,000",
    "액면가액 이하로 조정할 수 없다. 낮은 경우 새로운 행사가격 조정 한도는 교환가액의 70%",
    "1. 개요\n가. 내용 (2) - ※ 참고 12-3. 끝",
    "2024Q3", "2024h1", "\uff12\uff10\uff12\uff14Q1", "2024 q1\n",
    "see https://example.com/x?a=1&b=2 and ?q \"?x\" C:\\Users\\me\\f.txt /home/me/.velquin/logs/a.log",
    "key 0123456789abcdef0123456789ABCDEF and ABCDEFGHIJKLMNOPQRSTUVWX and ABCD-EF-GH-IJ",
    "metrics_20250310.jsonl metrics_2025031.jsonl metrics_２０２５０３１０.jsonl",
    "005930", "AAPL", "BRK.B", "00126380", "abc", "005930\n",
]

CORPUS_SUBJECTS = SUBJECTS + [WS, "x" + WS + "y"]


def spans(m):
    if m is None:
        return None
    return tuple(m.span(g) for g in range(len(m.groups()) + 1))


@pytest.mark.filterwarnings("ignore:Possible nested set:FutureWarning")
@pytest.mark.parametrize("pattern,flags", PATTERNS, ids=[repr(p)[:40] for p, _ in PATTERNS])
def test_differential(pattern, flags):
    host = re.compile(pattern, flags)
    mine = rt.Regex(pattern, ours(flags))
    assert mine.group_count() == host.groups
    for s in CORPUS_SUBJECTS:
        ctx = (pattern, s)
        assert mine.search(s) == spans(host.search(s)), ctx
        assert mine.match(s) == spans(host.match(s)), ctx
        assert mine.fullmatch(s) == spans(host.fullmatch(s)), ctx
        for pos in (1, 3):
            assert mine.search(s, pos) == spans(host.search(s, pos)), (ctx, pos)
            assert mine.match(s, pos) == spans(host.match(s, pos)), (ctx, pos)
        assert mine.finditer(s) == [spans(m) for m in host.finditer(s)], ctx
        if host.groups <= 1:
            assert mine.findall(s) == host.findall(s), ctx
        assert mine.sub("<\\g<0>>", s) == host.sub("<\\g<0>>", s), ctx
        assert mine.sub("[]", s, 2) == host.sub("[]", s, count=2), ctx
        assert mine.sub_fn(lambda t: t.upper(), s) == host.sub(lambda m: m[0].upper(), s), ctx
        assert mine.split(s) == [x or "" for x in host.split(s)], ctx
        assert mine.split(s, 1) == [x or "" for x in host.split(s, maxsplit=1)], ctx


def test_white_space_classes_cover_every_code_point():
    # \s is exactly str.isspace (PCRE2's own \s lacks U+001C..U+001F), in and
    # out of classes, negated or not.
    everything = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF)
    for pattern in (r"\s", r"[\s]", r"[^\S]", r"[x\s]"):
        got = "".join(everything[a:b] for (a, b), in rt.Regex(pattern).finditer(everything))
        assert set(got) == set(WS) | ({"x"} if "x" in pattern else set()), pattern
    non = "".join(everything[a:b] for (a, b), in rt.Regex(r"[\S]").finditer(everything))
    assert len(non) == len(everything) - len(WS)


@pytest.mark.parametrize("pattern", [r"\d", r"\w", r"\b\w", r"(?i)[a-zß]", r"(?i)[^h-j]"])
def test_unicode_classes_agree_with_host_on_every_code_point(pattern):
    everything = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF)
    host = [m.span() for m in re.finditer(pattern, everything)]
    mine = [s[0] for s in rt.Regex(pattern).finditer(everything)]
    # The two engines may carry different Unicode versions: allow the code
    # points assigned since, but nothing else.
    diff = {everything[a] for a, _ in set(host) ^ set(mine)}
    assert all(0x1F000 <= ord(c) or unicode_newer(c) for c in diff), sorted(map(hex, map(ord, diff)))[:20]


def test_ignorecase_agrees_with_host_on_every_cased_code_point():
    # Each cased character, alone and in a class, against every character that shares a lower,
    # upper, folded or title case with it (or with one of those).
    import _sre

    def keys(c):
        return {c.lower(), c.upper(), c.casefold(), c.title(), chr(_sre.unicode_tolower(ord(c)))}

    chars = [chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF]
    sharing = {}
    for c in chars:
        for k in keys(c):
            sharing.setdefault(k, set()).add(c)
    for c in chars:
        if len(keys(c)) == 1 and len(sharing.get(c, ())) <= 1:
            continue
        near = set().union(*(sharing.get(k, ()) for k in keys(c)))
        near = set().union(near, *(sharing.get(k, ()) for n in near for k in keys(n)))
        for pattern in (re.escape(c), "[" + re.escape(c) + "]"):
            host, mine = re.compile(pattern, re.I), rt.Regex(pattern, rt.IGNORECASE)
            assert {x for x in near if mine.fullmatch(x)} == {x for x in near if host.fullmatch(x)}, hex(ord(c))


def unicode_newer(c):
    import unicodedata

    return unicodedata.ucd_3_2_0.category(c) == "Cn" and ord(c) > 0x2000


@pytest.mark.parametrize(
    "template,s,want",
    [
        (r"\1-\g<1>-\g<name>", "ab", None),
        (r"[\n\t\\\&]", "ab", None),
        (r"\g<0>\0\01\101", "ab", None),
        (r"\2", "a", None),
    ],
)
def test_sub_templates(template, s, want):
    host = re.compile(r"(?P<name>a)(b)?")
    mine = rt.Regex(r"(?P<name>a)(b)?")
    assert mine.sub(template, s) == host.sub(template, s)


@pytest.mark.parametrize(
    "template,exc",
    [(r"\3", ValueError), (r"\g<x", ValueError), (r"\q", ValueError), ("\\", ValueError),
     (r"\g<nope>", IndexError)],
)
def test_bad_templates_raise(template, exc):
    with pytest.raises(exc):
        rt.Regex(r"(?P<name>a)(b)?").sub(template, "ab")


@pytest.mark.parametrize("pattern", [r"(", r"[a", r"a**", r"\q", r"(?P<n>a)(?P<n>b)", "\\"])
def test_bad_patterns_raise_host_error(pattern):
    with pytest.raises(re.error):
        rt.Regex(pattern)


@pytest.mark.parametrize("pattern, text", [
    (r"\w+", "ab\ud800cd"),
    (r".", "\udc80"),
    (r"[^a]+", "a\udfffa"),
    (r"(\d)(\s*)", "1 \ud800 2"),
])
def test_lone_surrogates_match_as_in_host(pattern, text):
    # A lone surrogate survives the UTF-8 conversion; the engine cannot see it
    # as a character, so the host's own pattern answers for such a text.
    r = rt.Regex(pattern)
    assert r.search(text) == spans(re.search(pattern, text))
    if re.compile(pattern).groups < 2:
        assert r.findall(text) == re.findall(pattern, text)
    assert r.sub("-", text) == re.sub(pattern, "-", text)
    assert r.split(text) == re.split(pattern, text)


def test_lone_surrogate_in_a_reused_buffer_is_seen():
    # Same buffer, same size, same edges: only the middle differs, and only the
    # second text holds a lone surrogate.
    plain = "a" * 5000
    middle = "a" * 2500 + "\ud800" + "a" * 2497
    r = rt.Regex(r"[^a]")
    assert r.search_in_place([plain, middle, plain]) == [
        spans(re.search(r"[^a]", t)) for t in (plain, middle, plain)]


def test_twins_set_host_patterns_and_match_with_their_twin():
    import types

    specs = [("_A_RE", r"(\d+)\s*원", 0), (None, r"x", 0), ("_PAIR", r"ab", re.I), ("_PAIR", r"가\s나", 0),
             ("_C_RE", r"^x$", re.M | re.S | re.X | re.A)]
    for name, k, text in [("_A_RE", 0, "합계 1,234 원"), ("_PAIR", 0, "xAB"), ("_PAIR", 1, "가\u3000나"),
                          ("_PAIR", 1, "\ud800 가 나"), ("_C_RE", 0, "a\nx\n")]:
        mod = types.ModuleType("m")
        pattern, flags = [(p, f) for n, p, f in specs if n == name][k]
        ours_specs = [(n, p, ours(f)) for n, p, f in specs]
        assert rt.twins_search(mod, ours_specs, name, k, text) == spans(re.search(pattern, text, flags))
        assert mod._A_RE == re.compile(r"(\d+)\s*원") and isinstance(mod._C_RE, re.Pattern)
        assert mod._C_RE.flags & (re.M | re.S | re.X | re.A) == re.M | re.S | re.X | re.A
        assert [p.pattern for p in mod._PAIR] == [r"ab", r"가\s나"] and mod._PAIR[0].flags & re.I
        assert set(vars(mod)) - {"__name__", "__doc__", "__package__", "__loader__", "__spec__"} == {
            "_A_RE", "_PAIR", "_C_RE"}
    with pytest.raises(IndexError):  # std::out_of_range
        rt.twins_search(types.ModuleType("m"), specs, "_PAIR", 2, "")
    with pytest.raises(re.error):
        rt.twins_search(types.ModuleType("m"), [("_BAD", r"(", 0)], "_BAD", 0, "")


def test_deep_linear_repetition_beyond_engine_memory_matches_as_host():
    pattern = r"^(?:약)?((?:\d[\d,]*(?:\.\d+)?(?:조|억원|억))+)(?:원)?$"
    text = "1조" * 1_000_000
    r = rt.Regex(pattern)
    want = spans(re.search(pattern, text))
    assert r.search(text) == want and r.fullmatch(text) == want
    assert r.sub("x", text + "\n") == re.sub(pattern, "x", text + "\n")


def test_translation_examples():
    assert rt.translate(r"\Z") == r"\z"
    assert rt.translate(r"a{,3}") == "a{0,3}"
    assert rt.translate(r"\u00e9\U0001F600") == r"\x{e9}\x{1f600}"
    assert rt.translate(r"\d") == r"\d"
    assert "x{1c}" in rt.translate(r"\s")


def test_named_groups_and_py_pattern():
    r = rt.Regex(r"(?P<year>20\d{2})(?:[./-]?(?P<month>0[1-9]|1[0-2]))?")
    assert r.group_index("month") == 2 and r.group_index("nope") == -1
    assert r.group("x 2024.05", "month") == "05"
    assert r.group("x 2024", "month") is None
    p = r.py_pattern()
    assert isinstance(p, re.Pattern) and p.pattern == r.py_pattern().pattern
    assert p is r.py_pattern()
    assert rt.Regex("a", rt.IGNORECASE | rt.MULTILINE).py_pattern().flags & (re.I | re.M) == re.I | re.M


def test_catastrophic_backtracking_raises_runtime_error_not_hang():
    r = rt.Regex(r"(a+)+$")
    s = "a" * 40 + "b"
    with pytest.raises(RuntimeError):
        r.search(s)
    with pytest.raises(RuntimeError):
        r.search_nogil(s)


def test_deep_recursion_falls_back_and_matches():
    # Long runs through a group exhaust a small JIT stack; the interpreter
    # fallback must still give the host's answer.
    s = "ab" * 200000
    r = rt.Regex(r"(?:a|b)*c|(?:ab)+$")
    want = spans(re.search(r"(?:a|b)*c|(?:ab)+$", s))
    assert r.search(s) == want


def test_many_threads_without_the_gil():
    r = rt.Regex(r"(\d[\d,]*(?:\.\d+)?)(조|억원|억)|\s+")
    s = "약 1조 2,000억원 그리고 3.5억 " * 50
    want = len(list(re.finditer(r"(\d[\d,]*(?:\.\d+)?)(조|억원|억)|\s+", s)))
    assert r.search_threads(s, 8, 200) == [want * 200] * 8
