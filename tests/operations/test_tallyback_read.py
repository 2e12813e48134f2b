"""Metric log readers and statistics helpers of the usage reporter.

The readers must keep exactly the lines the host's json.loads accepts, with the
values it gives; the differential tests below run a corpus of tricky lines and
a few thousand mutated records through both.
"""
import json
import math
import os
import random
import struct

import pytest

import velquin._tallyback as tb

LIMIT_NAMES = list(tb._LIMIT_METRICS)


def host_reader(path, keep):
    """What the host's text-mode reader and json.loads make of a file."""
    out = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            try:
                value = json.loads(line)
            except (ValueError, RecursionError):
                continue
            if isinstance(value, dict) and keep(value):
                out.append(value)
    return out


def host_metrics(path):
    return host_reader(path, lambda v: bool(v.get("tool")))


def host_counters(path):
    return host_reader(path, lambda v: v.get("metric") in tb._LIMIT_METRICS and isinstance(v.get("labels"), dict))


def same(a, b):
    # repr tells NaN, -0.0, key order and int/float apart.
    return repr(a) == repr(b)


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data.encode("utf-8", "surrogatepass") if isinstance(data, str) else data)
    return path


# ---------------------------------------------------------------- readers


def test_metric_reader_keeps_records_with_a_set_tool(tmp_path):
    lines = ['{"tool": "search", "n": 1}', "", "[1, 2]", '{"tool": ""}', '{"tool": 3}',
             '{"tool": false}', '{"tool": 0}', '{"tool": null}', '{"x": 1}', '{"tool": ["a"]}', '{"tool": []}']
    path = write(tmp_path, "m.jsonl", "\n".join(lines) + "\n")
    assert tb._read_jsonl(path) == [{"tool": "search", "n": 1}, {"tool": 3}, {"tool": ["a"]}]


@pytest.mark.parametrize("data, expected", [
    # a byte-order mark is not stripped: the first line does not parse
    ('\ufeff{"tool": "a"}\n{"tool": "b"}\n', ["b"]),
    # line ends: LF, CRLF, a lone CR; the last line without its end
    ('{"tool": "a"}\r\n{"tool": "b"}\r{"tool": "c"}\n{"tool": "d"}', ["a", "b", "c", "d"]),
    # a line cut off inside a value is skipped
    ('{"tool": "a"}\n{"tool": "b", "x": [1, 2', ["a"]),
    # a raw CR inside a value ends the line there
    ('{"tool": \r"a"}\n{"tool": "b"}', ["b"]),
    # two values, text after the value, a raw control character in a string
    ('{"tool": "a"} {"tool": "b"}\n{"tool": "c"} x\n{"tool": "d\te"}\n{"tool": "f"}', ["f"]),
])
def test_metric_reader_lines(tmp_path, data, expected):
    path = write(tmp_path, "m.jsonl", data)
    assert [r["tool"] for r in tb._read_jsonl(path)] == expected
    assert same(tb._read_jsonl(path), host_metrics(path))


def test_reader_gives_nothing_for_a_missing_file_or_a_folder(tmp_path):
    assert tb._read_jsonl(tmp_path / "absent.jsonl") == []
    assert tb._read_jsonl(tmp_path) == []
    assert tb._read_counters(tmp_path / "absent.jsonl") == []


@pytest.mark.parametrize("tail", [b"\xff\n", b"\xed\xa0\x80\n", b"\xc0\x80\n", b"\xe4\xb8"])
def test_invalid_utf8_anywhere_fails_the_whole_read(tmp_path, tail):
    good = '{"tool": "a"}\n'.encode() * 50_000  # the fault lies past the first read block
    path = write(tmp_path, "m.jsonl", good + tail)
    with pytest.raises(UnicodeDecodeError):
        tb._read_jsonl(path)


def test_counter_reader_filter(tmp_path):
    ok = {"metric": LIMIT_NAMES[0], "labels": {"tool": "t"}, "value": 2}
    lines = [ok, {"metric": LIMIT_NAMES[1], "labels": {}}, {"metric": LIMIT_NAMES[0].upper(), "labels": {}},
             {"metric": LIMIT_NAMES[2], "labels": None}, {"metric": LIMIT_NAMES[2], "labels": [1]},
             {"metric": LIMIT_NAMES[2], "labels": "x"}, {"metric": 3, "labels": {}}, {"metric": None, "labels": {}},
             {"labels": {}}, {"metric": "other", "labels": {}}]
    path = write(tmp_path, "c.jsonl", "\n".join(json.dumps(x) for x in lines))
    assert tb._read_counters(path) == [ok, {"metric": LIMIT_NAMES[1], "labels": {}}]


@pytest.mark.parametrize("metric", ["[1]", '{"a": 1}'])
def test_counter_with_an_unhashable_metric_fails_the_read(tmp_path, metric):
    path = write(tmp_path, "c.jsonl", f'{{"metric": "{LIMIT_NAMES[0]}", "labels": {{}}}}\n{{"metric": {metric}}}\n')
    with pytest.raises(TypeError):
        tb._read_counters(path)


# ---------------------------------------------------------------- json.loads acceptance

FRAGMENTS = [
    # numbers
    "0", "-0", "1", "-1", "01", "-01", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "1E-", "-", "--1",
    "+1", "0.0", "-0.0", "0e0", "1.5e308", "1e309", "-1e309", "1e-400", "-1e-400", "4.9e-324", "2.4e-324",
    "2.5e-324", "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "123456789012345678901234567890",
    "-123456789012345678901234567890.5e-3", "1" * 4300, "1" * 4301, "-" + "1" * 4300, "-" + "1" * 4301,
    "9" * 400 + ".0", "0." + "0" * 400 + "1", "1" + "0" * 30 + "e-30", "0x10", "1_000", "\u0661", "1.0e+",
    "1e+-5", "12 34",
    # literals
    "NaN", "-NaN", "Infinity", "-Infinity", "+Infinity", "infinity", "nan", "true", "false", "null", "True",
    "nul", "nullx", "tru", "truex",
    # strings
    '"a"', '"\\u00e9"', '"\\ud83d\\ude00"', '"\\ud83d"', '"\\ude00"', '"\\ud83d\\u0041"', '"\\ud800\\ud800\\udc00"',
    '"\\uD83D\\uDE00"', '"\\uZZZZ"', '"\\u12"', '"\\u12G4"', '"\\x41"', '"\\/"', '"\\b\\f\\n\\r\\t\\"\\\\"', '"a\tb"',
    '"\x7f"', '"é😀"', '"abc', '"\\"', "'single'", '"\u2028\u2029\x85"', '"\x00"', '"\\u0000"', '"\\ud83d\\"',
    '"\\ud83d\\u"', '"\\ud83d\\uDZ00"', '"\x1f"', '"\\a"',
    # containers
    "[]", "{}", "[1,]", '{"a":1,}', "[1 2]", '{"a" 1}', "{a:1}", '{"a":1 "b":2}', "[[[]]]", "[,1]", '{,"a":1}',
    '{"a":1,"a":2}', '{"b":1,"a":2,"b":3}', "[1,\t2 ,  3]", '{ "a" : [ 1 , { "b" : null } ] }', '{"a"}', "[",
    "]", '{"a":}', '{"a":1}}', "[[1]]]", '{1: 2}', "[" * 1000 + "]" * 1000, "[" * 5000 + "]" * 5000,
    '{"a":' * 1000 + "1" + "}" * 1000,
    # white space around values: only JSON's four
    " 1 ", "\t1\t", "\x0c1", "1\x0b", "\u00a01", "1\u3000",
]


def test_reader_accepts_what_json_loads_accepts(tmp_path):
    lines = [f'{{"tool": "t", "v": {frag}}}' for frag in FRAGMENTS]
    lines += [f'{{"tool": {frag}}}' for frag in FRAGMENTS]
    lines += [frag for frag in FRAGMENTS]
    lines += ['\ufeff{"tool": "t"}', '  {"tool": "t"}  ', '{"tool":"t"}\t', '{"tool": "t"}\x0c']
    path = write(tmp_path, "m.jsonl", "\n".join(lines) + "\n")
    mine = tb._read_jsonl(path)
    host = host_metrics(path)
    assert len(host) > 100
    assert same(mine, host)


def mutations(seed, count):
    rnd = random.Random(seed)
    base = json.dumps({
        "tool": "search", "version": "0.1.0", "error": None, "cache_hit": False, "duration_ms": 12.5,
        "output_tokens": 3, "kwargs": {"market": "KOSPI", "count": 20, "q": "삼성 \"전자\""}, "host": "claude",
        "timestamp": "2024-05-01T10:00:00+09:00", "session": "s1", "n": [1, -2.5e3, True, None, {}],
    }, ensure_ascii=False)
    alphabet = list('{}[],:"\\/ \t\r-+.eE0123456789truefalsnNaIfiyxu') + ["\\u", "\\ud83d", "é", "😀", "\x01", "\x7f"]
    for _ in range(count):
        s = base
        for _ in range(rnd.randint(1, 4)):
            i = rnd.randrange(len(s) + 1)
            op = rnd.randrange(3)
            if op == 0:
                s = s[:i] + rnd.choice(alphabet) + s[i:]
            elif op == 1:
                s = s[:i] + s[i + rnd.randint(1, 3):]
            else:
                s = s[:i] + rnd.choice(alphabet) + s[i + 1:]
        yield s


def test_reader_matches_json_loads_on_mutated_records(tmp_path):
    path = write(tmp_path, "m.jsonl", "\n".join(mutations(11, 4000)) + "\n")
    mine, host = tb._read_jsonl(path), host_metrics(path)
    assert len(host) > 500
    assert same(mine, host)


def test_counter_reader_matches_the_host(tmp_path):
    lines = []
    for frag in FRAGMENTS[:60]:
        lines.append(f'{{"metric": "{LIMIT_NAMES[0]}", "labels": {{"tool": {frag}}}, "value": {frag}}}')
        lines.append(f'{{"metric": "{LIMIT_NAMES[1]}", "labels": {frag}}}')
    path = write(tmp_path, "c.jsonl", "\n".join(lines))
    assert same(tb._read_counters(path), host_counters(path))


# ---------------------------------------------------------------- helpers


@pytest.mark.parametrize("n, label", [(1, "1"), (2, "2"), (3, "3-5"), (5, "3-5"), (6, "6-10"), (10, "6-10"),
                                      (11, "11+"), (250, "11+")])
def test_burst_size(n, label):
    assert tb._burst_size(n) == label


@pytest.mark.parametrize("values, q, expected", [
    ([], 0.5, None), ([7.9], 0.5, 7), ([7.9], 0.9, 7), ([1.0, 2.0], 0.5, 1), ([1.0, 2.0], 0.9, 1),
    ([30, 10, 20], 0.5, 20), ([30, 10, 20], 0.9, 28), ([-2.5, -1.0], 0.5, -1), ([0.0, 100.0, 1e6], 0.9, 800020),
])
def test_pct(values, q, expected):
    assert tb._pct(values, q) == expected


def test_pct_of_values_the_host_cannot_truncate():
    with pytest.raises(OverflowError):
        tb._pct([math.inf], 0.5)
    with pytest.raises(ValueError):
        tb._pct([math.nan, 1.0], 0.5)


# ---------------------------------------------------------------- settings and the symbol pattern


@pytest.mark.parametrize("value, expected", [
    (True, "true"), (False, "false"), (20, "20"), (-3, "-3"), (20.0, "20.0"), (2.5, "2.5"), (1e16, "1e+16"),
    (1e-05, "1e-05"), (0.0001, "0.0001"), ("KOSPI", "KOSPI"), ("  1d  ", "1d"), ("005930", None), ("00126380", None),
    ("AAPL", None), ("BRK.B", None), ("ABC123", None), ("2024Q3", None), ("KOSDAQ", "KOSDAQ"), ("CIS", "CIS"),
    ("annual", "annual"), ("x" * 24, "x" * 24), ("x" * 25, None), (" " * 20 + "abcd1", None), ("   ", None),
    ("", None), (None, None), ([1], None), ({"a": 1}, None),
    # a text holding anything outside ASCII never counts: names and search words stay local
    ("삼성전자", None), ("카카오 뱅크", None), ("Zürich", None), ("\u3000KOSPI\u3000", "KOSPI"),
    ("\uff10\uff10\uff15\uff19\uff13\uff10", None),
])
def test_setting_value(value, expected):
    assert tb._setting_value(value) == expected


def test_symbol_pattern_is_a_real_pattern_and_its_twin_agrees():
    import re

    assert isinstance(tb._SYMBOL_RE, re.Pattern)
    assert tb._SYMBOL_RE.pattern == r"^(?:\d{6}|[0-9A-Z]{6}|[A-Z]{1,5}(?:\.[A-Z]{1,2})?|\d{8})$"
    corpus = ["005930", "00593", "0059301", "00126380", "A", "ABCDE", "ABCDEF", "ABCDEFG", "BRK.B", "BRK.BB",
              "BRK.BBB", "brk.b", "AB1", "A1B2C3", "\u0665" * 6, "\u0665" * 8, "KOSPI", "ETF", "US", "X.Y",
              ".B", "B.", "12345678", "1234567", "ABC\n", "ABC\n\n", "ÄBC"]
    for text in corpus:
        t = text.strip()
        looks = tb._SYMBOL_RE.match(t) and t not in tb._NOT_SYMBOLS
        assert tb._setting_value(text) == (None if looks or not t.isascii() else t), text


def random_doubles(seed, count):
    rnd = random.Random(seed)
    for _ in range(count):
        x = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
        if math.isfinite(x):
            yield x
        yield rnd.uniform(-1e6, 1e6)
        yield round(rnd.uniform(0, 1000), rnd.randint(0, 6))


def test_summary_writes_numbers_as_the_host(tmp_path):
    # Number settings are written by the summary itself: they must read as repr() does.
    literals = ["0", "-0", "20", "-7", "123456789012345678901234567890", "0.0", "-0.0", "1e16", "1e15", "1e-5",
                "0.0001", "1e22", "1.5e-7", "5e-324", "1.7976931348623157e308", "9007199254740993", "1e309",
                "-1e309", "NaN", "123456789.123456789", "0.1", "0.30000000000000004", "100.0", "2.5E+3"]
    literals += [repr(x) for x in random_doubles(5, 700)]
    logs = tmp_path / "home" / "logs"
    logs.mkdir(parents=True)
    (logs / "metrics_20240501.jsonl").write_text(
        "\n".join(f'{{"tool": "t{i}", "kwargs": {{"count": {lit}}}}}' for i, lit in enumerate(literals)))
    import datetime as dt
    usage = tb.summarize_day(dt.date(2024, 5, 1), "velquin", None, tmp_path / "home")["usage"]
    assert [row["settings"][0]["value"] for row in usage] == [tb._setting_value(json.loads(x)) for x in literals]
