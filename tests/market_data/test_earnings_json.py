"""The reader of DART's JSON replies: the values (or the error) of the host's json.loads, for
small replies read at once and large ones parsed in a worker thread."""
import asyncio
import json
import threading

import pytest

import velquin._earnings as e

CASES = [
    # a repeated name keeps its first place and its last value
    b'{"a": 1, "b": 2, "a": 3}',
    b'[{"k": 1, "k": {"x": [], "x": {}}}, {"k": null}]',
    # integers of any size, read exactly; floats as float() reads them
    b'[0, -0, 7, -7, 123456789012345678, -12345678901234567, 1234567890123456789, -9223372036854775809, '
    b'18446744073709551616, 123456789012345678901234567890]',
    b'[0.1, -0.0, 1E-7, 2.5e-324, 1.7976931348623157e308, 1e400, -1e400, 1.0, 5e0, 0.30000000000000004]',
    # the host's NaN and infinities
    b'[NaN, Infinity, -Infinity, {"n": NaN}]',
    # texts: escapes, surrogate pairs, lone surrogates, Korean, control characters escaped
    b'["a\\"b\\\\c\\/d\\b\\f\\n\\r\\t", "\\u00e9\\u4e2d", "\\ud83d\\ude00", "\\ud800", "x\\udc00", "\\ud800\\u0041", '
    b'"\\ud83d\\ude00\\ud83d", "\\u0000"]',
    '{"corp_name": "삼성전자", "account_nm": "당기순이익(손실)", "m": "정상 \\ub9e4\\ucd9c"}'.encode(),
    b'  \t\r\n{ "t" : true , "f" : false , "n" : null , "e" : [ ] , "o" : { } }  \n',
    b'"just a text"', b'42', b'-1.5', b'true', b'null',
    # another encoding, a byte-order mark, a surrogate written in UTF-8: json.loads reads them
    '{"a": "é"}'.encode("utf-16"), '["é"]'.encode("utf-16-le"), b'\xef\xbb\xbf{"a": 1}', b'["\xed\xa0\x80"]',
    b'[' * 600 + b']' * 600,
]

BAD = [
    b'', b'   ', b'{', b'[1,]', b'{"a" 1}', b'{1: 2}', b'["\x01"]', b'"\\x"', b'"\\u12"', b'\xff', b'["\xc3"]',
    b'01', b'1.', b'.5', b'+1', b'nan', b'{} x', b'[1] [2]', b'-', b'[-Infinityx]',
    b'[' + b'1' * 5000 + b']',  # more digits than the host reads
]


def same(a, b):
    """Equal values of equal types in the same order (NaN included): the host's repr tells."""
    return type(a) is type(b) and repr(a) == repr(b)


def large(body):
    """The same value inside a reply large enough to be parsed in a worker thread."""
    return b'{"status": "000", "pad": "' + b"x" * 70_000 + b'", "list": [' + body + b"]}"


def outcome(read, body):
    try:
        return read(body)
    except Exception as exc:  # the error is what is compared
        return type(exc)


@pytest.mark.parametrize("body", CASES + BAD)
@pytest.mark.parametrize("size", ["small", "large"])
def test_values_and_errors_equal_json_loads(body, size):
    if size == "large":
        body = large(body)
    expected = outcome(json.loads, body)
    assert same(outcome(e._json_loads, body), expected)
    assert same(outcome(lambda b: asyncio.run(e._read_json(b)), body), expected)


def test_a_dart_reply_is_read_as_json_loads_reads_it():
    rows = [{"rcept_no": f"2025031400{i:04d}", "corp_code": f"{i:08d}", "corp_name": f"회사{i % 7}",
             "fs_div": ("CFS", "OFS")[i % 2], "account_nm": ("매출액", "영업이익", "당기순이익(손실)")[i % 3],
             "thstrm_amount": f"{i * 1_000_003:,}", "frmtrm_amount": "-" if i % 5 else "", "ord": str(i % 30)}
            for i in range(3000)]
    body = json.dumps({"status": "000", "message": "정상", "list": rows}, ensure_ascii=False).encode()
    assert e._json_plan(body) is not None  # read by the reader itself, not handed to json.loads
    assert same(asyncio.run(e._read_json(body)), json.loads(body))
    assert same(e._json_loads(body), json.loads(body))


def test_a_large_reply_is_parsed_off_the_event_loop(monkeypatch):
    threads = []
    plan = e._json_plan

    def spy(body):
        threads.append(threading.current_thread())
        return plan(body)

    monkeypatch.setattr(e, "_json_plan", spy)
    assert asyncio.run(e._read_json(large(b"1"))) == {"status": "000", "pad": "x" * 70_000, "list": [1]}
    assert asyncio.run(e._read_json(b"[1]")) == [1]  # a small one is read at once
    assert len(threads) == 1 and threads[0] is not threading.main_thread()


def test_texts_that_are_not_bytes_go_to_json_loads():
    assert e._json_loads('{"a": [1, 2]}') == {"a": [1, 2]}
    assert e._json_loads(bytearray(b"[true]")) == [True]
    with pytest.raises(TypeError):
        e._json_loads(5)
