import velquin._faultmarks as fm

CODES = [
    "DART_API_KEY_MISSING",
    "DART_API_KEY_INVALID",
    "DART_API_KEY_STORAGE_FAILED",
    "DART_API_RATE_LIMITED",
    "DART_NETWORK_UNREACHABLE",
    "FIRMINDEX_CACHE_MISSING",
    "FIRMINDEX_CACHE_STALE",
]


def test_each_code_is_its_own_name():
    for code in CODES:
        assert getattr(fm, code) == code
        assert type(getattr(fm, code)) is str
    public = [n for n in dir(fm) if n.isupper()]
    assert sorted(public) == sorted(CODES)
