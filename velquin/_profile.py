"""The product home directory and the masking of a key's tail."""
from __future__ import annotations

import os
from pathlib import Path

_HOME_ENV = "VELQUIN_HOME"
_HOME_DIRNAME = ".velquin"


def _home() -> Path:
    """The product's home directory: ``VELQUIN_HOME`` when set and not empty, else ~/.velquin.

    Nothing is created here; callers make the folders they write into.
    """
    value = os.environ.get(_HOME_ENV, "")
    if value:
        return Path(value)
    return Path.home() / _HOME_DIRNAME


def mask_tail(key: str | None) -> str:
    """Shows only the last four characters of a key; a short key is hidden whole."""
    text = (key or "").strip()
    if len(text) <= 8:
        return "*" * len(text) if text else ""
    return "*" * (len(text) - 4) + text[-4:]
