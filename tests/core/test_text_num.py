"""The core text and number helpers against the host, which is the reference."""
import math
import random
import struct
import sys

import pytest

ct = pytest.importorskip("velquin._coretest")


def each_code_point(hook):
    """(code point, hook's answer for it) for every code point; hook(lo, hi)
    answers for [lo, hi) in one sequence."""
    step = 0x11000
    for lo in range(0, sys.maxunicode + 1, step):
        hi = min(lo + step, sys.maxunicode + 1)
        yield from zip(range(lo, hi), hook(lo, hi))


def test_character_classes_match_host_over_every_code_point():
    for c, got in each_code_point(ct.classes):
        ch = chr(c)
        want = (ch.isspace() | ch.isdigit() << 1 | ch.isdecimal() << 2 | ch.isalnum() << 3
                | ch.isalpha() << 4 | ch.isnumeric() << 5)
        assert got == want, hex(c)


def test_case_and_white_space_like_host_over_every_code_point():
    chars = "".join(chr(c) for c in range(sys.maxunicode + 1) if not 0xD800 <= c < 0xE000)
    for k in range(0, len(chars), 50_000):
        chunk = chars[k:k + 50_000]
        assert ct.lower(chunk) == chunk.lower()
        assert ct.upper(chunk) == chunk.upper()
        assert ct.split(chunk) == chunk.split()


def test_strip_ends_like_host_over_every_code_point():
    # What a text ends with is read off its last bytes before any code point is decoded.
    for c in range(sys.maxunicode + 1):
        if 0xD800 <= c < 0xE000:
            continue
        s = "가" + chr(c)
        assert ct.rstrip(s) == s.rstrip(), hex(c)
        assert ct.strip(chr(c) + "x" + chr(c)) == (chr(c) + "x" + chr(c)).strip(), hex(c)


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


def test_float_repr_like_host_over_random_bit_patterns():
    # Made without the GIL: shortest round-trip digits in the host's layout.
    rng = random.Random(11)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20_000)]
    values += [10.0 ** e for e in range(-323, 309)] + [9.999999999999999e15, 1e16, 1e-4, 9.99e-5, float("nan")]
    for v in values:
        assert ct.float_repr(v) == repr(v)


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


# ---------------------------------------------------------------------------
# Helpers that run without the GIL (velquin._texttest), against the host.

tt = pytest.importorskip("velquin._texttest")


def test_case_table_is_the_hosts():
    import unicodedata

    assert tt.case_table_version() == unicodedata.unidata_version


def test_lower_upper_without_gil_like_host_over_every_code_point():
    chars = "".join(chr(c) for c in range(sys.maxunicode + 1))  # surrogates included
    for k in range(0, len(chars), 50_000):
        chunk = chars[k:k + 50_000]
        assert tt.lower(chunk) == chunk.lower(), hex(k)
        assert tt.upper(chunk) == chunk.upper(), hex(k)


def test_final_sigma_context_like_host_over_every_code_point():
    # Each code point before, between and after a capital sigma: the three
    # places where str.lower() reads whether it is cased or case-ignorable.
    for c, got in each_code_point(tt.sigma_probes):
        ch = chr(c)
        want = ((ch + "Σ").lower().endswith("ς") | ("A" + ch + "Σ").lower().endswith("ς") << 1
                | (("AΣ" + ch).lower()[1] == "ς") << 2)
        assert got == want, hex(c)


@pytest.mark.parametrize("s", [
    "ΣΑΣ", "ΌΣΟΣ", "ΑΣ'", "Α'Σ", "Α'Σ'Α", "Σ", "ΑΣΣ", "Α\u0345Σ", "İΣ x", "Σ\u00adΑ", "aΣ.b",
    "ΣΑΣ\ud800", "\ud800Σ", "ǅΣ", "\U0001d400Σ",
])
def test_sigma_in_context_like_host(s):
    assert tt.lower(s) == s.lower()
    assert tt.lower_equals(s, s.lower()) and not tt.lower_equals(s, s.lower() + "x")


@pytest.mark.parametrize("s,lowered", [("TABLE", "table"), ("Td", "td"), ("TAB", "table"), ("ＴＤ", "ｔｄ"),
                                       ("İ", "i̇"), ("İ", "i")])
def test_lower_equals(s, lowered):
    assert tt.lower_equals(s, lowered) == (s.lower() == lowered)


def test_decimal_values_like_host_over_every_code_point():
    import unicodedata

    for c, got in each_code_point(tt.decimal_values):
        assert got == unicodedata.decimal(chr(c), -1) + 1, hex(c)


def random_bytes(rng, n):
    # Mostly pieces of real UTF-8 (with lone surrogates), cut and spliced at random.
    pieces = ["a", " ", "é", "가", "\U0001f600", "\ud800", "\udfff", "\u3000", "\u00a0"]
    out = b"".join(rng.choice(pieces).encode("utf-8", "surrogatepass") for _ in range(n))
    out = bytearray(out)
    for _ in range(rng.randint(0, 3)):
        if out:
            out[rng.randrange(len(out))] = rng.randrange(256)
    return bytes(out)


def test_byte_walks_back_and_forth_agree_and_decode_like_host():
    rng = random.Random(14)
    for _ in range(3000):
        b = random_bytes(rng, rng.randint(0, 12))
        forward = tt.walk(b)
        assert tt.walk_back(b) == forward[::-1], b
        try:
            want = b.decode("utf-8")
        except UnicodeDecodeError:
            want = None
        assert tt.decode_utf8(b) == want, b
        assert tt.is_ascii(b) == b.isascii(), b
        assert tt.has_surrogates(b) == any(
            b[i] == 0xED and b[i + 1] >= 0xA0 for i in range(len(b) - 1)), b


@pytest.mark.parametrize("size", [0, 1, 2, 15, 16, 17, 63, 64, 65, 66, 130, 200])
def test_surrogate_scan_at_every_position(size):
    for at in range(size):
        s = "a" * at + "\ud800" + "b" * (size - at)
        assert tt.has_surrogates(s.encode("utf-8", "surrogatepass"))
        # A Hangul syllable starting with ED (U+D4DC) is no surrogate.
        assert not tt.has_surrogates(("a" * at + "퓜" + "b" * (size - at)).encode())


@pytest.mark.parametrize("s", SAMPLES + ["x\U0001f600y\u3000 z", "  ", ""])
def test_stepping_and_skipping_in_code_points(s):
    for at in range(len(s) + 1):
        for n in (0, 1, 2, 5):
            assert tt.forward_cps(s, at, n) == min(len(s), at + n)
            assert tt.back_cps(s, at, n) == max(0, at - n)
        rest = s[at:]
        assert tt.skip_space(s, at, len(s)) == at + len(rest) - len(rest.lstrip())
        assert tt.skip_space(s, at, at) == at
        head = s[:at]
        assert tt.skip_space_back(s, at, 0) == len(head.rstrip())
        assert tt.skip_space_back(s, at, at) == at


BIG = 2**63
INT_TEXTS = [
    "0", "-0", "+7", " 12 ", "\u3000١٢\u2003", "1_000", "_1", "1_", "1__0", "- 1", "1 2", "٣_٣", "0x1", "1.0",
    "\U0001d7ce\U0001d7cf", "²", "", " ", "+", "\x1c9\x1f", "00012", str(BIG - 1), str(BIG), "-" + str(BIG),
    "-" + str(BIG + 1), "9" * 30, "-" + "9" * 30, "\ud800", "\x857\xa0", "\x1c\u30007",
]


@pytest.mark.parametrize("s", INT_TEXTS)
def test_parse_int_like_host(s):
    try:
        want = int(s)
    except ValueError:
        want = None
    fits = want is not None and -BIG <= want < BIG
    assert tt.parse_int(s) == (want if fits else None)
    saturated = None if want is None else max(-BIG, min(BIG - 1, want))
    assert tt.parse_int(s, True) == saturated


@pytest.mark.parametrize("limit", [0, 640, 1000, 4300])
def test_parse_int_honours_the_hosts_digit_limit(limit):
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        for digits in (640, 641, 999, 1000, 1001, 4300, 4301, 5000):
            for s in ("0" * (digits - 1) + "7", "-" + "0" * (digits - 1) + "7", "_".join("0" * digits) + "1"):
                try:
                    want = int(s)
                except ValueError:
                    want = None
                assert tt.parse_int(s) == want == tt.parse_int(s, release=False), (limit, digits, s[:3])
    finally:
        sys.set_int_max_str_digits(old)
