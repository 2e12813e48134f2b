"""The one key masker, as Python callers (the HTTP and metrics layers) reach it."""
import pytest

from velquin import _safe

KEY = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0"


@pytest.mark.parametrize(
    "text, key, expected",
    [
        ("GET https://x/api/list.json?crtfc_key=SECRET&corp_code=1", None, "GET https://x/api/list.json?crtfc_key=***&corp_code=1"),
        ("{'CRTFC_KEY': 'SECRET'}", None, "{'CRTFC_KEY': '***'}"),
        (f"bad key {KEY} refused", KEY, "bad key *** refused"),
        (f"{KEY}{KEY}", KEY, "******"),
        (f"(인증키 {KEY.upper()})…끝", KEY, "(인증키 ***)…끝"),  # DART keys are hexadecimal: any letter case
        (f"'{KEY[:20].upper()}{KEY[20:]}'", KEY, "'***'"),
        ("short key abc refused", "abc", "short key abc refused"),
        ("nothing to hide", None, "nothing to hide"),
    ],
)
def test_mask_keys(monkeypatch, text, key, expected):
    monkeypatch.delenv("DART_API_KEY", raising=False)
    assert _safe._mask_keys(text, key) == expected


# Runs to hide that overlap are hidden whole: nothing of the longer is left.
@pytest.mark.parametrize(
    "env, key, text, expected",
    [
        (KEY, KEY[4:24], f"x {KEY.upper()} y", "x *** y"),  # a key that holds another known key
        ("0123456789abcdef%2B0123456789abcdef", None, "GET /api?crtfc_key=0123456789abcdef%2B0123456789abcdef&x=1",
         "GET /api?crtfc_key=***&x=1"),  # a crtfc_key value cut short inside the key
        ("0a1b" * 5, None, "x " + "0a1b" * 6 + " y", "x *** y"),  # a key that overlaps itself
    ],
)
def test_overlapping_keys_are_masked_whole(monkeypatch, env, key, text, expected):
    monkeypatch.setenv("DART_API_KEY", env)
    assert _safe._mask_keys(text, key) == expected


OTHER = KEY[20:] + "9e8d7c6b5a4938271605"  # a second key, whose start is the end of the first


# Every run to hide, wherever it stands and whatever stands beside it, reads "***" in its place: the
# runs come out in text order and every other byte of the text is kept, in its order.
@pytest.mark.parametrize(
    "pieces",
    [
        [("앞 ", "앞 "), (KEY, "***"), (" 가운데 ", " 가운데 "), (OTHER.upper(), "***"), (" 끝", " 끝")],
        [("?crtfc_key=abc&x=", "?crtfc_key=***&x="), (OTHER, "***"), ("/", "/"), (KEY, "***"),
         (" {'crtfc_key': 'zz'} ", " {'crtfc_key': '***'} "), (KEY.upper(), "***"), ("\n", "\n")],
        [(KEY, "***"), (OTHER, "***"), (KEY.upper(), "***"), (" ", " "), ("crtfc_key=" + KEY + "&", "crtfc_key=***&")],
        [("(", "("), (KEY + OTHER[20:], "***"), (") [", ") ["), (KEY + KEY[:6], "***" + KEY[:6]), ("] ", "] "),
         ("crtfc_key=" + OTHER.upper() + "&z", "crtfc_key=***&z"), (" ", " "), (KEY[:12] + OTHER, KEY[:12] + "***")],
    ],
    ids=["apart", "among-crtfc-values", "side-by-side", "overlapping"],
)
def test_runs_are_hidden_in_text_order(monkeypatch, pieces):
    monkeypatch.setenv("DART_API_KEY", KEY)
    for turn in range(len(pieces)):  # every rotation of the pieces: each run in each place
        order = pieces[turn:] + pieces[:turn]
        text = "".join(given for given, _ in order)
        assert _safe._mask_keys(text, OTHER) == "".join(shown for _, shown in order), text


# A text shortened inside a key (the SDK's argument errors cut a long value's repr to its first 25 and
# last 24 characters around "...", a cause line is cut at "…") keeps no piece of the key beside the cut.
# What is hidden there is decided by the run's shape alone: eight or more hexadecimal characters holding
# a letter and a digit, whichever key they are a piece of, or none; a shorter run, a number or a word stays.
OTHER_HEX = "9e8d7c6b5a49382716059e8d7c6b5a4938271605"  # no piece of KEY


@pytest.mark.parametrize(
    "text, expected",
    [
        (f"input_value='삼성 {KEY[:21]}...{KEY[-24:]} 끝', input_type=str]", "input_value='삼성 ***...*** 끝', input_type=str]"),
        (f"input_value='{KEY.upper()}...{KEY[-24:].upper()}'", "input_value='***...***'"),
        (f"(원인: ConnectError: https://x/{KEY[:30]}…)", "(원인: ConnectError: https://x/***…)"),
        (f"앞 {KEY[:8]}...{KEY[-8:]} 뒤 {KEY[:8]}…", "앞 ***...*** 뒤 ***…"),  # eight characters: the shortest piece hidden
        (f"앞 {KEY[:7]}... {KEY[-7:]}… 뒤", f"앞 {KEY[:7]}... {KEY[-7:]}… 뒤"),  # too short to be told from a word
        (f"{KEY[1:9]}...{KEY[:-1][-8:]}", "***...***"),  # pieces of the key's middle: the same shape
        (f"{OTHER_HEX[:9]}…{OTHER_HEX[-12:].upper()}", "***…***"),  # pieces of no key at all
        ("x9" + KEY[-8:] + "…", "x***…"),  # the whole run of hexadecimal characters beside the mark
        ("20231231… 12345678... deadbeef… Loading...", "20231231… 12345678... deadbeef… Loading..."),
    ],
)
def test_a_key_cut_short_leaves_no_piece_beside_the_cut(monkeypatch, text, expected):
    monkeypatch.setenv("DART_API_KEY", KEY)
    assert _safe._mask_keys(text) == expected


# Sixteen pieces of eight characters between cut marks, one of them the key's last eight: each is shown
# as every other is, so no reply tells which characters end the key.
def test_which_piece_matches_the_key_is_never_told(monkeypatch):
    monkeypatch.setenv("DART_API_KEY", KEY)
    pieces = [f"{i:x}{i + 1:x}a9c3b7d5e1f0"[:8] for i in range(15)]
    for at in range(16):
        text = "…" + "…".join(pieces[:at] + [KEY[-8:]] + pieces[at:]) + "…"
        assert _safe._mask_keys(text) == "…" + "***…" * 16, text
    # Without a key known, nothing stands to be told: a cut text is shown as it is.
    monkeypatch.delenv("DART_API_KEY")
    assert _safe._mask_keys(f"{KEY[:12]}…") == f"{KEY[:12]}…"


def test_mask_keys_reads_the_environment_key_at_call_time(monkeypatch):
    monkeypatch.setenv("DART_API_KEY", KEY)
    assert _safe._mask_keys(f"x {KEY} y") == "x *** y"


def key_number(i: int) -> str:
    return f"{i:08d}" + "f0e1d2c3b4a5968778695a4b3c2d1e0f"  # 40 characters, like a DART key


def from_keychain(backend, key):
    backend.set_password("velquin", "DART_API_KEY", key)
    return _safe.require_api_key()


def from_client_configuration(backend, key):
    from velquin import diagnostics

    return diagnostics.resolve_dart_api_key(config_plaintext_key=f" {key} ")[0]


# A key in use, whatever it was read from, is masked as the environment's is, in every module.
@pytest.mark.parametrize("lookup", [from_keychain, from_client_configuration])
def test_a_key_handed_out_is_masked_wherever_it_came_from(monkeypatch, keychain, lookup):
    from velquin import _metrics

    monkeypatch.delenv("DART_API_KEY", raising=False)
    key = key_number(1)
    assert lookup(keychain, key) == key
    assert _safe._mask_keys(f"등록되지 않은 인증키입니다. (인증키 {key})") == "등록되지 않은 인증키입니다. (인증키 ***)"
    assert _metrics._error_detail(RuntimeError(f"[010] {key}")) == "[010] ***"


def test_the_keys_kept_for_masking_are_bounded(monkeypatch, keychain):
    monkeypatch.delenv("DART_API_KEY", raising=False)
    keys = [key_number(100 + i) for i in range(9)]
    for key in keys:
        assert from_keychain(keychain, key) == key
    masked = _safe._mask_keys(" ".join(keys)).split()
    assert masked == [keys[0]] + ["***"] * 8  # the eight most recent
