"""The core text and number helpers against the host, which is the reference."""
import math
import random
import sys

import pytest

ct = pytest.importorskip("velquin._coretest")


def test_character_classes_match_host_over_every_code_point():
    step = 0x11000
    for lo in range(0, sys.maxunicode + 1, step):
        hi = min(lo + step, sys.maxunicode + 1)
        got = ct.classes(lo, hi)
        for i, c in enumerate(range(lo, hi)):
            ch = chr(c)
            want = (ch.isspace() | ch.isdigit() << 1 | ch.isdecimal() << 2 | ch.isalnum() << 3
                    | ch.isalpha() << 4 | ch.isnumeric() << 5)
            assert got[i] == want, hex(c)


def test_case_and_white_space_like_host_over_every_code_point():
    chars = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c < 0xE000)
    for k in range(0, len(chars), 50_000):
        chunk = chars[k:k + 50_000]
        assert ct.lower(chunk) == chunk.lower()
        assert ct.upper(chunk) == chunk.upper()
        assert ct.split(chunk) == chunk.split()


SAMPLES = [
    "", " ", "\t a b\u3000c \x1c", "\u00a0x\u00a0", "\u200b zero width is not space \u200b",
    "가나다  라\n\n마", "\x85\u2028\u2029", "İstanbul ΣΑΣ ß ﬃ", "a\ud800b", "\U0001f600 x ",
    "  \u1680 lead", "trail \u205f", "mixed\x1f\x1eend",
]


@pytest.mark.parametrize("s", SAMPLES)
def test_strip_split_case_like_host(s):
    assert ct.strip(s) == s.strip()
    assert ct.lstrip(s) == s.lstrip()
    assert ct.rstrip(s) == s.rstrip()
    assert ct.split(s) == s.split()
    assert ct.collapse(s) == " ".join(s.split())
    assert ct.cp_len(s) == len(s)
    assert ct.lower(s) == s.lower()
    assert ct.upper(s) == s.upper()
    for a, b in [(0, 3), (-3, None), (2, -1), (5, 100), (-100, 2)]:
        b2 = len(s) if b is None else b
        assert ct.slice(s, a, b2) == s[a:b2]


def test_float_repr_round_sum_like_host():
    rng = random.Random(7)
    values = [0.0, -0.0, 1e16, 1e-7, 0.1, 2.675, 1.005, 0.125, 0.375, -2.5, 123456.785,
              float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308]
    values += [rng.uniform(-1e6, 1e6) for _ in range(300)]
    values += [round(rng.uniform(-1000, 1000), 3) + 0.0005 for _ in range(300)]
    for v in values:
        assert ct.float_repr(v) == repr(v)
        for n in (0, 1, 2, 6):
            got, want = ct.round(v, n), round(v, n)
            assert got == want and math.copysign(1, got) == math.copysign(1, want), (v, n)
    assert math.isnan(ct.round(float("nan"), 2))
    for _ in range(200):
        seq = [rng.choice(values[:15] if rng.random() < 0.1 else values[15:]) for _ in range(rng.randint(1, 40))]
        seq = [x for x in seq if math.isfinite(x)]
        if seq:
            got = ct.fsum(seq)
            assert got == sum(seq) and math.copysign(1, got) == math.copysign(1, sum(seq))
    assert ct.fsum([1e100, 1.0, -1e100, 1.0]) == sum([1e100, 1.0, -1e100, 1.0]) == 2.0
    assert repr(ct.fsum([-0.0])) == repr(sum([-0.0]))


@pytest.mark.parametrize("s", ["12", " 3_0 ", "١٢٣", "1e3", "-0", "abc", "", "1__0", "١.٥", "inf", "nan", "0x10"])
def test_int_and_float_parse_like_host(s):
    def host(f):
        try:
            return f(s)
        except ValueError:
            return None

    f = host(float)
    got = ct.parse_float(s)
    assert (got is None and f is None) or repr(got) == repr(f)
    assert ct.parse_int(s) == host(int)


def test_format_and_raise_from():
    assert ct.format_float(1234567.25, ",.1f") == f"{1234567.25:,.1f}"
    cause = KeyError("k")
    with pytest.raises(ValueError) as info:
        ct.raise_from(ValueError, "값 오류", cause)
    assert str(info.value) == "값 오류" and info.value.__cause__ is cause
    with pytest.raises(ValueError) as info:
        ct.raise_from(ValueError, "x", None)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    # An explicit context wins over the exception the caller is handling.
    inner = OSError("inner")
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(ValueError) as info:
            ct.raise_from(ValueError, "y", inner, inner)
    assert info.value.__context__ is inner and info.value.__cause__ is inner
    assert inner.__context__ is None
