"""The product home directory, the folders made in it and the masking of a key's tail."""
from __future__ import annotations

import os
from pathlib import Path

_HOME_ENV = "VELQUIN_HOME"
_HOME_DIRNAME = ".velquin"
# What the product keeps in its home (call records, counters, state, caches) is the user's
# alone, as a shell keeps its history: folders it makes there 0700, files 0600.
FOLDER_MODE = 0o700
FILE_MODE = 0o600


def _home() -> Path:
    """The product's home directory: ``VELQUIN_HOME`` when set and not empty, else ~/.velquin.

    Nothing is created here; callers make the folders they write into.
    """
    value = os.environ.get(_HOME_ENV, "")
    if value:
        return Path(value)
    return Path.home() / _HOME_DIRNAME


def make_folders(folder: Path) -> None:
    """``Path(folder).mkdir(parents=True, exist_ok=True)``, the same steps and the same errors,
    except that every folder made, a missing parent too, gets ``FOLDER_MODE`` (less the umask).
    Folders that exist, or that appear meanwhile, keep their mode."""
    pending = [(Path(folder), False)]  # (folder, its parents made): at most one entry per level
    while pending:
        at, parents_made = pending.pop()
        try:
            at.mkdir(mode=FOLDER_MODE)
        except FileNotFoundError:
            if parents_made or at.parent == at:
                raise
            pending += [(at, True), (at.parent, False)]
        except OSError:
            if not at.is_dir():
                raise


def mask_tail(key: str | None) -> str:
    """Shows only the last four characters of a key; a short key is hidden whole."""
    text = (key or "").strip()
    if len(text) <= 8:
        return "*" * len(text) if text else ""
    return "*" * (len(text) - 4) + text[-4:]
