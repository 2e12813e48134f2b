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
        ("short key abc refused", "abc", "short key abc refused"),
        ("nothing to hide", None, "nothing to hide"),
    ],
)
def test_mask_keys(monkeypatch, text, key, expected):
    monkeypatch.delenv("DART_API_KEY", raising=False)
    assert _safe._mask_keys(text, key) == expected


def test_mask_keys_reads_the_environment_key_at_call_time(monkeypatch):
    monkeypatch.setenv("DART_API_KEY", KEY)
    assert _safe._mask_keys(f"x {KEY} y") == "x *** y"
