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
    ],
)
def test_overlapping_keys_are_masked_whole(monkeypatch, env, key, text, expected):
    monkeypatch.setenv("DART_API_KEY", env)
    assert _safe._mask_keys(text, key) == expected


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
